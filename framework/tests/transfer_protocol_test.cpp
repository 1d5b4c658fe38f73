// The chunked transfer's packets byte for byte, and one connection's piece serving and upload.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "framework/commands.h"
#include "framework/packet.h"
#include "framework/transfer_file.h"
#include "framework/transfer_protocol.h"
#include "platform/paths.h"
#include "testkit/heap_in_use.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// Checks the chunked transfer at three levels: the bytes of its packets, the readers that parse
// them, and the serving of pieces and taking of uploads by one connection's state. Expected bodies
// are written out as literal bytes behind a 12-byte head, with numbers low byte first. The packet
// tests run through tables, and cut packets show that a reader stops at the length it is given.
// File readers are tested apart, with many open at once, for memory use and for not mixing their
// contents.
Tbytes packet(uint32_t command, const Tbytes& body) {
  Tbytes p(12 + body.size());
  write_packet_head(p.data(), command, static_cast<uint32_t>(p.size()));
  std::copy(body.begin(), body.end(), p.begin() + 12);
  return p;
}
// The body is offset, cookie and wanted count in 4 + 4 + 2 bytes, which makes a packet of 22
// bytes.
Tbytes piece_request(uint32_t offset, uint32_t cookie, uint16_t want) {
  Tbytes b(10);
  store_u32(b.data(), offset);
  store_u32(b.data() + 4, cookie);
  store_u16(b.data() + 8, want);
  return packet(kCmdTransferPiece, b);
}
// Needs a packet of at least 12 bytes; the table loops assert that before they call it.
Tbytes body_of(const Tbytes& p) { return Tbytes(p.begin() + 12, p.end()); }

// The numbers of the transfer commands travel between programs: they are pinned here.
TEST(TransferProtocol, CommandNumbersAndReplyLayouts) {
  EXPECT_EQ(kCmdTransferOpen, 1500u);
  EXPECT_EQ(kCmdTransferSize, 1501u);
  EXPECT_EQ(kCmdTransferPiece, 1502u);
  EXPECT_EQ(kCmdTransferData, 1503u);
  EXPECT_EQ(kCmdTransferWrite, 1504u);
  EXPECT_EQ(kCmdTransferWriteReady, 1505u);
  EXPECT_EQ(kCmdTransferUpload, 1508u);
  EXPECT_EQ(kCmdTransferUploadAck, 1509u);
  EXPECT_EQ(kCmdTransferFinish, 1510u);
  EXPECT_EQ(kCmdTransferStored, 1511u);

  const std::string name = "a.txt";
  // The status takes two bytes and upload offsets take eight, so 0x100000002 becomes 2, 0, 0, 0,
  // 1, 0, 0, 0, and the piece size 4096 becomes 0x00, 0x10. A data reply carries the count
  // actually sent, 2, and not the 100 asked for; with a null pointer it carries that many zeros.
  const struct {
    const char* what;
    Tbytes packet;
    uint32_t command;
    Tbytes body;
  } rows[] = {
      {"size, status alone", transfer_size_reply(1), 1501, {1, 0}},
      {"size, u32", transfer_size_reply32(0, 0x01020304), 1501, {0, 0, 4, 3, 2, 1}},
      {"size, u64", transfer_size_reply64(0, 0x0102030405ull), 1501, {0, 0, 5, 4, 3, 2, 1, 0, 0, 0}},
      {"ready", transfer_ready_reply(4096), 1505, {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10}},
      {"upload ack", transfer_upload_ack(0x100000002ull, 4096), 1509, {2, 0, 0, 0, 1, 0, 0, 0, 0x00, 0x10}},
      {"stored", transfer_stored_reply(), 1511, {}},
      {"stored with its name", transfer_stored_reply(&name), 1511, {'a', '.', 't', 'x', 't', 0}},
      {"data", transfer_piece_reply({7, 9, 100}, reinterpret_cast<const uint8_t*>("xy"), 2), 1503,
       {7, 0, 0, 0, 9, 0, 0, 0, 2, 0, 'x', 'y'}},
      {"data of zeros", transfer_piece_reply({0, 0, 3}, nullptr, 3), 1503, {0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_GE(r.packet.size(), 12u);
    EXPECT_EQ(packet_length(r.packet.data()), r.packet.size());
    EXPECT_EQ(packet_command(r.packet.data()), r.command);
    EXPECT_TRUE(packet_marker_ok(r.packet.data()));
    EXPECT_EQ(body_of(r.packet), r.body);
  }
}

TEST(TransferProtocol, RequestsAreReadWithinTheirLength) {
  tag_transfer_open open;
  // Four bytes of id, two of kind, then the name up to its zero.
  Tbytes p = packet(kCmdTransferOpen, {1, 0, 0, 0, 9, 0, 'n', 0});
  ASSERT_TRUE(read_transfer_open(p.data(), static_cast<uint32_t>(p.size()), open));
  EXPECT_EQ(open.id, 1u);
  EXPECT_EQ(open.kind, 9u);
  EXPECT_EQ(open.name, "n");
  p = packet(kCmdTransferOpen, {1, 0, 0, 0, 9, 0});  // a snapshot request may carry no name
  ASSERT_TRUE(read_transfer_open(p.data(), static_cast<uint32_t>(p.size()), open));
  // open still held "n" from the read before, so the reader has to clear the name when the packet
  // carries none.
  EXPECT_EQ(open.name, "");
  // One byte short: the kind is cut in half.
  p = packet(kCmdTransferOpen, {1, 0, 0, 0, 9});
  EXPECT_FALSE(read_transfer_open(p.data(), static_cast<uint32_t>(p.size()), open));

  tag_transfer_write write;
  // Here an eight-byte size stands between the kind and the name.
  p = packet(kCmdTransferWrite, {2, 0, 0, 0, 7, 0, 5, 0, 0, 0, 0, 0, 0, 0, 'f', 0});
  ASSERT_TRUE(read_transfer_write(p.data(), static_cast<uint32_t>(p.size()), write));
  EXPECT_EQ(write.id, 2u);
  EXPECT_EQ(write.kind, 7u);
  EXPECT_EQ(write.size, 5u);
  EXPECT_EQ(write.name, "f");
  p = packet(kCmdTransferWrite, {2, 0, 0, 0, 7, 0, 5, 0, 0, 0, 0, 0, 0, 0, 'f'});  // no terminator
  EXPECT_FALSE(read_transfer_write(p.data(), static_cast<uint32_t>(p.size()), write));

  tag_transfer_finish finish;
  // The kind sits in bytes 2 and 3 of the body, after another two-byte field, and the id follows.
  // The name may be missing altogether.
  p = packet(kCmdTransferFinish, {0, 0, 2, 0, 3, 0, 0, 0});
  ASSERT_TRUE(read_transfer_finish(p.data(), static_cast<uint32_t>(p.size()), finish));
  EXPECT_EQ(finish.kind, 2u);
  EXPECT_EQ(finish.id, 3u);

  tag_piece_request piece;
  p = piece_request(1, 2, 3);
  ASSERT_TRUE(read_piece_request(p.data(), static_cast<uint32_t>(p.size()), piece));
  EXPECT_EQ(piece.offset, 1u);
  EXPECT_EQ(piece.cookie, 2u);
  EXPECT_EQ(piece.want, 3u);
  EXPECT_FALSE(read_piece_request(p.data(), static_cast<uint32_t>(p.size()) - 1, piece));
  EXPECT_EQ(transfer_piece_request({1, 2, 3}), p) << "the client's request is what the server reads";
}

TEST(TransferProtocol, BlobPiecesEndWhereTheBlobEnds) {
  // The end is reported only when fewer bytes are left than were asked for. Size 10, offset 6,
  // want 4 reaches the last byte but is not yet the end; the next request, at offset 10, gets 0
  // bytes and the end. An offset past the size is refused, and asking for 0 bytes of an empty blob
  // is not an end.
  const struct {
    size_t size;
    uint32_t offset, want;
    bool ok;
    uint32_t got;
    bool end;
  } rows[] = {
      {10, 0, 4, true, 4, false}, {10, 8, 4, true, 2, true}, {10, 6, 4, true, 4, false},
      {10, 10, 4, true, 0, true}, {10, 11, 4, false, 0, false}, {0, 0, 0, true, 0, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.size) + " " + std::to_string(r.offset) + " " + std::to_string(r.want));
    // Start values that a refusal must overwrite: it has to leave 0 and false.
    uint32_t got = 99;
    bool end = true;
    EXPECT_EQ(blob_piece(r.size, r.offset, r.want, got, end), r.ok);
    EXPECT_EQ(got, r.got);
    EXPECT_EQ(end, r.end);
  }
}

// Bytes of a test file: a pattern that differs by seed and by offset.
std::string file_pattern(size_t n, int seed) {
  std::string s(n, '\0');
  // i * 131 alone would repeat every 256 bytes; the i / 251 term shifts each round, so with seed 0
  // byte 0 is 0 and byte 256 is 1. A piece handed out from the wrong place therefore shows. The
  // seed moves the whole pattern by 17.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251 + static_cast<size_t>(seed) * 17) & 0xFF);
  return s;
}

// Readers left open after a piece hold no chunk of their own: 200 of them, with chunks of up to
// 128 KiB, grow the heap by far less than a chunk each. Taking turns on one thread afterwards, each
// asking for pieces of its own size, every one hands out exactly its own file, front to back.
TEST(TransferFile, OpenReadersHoldNoChunkAndEachHandsOutItsOwnFile) {
  const kvtest::TempDir folder("kvreader");
  ASSERT_TRUE(folder.ok());
  struct Row {
    size_t size;
    uint32_t piece;
    uint32_t chunk;
  };
  // Files longer than their chunk, pieces that straddle a chunk's edge (65536 is no multiple of
  // 1000), a chunk no larger than the piece, an empty file, and one shorter than a single chunk.
  const Row rows[] = {
      {300000, 4096, 131072}, {200001, 1000, 65536}, {70000, 4096, 4096}, {0, 4096, 131072}, {5, 3, 131072},
  };
  std::vector<std::string> contents;
  for (size_t f = 0; f < std::size(rows); ++f) {
    contents.push_back(file_pattern(rows[f].size, static_cast<int>(f)));
    ASSERT_TRUE(kv::write_file_atomic(folder.path() + "/f" + std::to_string(f), contents.back()));
  }
  constexpr size_t kReaders = 200;
  std::vector<std::unique_ptr<kv::Tfile_reader>> readers;
  std::vector<std::string> got(kReaders);
  std::vector<bool> ended(kReaders, false);
  size_t done = 0;
  // Reads one piece through reader i and appends it to that reader's output. False means the read
  // failed; the end of the file is noted in ended, and counted in done only once per reader.
  auto read_piece = [&](size_t i) {
    const Row& row = rows[i % std::size(rows)];
    std::vector<uint8_t> piece(row.piece);
    uint32_t n = 0;
    bool end = false;
    if (!readers[i]->read(piece.data(), row.piece, n, end)) return false;
    got[i].append(reinterpret_cast<const char*>(piece.data()), n);
    if (end && !ended[i]) {
      ended[i] = true;
      ++done;
    }
    return true;
  };
  // Taken after the file contents are in memory, so that they don't count as growth.
  const size_t before = kvtest::heap_in_use();
  for (size_t i = 0; i < kReaders; ++i) {
    const Row& row = rows[i % std::size(rows)];
    readers.push_back(std::make_unique<kv::Tfile_reader>(row.chunk));
    ASSERT_TRUE(readers.back()->open(folder.path() + "/f" + std::to_string(i % std::size(rows))));
    // Each reader has served a piece before the heap is measured, as a reader that was merely
    // opened might not have needed a chunk yet.
    ASSERT_TRUE(read_piece(i)) << i;
  }
  const size_t after = kvtest::heap_in_use();
  // The min keeps the unsigned difference at 0 if the heap shrank.
  const size_t grown = after - std::min(after, before);
  // The bound is 200 * 131072 / 8 = 3276800 bytes. Readers that each kept a full chunk would need
  // about 18.5 million: 120 of them use 128 KiB, 40 use 64 KiB and 40 use 4 KiB.
  EXPECT_LT(grown, kReaders * 131072 / 8) << kReaders << " open readers grew the heap by " << grown;
  // The turn limit ends the loop if some reader never reports its end; the checks below then fail
  // instead of the test hanging.
  for (size_t turn = 0; done < kReaders && turn < 10000000; ++turn) {
    // 7 and 200 share no factor, so every 200 turns visit each reader exactly once.
    const size_t i = (turn * 7) % kReaders;  // out of order: readers of every file meet
    if (!ended[i]) {
      ASSERT_TRUE(read_piece(i)) << i;
    }
  }
  for (size_t i = 0; i < kReaders; ++i) {
    EXPECT_TRUE(ended[i]) << i;
    // Compared inside EXPECT_TRUE, so a failure prints the sizes and not hundreds of thousands of
    // bytes.
    EXPECT_TRUE(got[i] == contents[i % std::size(rows)])
        << "reader " << i << ": " << got[i].size() << " bytes of " << contents[i % std::size(rows)].size();
  }
}

TEST(TransferProtocol, AConnectionServesABlobAndTakesAnUpload) {
  Ttransfer_state t(1024);
  t.serve_blob(Tbytes{1, 2, 3, 4, 5});
  Tbytes reply;
  // The cookie 5 has no effect on which bytes are served; it comes back unchanged in the reply.
  Tbytes ask = piece_request(0, 5, 3);
  EXPECT_EQ(t.serve_piece(ask.data(), static_cast<uint32_t>(ask.size()), 4096, reply), Ttransfer_step::more);
  EXPECT_EQ(body_of(reply), (Tbytes{0, 0, 0, 0, 5, 0, 0, 0, 3, 0, 1, 2, 3}));
  // Three bytes asked at offset 3 of a 5-byte blob: two are left, so the piece is short and the
  // last.
  ask = piece_request(3, 5, 3);
  EXPECT_EQ(t.serve_piece(ask.data(), static_cast<uint32_t>(ask.size()), 4096, reply), Ttransfer_step::last);
  EXPECT_EQ(body_of(reply), (Tbytes{3, 0, 0, 0, 5, 0, 0, 0, 2, 0, 4, 5}));
  // One more than the 4096 passed as the limit for a piece.
  ask = piece_request(0, 0, 4097);
  EXPECT_EQ(t.serve_piece(ask.data(), static_cast<uint32_t>(ask.size()), 4096, reply), Ttransfer_step::refused);
  // Offset 6 lies beyond the 5 bytes of the blob.
  ask = piece_request(6, 0, 1);
  EXPECT_EQ(t.serve_piece(ask.data(), static_cast<uint32_t>(ask.size()), 4096, reply), Ttransfer_step::refused);
  // A file piece needs an open reader.
  t.serve_file();
  ask = piece_request(0, 0, 1);
  EXPECT_EQ(t.serve_piece(ask.data(), static_cast<uint32_t>(ask.size()), 4096, reply), Ttransfer_step::refused);

  const kvtest::TempDir folder("kvtransfer");
  ASSERT_TRUE(folder.ok());
  std::string path = folder.path() + "/up";
  Tbytes piece = packet(kCmdTransferUpload, {0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 'a', 'b'});
  // Refused because the writer has no file yet; the same packet is taken once create has run.
  EXPECT_EQ(t.take_piece(piece.data(), static_cast<uint32_t>(piece.size()), 4096, reply), Ttransfer_step::refused);
  ASSERT_TRUE(t.writer.create(path, 3));
  EXPECT_EQ(t.take_piece(piece.data(), static_cast<uint32_t>(piece.size()), 4096, reply), Ttransfer_step::more);
  // The answer to a piece asks for the next one: offset 2, at most 4096 bytes.
  EXPECT_EQ(body_of(reply), (Tbytes{2, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10}));
  Tbytes cut(piece.begin(), piece.end() - 1);  // announces two bytes, carries one
  // The head's length is made to match the shortened packet, so that only the count inside the
  // body is wrong.
  store_u32(cut.data(), static_cast<uint32_t>(cut.size()));
  EXPECT_EQ(t.take_piece(cut.data(), static_cast<uint32_t>(cut.size()), 4096, reply), Ttransfer_step::refused);
  // The refused packet did no harm to the upload. Two bytes of the announced three are in, and
  // these two complete it, although the packet still says offset 0. The last piece gets no answer,
  // and a piece after it is refused.
  EXPECT_EQ(t.take_piece(piece.data(), static_cast<uint32_t>(piece.size()), 4096, reply), Ttransfer_step::last);
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(t.take_piece(piece.data(), static_cast<uint32_t>(piece.size()), 4096, reply), Ttransfer_step::refused);
  t.writer.abort();
}

// The pairs a client and a test use on the other side: each writer's bytes, its reader taking them
// back, and every length shorter than the fixed part refused.
TEST(TransferProtocol, ClientSidePairsRoundTripAndRefuseShortPackets) {
  const std::string name = "f-1";
  // The fixed part is counted from the start of the packet, head included: an open request needs
  // 12 + 4 + 2 = 18 bytes. In the snapshot row the empty name still has its zero, while the empty
  // token adds nothing.
  const struct {
    const char* what;
    Tbytes packet;
    uint32_t command;
    Tbytes body;
    uint32_t fixed;                                     // the bytes a reader needs
    std::function<bool(const Tbytes&, uint32_t)> read;  // reads the first n bytes and checks the fields
  } rows[] = {
      {"1500 open of a snapshot",
       transfer_open_request(3, 9, "", ""),
       1500,
       {3, 0, 0, 0, 9, 0, 0},
       18,
       [](const Tbytes& p, uint32_t n) {
         tag_transfer_open r;
         return read_transfer_open(p.data(), n, r) && r.id == 3 && r.kind == 9 && r.name.empty() && r.token.empty();
       }},
      {"1500 open of a named file with the session token",
       transfer_open_request(0x01020304, 8, name, "tok"),
       1500,
       {4, 3, 2, 1, 8, 0, 'f', '-', '1', 0, 't', 'o', 'k', 0},
       18,
       [](const Tbytes& p, uint32_t n) {
         tag_transfer_open r;
         // A string counts only once its zero lies within n: the name ends at 18 + 4 = 22 and the
         // token at 26. A cut before that gives an empty string, not half a name, and the request
         // is still accepted.
         return read_transfer_open(p.data(), n, r) && r.id == 0x01020304 && r.kind == 8 &&
                r.name == (n >= 22 ? "f-1" : "") && r.token == (n >= 26 ? "tok" : "");
       }},
      {"1502 piece request",
       transfer_piece_request({7, 9, 4096}),
       1502,
       {7, 0, 0, 0, 9, 0, 0, 0, 0x00, 0x10},
       22,
       [](const Tbytes& p, uint32_t n) {
         tag_piece_request r;
         return read_piece_request(p.data(), n, r) && r.offset == 7 && r.cookie == 9 && r.want == 4096;
       }},
      {"1501 size",
       transfer_size_reply32(0, 0x01020304),
       1501,
       {0, 0, 4, 3, 2, 1},
       14,
       [](const Tbytes& p, uint32_t n) {
         tag_transfer_size r;
         // The status ends at byte 14 and the size at 18. With 14 to 17 bytes the reply is valid
         // but has no size; a partly received size is not used.
         return read_transfer_size32(p.data(), n, r) && r.status == 0 && r.has_size == (n >= 18) &&
                (!r.has_size || r.size == 0x01020304);
       }},
      {"1501 wide size",
       transfer_size_reply64(0, 0x0102030405ull),
       1501,
       {0, 0, 5, 4, 3, 2, 1, 0, 0, 0},
       14,
       [](const Tbytes& p, uint32_t n) {
         tag_transfer_size64 r;
         // As above with an eight-byte size, which is complete at 22.
         return read_transfer_size64(p.data(), n, r) && r.status == 0 && r.has_size == (n >= 22) &&
                (!r.has_size || r.size == 0x0102030405ull);
       }},
      {"1503 data",
       transfer_piece_reply({7, 9, 100}, reinterpret_cast<const uint8_t*>("xy"), 2),
       1503,
       {7, 0, 0, 0, 9, 0, 0, 0, 2, 0, 'x', 'y'},
       24,
       [](const Tbytes& p, uint32_t n) {
         tag_transfer_piece r;
         return read_transfer_piece(p.data(), n, r) && r.offset == 7 && r.cookie == 9 && r.count == 2 &&
                r.data == p.data() + 22;
       }},
      {"1505 ready at an offset",
       transfer_upload_ask(kCmdTransferWriteReady, 0x100000005ull, 4096),
       1505,
       {5, 0, 0, 0, 1, 0, 0, 0, 0x00, 0x10},
       22,
       [](const Tbytes& p, uint32_t n) {
         uint64_t offset = 0;
         uint16_t want = 0;
         return read_upload_ask(p.data(), n, offset, want) && offset == 0x100000005ull && want == 4096;
       }},
      {"1510 finish", transfer_finish_request(3, 14, 42, name), 1510,
       [] {
         // The name travels in a field of 64 bytes filled up with zeros, so the body is always 8 +
         // 64 bytes whatever the name's length.
         Tbytes b{3, 0, 14, 0, 42, 0, 0, 0, 'f', '-', '1'};
         b.resize(8 + 64, 0);
         return b;
       }(),
       20,
       [](const Tbytes& p, uint32_t n) {
         tag_transfer_finish r;
         // The name takes bytes 20 to 22 and its first zero is byte 23, so it is read from n = 24
         // on.
         return read_transfer_finish(p.data(), n, r) && r.kind_value == 3 && r.kind == 14 && r.id == 42 &&
                r.name == (n > 23 ? "f-1" : "");
       }},
      {"1512 refusal",
       transfer_refusal_reply("no"),
       1512,
       {2, 0, 'n', 'o'},
       14,
       [](const Tbytes& p, uint32_t n) {
         std::string text;
         // This text has a length in front and no zero, so a cut packet yields what arrived: 15
         // bytes give "n".
         return read_transfer_refusal(p.data(), n, 100, text) && text == std::string("no").substr(0, n - 14);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_GE(r.packet.size(), 12u);
    EXPECT_EQ(packet_length(r.packet.data()), r.packet.size());
    EXPECT_EQ(packet_command(r.packet.data()), r.command);
    EXPECT_TRUE(packet_marker_ok(r.packet.data()));
    EXPECT_EQ(body_of(r.packet), r.body);
    EXPECT_TRUE(r.read(r.packet, static_cast<uint32_t>(r.packet.size())));
    // The buffer stays whole and only n shrinks, so a reader that trusted the head's length or
    // read past n would succeed here and be caught.
    for (uint32_t n = 0; n < r.fixed; ++n) EXPECT_FALSE(r.read(r.packet, n)) << "cut to " << n;
    // From the fixed part on each cut is accepted, and the row's own check says which optional
    // fields must be there.
    for (uint32_t n = r.fixed; n < r.packet.size(); ++n) EXPECT_TRUE(r.read(r.packet, n)) << "cut to " << n;
  }
  // A refusal longer than its length field can say is cut to what it says.
  const Tbytes long_refusal = transfer_refusal_reply(std::string(70000, 'r'));
  // The text is cut along with its length field: of 70000 characters 65535 remain, which makes
  // 65549 bytes with head and length.
  EXPECT_EQ(long_refusal.size(), 14u + 0xFFFF);
  EXPECT_EQ(load_u16(long_refusal.data() + 12), 0xFFFF);
}

}  // namespace
}  // namespace kv
