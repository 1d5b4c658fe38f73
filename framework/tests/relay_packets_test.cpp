// The rendezvous packets: each round-trips through its pair, each reader refuses every length
// shorter than its layout, and one case per command is checked byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/commands.h"
#include "framework/packet.h"
#include "framework/relay_packets.h"
#include "testkit/pair_checks.h"

namespace kv {
namespace relay_test {

using Bytes = std::vector<uint8_t>;

// The two checks are std::function because some rows need lambdas that capture their command or
// whether a flag is present.
struct Row {
  uint32_t command;
  Bytes packet;                                       // one case, written by the pair
  size_t shortest;                                    // the reader accepts nothing shorter
  std::function<bool(const uint8_t*, size_t)> reads;  // reads it back and compares with the case
  std::function<void(const Bytes&)> bytes;            // the literal layout of the case
};

// Returns void because ASSERT_EQ leaves the enclosing function with a plain return. The size is
// asserted first, so the loads after it stay inside the packet.
void head_is(const Bytes& p, uint32_t command, size_t size) {
  ASSERT_EQ(p.size(), size);
  EXPECT_EQ(load_u32(p.data()), size);
  EXPECT_EQ(load_u32(p.data() + 4), command);
  EXPECT_TRUE(packet_marker_ok(p.data()));
}
// Adds to fixed_text a check that the field's last byte is NUL, which a read alone would not
// reveal. It uses EXPECT_EQ because an ASSERT cannot be used in a function that returns a value.
std::string text_at(const Bytes& p, size_t at, size_t width) {
  EXPECT_EQ(p[at + width - 1], 0) << "the field at " << at << " ends in a NUL";
  return fixed_text(p.data() + at, width);
}

// The file size needs more than 32 bits: its low word is 2 and its high word 1, so a dropped or
// swapped half shows. The port is above 32767, which a signed 16-bit read would turn negative.
tag_p2p_hello_fields hello() { return {7, 9, 0xABCD, 1, "report.pdf", 0x100000002ull, "192.168.1.5", 40001}; }
// The three addresses and the two ports differ from one another, so a field written into a
// neighbour's place cannot pass the comparison.
tag_p2p_address_fields address() {
  return {7, 9, 0xABCD, 1, "10.0.0.7", 50001, "192.168.1.5", 40001, "10.0.0.9", "report.pdf", 0x100000002ull};
}
tag_p2p_probe_fields probe() { return {7, 9, 3, "10.0.0.7", "10.0.0.9", "192.168.1.9", 40009}; }
tag_p2p_forward_fields forward() { return {7, 9, "10.0.0.7", 50001, "10.0.0.9", 50009}; }

// The lambdas call the case functions again for the expected values instead of capturing them;
// those functions return the same values on every call.
std::vector<Row> rows() {
  std::vector<Row> r;
  r.push_back({kCmdP2pHello, write_p2p_hello(hello()), kP2pHelloReadSize,
               [](const uint8_t* p, size_t n) {
                 tag_p2p_hello_fields f;
                 const tag_p2p_hello_fields w = hello();
                 return read_p2p_hello(p, n, f) && f.sender == w.sender && f.receiver == w.receiver && f.key == w.key &&
                        f.folder == w.folder && f.name == w.name && f.size == w.size &&
                        f.own_address == w.own_address && f.own_port == w.own_port;
               },
               [](const Bytes& p) {
                 head_is(p, 2001, 688);
                 EXPECT_EQ(load_u32(p.data() + 12), 688u);
                 EXPECT_EQ(load_u32(p.data() + 16), 7u);
                 EXPECT_EQ(load_u32(p.data() + 20), 9u);
                 EXPECT_EQ(load_u32(p.data() + 24), 0xABCDu);
                 EXPECT_EQ(load_u32(p.data() + 28), 1u);
                 EXPECT_EQ(text_at(p, 32, 512), "report.pdf");
                 // The size is split into two 32-bit words, the low one first: 0x100000002 gives 2
                 // at 544 and 1 at 548.
                 EXPECT_EQ(load_u32(p.data() + 544), 2u);
                 EXPECT_EQ(load_u32(p.data() + 548), 1u);
                 EXPECT_EQ(text_at(p, 552, 128), "192.168.1.5");
                 // The port ends at 682, so the packet of 688 bytes has six more after the last
                 // field checked here.
                 EXPECT_EQ(load_u16(p.data() + 680), 40001u);
               }});
  // This writer fills a buffer that the caller provides, unlike the other writers used here, which
  // return their packet. The buffer must therefore have the full kP2pAddressSize before the call.
  Bytes delivered(kP2pAddressSize);
  write_p2p_address(delivered.data(), address());
  r.push_back({kCmdP2pAddress, delivered, kP2pAddressSize,
               [](const uint8_t* p, size_t n) {
                 tag_p2p_address_fields f;
                 const tag_p2p_address_fields w = address();
                 return read_p2p_address(p, n, f) && f.sender == w.sender && f.receiver == w.receiver &&
                        f.key == w.key && f.folder == w.folder && f.sender_seen == w.sender_seen &&
                        f.seen_port == w.seen_port && f.sender_own == w.sender_own && f.lane_port == w.lane_port &&
                        f.receiver_seen == w.receiver_seen && f.name == w.name && f.size == w.size;
               },
               [](const Bytes& p) {
                 head_is(p, 2002, 944);
                 EXPECT_EQ(load_u32(p.data() + 12), 944u);
                 EXPECT_EQ(load_u32(p.data() + 16), 7u);
                 EXPECT_EQ(load_u32(p.data() + 20), 9u);
                 EXPECT_EQ(load_u32(p.data() + 24), 0xABCDu);
                 EXPECT_EQ(load_u32(p.data() + 28), 1u);
                 EXPECT_EQ(text_at(p, 32, 128), "10.0.0.7");
                 // Each port sits directly behind its address without padding: 32 + 128 = 160 for
                 // the first and 162 + 128 = 290 for the second. The receiver's address at 292 has
                 // no port.
                 EXPECT_EQ(load_u16(p.data() + 160), 50001u);
                 EXPECT_EQ(text_at(p, 162, 128), "192.168.1.5");
                 EXPECT_EQ(load_u16(p.data() + 290), 40001u);
                 EXPECT_EQ(text_at(p, 292, 128), "10.0.0.9");
                 EXPECT_EQ(text_at(p, 420, 504), "report.pdf");
                 // The name field ends at 420 + 504 = 924 and the size starts at 936. The twelve
                 // bytes between belong to no field and must be zero.
                 EXPECT_EQ(Bytes(p.begin() + 924, p.begin() + 936), Bytes(12, 0));
                 EXPECT_EQ(load_u32(p.data() + 936), 2u);
                 EXPECT_EQ(load_u32(p.data() + 940), 1u);
               }});
  r.push_back({kCmdP2pDirectProbe, write_p2p_probe(probe()), kP2pProbeSize,
               [](const uint8_t* p, size_t n) {
                 tag_p2p_probe_fields f;
                 const tag_p2p_probe_fields w = probe();
                 return read_p2p_probe(p, n, f) && f.sender == w.sender && f.receiver == w.receiver &&
                        f.kind == w.kind && f.sender_seen == w.sender_seen && f.receiver_seen == w.receiver_seen &&
                        f.receiver_own == w.receiver_own && f.receiver_lane_port == w.receiver_lane_port;
               },
               [](const Bytes& p) {
                 head_is(p, 2003, 412);
                 EXPECT_EQ(load_u32(p.data() + 12), 412u);
                 EXPECT_EQ(load_u32(p.data() + 16), 7u);
                 EXPECT_EQ(load_u32(p.data() + 20), 9u);
                 EXPECT_EQ(load_u16(p.data() + 24), 3u);
                 // The kind takes two bytes, so the addresses start at 26 and follow each other
                 // every 128 bytes. The port at 410 ends the packet at 412.
                 EXPECT_EQ(text_at(p, 26, 128), "10.0.0.7");
                 EXPECT_EQ(text_at(p, 154, 128), "10.0.0.9");
                 EXPECT_EQ(text_at(p, 282, 128), "192.168.1.9");
                 EXPECT_EQ(load_u16(p.data() + 410), 40009u);
               }});
  // Both directions of the probe use one layout, so the same case runs under each command. The
  // destination comes before the source, each an address of 128 bytes with its port behind it.
  for (uint32_t command : {kCmdP2pProbe, kCmdP2pProbeReply}) {
    r.push_back({command, write_p2p_forward(command, forward()), kP2pForwardSize,
                 [](const uint8_t* p, size_t n) {
                   tag_p2p_forward_fields f;
                   const tag_p2p_forward_fields w = forward();
                   return read_p2p_forward(p, n, f) && f.sender == w.sender && f.receiver == w.receiver &&
                          f.to_address == w.to_address && f.to_port == w.to_port && f.from_address == w.from_address &&
                          f.from_port == w.from_port;
                 },
                 [command](const Bytes& p) {
                   head_is(p, command, 284);
                   EXPECT_EQ(load_u32(p.data() + 12), 284u);
                   EXPECT_EQ(load_u32(p.data() + 16), 7u);
                   EXPECT_EQ(load_u32(p.data() + 20), 9u);
                   EXPECT_EQ(text_at(p, 24, 128), "10.0.0.7");
                   EXPECT_EQ(load_u16(p.data() + 152), 50001u);
                   EXPECT_EQ(text_at(p, 154, 128), "10.0.0.9");
                   EXPECT_EQ(load_u16(p.data() + 282), 50009u);
                 }});
  }
  // These three carry the two users and nothing else, which makes them 24 bytes long. They are
  // read with read_p2p_uids, which takes no command.
  for (uint32_t command : {kCmdP2pReach, kCmdP2pProbeAnswer, kCmdP2pReady}) {
    r.push_back({command, write_p2p_answer(command, 7, 9), kP2pAnswerSize,
                 [](const uint8_t* p, size_t n) {
                   uint32_t a = 0, b = 0;
                   return read_p2p_uids(p, n, a, b) && a == 7 && b == 9;
                 },
                 [command](const Bytes& p) {
                   head_is(p, command, 24);
                   EXPECT_EQ(load_u32(p.data() + 12), 24u);
                   EXPECT_EQ(load_u32(p.data() + 16), 7u);
                   EXPECT_EQ(load_u32(p.data() + 20), 9u);
                 }});
  }
  // The keep-alive goes out under the general echo command and adds one word, the user, to the 16
  // bytes before it.
  r.push_back({kCmdEcho, write_p2p_keep_alive(7), kP2pKeepAliveSize,
               [](const uint8_t* p, size_t n) {
                 uint32_t a = 0;
                 return read_p2p_keep_alive(p, n, a) && a == 7;
               },
               [](const Bytes& p) {
                 head_is(p, 10000, 20);
                 EXPECT_EQ(load_u32(p.data() + 12), 20u);
                 EXPECT_EQ(load_u32(p.data() + 16), 7u);
               }});
  for (uint32_t command : {kCmdFileOfferAnswer, kCmdFileOfferCancel, kCmdFileOfferFinish}) {
    // A finish ends after the key at 28 bytes, while the other two add a flag word. 28 bytes are
    // thus enough for a finish and too few for an answer or a cancel, although the reader is not
    // passed the command.
    const bool flagged = command != kCmdFileOfferFinish;
    r.push_back({command, write_file_offer_signal(command, {9, 7, 0xABCD, 1}), flagged ? 32u : 28u,
                 [flagged](const uint8_t* p, size_t n) {
                   tag_file_offer_signal_fields f;
                   return read_file_offer_signal(p, n, f) && f.first == 9 && f.second == 7 && f.key == 0xABCD &&
                          f.flag == (flagged ? 1u : 0u);
                 },
                 [command, flagged](const Bytes& p) {
                   head_is(p, command, flagged ? 32 : 28);
                   EXPECT_EQ(load_u32(p.data() + 12), flagged ? 32u : 28u);
                   EXPECT_EQ(load_u32(p.data() + 16), 9u);
                   EXPECT_EQ(load_u32(p.data() + 20), 7u);
                   EXPECT_EQ(load_u32(p.data() + 24), 0xABCDu);
                   if (flagged) {
                     EXPECT_EQ(load_u32(p.data() + 28), 1u);
                   }
                 }});
  }
  // The least length is the head of 28 bytes, without any text: the reader accepts a refusal cut
  // anywhere in its text and returns the letters that arrived.
  r.push_back({kCmdP2pPeer, write_p2p_refusal({7, 9, "not allowed"}), kP2pRefusalHeadSize,
               [](const uint8_t* p, size_t n) {
                 tag_p2p_refusal_fields f;
                 // The reader is called first, so the subtraction is reached only for a length it
                 // has accepted. At 28 the expected text is empty, at 31 it is "not".
                 return read_p2p_refusal(p, n, f) && f.sender == 7 && f.receiver == 9 &&
                        f.text == std::string("not allowed").substr(0, n - 28);
               },
               [](const Bytes& p) {
                 head_is(p, 2014, 28 + 11);
                 // The word at 12 holds the size of the head and not the total of 39. The text's
                 // length stands at 24, and the text itself ends with the packet, without a NUL.
                 EXPECT_EQ(load_u32(p.data() + 12), 28u);
                 EXPECT_EQ(load_u32(p.data() + 16), 7u);
                 EXPECT_EQ(load_u32(p.data() + 20), 9u);
                 EXPECT_EQ(load_u16(p.data() + 24), 11u);
                 EXPECT_EQ(load_u16(p.data() + 26), 0u);
                 EXPECT_EQ(std::string(p.begin() + 28, p.end()), "not allowed");
               }});
  return r;
}

TEST(RelayPackets, EachRoundTripsIsRefusedShortAndHasItsLayout) {
  // Each packet is read at its full length and at its least length before the shorter ones are
  // tried, so the refusals come from a packet known to read back.
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.command);
    EXPECT_TRUE(row.reads(row.packet.data(), row.packet.size()));
    EXPECT_TRUE(row.reads(row.packet.data(), row.shortest)) << "the layout's own length is enough";
    kvtest::expect_refused_below(row.packet, row.shortest, row.reads);
    row.bytes(row.packet);
  }
}

// Every byte the layout does not name is zero: nothing of a former packet leaks out.
TEST(RelayPackets, UnnamedBytesAreZero) {
  // The buffer starts as 0xEE, so a byte the writer skips stays visible. With default fields the
  // named ones are zero as well, and the check can cover everything from 16 on; the head before
  // that is not zero.
  Bytes p(kP2pAddressSize, 0xEE);
  write_p2p_address(p.data(), {});
  for (size_t i = 16; i < p.size(); ++i) EXPECT_EQ(p[i], 0) << "byte " << i;
}

// Long texts are cut to their field less one byte; a 2002 name that fills its field is read whole.
TEST(RelayPackets, TextsAreCutToTheirField) {
  tag_p2p_hello_fields h = hello();
  // 600 letters exceed the 512 bytes of the name and 200 those of the address, and one byte of
  // each is kept for the NUL, which gives 511 and 127.
  h.name = std::string(600, 'n');
  h.own_address = std::string(200, 'a');
  tag_p2p_hello_fields back;
  const Bytes p = write_p2p_hello(h);
  ASSERT_TRUE(read_p2p_hello(p.data(), p.size(), back));
  EXPECT_EQ(back.name, std::string(511, 'n'));
  EXPECT_EQ(back.own_address, std::string(127, 'a'));
  // The port lies at 680, directly behind the address field, so it is the first thing an overlong
  // address would overwrite.
  EXPECT_EQ(back.own_port, h.own_port) << "a long address leaves the port alone";

  tag_p2p_address_fields a = address();
  a.name = std::string(600, 'n');
  Bytes d(kP2pAddressSize);
  write_p2p_address(d.data(), a);
  tag_p2p_address_fields read;
  ASSERT_TRUE(read_p2p_address(d.data(), d.size(), read));
  // The name field is 504 bytes here against 512 in the hello, so a name of more than 503 letters
  // that fits a hello is cut in this packet.
  EXPECT_EQ(read.name, std::string(503, 'n'));
  EXPECT_EQ(read.size, a.size);
}

// The kernel's reader of a 2002 needs the packet up to the receiver's address, no more.
TEST(RelayPackets, TheRouteOfAnOfferIsReadUpToTheReceiversAddress) {
  tag_p2p_address_fields a = address();
  Bytes d(kP2pAddressSize);
  write_p2p_address(d.data(), a);
  tag_p2p_route r;
  // The receiver's address starts at 292 and is 128 wide, so 420 of the 944 bytes are enough. The
  // loop below refuses every shorter length, including 0.
  ASSERT_TRUE(read_p2p_route(d.data(), 292 + 128, r));
  EXPECT_EQ(r.sender, a.sender);
  EXPECT_EQ(r.target, a.receiver);
  EXPECT_EQ(r.target_address, a.receiver_seen);
  for (size_t n = 0; n < 292 + 128; ++n) EXPECT_FALSE(read_p2p_route(d.data(), n, r)) << n;
}

// The relay's stamps: the source of a 2004 written over whatever was there, the receiver's address
// of a 2002 likewise; a packet too short for them is left alone.
TEST(RelayPackets, TheRelaysStampsReplaceTheirFields) {
  tag_p2p_forward_fields f = forward();
  f.from_address = std::string(127, 'x');
  Bytes p = write_p2p_forward(kCmdP2pProbe, f);
  ASSERT_TRUE(stamp_p2p_forward_source(p.data(), p.size(), "10.1.1.1", 777));
  tag_p2p_forward_fields back;
  ASSERT_TRUE(read_p2p_forward(p.data(), p.size(), back));
  EXPECT_EQ(back.from_address, "10.1.1.1");
  EXPECT_EQ(back.from_port, 777u);
  EXPECT_EQ(back.to_address, f.to_address);
  // The source port is the last field, so with one byte less the stamp would not fit, and the call
  // must report false.
  EXPECT_FALSE(stamp_p2p_forward_source(p.data(), kP2pForwardSize - 1, "10.1.1.1", 777));

  tag_p2p_address_fields a = address();
  a.receiver_seen = std::string(127, 'x');
  Bytes d(kP2pAddressSize);
  write_p2p_address(d.data(), a);
  ASSERT_TRUE(set_p2p_address_receiver(d.data(), d.size(), "10.2.2.2"));
  tag_p2p_address_fields read;
  ASSERT_TRUE(read_p2p_address(d.data(), d.size(), read));
  EXPECT_EQ(read.receiver_seen, "10.2.2.2");
  // The name begins at 420, right behind the stamped field, so it shows whether the stamp kept to
  // its 128 bytes.
  EXPECT_EQ(read.name, a.name);
  // Any datagram of the exchange gets other users in the two fields every one of them has.
  Bytes answer = write_p2p_answer(kCmdP2pReady, 7, 9);
  ASSERT_TRUE(set_p2p_uids(answer.data(), answer.size(), 70, 90));
  // Comparing the whole packet with a freshly written one also proves that no byte besides the two
  // users changed.
  EXPECT_EQ(answer, write_p2p_answer(kCmdP2pReady, 70, 90));
  EXPECT_FALSE(set_p2p_uids(answer.data(), kP2pAnswerSize - 1, 1, 2));
  // 16 and 20 are the offsets of the two user words in these layouts. The address and the offer's
  // answer use the first, the cancel and the finish the second.
  EXPECT_EQ(kP2pAddressActingAt, 16u);
  EXPECT_EQ(kFileOfferAnswerActingAt, 16u);
  EXPECT_EQ(kFileOfferCancelActingAt, 20u);
  EXPECT_EQ(kFileOfferFinishActingAt, 20u);
}

// A refusal whose declared text runs past the packet gives what was received.
TEST(RelayPackets, ARefusalsTextIsWhatWasReceived) {
  Bytes p = write_p2p_refusal({7, 9, "abcdef"});
  tag_p2p_refusal_fields f;
  // The packet has 28 + 6 = 34 bytes and declares six letters, but the reader is told 32. It must
  // go by the length it is given, as the last two letters are still there in the buffer.
  ASSERT_TRUE(read_p2p_refusal(p.data(), p.size() - 2, f));
  EXPECT_EQ(f.text, "abcd");
}

}  // namespace relay_test
}  // namespace kv
