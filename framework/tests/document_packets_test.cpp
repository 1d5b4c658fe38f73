// The stored documents' packets: each round-trips through its pair, each reader refuses every
// length shorter than its layout (and a list or a document cut short), and one case per packet is
// checked byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/commands.h"
#include "framework/document_packets.h"
#include "framework/packet.h"

namespace kv {
namespace document_test {

using Bytes = std::vector<uint8_t>;

// Checks the head these packets share: total size at 0, command at 4, then the marker. The size is
// an ASSERT so that the loads never touch an empty or short buffer; it leaves only this helper,
// and the calling test goes on.
void head_is(const Bytes& p, uint32_t command, size_t size) {
  ASSERT_EQ(p.size(), size);
  EXPECT_EQ(load_u32(p.data()), size);
  EXPECT_EQ(load_u32(p.data() + 4), command);
  EXPECT_TRUE(packet_marker_ok(p.data()));
}

TEST(DocumentPackets, AFetch) {
  // The filler is not zero, so a field byte the writer skips stays 0xEE and shows up in the
  // checks.
  Bytes p(kDocumentFetchSize, 0xEE);
  write_document_fetch(p.data(), {7, 1});
  head_is(p, 1005, 18);
  EXPECT_EQ(load_u32(p.data() + 12), 7u);
  EXPECT_EQ(load_u16(p.data() + 16), 1u);
  tag_document_fetch_fields f;
  ASSERT_TRUE(read_document_fetch(p.data(), p.size(), f));
  EXPECT_EQ(f.own, 7u);
  EXPECT_EQ(f.value, 1u);
  // The buffer stays whole and only the stated length shrinks, from 17 bytes down to 0 in reach,
  // so each refusal has to come from the length check.
  for (size_t n = 0; n < p.size(); ++n) EXPECT_FALSE(read_document_fetch(p.data(), n, f)) << n;
  EXPECT_EQ(kDocumentFetchActingAt, 12u);
}

TEST(DocumentPackets, ADocumentAndItsStamps) {
  const Bytes packed = {1, 2, 3, 4, 5};
  Bytes p = write_document({kDocumentLive, 0, packed});
  // 25 is the 12-byte head, a 2-byte status, a 4-byte id, a 2-byte length and the 5 packed bytes.
  head_is(p, 1006, 25);
  EXPECT_EQ(load_u16(p.data() + 12), 0u);
  EXPECT_EQ(load_u32(p.data() + 14), 0u);
  EXPECT_EQ(load_u16(p.data() + 18), 5u);
  EXPECT_EQ(Bytes(p.begin() + 20, p.end()), packed);
  tag_document_fields f;
  ASSERT_TRUE(read_document(p.data(), p.size(), f));
  EXPECT_EQ(f.packed, packed);
  for (size_t n = 0; n < p.size(); ++n) EXPECT_FALSE(read_document(p.data(), n, f)) << n;

  // Both stamps rewrite a finished packet in place. The id stamp goes first, so that the still
  // live status proves it left the status alone; the second stamp then replaces both.
  ASSERT_TRUE(stamp_document_id(p.data(), p.size(), 77));
  ASSERT_TRUE(read_document(p.data(), p.size(), f));
  EXPECT_EQ(f.status, kDocumentLive);
  EXPECT_EQ(f.id, 77u);
  ASSERT_TRUE(stamp_document(p.data(), p.size(), kDocumentFetched, 78));
  EXPECT_EQ(load_u16(p.data() + 12), 1u);
  EXPECT_EQ(load_u32(p.data() + 14), 78u);
  EXPECT_EQ(Bytes(p.begin() + 18, p.end()), Bytes({5, 0, 1, 2, 3, 4, 5})) << "the stamp leaves the body alone";
  EXPECT_FALSE(stamp_document(p.data(), kDocumentStampSize - 1, kDocumentFetched, 1));
  EXPECT_FALSE(stamp_document_id(p.data(), kDocumentStampSize - 1, 1));

  // The end marker shares command 1006 but stops after the status: 12 + 2 = 14 bytes, with no id
  // or length.
  Bytes end(kEndOfDocumentsSize, 0xEE);
  write_end_of_documents(end.data());
  head_is(end, 1006, 14);
  EXPECT_EQ(load_u16(end.data() + 12), 2u);
}

TEST(DocumentPackets, AStoreRequest) {
  const Bytes doc = write_document({kDocumentLive, 0, {9, 9}});
  const Bytes p = write_document_store({7, {3, 4}, doc});
  // 18 is the head, sender and recipient count, 8 the two recipients, 2 the document's length. The
  // document is a complete packet of 20 + 2 = 22 bytes with its own head, so the whole comes to
  // 50.
  head_is(p, 1006, 18 + 8 + 2 + doc.size());
  EXPECT_EQ(load_u32(p.data() + 12), 7u);
  EXPECT_EQ(load_u16(p.data() + 16), 2u);
  EXPECT_EQ(load_u32(p.data() + 18), 3u);
  EXPECT_EQ(load_u32(p.data() + 22), 4u);
  EXPECT_EQ(load_u16(p.data() + 26), doc.size());
  EXPECT_EQ(Bytes(p.begin() + 28, p.end()), doc);
  tag_document_store_fields f;
  ASSERT_TRUE(read_document_store(p.data(), p.size(), f));
  EXPECT_EQ(f.sender, 7u);
  EXPECT_EQ(f.recipients, std::vector<uint32_t>({3, 4}));
  EXPECT_EQ(f.document, doc);
  // Every cut: inside the fixed part, inside the list, the document's length or its bytes.
  for (size_t n = 0; n < p.size(); ++n) EXPECT_FALSE(read_document_store(p.data(), n, f)) << n;
  EXPECT_EQ(kDocumentStoreActingAt, 12u);
}

TEST(DocumentPackets, AnOfflineFilesBody) {
  const Bytes b = write_offline_file_body({7, 9, 0x100000005ull, "a.txt", "GUID", "2026-01-01 10:00:00"});
  // This body has no packet head. After 24 fixed bytes each text takes its characters and a
  // terminator: 5 + 1, 4 + 1 and 19 + 1, 55 in all.
  ASSERT_EQ(b.size(), 24u + 6 + 5 + 20);
  EXPECT_EQ(load_u32(b.data()), 7u);
  EXPECT_EQ(load_u32(b.data() + 4), 9u);
  EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 16), Bytes(8, 0));
  // A size above 4 GiB needs both words: 0x100000005 goes out low half first, as 5 and then 1.
  EXPECT_EQ(load_u32(b.data() + 16), 5u);
  EXPECT_EQ(load_u32(b.data() + 20), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 24)), "a.txt");
  // The offsets depend on the texts before them: 24 + 6 = 30, then 30 + 5 = 35. Reading from a
  // bare pointer stops at the terminator, so each compare also checks that it was written.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 30)), "GUID");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 35)), "2026-01-01 10:00:00");
  tag_offline_file_body_fields f;
  ASSERT_TRUE(read_offline_file_body(b.data(), b.size(), f));
  EXPECT_EQ(f.sender, 7u);
  EXPECT_EQ(f.receiver, 9u);
  EXPECT_EQ(f.size, 0x100000005ull);
  EXPECT_EQ(f.name, "a.txt");
  EXPECT_EQ(f.guid, "GUID");
  EXPECT_EQ(f.time_text, "2026-01-01 10:00:00");
  for (size_t n = 0; n < b.size(); ++n) EXPECT_FALSE(read_offline_file_body(b.data(), n, f)) << n;
}

// A notice nests three layouts (a store request around a document around a packed body); a length
// that outgrows its u16 field is refused whole rather than written wrapped.
TEST(DocumentPackets, NestedLengthsAreRefusedPastTheirFields) {
  // The 20 bytes before the packed body count towards the store's u16 length: 65515 packed bytes
  // make a document of 65535, which fits, while 65516 make 65536, which does not.
  struct LimitRow {
    const char* what;
    size_t packed;
    bool document;  // write_document takes it
    bool store;     // write_document_store takes that document
  } rows[] = {
      {"a small body", 100, true, true},
      {"the largest document a store carries", 0xFFFF - kDocumentHeadSize, true, true},
      {"a document one byte past what a store carries", 0xFFFF - kDocumentHeadSize + 1, true, false},
      {"the largest packed body", 0xFFFF, true, false},
      {"a packed body past its field", 0x10000, false, false},
  };
  for (const LimitRow& r : rows) {
    SCOPED_TRACE(r.what);
    const Bytes doc = write_document({kDocumentLive, 0, Bytes(r.packed, 0x5A)});
    EXPECT_EQ(!doc.empty(), r.document);
    // An empty result is the writer's refusal. The last row ends here, so its store flag is never
    // compared.
    if (doc.empty()) continue;
    const Bytes store = write_document_store({7, {3, 4, 5}, doc});
    EXPECT_EQ(!store.empty(), r.store);
    if (store.empty()) continue;
    tag_document_store_fields f;
    ASSERT_TRUE(read_document_store(store.data(), store.size(), f));
    EXPECT_EQ(f.document, doc);
    tag_document_fields d;
    ASSERT_TRUE(read_document(f.document.data(), f.document.size(), d));
    EXPECT_EQ(d.packed.size(), r.packed);
  }
}

// A group's file notice names no single receiver: the receiver's word is 0.
TEST(DocumentPackets, AGroupFilesBodyNamesNoReceiver) {
  const Bytes b = write_offline_file_body({7, 0, 12, "b.pdf", "G", "t"});
  EXPECT_EQ(load_u32(b.data()), 7u);
  EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 16), Bytes(12, 0));
  tag_offline_file_body_fields f;
  ASSERT_TRUE(read_offline_file_body(b.data(), b.size(), f));
  EXPECT_EQ(f.receiver, 0u);
  EXPECT_EQ(f.size, 12u);
}

// The end of the stored documents is told apart from a document by its status alone.
TEST(DocumentPackets, TheEndOfTheStoredDocumentsIsToldApart) {
  Bytes end(kEndOfDocumentsSize);
  write_end_of_documents(end.data());
  struct EndRow {
    const char* what;
    Bytes packet;
    // Kept apart from the packet's own size, so that the cut row can pass a whole buffer with a
    // length one short.
    size_t length;
    bool end;
  } rows[] = {
      {"the end", end, end.size(), true},
      {"the end cut short", end, kEndOfDocumentsSize - 1, false},
      {"a live document", write_document({kDocumentLive, 0, {1}}), 21, false},
      {"a fetched document", write_document({kDocumentFetched, 9, {1}}), 21, false},
  };
  for (const EndRow& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(is_end_of_documents(r.packet.data(), r.length), r.end);
  }
}

}  // namespace document_test
}  // namespace kv
