// The packet head, the builder and the bounded reader.
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "framework/packet.h"

namespace kv {
namespace {

std::vector<uint8_t> bytes_of(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

TEST(FrameworkPacket, StatusReplyBytes) {
  // The kernel's reply to command 11: length, command, marker, fixed size 28, 0, database alive,
  // code page.
  Tput_packet p(11, 128);
  // This body field is part of the data and repeats the total size: 12 head bytes plus four u32
  // fields of 4 bytes make 28. The length at offset 0 is separate and comes from finish().
  ASSERT_TRUE(p.put_u32(28));
  ASSERT_TRUE(p.put_u32(0));
  ASSERT_TRUE(p.put_u32(1));
  ASSERT_TRUE(p.put_u32(936));
  p.finish();
  // Numbers are stored low byte first, so 936, which is 0x3A8, ends the packet as A8 03 00 00. The
  // buffer holds 128 bytes, but only the 28 written ones count as the packet.
  const std::vector<uint8_t> expected = {0x1C, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x1C, 0x1F,
                                         0x1E, 0x1D, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0x01, 0x00, 0x00, 0x00, 0xA8, 0x03, 0x00, 0x00};
  ASSERT_EQ(p.length(), 28u);
  EXPECT_EQ(bytes_of(p.data(), p.length()), expected);
  EXPECT_EQ(packet_length(p.data()), 28u);
  EXPECT_EQ(packet_command(p.data()), 11u);
  EXPECT_TRUE(packet_marker_ok(p.data()));
  EXPECT_FALSE(p.failed());
}

TEST(FrameworkPacket, BuilderStartsZeroedWithTheHead) {
  Tput_packet p(1501, 128);
  EXPECT_EQ(p.position(), 12u);
  EXPECT_EQ(p.capacity(), 128u);
  EXPECT_EQ(p.command(), 1501u);
  EXPECT_EQ(load_u32(p.data()), 0u);  // the length is stored by finish()
  // The loop starts at 12 because the head already holds the command and the marker. The rest must
  // read as zero before anything is appended.
  for (uint32_t i = 12; i < 128; ++i) ASSERT_EQ(p.data()[i], 0) << i;
  p.finish();
  // A head-only packet is a valid 12-byte packet.
  EXPECT_EQ(packet_length(p.data()), 12u);
  EXPECT_EQ(bytes_of(p.data() + 8, 4), (std::vector<uint8_t>{0x1C, 0x1F, 0x1E, 0x1D}));
}

TEST(FrameworkPacket, VariableBodyLayout) {
  Tput_packet p(27, 64);
  ASSERT_TRUE(p.put_u16(0x0102));
  ASSERT_TRUE(p.put_string("ab"));
  // The explicit count keeps the zero byte in the block. Unlike put_string, put_bytes adds neither
  // a terminator nor a length.
  ASSERT_TRUE(p.put_bytes("\xFF\x00", 2));
  ASSERT_TRUE(p.put_u8(7));
  ASSERT_TRUE(p.put_u64(0x1122334455667788ull));
  ASSERT_TRUE(p.put_string(""));  // a text at the very end still carries its zero
  p.finish();
  // Fields follow each other without padding or alignment: 2 + 3 + 2 + 1 + 8 + 1 = 17 bytes, so
  // the finished packet is 29 bytes long.
  const std::vector<uint8_t> body = {0x02, 0x01, 'a', 'b', 0x00, 0xFF, 0x00, 0x07, 0x88, 0x77,
                                     0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
  EXPECT_EQ(p.length(), 12u + body.size());
  EXPECT_EQ(bytes_of(p.data() + 12, body.size()), body);
  EXPECT_EQ(packet_length(p.data()), p.length());
}

enum class Op { U8, U16, U32, U64, Bytes, Text, Zeros };

// One append tried against a chosen amount of free space. The 12-byte head counts towards
// capacity, so the room left is capacity - 12 - fill.
struct AppendRow {
  const char* name;
  uint32_t capacity;
  uint32_t fill;  // zero bytes appended first
  Op op;
  uint32_t size;  // bytes for Bytes/Zeros, text length for Text
  bool ok;
};

// The rows sit on both sides of each limit. With capacity 20 and fill 6 the position is 18, so a
// u16 ends exactly at 20; with fill 7 it would end at 21 and is refused. The largest block in 4224
// bytes is 4224 - 12 = 4212.
const AppendRow kAppendRows[] = {
    {"u32 fits exactly", 16, 0, Op::U32, 0, true},
    {"u32 one byte short", 15, 0, Op::U32, 0, false},
    {"u16 at the last two bytes", 20, 6, Op::U16, 0, true},
    {"u16 at the last byte", 20, 7, Op::U16, 0, false},
    {"u8 into a full buffer", 12, 0, Op::U8, 0, false},
    {"u64 fits exactly", 20, 0, Op::U64, 0, true},
    {"u64 with 7 bytes left", 19, 0, Op::U64, 0, false},
    {"text and zero fit exactly", 16, 0, Op::Text, 3, true},
    {"text fits but not its zero", 16, 0, Op::Text, 4, false},
    {"empty text needs one byte", 12, 0, Op::Text, 0, false},
    {"block fits exactly", 4224, 0, Op::Bytes, 4212, true},
    {"block one byte too long", 4224, 0, Op::Bytes, 4213, false},
    {"huge block", 128, 0, Op::Bytes, 0xFFFFFFF0u, false},
    {"zeros past the end", 32, 10, Op::Zeros, 11, false},
    {"capacity below the head is raised to it", 4, 0, Op::U8, 0, false},
};

TEST(FrameworkPacket, AppendsPastCapacityAreRefused) {
  for (const AppendRow& r : kAppendRows) {
    SCOPED_TRACE(r.name);
    Tput_packet p(1, r.capacity);
    ASSERT_FALSE(p.failed());
    // A fill of 0 must succeed even when the head already takes up the whole buffer, as in the
    // rows with capacity 12 or 4.
    ASSERT_TRUE(p.put_zeros(r.fill));
    uint32_t before = p.position();
    // The huge row gets a one-byte source while claiming 0xFFFFFFF0 bytes, so put_bytes has to
    // refuse on the size alone, before it touches the source.
    std::vector<uint8_t> block(r.op == Op::Bytes && r.size < (1u << 20) ? r.size : 1, 0xAB);
    // This line runs for every row, so the size is capped to avoid building a text of almost 4 GiB
    // for the huge block row.
    std::string text(r.size < 4096 ? r.size : 0, 't');
    bool ok = false;
    switch (r.op) {
      case Op::U8: ok = p.put_u8(1); break;
      case Op::U16: ok = p.put_u16(1); break;
      case Op::U32: ok = p.put_u32(1); break;
      case Op::U64: ok = p.put_u64(uint64_t{1}); break;
      case Op::Bytes: ok = p.put_bytes(block.data(), r.size); break;
      case Op::Text: ok = p.put_string(text); break;
      case Op::Zeros: ok = p.put_zeros(r.size); break;
    }
    EXPECT_EQ(ok, r.ok);
    // No failure was recorded before the tested append, so the flag reflects that append alone.
    EXPECT_EQ(p.failed(), !r.ok);
    EXPECT_LE(p.position(), p.capacity());
    if (!r.ok) {
      EXPECT_EQ(p.position(), before);  // a refused append writes nothing
    }
  }
}

TEST(FrameworkPacket, WriterOverCallerBuffer) {
  uint8_t buf[16] = {};
  TMemPut w(buf, sizeof buf);
  // TMemPut does not write a head itself. These zeros move its position past the first 12 bytes,
  // which the next line then fills directly in the buffer.
  ASSERT_TRUE(w.put_zeros(12));
  write_packet_head(buf, 4009, 0);
  ASSERT_TRUE(w.put_u32(0xDEADBEEF));
  EXPECT_FALSE(w.put_u8(0));
  // finish() still stores the length after a refused append: 12 + 4 = 16. The command written
  // through the buffer is left intact.
  w.finish();
  EXPECT_EQ(packet_length(buf), 16u);
  EXPECT_EQ(packet_command(buf), 4009u);
  // A writer without a buffer refuses appends, and its finish() returns null.
  TMemPut none;
  EXPECT_FALSE(none.put_u8(1));
  EXPECT_EQ(none.finish(), nullptr);
}

TEST(FrameworkPacket, MarkerComparedByteByByte) {
  struct {
    const char* name;
    std::vector<uint8_t> head;
    bool ok;
  } rows[] = {
      {"marker", {12, 0, 0, 0, 1, 0, 0, 0, 0x1C, 0x1F, 0x1E, 0x1D}, true},
      {"marker written big-endian", {12, 0, 0, 0, 1, 0, 0, 0, 0x1D, 0x1E, 0x1F, 0x1C}, false},
      {"one byte off", {12, 0, 0, 0, 1, 0, 0, 0, 0x1C, 0x1F, 0x1E, 0x1E}, false},
      {"zeros", std::vector<uint8_t>(12, 0), false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(packet_marker_ok(r.head.data()), r.ok);
  }
  // Ties the byte form of the marker to its integer form, so that changing one without the other
  // fails here.
  EXPECT_EQ(load_u32(kPacketMarkerBytes), kPacketMarker);
}

// Reader cases: each row reads a sequence of fields from an exactly sized heap copy of the data,
// so that a read past the end would be caught by the address sanitizer.
enum class Rd { U8, U16, U32, U64, Text, TextFixed4, Bytes3, Skip, Seek, View2 };

// One call on the shared reader and its expected outcome. position_after is an absolute offset,
// and for a failed step it equals the position before the step.
struct ReadStep {
  Rd op;
  bool ok;
  uint32_t position_after;
  // For Skip this is a count from the current position, for Seek an absolute offset. The other
  // operations ignore it, so their rows leave it out.
  uint32_t arg = 0;  // Skip / Seek
};

struct ReaderRow {
  const char* name;
  std::vector<uint8_t> data;
  uint32_t start;
  std::vector<ReadStep> steps;
};

// Steps in a row share one reader, so a failed read must leave the position usable for a smaller
// one. With 3 bytes, a u32 fails at 0, a u16 moves to 2, another u16 fails there and a u8 reaches
// 3. In the huge skip row, 2 + 0xFFFFFFFF would wrap to 1 in 32 bits and look valid.
const ReaderRow kReaderRows[] = {
    {"empty: every read fails", {}, 0,
     {{Rd::U8, false, 0}, {Rd::U16, false, 0}, {Rd::U32, false, 0}, {Rd::U64, false, 0}, {Rd::Text, false, 0},
      {Rd::TextFixed4, false, 0}, {Rd::Bytes3, false, 0}, {Rd::View2, false, 0}, {Rd::Skip, true, 0, 0},
      {Rd::Skip, false, 0, 1}, {Rd::Seek, true, 0, 0}, {Rd::Seek, false, 0, 1}}},
    {"u32 cut short", {1, 2, 3}, 0, {{Rd::U32, false, 0}, {Rd::U16, true, 2}, {Rd::U16, false, 2}, {Rd::U8, true, 3}}},
    {"u64 cut short", {1, 2, 3, 4, 5, 6, 7}, 0, {{Rd::U64, false, 0}, {Rd::U32, true, 4}}},
    {"text without terminator", {'a', 'b', 'c'}, 0, {{Rd::Text, false, 0}, {Rd::TextFixed4, false, 0}, {Rd::Bytes3, true, 3}}},
    {"text then field", {'h', 'i', 0, 9, 0}, 0, {{Rd::Text, true, 3}, {Rd::U16, true, 5}, {Rd::U8, false, 5}}},
    {"empty text", {0}, 0, {{Rd::Text, true, 1}, {Rd::Text, false, 1}}},
    {"text too long for a fixed field", {'a', 'b', 'c', 'd', 0}, 0, {{Rd::TextFixed4, false, 0}, {Rd::Text, true, 5}}},
    {"text fits a fixed field", {'a', 'b', 'c', 0}, 0, {{Rd::TextFixed4, true, 4}}},
    {"skip beyond the end", {1, 2, 3, 4}, 0, {{Rd::Skip, false, 0, 5}, {Rd::Skip, true, 4, 4}, {Rd::U8, false, 4}}},
    {"huge skip does not wrap", {1, 2, 3, 4}, 2, {{Rd::Skip, false, 2, 0xFFFFFFFFu}, {Rd::U16, true, 4}}},
    {"seek to the end and past it", {1, 2}, 0, {{Rd::Seek, true, 2, 2}, {Rd::Seek, false, 2, 3}, {Rd::U8, false, 2}}},
    {"start past the end", {1, 2}, 9, {{Rd::U8, false, 2}}},
    {"view of the last two bytes", {1, 2, 3}, 1, {{Rd::View2, true, 3}, {Rd::View2, false, 3}}},
};

TEST(FrameworkPacket, ReaderNeverReadsPastTheEnd) {
  for (const ReaderRow& r : kReaderRows) {
    SCOPED_TRACE(r.name);
    // At least one byte is requested because malloc(0) may return null.
    uint8_t* heap = static_cast<uint8_t*>(std::malloc(r.data.size() ? r.data.size() : 1));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!r.data.empty()) std::memcpy(heap, r.data.data(), r.data.size());
    TMemGet g(r.data.empty() ? nullptr : heap, static_cast<uint32_t>(r.data.size()), r.start);
    // A start beyond the data counts as a failure from the outset; the position is then held at
    // the end, so start 9 in 2 bytes gives 2.
    bool any_failed = r.start > r.data.size();
    int i = 0;
    for (const ReadStep& s : r.steps) {
      SCOPED_TRACE(i++);
      uint8_t u8;
      uint16_t u16;
      uint32_t u32;
      uint64_t u64;
      std::string text;
      char fixed[4];
      uint8_t three[3];
      const uint8_t* view = nullptr;
      bool ok = false;
      switch (s.op) {
        case Rd::U8: ok = g.get_u8(u8); break;
        case Rd::U16: ok = g.get_u16(u16); break;
        case Rd::U32: ok = g.get_u32(u32); break;
        case Rd::U64: ok = g.get_u64(u64); break;
        case Rd::Text: ok = g.get_string(text); break;
        case Rd::TextFixed4: ok = g.get_string(fixed, sizeof fixed); break;
        case Rd::Bytes3: ok = g.get_bytes(three, 3); break;
        case Rd::Skip: ok = g.skip(s.arg); break;
        case Rd::Seek: ok = g.seek(s.arg); break;
        case Rd::View2: ok = g.get_view(view, 2); break;
      }
      EXPECT_EQ(ok, s.ok);
      EXPECT_EQ(g.position(), s.position_after);
      EXPECT_LE(g.position(), g.length());
      // The failed flag is sticky: a later successful read does not clear it.
      any_failed = any_failed || !s.ok;
      EXPECT_EQ(g.failed(), any_failed);
    }
    // The checks in the loop are EXPECT, not ASSERT, so a mismatch does not return early and the
    // buffer is still freed.
    std::free(heap);
  }
}

TEST(FrameworkPacket, ReaderValuesAndFixedOffsets) {
  Tput_packet p(13, 84);
  p.put_u32(84);
  p.put_u16(0xBEEF);
  p.put_string("name");
  p.put_u64(uint64_t{0x0102030405060708ull});
  p.finish();
  TMemGet g(p.data(), p.length(), kPacketHeadSize);
  uint32_t size = 0;
  uint16_t tag = 0;
  std::string name;
  uint64_t big = 0;
  // The && chain reads the fields in the order they were written and stops at the first failure.
  EXPECT_TRUE(g.get_u32(size) && g.get_u16(tag) && g.get_string(name) && g.get_u64(big));
  EXPECT_EQ(size, 84u);
  EXPECT_EQ(tag, 0xBEEF);
  EXPECT_EQ(name, "name");
  EXPECT_EQ(big, 0x0102030405060708ull);
  // The fields take 4 + 2 + 5 + 8 = 19 bytes, where the 5 includes the text's zero, so the reader
  // ends exactly at 31.
  EXPECT_EQ(g.remaining(), 0u);
  uint32_t v = 0;
  uint16_t w = 0;
  // The offset counts from the start of the packet, not from the reader's position, so the command
  // in the head is reachable although reading began at 12.
  EXPECT_TRUE(g.u32_at(4, v));
  EXPECT_EQ(v, 13u);
  EXPECT_TRUE(g.u16_at(p.length() - 2, w));
  // The length is 31: a u16 at 29 ends at 31 and fits, while a u32 at 28 would end at 32.
  EXPECT_FALSE(g.u32_at(p.length() - 3, v));
  // Adding 4 to this offset wraps to 2 in 32 bits, so a plain sum compared with the length would
  // wrongly accept it.
  EXPECT_FALSE(g.u32_at(0xFFFFFFFEu, v));
  EXPECT_FALSE(g.u16_at(p.length(), w));
}

TEST(FrameworkPacket, FixedTextFields) {
  char field[8];
  // The filler makes leftover bytes visible: the loop below proves that the whole tail is cleared,
  // not just one terminator written.
  std::memset(field, 'x', sizeof field);
  set_fixed_text(field, sizeof field, "abc");
  EXPECT_EQ(fixed_text(field, sizeof field), "abc");
  for (size_t i = 3; i < sizeof field; ++i) EXPECT_EQ(field[i], 0);
  set_fixed_text(field, sizeof field, "0123456789");  // cut to 7 bytes and a zero
  EXPECT_EQ(fixed_text(field, sizeof field), "0123456");
  const char full[4] = {'a', 'b', 'c', 'd'};  // no zero: the text ends with the field
  EXPECT_EQ(fixed_text(full, sizeof full), "abcd");
}

}  // namespace
}  // namespace kv
