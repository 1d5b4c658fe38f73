// The SDK request protocol: the dispatcher, the parameter and escape rules, and the 1002 packets
// that posts and notices become.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "framework/account_packets.h"
#include "framework/command_rows.h"
#include "framework/packet.h"
#include "framework/satellite_packets.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/text_cut.h"
#include "server/link/link.h"

namespace kv::link {

// Turns the raw text of one request into a reply text and, for posts, notices and reloads, into
// packets for the kernel. handle picks a row by the start of the request; its handler cuts the
// parameters from the raw text, decodes them, brings texts to UTF-8 and has the sender checked.
// Posts and notices then build a body per recipient, which send_im_packet compresses and wraps in
// two nested 1002 heads. The byte count that comes back decides between OK and ER. Apart from the
// drop counter no state is kept between requests, so each handler works from the request and the
// services alone.
const char* const kSdkFontText = "微软雅黑^-17^0^134^0^0^0^0^|";

namespace {

// The answer both to a request of a wrong length and to one that no row names; the drop counter
// tells the two apart.
constexpr const char* kErrorText = "Error protocol for Korvu SDK Server";
constexpr const char* kIndexText =
    "<html><head><title>Korvu SDK Server</title></head><body><br/><center>Korvu SDK Server is "
    "working.</center></body></html>";

// Field sizes of the parameters (terminator included).
constexpr size_t kRecvField = 1024;
constexpr size_t kSendField = 64;
constexpr size_t kPostMsgField = 4096;
// Decoding never lengthens a text, so a msg value already cut to its raw field also fits here.
constexpr size_t kDecodedField = 8192;
constexpr size_t kShowField = 128;
constexpr size_t kSmallField = 32;
constexpr size_t kTitleField = 1024;
constexpr size_t kNotifyMsgField = 8192;
constexpr size_t kNameField = 128;
// Bytes of the request line that getuid looks at. This is a plain length, without room for a
// terminator.
constexpr size_t kLineLimit = 511;

// Keeps at most field_size - 1 bytes, as a field with a terminator would: with size 4, "abcdef"
// becomes "abc". A size of 0 leaves the text whole, since 0 - 1 would wrap to a huge number.
std::string cut(std::string text, size_t field_size) {
  if (field_size > 0 && text.size() > field_size - 1) text.resize(field_size - 1);
  return text;
}

// The texts of a post or notice in UTF-8 by the character-set rule.
std::string to_utf8(const std::string& decoded, bool escapes, bool legacy) {
  // Without escapes the bytes came raw in the ANSI code page, and a legacy browser escapes ANSI
  // bytes, so both need converting. Other escaped texts are UTF-8 already: %E4%BD%A0 passes
  // unchanged, while %C4%E3 from a legacy browser is converted to the same character.
  if (!escapes || legacy) return ansi_to_utf8(decoded);
  return decoded;
}

// The first `units` UTF-16 units of a UTF-8 text, back in UTF-8.
std::string utf16_prefix(const std::string& text, size_t units) {
  // The limit counts UTF-16 units, so the cut is made on the wide form; cutting the UTF-8 bytes
  // could end inside a character.
  std::u16string wide = utf8_to_utf16(text);
  wide.resize(utf16_cut(wide, units));  // never ending on the first half of a surrogate pair
  return utf16_to_utf8(wide);
}

// Strings in the packets end with a zero byte and carry no length, so even an empty text adds one
// byte.
void put_text(std::vector<uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}
// Low byte first, whatever the host's byte order: 300 (0x012C) becomes 2C 01.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

std::string Tsdk_services::now_text() { return local_time_text(); }

std::string format_sdk_reply(std::string_view text) {
  // The header ends at the second line feed; the third is already the first byte of the content.
  static const char* const kHead =
      "HTTP/1.1 200 OK\nServer: Microsoft-IIS/5.0\nConnection: Keep-Alive\nContent-Length: %d\nContent-Type: "
      "text/html\n\n\n";
  // The fixed part takes 108 bytes, so there is room for the digits of every int.
  char head[160];
  std::snprintf(head, sizeof head, kHead, static_cast<int>(text.size() + 1));
  std::string out = head;
  out.append(text);
  if (out.size() > kReplyLimit) out.resize(kReplyLimit);
  return out;
}

std::string sdk_get_param(std::string_view request, std::string_view key, size_t field_size) {
  // The key is searched as plain text with its "=" included. A missing key and an empty value both
  // come back as an empty string, so callers can't tell them apart.
  size_t at = request.find(key);
  if (at == std::string_view::npos) return std::string();
  std::string_view rest = request.substr(at + key.size());
  size_t end = rest.find('&');
  // The form with the space comes first so that the space before the version doesn't become part
  // of the value; the bare form serves a request such as "msg=hiHTTP/1.1", which gives "hi".
  if (end == std::string_view::npos) end = rest.find(" HTTP/1");
  if (end == std::string_view::npos) end = rest.find("HTTP/1");
  if (end == std::string_view::npos) end = rest.size();
  return cut(std::string(rest.substr(0, end)), field_size);
}

// The flag is set but never cleared here, so the caller must start it at false and may pass one
// flag through several texts. A plus sign doesn't set it.
std::string sdk_url_decode(std::string_view text, bool& escapes) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Marks a character that is no hex digit; the escape is then copied as it stands.
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      // For "%4a" this is 4 * 16 + 10 = 74, the letter J.
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      escapes = true;
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> split_text(std::string_view text, char separator, bool stop) {
  std::vector<std::string> out;
  size_t pos = 0;
  // pos may equal the size after a trailing separator; substr then yields an empty piece instead
  // of throwing. "1,,2," gives "1" and "2", or just "1" with stop set.
  while (pos <= text.size() && !text.empty()) {
    size_t end = text.find(separator, pos);
    std::string_view piece = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (piece.empty()) {
      if (stop) break;
    } else {
      out.emplace_back(piece);
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

uint32_t sdk_number(std::string_view text) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so v stays far below the 64-bit limit however long the text is.
    // 4294967295 is the largest number returned; 4294967296 gives 0, like a text without digits.
    if (v > 0xFFFFFFFFull) return 0;
  }
  return static_cast<uint32_t>(v);
}

bool sdk_legacy_browser(std::string_view request) {
  // The search for browser names starts at the protocol version, so the word MSIE in a message
  // before it doesn't count.
  size_t at = request.find(" HTTP/1");
  if (at == std::string_view::npos) at = request.find("HTTP/1");
  if (at == std::string_view::npos) return false;
  std::string_view tail = request.substr(at);
  if (tail.find("MSIE") != std::string_view::npos) return true;
  // Later versions of that browser no longer say MSIE, but name Trident together with "like
  // Gecko"; both are required.
  return tail.find("Trident") != std::string_view::npos && tail.find("like Gecko") != std::string_view::npos;
}

// ---------------------------------------------------------------------------------------------

const std::vector<tag_sdk_row>& Tsdk_protocol::rows() {
  using P = Tsdk_protocol;
  // The rows are matched as prefixes of the first 20 bytes in lower case, so each must be written
  // in lower case and be no longer than that. The longest, "get /getversion.sdk?", has exactly 20.
  static const std::vector<tag_sdk_row> kRows = {
      {"get /post.sdk?", &P::post, "an admitted caller, naming an existing user as the sender", "post a message"},
      {"get /update.sdk?", &P::update, "an admitted caller", "ask the kernel to reload a setting"},
      {"get /getuid.sdk?", &P::getuid, "an admitted caller", "a user id by department and user name"},
      {"get /getversion.sdk?", &P::getversion, "an admitted caller", "the login server's version"},
      {"get /notify.sdk?", &P::notify, "an admitted caller, naming an existing user as the sender", "post a notice"},
      {"get /index.html", &P::index_page, "an admitted caller", "the server's page"},
      {"get /index.htm", &P::index_page, "an admitted caller", "the server's page"},
      {"get / http", &P::index_page, "an admitted caller", "the server's page"},
  };
  return kRows;
}

std::optional<std::string> Tsdk_protocol::handle(std::string_view request) {
  // The lower limit guarantees the 20 bytes compared below and at least one more.
  if (request.size() < 21 || request.size() >= kRequestLimit) {
    drops_.drop(0, kDropSdkLength);
    return std::string(kErrorText);
  }
  std::string head(request.substr(0, 20));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes from 0x80 on have where char is signed.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const tag_sdk_row& row : rows()) {
    // The handler receives the original request, not the lowered copy, so parameter names and
    // texts keep their case.
    if (head.compare(0, std::strlen(row.request), row.request) == 0) return (this->*(row.handler))(request);
  }
  drops_.drop(0, kDropUnknownCommand);
  return std::string(kErrorText);
}

std::optional<std::string> Tsdk_protocol::index_page(std::string_view) { return std::string(kIndexText); }

bool Tsdk_protocol::sender_known(uint32_t sender, std::string& name) {
  name.clear();
  // Uid 0, which sdk_number also gives for a missing or malformed number, is refused without
  // asking the database.
  return sender != 0 && services_.user_name(sender, name);
}

std::optional<std::string> Tsdk_protocol::post(std::string_view request) {
  std::string recv = sdk_get_param(request, "recv=", kRecvField);
  std::string send = sdk_get_param(request, "send=", kSendField);
  std::string msg = sdk_get_param(request, "msg=", kPostMsgField);
  bool escapes = false;
  // The raw value is cut to its field before decoding, so the limit on msg counts escaped bytes: a
  // character sent as three escapes uses nine of them.
  std::string decoded = cut(sdk_url_decode(msg, escapes), kDecodedField);
  std::string text = to_utf8(decoded, escapes, sdk_legacy_browser(request));
  uint32_t sender = sdk_number(send);
  std::string name;
  // Only an existing user may be named as the sender.
  if (!sender_known(sender, name)) {
    drops_.drop(0, kDropUnknown);
    return "ER";
  }
  long long sum = 0;
  // The list is split as received, without decoding. Pieces without a usable number are passed
  // over, and a uid listed twice gets two messages.
  for (const std::string& r : split_text(recv, ',', false)) {
    uint32_t recipient = sdk_number(r);
    if (recipient == 0) continue;
    // Passing the name already read spares one database query per recipient.
    int n = send_sdk_message(recipient, sender, text, &name);
    // A failure returns -1 and must not reduce the sum: one delivered message is enough for OK.
    if (n > 0) sum += n;
  }
  return sum >= 1 ? "OK" : "ER";
}

std::optional<std::string> Tsdk_protocol::notify(std::string_view request) {
  std::string recv = sdk_get_param(request, "recv=", kRecvField);
  std::string send = sdk_get_param(request, "send=", kSendField);
  std::string showtime = sdk_get_param(request, "showtime=", kShowField);
  std::string msgtype = sdk_get_param(request, "msgtype=", kSmallField);
  std::string showsize = sdk_get_param(request, "showsize=", kSmallField);
  std::string showpos = sdk_get_param(request, "showpos=", kSmallField);
  std::string title = sdk_get_param(request, "title=", kTitleField);
  std::string msg = sdk_get_param(request, "msg=", kNotifyMsgField);
  bool escapes = false;
  // One flag serves both texts: an escape in either the title or the message decides the character
  // set of both, which is why the conversion waits until both are decoded.
  std::string title_dec = cut(sdk_url_decode(title, escapes), kTitleField);
  std::string msg_dec = cut(sdk_url_decode(msg, escapes), kDecodedField);
  bool legacy = sdk_legacy_browser(request);
  title_dec = to_utf8(title_dec, escapes, legacy);
  msg_dec = to_utf8(msg_dec, escapes, legacy);
  uint32_t sender = sdk_number(send);
  std::string name;
  if (!sender_known(sender, name)) {
    drops_.drop(0, kDropUnknown);
    return "ER";
  }
  long long sum = 0;
  for (const std::string& r : split_text(recv, ',', false)) {
    uint32_t recipient = sdk_number(r);
    if (recipient == 0) continue;
    // The casts keep the low 16 bits, so a msgtype of 65537 is sent as 1.
    int n = send_sdk_notice(recipient, sender, static_cast<uint16_t>(sdk_number(msgtype)),
                            static_cast<uint16_t>(sdk_number(showtime)), showsize, showpos, title_dec, msg_dec);
    if (n > 0) sum += n;
  }
  return sum >= 1 ? "OK" : "ER";
}

std::optional<std::string> Tsdk_protocol::update(std::string_view request) {
  std::string type = sdk_get_param(request, "type=", kSmallField);
  bool digits = true;
  // One character that is no digit stops the whole request from reaching the kernel: "1a" sends
  // nothing, although sdk_number alone would read it as 1.
  for (char c : type) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    uint8_t p[kReloadPacketSize];
    write_reload(p, {static_cast<uint16_t>(sdk_number(type))});
    services_.send_to_kernel(p, kReloadPacketSize);
  }
  // The reply doesn't depend on the send: a refused type or a missing link is answered with OK as
  // well.
  return "OK";
}

std::optional<std::string> Tsdk_protocol::getuid(std::string_view request) {
  size_t lf = request.find('\n');
  // A request without a line feed counts as incomplete and gets no reply at all, unlike the error
  // text for an unknown request.
  if (lf == std::string_view::npos) {
    drops_.drop(0, kDropShort);  // the request line never ended
    return std::nullopt;
  }
  std::string_view line = request.substr(0, lf);
  if (line.size() > kLineLimit) line = line.substr(0, kLineLimit);
  bool escapes = false;
  // Here the whole line is decoded before the fields are cut from it, the reverse of post, so the
  // limit of 127 bytes per name counts decoded bytes.
  std::string decoded = sdk_url_decode(line, escapes);
  std::string dept = sdk_get_param(decoded, "dept=", kNameField);
  std::string user = sdk_get_param(decoded, "user=", kNameField);
  if (dept.empty() || user.empty()) {
    drops_.drop(0, kDropShort);
    return std::nullopt;
  }
  if (!escapes) {
    dept = ansi_to_utf8(dept);
    user = ansi_to_utf8(user);
  }
  // An unknown user gives the text "0", which is a reply; nullopt is kept for requests that can't
  // be read.
  return std::to_string(services_.uid_by_names(dept, user));
}

std::optional<std::string> Tsdk_protocol::getversion(std::string_view request) {
  if (request.find('\n') == std::string_view::npos) {
    drops_.drop(0, kDropShort);
    return std::nullopt;
  }
  return services_.version_text();
}

int Tsdk_protocol::send_sdk_message(uint32_t recipient, uint32_t sender, const std::string& text_utf8,
                                    const std::string* sender_name) {
  std::string message = std::string(kSdkFontText) + text_utf8;
  std::string name;
  if (sender_name) {
    name = *sender_name;
  } else {
    services_.user_name(sender, name);
  }
  // The push text carries at most 64 UTF-16 units of the message, without the font prefix that the
  // full message has.
  std::string excerpt = utf16_prefix(text_utf8, 64);
  // Gives "Alice : hello world", or the excerpt alone when no name was found.
  std::string push = name.empty() ? excerpt : name + " : " + excerpt;
  std::vector<uint8_t> body;
  // Five 32-bit fields (20 bytes) come before the three strings. The order is the wire layout, so
  // it must not change.
  put_u32(body, 0);
  put_u32(body, 0);
  put_u32(body, sender);
  put_u32(body, recipient);
  put_u32(body, 6);
  put_text(body, message);
  put_text(body, services_.now_text());
  put_text(body, "");
  return send_im_packet(body, 0, push, sender, recipient);
}

int Tsdk_protocol::send_sdk_notice(uint32_t recipient, uint32_t sender, uint16_t msgtype, uint16_t showtime,
                                   const std::string& showsize, const std::string& showpos,
                                   const std::string& title_utf8, const std::string& text_utf8) {
  uint16_t width = 0, height = 0;
  size_t us = showsize.find('_');
  // "300_200" gives width 300 and height 200. Without the underscore both stay 0, and a half
  // without digits is 0 too.
  if (us != std::string::npos) {
    width = static_cast<uint16_t>(sdk_number(showsize.substr(0, us)));
    height = static_cast<uint16_t>(sdk_number(showsize.substr(us + 1)));
  }
  std::vector<uint8_t> body;
  // This body differs from a post's: six 32-bit fields, five 16-bit ones, then title, text and
  // time. The recipient isn't in it; it stands only in the outer packet.
  put_u32(body, 4);
  put_u32(body, 0);
  put_u32(body, sender);
  put_u32(body, 0);
  put_u32(body, 6);
  put_u32(body, sender);
  put_u16(body, msgtype);
  put_u16(body, showtime);
  put_u16(body, static_cast<uint16_t>(sdk_number(showpos)));
  put_u16(body, width);
  put_u16(body, height);
  put_text(body, title_utf8);
  put_text(body, std::string(kSdkFontText) + text_utf8);
  put_text(body, services_.now_text());
  return send_im_packet(body, 4, "", sender, recipient);
}

int Tsdk_protocol::send_im_packet(const std::vector<uint8_t>& body, uint16_t kind, const std::string& push,
                                  uint32_t sender, uint32_t recipient) {
  const ZlibApi* z = services_.zlib();
  if (!z || !z->compress) return 0;
  // Leaves room for input that doesn't compress, where zlib's output is slightly longer than its
  // input: 10000 bytes get 15064. The variable is the capacity going in and the real length coming
  // out.
  unsigned long clen = body.size() + body.size() / 2 + 64;
  std::vector<uint8_t> compressed(clen);
  // The inner length, 20 bytes plus the compressed body, must fit the 16-bit field below, so 65515
  // is the largest compressed size accepted.
  if (z->compress(compressed.data(), &clen, body.data(), body.size()) != 0 || clen > 0xFFFF - 20) return 0;
  std::vector<uint8_t> out;
  // Reserves the 12 bytes of the outer head, which can be filled in only when the total length is
  // known.
  out.resize(12);
  put_u16(out, kind);
  put_u32(out, sender);
  put_u16(out, 1);
  put_u16(out, 0);
  put_u32(out, recipient);
  // The flag tells the reader whether a push string follows; with 0 the inner length comes
  // directly after it.
  put_u16(out, push.empty() ? 0 : 1);
  if (!push.empty()) put_text(out, push);
  uint32_t inner_len = 20 + static_cast<uint32_t>(clen);
  put_u16(out, static_cast<uint16_t>(inner_len));
  size_t inner_at = out.size();
  // The inner packet is 12 bytes of head, then 2 + 4 + 2 bytes of fields, which makes the 20
  // counted in inner_len.
  out.resize(inner_at + 12);
  // The address is taken after the resize and used at once, because later appends may move the
  // buffer.
  write_packet_head(out.data() + inner_at, kCmdMessage, inner_len);
  put_u16(out, 0);
  put_u32(out, 0);
  put_u16(out, static_cast<uint16_t>(clen));
  out.insert(out.end(), compressed.begin(), compressed.begin() + static_cast<long>(clen));
  // A packet larger than the kernel takes would cost the whole link: it is not sent.
  if (out.size() > kLargestLinkPacket) {
    log_error("kvlink: a message of %zu bytes is larger than the kernel link takes; not sent", out.size());
    return 0;
  }
  // Without a push text the total is 50 bytes plus the compressed body, so up to 8142 compressed
  // bytes pass the limit above.
  write_packet_head(out.data(), kCmdMessage, static_cast<uint32_t>(out.size()));
  return services_.send_to_kernel(out.data(), static_cast<uint32_t>(out.size()));
}

}  // namespace kv::link
