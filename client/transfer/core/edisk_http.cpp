/*
 * Builds the addresses of the cloud disk's scripts, runs script requests and turns listing files
 * into cache entries. Thttp_execute hands an address from start() to its worker under lock_; run()
 * judges the reply text and posts the outcome. Thttp_Cloudsdisk queues file paths, and its run()
 * decodes each file with edisk_listing_text and passes it to parse_edisk_listing, which builds all
 * the nodes before it touches the cache. Both destructors join the worker before the members go
 * away.
 */
#include "client/transfer/core/edisk_http.h"

#include <json/json.h>

#include <cstring>
#include <memory>
#include <vector>

#include "client/transfer/core/dll_kvweb.h"
#include "client/transfer/core/edisk_list.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "server/web/kvweb.h"

namespace kv {

namespace {

std::u16string ascii16(std::string_view s) { return std::u16string(s.begin(), s.end()); }
std::u16string number16(uint64_t v) { return ascii16(std::to_string(v)); }

// The text of a member value: a string as it is, a number in decimal, anything else empty.
std::string value_text(const Json::Value& v) {
  if (v.isString()) return v.asString();
  if (v.isUInt64()) return std::to_string(v.asUInt64());
  if (v.isInt64()) return std::to_string(v.asInt64());
  if (v.isBool()) return v.asBool() ? "1" : "0";
  return std::string();
}

// A size: unsigned 64-bit, leading blanks skipped, the leading digits read ("12abc" is 12); a
// negative, empty or overflowing size is 0.
uint64_t size_of(const Json::Value& v) {
  if (v.isUInt64()) return v.asUInt64();
  if (v.isNumeric()) {
    // Negatives and fractions arrive here: -5 gives 0 and 12.7 gives 12. Casting a double of 2 to
    // the 64th or more to uint64_t would be undefined, hence the upper bound.
    double d = v.asDouble();
    return d > 0 && d < 18446744073709551616.0 ? static_cast<uint64_t>(d) : 0;
  }
  if (!v.isString()) return 0;
  const std::string s = v.asString();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (i < s.size() && s[i] == '+') ++i;
  uint64_t out = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap unnoticed. With out at
    // 1844674407370955161, digit 5 still fits and gives the 64-bit maximum, while digit 6 lowers
    // the quotient to 1844674407370955160 and the size becomes 0.
    if (out > (UINT64_MAX - digit) / 10) return 0;
    out = out * 10 + digit;
  }
  return out;
}

void set_field(tag_edisk_node& e, const std::string& name, const std::string& key, const Json::Value& v) {
  if (name == "user")
    e.disk_type = kDiskPersonal;
  else if (name == "dept")
    e.disk_type = kDiskDept;
  else if (name == "share")
    e.disk_type = kDiskShared;
  if (key == "type") {
    e.folder = value_text(v) == "0" ? 1 : 0;
  } else if (key == "path") {
    e.path = utf8_to_utf16(value_text(v));
    // The cache keeps paths with backslashes: find_file cuts the file name at the last one and
    // find compares whole paths exactly.
    for (char16_t& c : e.path) {
      if (c == u'/') c = u'\\';
    }
  } else if (key == "size") {
    e.size = size_of(v);
  } else if (key == "date") {
    e.date = value_text(v);
  }
}

// Tells objects apart by member count, not by key: three members are areas, four are an entry, and
// other counts are dropped with all they contain. The key "user" becomes name, passes unchanged
// through the array below it and reaches set_field with each entry.
void walk(const Json::Value& v, const std::string& name, std::vector<std::unique_ptr<tag_edisk_node>>& out) {
  if (v.isNull() || v.isArray()) {
    for (const Json::Value& item : v) walk(item, name, out);
    return;
  }
  if (!v.isObject()) return;
  if (v.size() == 3) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string key = it.name();
      walk(*it, name.empty() ? key : name + "." + key, out);
    }
  } else if (v.size() == 4) {
    auto e = std::make_unique<tag_edisk_node>();
    for (auto it = v.begin(); it != v.end(); ++it) set_field(*e, name, it.name(), *it);
    if (!e->path.empty()) out.push_back(std::move(e));
  }
}

}  // namespace

// Works on bytes, so one non-ASCII character becomes several escapes: U+4E2D is E4 B8 AD in UTF-8
// and gives %E4%B8%AD, while a blank gives %20.
std::u16string edisk_query_value(std::string_view utf8) {
  static const char kHex[] = "0123456789ABCDEF";
  std::u16string out;
  out.reserve(utf8.size());
  for (char ch : utf8) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '.' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char16_t>(c);
    } else {
      out += u'%';
      out += static_cast<char16_t>(kHex[c >> 4]);
      out += static_cast<char16_t>(kHex[c & 15]);
    }
  }
  return out;
}

std::u16string edisk_query_value(std::u16string_view text) { return edisk_query_value(utf16_to_utf8(text)); }

std::u16string edisk_area_folder(uint32_t disk_type, uint32_t uid, uint32_t dept) {
  switch (disk_type) {
    case kDiskDept:
      return u"depts/" + number16(dept);
    case kDiskPersonal:
      return u"users/" + number16(uid);
    default:
      return u"share";
  }
}

std::u16string edisk_listing_url(std::u16string_view web_base, uint32_t uid, uint32_t dept, std::string_view token,
                                 std::u16string_view guid, bool user, bool dept_disk, bool share) {
  // web_base is joined as it stands, so it must bring its own final slash.
  std::u16string url(web_base);
  url += u"edisk/fun_clouds_fullview.php?userid=" + number16(uid) + u"&deptid=" + number16(dept) + u"&userpw=" +
         edisk_query_value(token) + u"&guidfn=" + edisk_query_value(guid) + u"&dsuser=" + (user ? u"1" : u"0") +
         u"&dsdept=" + (dept_disk ? u"1" : u"0") + u"&dsshare=" + (share ? u"1" : u"0");
  return url;
}

std::u16string edisk_download_url(std::u16string_view web_base, uint32_t uid, std::string_view token,
                                  uint32_t disk_type, uint32_t dept, std::u16string_view remote_path) {
  // With department 7, "\docs\plan.txt" becomes "depts/7/docs/plan.txt", and "plan.txt" becomes
  // "depts/7/plan.txt". Separators are turned before the first character is tested, so one test
  // covers both kinds of slash.
  std::u16string name = edisk_area_folder(disk_type, uid, dept);
  std::u16string path(remote_path);
  for (char16_t& c : path) {
    if (c == u'\\') c = u'/';
  }
  if (path.empty() || path.front() != u'/') name += u'/';
  name += path;
  std::u16string url(web_base);
  url += u"edisk/fun_clouds_download.php?userid=" + number16(uid) + u"&userpw=" + edisk_query_value(token) +
         u"&filename=" + edisk_query_value(name);
  return url;
}

bool edisk_reply_ok(std::string_view reply) {
  size_t i = 0;
  while (i < reply.size() && (reply[i] == ' ' || reply[i] == '\t' || reply[i] == '\r' || reply[i] == '\n')) ++i;
  // i is at most the size, so substr cannot throw; an empty or one-letter reply just compares
  // unequal. The match is case-sensitive and ignores whatever follows.
  return reply.substr(i, 2) == "OK";
}

std::string edisk_listing_text(std::string_view bytes) {
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF) {
    return std::string(bytes.substr(3));
  }
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    // Halving drops an odd last byte, so the loop never reads past the end. The low byte comes
    // first: 2D 4E becomes 0x4E2D.
    std::u16string wide((bytes.size() - 2) / 2, u'\0');
    for (size_t i = 0; i < wide.size(); ++i) {
      wide[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 + 2 * i]) |
                                      static_cast<unsigned char>(bytes[3 + 2 * i]) << 8);
    }
    return utf16_to_utf8(wide);
  }
  return ansi_to_utf8(bytes);
}

bool parse_edisk_listing(std::string_view text, Trun_edisklist& cache) {
  Json::Value root;
  Json::Reader reader;  // comments allowed
  if (!reader.parse(text.data(), text.data() + text.size(), root, false)) return false;
  std::vector<std::unique_ptr<tag_edisk_node>> entries;
  walk(root, std::string(), entries);
  for (auto& e : entries) cache.push(std::move(e));
  for (uint32_t type : {kDiskShared, kDiskDept, kDiskPersonal}) cache.sort_and_total(type);
  return true;
}

// ---------------------------------------------------------------------------------------------

Thttp_execute::Thttp_execute(Tdll_kvweb* binding) : Tfun_thread(false), binding_(binding) {
  Tdll_kvweb* b = binding_ ? binding_ : g_dll_kvweb;
  if (!b || !b->CreateHttpDownload) return;
  b->CreateHttpDownload(&downloader_);
  if (downloader_) {
    downloader_->init(kvweb::kTransportSocket, true);
    downloader_->set_flag(1);
  }
}

Thttp_execute::~Thttp_execute() {
  // The worker may be inside downloader_->request(), so it must have ended before the downloader
  // is closed and deleted.
  request_stop();
  join();
  release_downloader();
}

void Thttp_execute::release_downloader() {
  if (!downloader_) return;
  downloader_->close();
  Tdll_kvweb* b = binding_ ? binding_ : g_dll_kvweb;
  if (b && b->DeleteHttpDownload) b->DeleteHttpDownload(&downloader_);
  downloader_ = nullptr;
}

// Holds one request, not a queue: a further start() replaces url_ and value_. Both are set before
// the length test because report() sends value_ back even for a refused request.
void Thttp_execute::start(std::u16string_view script_url, std::u16string_view query, uint32_t value) {
  std::u16string url(script_url);
  if (!query.empty()) {
    url += u'?';
    url.append(query);
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    value_ = value;
    url_ = url;
  }
  if (utf16_to_utf8(url).size() > kEdiskRequestMax) {
    // Logs only the lengths, as the address may carry the session token.
    log_error("edisk: a web request of %zu bytes is longer than %zu; not sent", utf16_to_utf8(url).size(),
              kEdiskRequestMax);
    report(false);
    return;
  }
  Tfun_thread::start();
}

// The message carries value_ to identify the request and this so that the owner can delete the
// object. run() calls it last, and the destructor's join waits for the worker to finish returning.
void Thttp_execute::report(bool ok) {
  if (owner_ == 0) return;
  uint32_t value;
  {
    std::lock_guard<std::mutex> g(lock_);
    value = value_;
  }
  if (ok) {
    KVM_WEB_REQUEST_DONE.post(owner_, value, this);
  } else {
    KVM_WEB_REQUEST_FAILED.post(owner_, value, this);
  }
}

void Thttp_execute::run() {
  if (!downloader_) return;
  std::u16string url;
  {
    std::lock_guard<std::mutex> g(lock_);
    url = url_;
  }
  uint8_t reply[1024] = {};
  kvweb::HRESULT r = downloader_->request(url.c_str(), reply, sizeof reply);
  // strnlen stops at 1024 bytes even if the reply fills the buffer with no terminator. Zeroing
  // beforehand makes an untouched buffer an empty reply, hence a failure.
  const size_t n = strnlen(reinterpret_cast<const char*>(reply), sizeof reply);
  report(r == kvweb::S_OK && edisk_reply_ok(std::string_view(reinterpret_cast<const char*>(reply), n)));
}

// ---------------------------------------------------------------------------------------------

Thttp_Cloudsdisk::Thttp_Cloudsdisk(HWND owner, Trun_edisklist* cache)
    : Tfun_thread(false), owner_(owner), cache_(cache) {}

Thttp_Cloudsdisk::~Thttp_Cloudsdisk() {
  request_stop();
  join();
}

// The path is queued before the wake-up; otherwise the worker could run, find nothing and leave
// the file waiting.
void Thttp_Cloudsdisk::start(const std::string& path) {
  {
    std::lock_guard<std::mutex> g(lock_);
    paths_.push_back(path);
  }
  Tfun_thread::start();
}

void Thttp_Cloudsdisk::run() {
  // Two starts may fold into one wake-up, or a wake-up may find its file already taken by the run
  // before it: each run takes every file asked for so far.
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> g(lock_);
    paths.swap(paths_);
  }
  for (const std::string& path : paths) {
    Trun_edisklist* cache = cache_ ? cache_ : g_edisklist;
    std::string bytes;
    if (!cache || !read_file(path, bytes)) continue;
    if (!parse_edisk_listing(edisk_listing_text(bytes), *cache)) {
      if (owner_ != 0) PostMessage(owner_, KVM_EDISK_LIST_BROKEN, 0, 0);
      continue;
    }
    if (owner_ == 0) continue;
    // Comes after the parse, so the owner finds each area already sorted and totalled; an area
    // with no entries is announced too.
    for (uint32_t type : {kDiskShared, kDiskDept, kDiskPersonal}) KVM_EDISK_LISTED.post(owner_, type);
  }
}

}  // namespace kv
