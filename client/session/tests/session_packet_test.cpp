// The client's packet writer and reader: golden bytes of both body styles, the head, the bounds of
// every read and append, the fixed-layout head and the variable part (plain and compressed).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/foundation/dll_zlib.h"
#include "client/session/packet_io.h"
#include "framework/session_packets.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Closes the packet with finish() before copying, so a golden row compares the bytes as they stand
// once the writer is done. The copy is length() bytes long, so a wrong length fails the comparison
// just as a wrong byte does.
Bytes finished(kv::Tput_protocol& p) {
  p.finish();
  return Bytes(p.data(), p.data() + p.length());
}

struct WriterRow {
  const char* what;
  uint32_t command;
  // Counts the whole packet, head included: a capacity of 16 leaves 4 bytes for fields after the
  // 12-byte head.
  uint32_t capacity;
  std::function<void(kv::Tput_protocol&)> fill;
  Bytes golden;
  // Expected failed() after fill. A refused append sets it, yet the golden bytes still hold
  // everything appended before the refusal.
  bool failed;
};

// The rows are built once, on the first call, and live until the program ends, so the returned
// reference stays valid.
const std::vector<WriterRow>& writer_rows() {
  static const std::vector<WriterRow> rows = {
      {"no fields: 12 bytes, length 12", 25, 64, [](kv::Tput_protocol&) {},
       {12, 0, 0, 0, 25, 0, 0, 0, 0x1C, 0x1F, 0x1E, 0x1D}, false},
      {"byte, u16, u32", 1005, 64,
       [](kv::Tput_protocol& p) {
         p.put_u8(0xAB);
         // Multi-byte values go out low byte first, so 0x1234 becomes 34 12. The length is 12 + 1
         // + 2 + 4 = 19, with no padding between the fields.
         p.put_u16(0x1234);
         p.put_u32(0xDEADBEEF);
       },
       {19, 0, 0, 0, 0xED, 3, 0, 0, 0x1C, 0x1F, 0x1E, 0x1D, 0xAB, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE}, false},
      {"u64 low word first", 7, 64, [](kv::Tput_protocol& p) { p.put_u64(0x11223344u, 0x55667788u); },
       {20, 0, 0, 0, 7, 0, 0, 0, 0x1C, 0x1F, 0x1E, 0x1D, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}, false},
      {"empty string is one zero byte", 13, 64, [](kv::Tput_protocol& p) { p.put_string(""); },
       {13, 0, 0, 0, 13, 0, 0, 0, 0x1C, 0x1F, 0x1E, 0x1D, 0}, false},
      {"string with terminator, raw bytes", 13, 64,
       [](kv::Tput_protocol& p) {
         p.put_string("ab");
         const uint8_t raw[2] = {9, 8};
         p.put_bytes(raw, 2);
       },
       {17, 0, 0, 0, 13, 0, 0, 0, 0x1C, 0x1F, 0x1E, 0x1D, 'a', 'b', 0, 9, 8}, false},
      {"an append past the capacity is refused and the position kept", 25, 16,
       [](kv::Tput_protocol& p) {
         p.put_u32(1);
         // The u32 has filled bytes 12 to 15 of the 16, so this byte has no room. The finished
         // length stays 16.
         p.put_u8(2);
       },
       {16, 0, 0, 0, 25, 0, 0, 0, 0x1C, 0x1F, 0x1E, 0x1D, 1, 0, 0, 0}, true},
      {"a string that does not fit with its terminator is refused", 25, 15,
       [](kv::Tput_protocol& p) { p.put_string("abc"); }, {12, 0, 0, 0, 25, 0, 0, 0, 0x1C, 0x1F, 0x1E, 0x1D}, true},
  };
  return rows;
}

TEST(SessionPacket, StreamWriterGoldenBytes) {
  for (const WriterRow& row : writer_rows()) {
    SCOPED_TRACE(row.what);
    kv::Tput_protocol p(row.command, row.capacity);
    EXPECT_TRUE(p.owns_buffer());
    row.fill(p);
    EXPECT_EQ(p.failed(), row.failed);
    EXPECT_EQ(finished(p), row.golden);
  }
}

// The writer works in memory it does not own. Capacity 8 cannot hold even the 12-byte head, so
// that row must report failure, and its bytes are not compared with a golden.
TEST(SessionPacket, WriterInTheCallersBuffer) {
  struct Row {
    const char* what;
    uint32_t capacity;
    bool failed;
  };
  const Row rows[] = {{"room for head and field", 32, false}, {"too small for the head", 8, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    uint8_t buffer[40];
    // The fill pattern makes a stray write visible. The array has 40 bytes, so the byte at index
    // 32 or 8, just past either capacity, can be read back.
    std::memset(buffer, 0xEE, sizeof buffer);
    {
      // The inner block ends the writer's life before the buffer is examined, so the checks below
      // also cover what its destructor does.
      kv::Tput_protocol p(1007, buffer, row.capacity);
      EXPECT_FALSE(p.owns_buffer());
      p.put_u16(5);
      EXPECT_EQ(p.failed(), row.failed);
      p.finish();
    }
    if (!row.failed) {
      const uint8_t golden[] = {14, 0, 0, 0, 0xEF, 3, 0, 0, 0x1C, 0x1F, 0x1E, 0x1D, 5, 0};
      EXPECT_EQ(0, std::memcmp(buffer, golden, sizeof golden));
    }
    EXPECT_EQ(buffer[row.capacity], 0xEE);  // nothing written past the capacity; the buffer is not freed
  }
}

// This head is 16 bytes: length, command, marker, then the length again. For size 344, which is
// 0x158, both lengths read 58 01 00 00.
TEST(SessionPacket, FixedLayoutHeadGoldenBytes) {
  struct Row {
    uint32_t command, size;
    Bytes golden;
  };
  const Row rows[] = {
      {30, 84, {0x54, 0, 0, 0, 0x1E, 0, 0, 0, 0x1C, 0x1F, 0x1E, 0x1D, 0x54, 0, 0, 0}},
      {12, 344, {0x58, 1, 0, 0, 12, 0, 0, 0, 0x1C, 0x1F, 0x1E, 0x1D, 0x58, 1, 0, 0}},
      {2507, 1052, {0x1C, 4, 0, 0, 0xCB, 9, 0, 0, 0x1C, 0x1F, 0x1E, 0x1D, 0x1C, 4, 0, 0}},
  };
  for (const Row& row : rows) {
    kv::tag_packet_head head(row.command, row.size);
    // Copies the object's raw memory, so padding or a reordered field in the struct would break
    // the match.
    Bytes b(reinterpret_cast<const uint8_t*>(&head), reinterpret_cast<const uint8_t*>(&head) + sizeof head);
    EXPECT_EQ(b, row.golden) << row.command;
  }
}

struct ReaderRow {
  const char* what;
  Bytes packet;
  std::function<bool(kv::Tget_protocol&)> read;  // true when the values read are the expected ones
  bool failed;
};

TEST(SessionPacket, ReaderHeadFieldsAndBounds) {
  // The declared length stays 20 whatever body follows. The rows therefore show that reads are
  // bounded by the size given to the reader: with a 2-byte body the packet has 14 bytes, and a u32
  // at 12 fails although 16 is within the declared 20.
  const Bytes head = {20, 0, 0, 0, 7, 0, 0, 0, 0x1C, 0x1F, 0x1E, 0x1D};
  auto with = [&](Bytes body) {
    Bytes p = head;
    p.insert(p.end(), body.begin(), body.end());
    return p;
  };
  const std::vector<ReaderRow> rows = {
      {"u64 round trip, low word at the lower address", with({0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}),
       [](kv::Tget_protocol& g) {
         uint64_t v = 0;
         return g.get_u64(v) && v == 0x5566778811223344ull && g.position() == 20;
       },
       false},
      {"u8 u16 u32 in order", with({1, 2, 3, 4, 5, 6, 7}),
       [](kv::Tget_protocol& g) {
         uint8_t a;
         uint16_t b;
         uint32_t c;
         // The && chain fixes the order of the reads and keeps the uninitialised variables from
         // being compared after a failed read. The u16 starts at offset 13 and the u32 at 15, so
         // neither is aligned.
         return g.get_u8(a) && g.get_u16(b) && g.get_u32(c) && a == 1 && b == 0x0302 && c == 0x07060504;
       },
       false},
      {"string with terminator; empty string", with({'h', 'i', 0, 0}),
       [](kv::Tget_protocol& g) {
         std::string a, b;
         // "hi" with its terminator takes 3 bytes and the empty string 1, which moves the position
         // from 12 to 16.
         return g.get_string(a) && g.get_string(b) && a == "hi" && b.empty() && g.position() == 16;
       },
       false},
      {"u32 past the end fails and keeps the position", with({1, 2}),
       [](kv::Tget_protocol& g) {
         uint32_t v = 7;
         return !g.get_u32(v) && v == 7 && g.position() == 12;
       },
       true},
      {"string without terminator inside the packet fails", with({'a', 'b', 'c'}),
       [](kv::Tget_protocol& g) {
         std::string s = "x";
         return !g.get_string(s) && s == "x";
       },
       true},
      {"string longer than the array fails, nothing copied", with({'a', 'b', 'c', 0}),
       [](kv::Tget_protocol& g) {
         char out[3] = {'z', 'z', 'z'};
         // The text needs 4 bytes with its terminator and the array has 3. This read refuses
         // instead of cutting, unlike get_string_cut.
         return !g.get_string(out, sizeof out) && out[0] == 'z';
       },
       true},
      {"bytes past the end fail", with({1, 2, 3}),
       [](kv::Tget_protocol& g) {
         uint8_t out[4] = {};
         return !g.get_bytes(out, 4);
       },
       true},
  };
  for (const ReaderRow& row : rows) {
    SCOPED_TRACE(row.what);
    kv::Tget_protocol g(row.packet.data(), static_cast<uint32_t>(row.packet.size()));
    EXPECT_EQ(g.command, 7u);
    // Constructing the reader has already consumed the head, so a row's first read starts at the
    // body.
    EXPECT_EQ(g.position(), 12u);
    EXPECT_TRUE(row.read(g));
    EXPECT_EQ(g.failed(), row.failed);
  }
}

// Head fields are filled one by one: with 5 bytes the length 12 is read, but the command has only
// one of its four bytes and stays 0.
TEST(SessionPacket, HeadParsingEdgeCases) {
  struct Row {
    const char* what;
    Bytes packet;
    uint32_t total, command;
    Bytes marker;
    bool failed;
  };
  const Row rows[] = {
      {"a wrong marker is stored, not compared", {12, 0, 0, 0, 9, 0, 0, 0, 1, 2, 3, 4}, 12, 9, {1, 2, 3, 4}, false},
      {"a packet shorter than its head leaves the fields zero", {12, 0, 0, 0, 9}, 12, 0, {0, 0, 0, 0}, true},
      {"nothing at all", {}, 0, 0, {0, 0, 0, 0}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // For the empty packet data() may be null, so the reader has to go by the size of 0 before
    // touching the pointer.
    kv::Tget_protocol g(row.packet.data(), static_cast<uint32_t>(row.packet.size()));
    EXPECT_EQ(g.total_length, row.total);
    EXPECT_EQ(g.command, row.command);
    EXPECT_EQ(Bytes(g.marker, g.marker + 4), row.marker);
    EXPECT_EQ(g.failed(), row.failed);
  }
}

// The limit counts the terminator: limit 3 keeps "ab" of "abcd". Cutting is a success, not a
// failure, even when limit 1 keeps nothing.
TEST(SessionPacket, CursorCutsTextsToTheirArrays) {
  const Bytes p = {'a', 'b', 'c', 'd', 0, 'x', 0};
  struct Row {
    const char* what;
    size_t limit;
    std::string first, second;
  };
  const Row rows[] = {{"fits", 10, "abcd", "x"}, {"cut to limit - 1", 3, "ab", "x"}, {"limit 1 keeps nothing", 1, "", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kv::TMemCursor c(p.data(), static_cast<uint32_t>(p.size()), 0);
    std::string a, b;
    ASSERT_TRUE(c.get_string_cut(a, row.limit));
    ASSERT_TRUE(c.get_string_cut(b, row.limit));
    EXPECT_EQ(a, row.first);
    EXPECT_EQ(b, row.second);  // the cut text's rest was skipped up to its terminator
    char arr[3];
    kv::TMemCursor d(p.data(), static_cast<uint32_t>(p.size()), 0);
    // The array form takes its limit from the array size, so 3 bytes hold "ab" and the terminator
    // whatever the row's limit is.
    ASSERT_TRUE(d.get_string_cut(arr, sizeof arr));
    EXPECT_STREQ(arr, "ab");
  }
  // Offset 99 lies outside the 7 bytes, so the cursor is failed from construction, before any
  // read.
  kv::TMemCursor beyond(p.data(), static_cast<uint32_t>(p.size()), 99);
  EXPECT_TRUE(beyond.failed());
}

// A fixed-layout server packet with a variable part at offset 32.
Bytes variable_packet(const Bytes& body, uint32_t compressed, uint32_t compressed_length, uint32_t start = 32) {
  Bytes p(32, 0);
  kv::write_packet_head(p.data(), 308, 0);
  kv::write_variable_part_head(p.data(), {start, compressed, compressed_length});
  p.insert(p.end(), body.begin(), body.end());
  // The length is written last, because the total is known only after the body is appended. The
  // insert may also move the storage, so data() is taken again.
  kv::store_u32(p.data(), static_cast<uint32_t>(p.size()));
  return p;
}

TEST(SessionPacket, VariablePartPlainAndCompressed) {
  kv::Tdll_zlib zlib;
  ASSERT_TRUE(zlib.load(u""));
  const std::string text = "members of the club";
  Bytes plain(text.begin(), text.end());
  // The terminator belongs to the payload, making it 20 bytes for the 19 characters, and it is
  // compressed along with the text.
  plain.push_back(0);
  Bytes packed(256);
  // Goes in as the room available, 256, and comes back as the compressed size, to which the buffer
  // is then trimmed.
  unsigned long packed_len = packed.size();
  ASSERT_EQ(zlib.compress(packed.data(), &packed_len, plain.data(), plain.size()), 0);
  packed.resize(packed_len);
  // Its row passes the true length, 5, so the bounds are right and the failure has to come from
  // inflating.
  Bytes garbage = {1, 2, 3, 4, 5};

  struct Row {
    const char* what;
    Bytes packet;
    bool ok;
    // True when the cursor reads the packet's own bytes, which shows as storage left empty.
    bool in_place;
    std::string text;
  };
  const Row rows[] = {
      {"offset 24 zero: read in place without allocation", variable_packet(plain, 0, 0), true, true, text},
      {"compressed: read the inflated bytes", variable_packet(packed, 1, static_cast<uint32_t>(packed.size())), true,
       false, text},
      {"compressed length beyond the packet", variable_packet(packed, 1, 9999), false, false, ""},
      {"start beyond the packet", variable_packet(plain, 0, 0, 9999), false, false, ""},
      {"bytes that do not inflate", variable_packet(garbage, 1, 5), false, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Holds the inflated bytes the cursor reads in the compressed case, so it must outlive the
    // cursor. In the plain case the packet itself must.
    std::vector<uint8_t> storage;
    kv::TMemCursor c;
    bool ok = kv::open_variable_part(row.packet.data(), static_cast<uint32_t>(row.packet.size()), &zlib, storage, c);
    EXPECT_EQ(ok, row.ok);
    if (!row.ok) {
      // After a refusal the cursor must be failed too, so a caller that overlooks the result still
      // cannot read through it.
      EXPECT_TRUE(c.failed());
      continue;
    }
    EXPECT_EQ(storage.empty(), row.in_place);
    std::string s;
    ASSERT_TRUE(c.get_string(s));
    EXPECT_EQ(s, row.text);
  }
}

}  // namespace
