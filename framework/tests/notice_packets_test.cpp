// The cloud-disk notices and the file notice: each round-trips through its
// pair, each reader refuses every length shorter than its layout, and one case per command is
// checked byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/commands.h"
#include "framework/notice_packets.h"
#include "framework/packet.h"
#include "testkit/pair_checks.h"

namespace kv {
namespace notice_test {

using Bytes = std::vector<uint8_t>;

// One notice: its packet, the shortest length its reader takes, and two checks. A true from reads
// means that the reader took the packet and that the values came back as written; bytes looks at
// the raw layout.
struct Row {
  uint32_t command;
  Bytes packet;
  size_t shortest;
  std::function<bool(const uint8_t*, size_t)> reads;
  std::function<void(const Bytes&)> bytes;
};

// Checks the 12-byte head that these packets share: total length at 0, command at 4, then the
// marker. The size comes first, since the words after it are read at fixed offsets.
void head_is(const Bytes& p, uint32_t command, size_t size) {
  ASSERT_EQ(p.size(), size);
  EXPECT_EQ(load_u32(p.data()), size);
  EXPECT_EQ(load_u32(p.data() + 4), command);
  EXPECT_TRUE(packet_marker_ok(p.data()));
}
// Returns a fixed-width text after checking that the field's last byte is NUL, so a 512-byte field
// holds at most 511 characters. For a field at 22 that byte is 533.
std::string text_at(const Bytes& p, size_t at, size_t width) {
  EXPECT_EQ(p[at + width - 1], 0) << "the field at " << at << " ends in a NUL";
  return fixed_text(p.data() + at, width);
}
// N must be the size the writer fills, as the writer gets a pointer without a length. The 0xEE
// fill makes an unwritten gap show up in the checks for zero. Callers name the record type because
// F cannot be deduced from bare braces.
template <size_t N, class F, class W>
Bytes fixed(W write, const F& fields) {
  Bytes p(N, 0xEE);
  write(p.data(), fields);
  return p;
}

std::vector<Row> rows() {
  std::vector<Row> r;
  // The path runs from 22 to 533. Two zero bytes follow, which put the 32-bit size at 536, a
  // multiple of four, and the end at 540.
  r.push_back({kCmdDiskFileNotice,
               fixed<kDiskFileNoticeSize>(write_disk_file_notice, tag_disk_file_notice_fields{7, 2, "a/b.txt", 77}),
               kDiskFileNoticeSize,
               [](const uint8_t* p, size_t n) {
                 tag_disk_file_notice_fields f;
                 return read_disk_file_notice(p, n, f) && f.own == 7 && f.change == 2 && f.path == "a/b.txt" &&
                        f.size == 77;
               },
               [](const Bytes& p) {
                 // Command and size are given as numbers, not by their constants, so that a
                 // changed constant fails here.
                 head_is(p, 2505, 540);
                 // The total length is written a second time, right after the head.
                 EXPECT_EQ(load_u32(p.data() + 12), 540u);
                 EXPECT_EQ(load_u32(p.data() + 16), 7u);
                 EXPECT_EQ(load_u16(p.data() + 20), 2u);
                 EXPECT_EQ(text_at(p, 22, 512), "a/b.txt");
                 EXPECT_EQ(load_u16(p.data() + 534), 0u);
                 EXPECT_EQ(load_u32(p.data() + 536), 77u);
               }});
  // The same layout with a department put in at 16, so the later fields move by four: own at 20,
  // change at 24, path at 26, size at 540, end at 544.
  r.push_back({kCmdDiskShareNotice,
               fixed<kDiskShareNoticeSize>(write_disk_share_notice, tag_disk_share_notice_fields{3, 7, 2, "d", 5}),
               kDiskShareNoticeSize,
               [](const uint8_t* p, size_t n) {
                 tag_disk_share_notice_fields f;
                 return read_disk_share_notice(p, n, f) && f.dept == 3 && f.own == 7 && f.change == 2 &&
                        f.path == "d" && f.size == 5;
               },
               [](const Bytes& p) {
                 head_is(p, 2506, 544);
                 EXPECT_EQ(load_u32(p.data() + 12), 544u);
                 EXPECT_EQ(load_u32(p.data() + 16), 3u);
                 EXPECT_EQ(load_u32(p.data() + 20), 7u);
                 EXPECT_EQ(load_u16(p.data() + 24), 2u);
                 EXPECT_EQ(text_at(p, 26, 512), "d");
                 EXPECT_EQ(load_u16(p.data() + 538), 0u);
                 EXPECT_EQ(load_u32(p.data() + 540), 5u);
               }});
  // Two 512-byte paths follow each other at 26 and 26 + 512 = 538, and the folder flag takes the
  // last two bytes, 1050 and 1051.
  r.push_back({kCmdDiskRenameNotice,
               fixed<kDiskRenameNoticeSize>(write_disk_rename_notice,
                                            tag_disk_rename_notice_fields{3, 7, 1, "old", "new", true}),
               kDiskRenameNoticeSize,
               [](const uint8_t* p, size_t n) {
                 tag_disk_rename_notice_fields f;
                 return read_disk_rename_notice(p, n, f) && f.dept == 3 && f.own == 7 && f.area == 1 &&
                        f.old_path == "old" && f.new_path == "new" && f.folder;
               },
               [](const Bytes& p) {
                 head_is(p, 2507, 1052);
                 EXPECT_EQ(load_u32(p.data() + 12), 1052u);
                 EXPECT_EQ(load_u32(p.data() + 16), 3u);
                 EXPECT_EQ(load_u32(p.data() + 20), 7u);
                 EXPECT_EQ(load_u16(p.data() + 24), 1u);
                 EXPECT_EQ(text_at(p, 26, 512), "old");
                 EXPECT_EQ(text_at(p, 538, 512), "new");
                 EXPECT_EQ(p[1050], 0);
                 EXPECT_EQ(p[1051], 1);
               }});
  // This notice varies in length, so its writer returns the buffer itself: 32 bytes of head, 20
  // for the time with its NUL and 8 for the name with its NUL.
  const Bytes notice = write_file_notice({88, 123, 5, 7, "2026-01-01 10:00:00", "abc.trs", 1, 300});
  // The head alone is enough for the reader, so lengths from 32 to 59 are accepted too and the
  // lambda has to judge them as well.
  r.push_back({kCmdDocumentDelete, notice, kFileNoticeHeadSize,
               [](const uint8_t* p, size_t n) {
                 tag_file_notice_fields f;
                 if (!read_file_notice(p, n, f) || f.first_id != 88 || f.second_id != 123 || f.kind != 5 ||
                     f.sender != 7 || f.status != 1 || f.stored_id != 300)
                   return false;
                 // Texts cut short by the length are left empty, never read past it.
                 return n < 32 + 20 + 8 ? f.name.empty() : f.time_text == "2026-01-01 10:00:00" && f.name == "abc.trs";
               },
               [](const Bytes& p) {
                 head_is(p, 1007, 32 + 20 + 8);
                 EXPECT_EQ(load_u16(p.data() + 12), 1u);
                 EXPECT_EQ(load_u32(p.data() + 14), 300u);
                 EXPECT_EQ(load_u32(p.data() + 18), 88u);
                 EXPECT_EQ(load_u32(p.data() + 22), 123u);
                 EXPECT_EQ(load_u16(p.data() + 26), 5u);
                 EXPECT_EQ(load_u32(p.data() + 28), 7u);
                 EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 32)), "2026-01-01 10:00:00");
                 EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 52)), "abc.trs");
                 EXPECT_EQ(p.back(), 0);
               }});
  return r;
}

TEST(NoticePackets, EachRoundTripsIsRefusedShortAndHasItsLayout) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.command);
    EXPECT_TRUE(row.reads(row.packet.data(), row.packet.size()));
    // Empty for the disk notices, whose shortest length is their size. For the file notice it runs
    // from 32 to 59, where the head's values must still come back.
    for (size_t n = row.shortest; n < row.packet.size(); ++n) EXPECT_TRUE(row.reads(row.packet.data(), n)) << n;
    kvtest::expect_refused_below(row.packet, row.shortest, row.reads);
    row.bytes(row.packet);
  }
}

// Every byte the layout does not name is zero, over a buffer that held something else.
TEST(NoticePackets, UnnamedBytesAreZero) {
  Bytes p(kDiskRenameNoticeSize, 0xEE);
  write_disk_rename_notice(p.data(), {});
  // Starts at 16 because the head and the repeated length before it are not zero. The fields were
  // left at their defaults, so the rest, text fields included, must have been cleared.
  for (size_t i = 16; i < p.size(); ++i) EXPECT_EQ(p[i], 0) << "byte " << i;
}

// A file notice never goes out with its name cut: one that does not fit is not written at all.
TEST(NoticePackets, AFileNoticeThatDoesNotFitIsNotWritten) {
  // The longest name that fits: 32 + 20 + 75 + 1 = 128 bytes. One more character would make 129,
  // and the writer then returns an empty buffer.
  tag_file_notice_fields f{1, 2, 3, 4, "2026-01-01 10:00:00", std::string(75, 'n'), 0, 0};
  EXPECT_EQ(write_file_notice(f).size(), kFileNoticeMaxSize);
  f.name += 'n';
  EXPECT_TRUE(write_file_notice(f).empty());
  // These offsets must agree with the layouts checked above: the sender of a file notice at 28,
  // and own at 20, 20 and 16 in the share, rename and file notices.
  EXPECT_EQ(kFileNoticeActingAt, 28u);
  EXPECT_EQ(kDiskShareNoticeActingAt, 20u);
  EXPECT_EQ(kDiskRenameNoticeActingAt, 20u);
  EXPECT_EQ(kDiskFileNoticeActingAt, 16u);
}

}  // namespace notice_test
}  // namespace kv
