// Stored documents: a client hands the kernel a document (a whole packet of its own) for a list of
// recipients; the kernel delivers it at once to those online and keeps it for the others until
// they fetch it. Texts of the file body are UTF-8, NUL-terminated.
//
// 1005, fetch the next stored document (client -> kernel, 18 bytes): the 12-byte head, u32 the own
// user at 12, u16 at 16: 0 to start the replay, else the next one.
// 1006, store a document (client -> kernel, 20 + 4n + L bytes): the 12-byte head, u32 the sender
// at 12, u16 the count n at 16, n u32 recipients from 18, u16 the document's length L, then the L
// bytes of the document.
// 1006, the document itself (as stored, and as the kernel delivers it, at least 18 bytes): the
// 12-byte head, u16 the status at 12 (0 sent live, 1 fetched from the store), u32 the document's
// pending row at 14 (the id a 1007 closes), u16 the packed length P at 18, then P bytes: the file
// body compressed with zlib.
// 1006, the end of the stored documents (kernel -> client, 14 bytes): the 12-byte head, u16 2 at 12.
// The file body of an offline file (before it is packed): u32 the sender at 0, u32 the receiver at
// 4, 8 zero bytes, u64 the file's size at 16 (low word first), then the file's name, its guid and
// the time it was sent, each NUL-terminated.
//
// Plain functions: any thread.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "framework/commands.h"
#include "framework/packet.h"

namespace kv {

constexpr uint32_t kDocumentFetchSize = 18;
constexpr uint32_t kDocumentStoreHeadSize = 18;  // the head, the sender and the count
constexpr uint32_t kDocumentStampSize = 18;      // the head, the status and the pending row
constexpr uint32_t kDocumentHeadSize = 20;       // and the packed length
constexpr uint32_t kEndOfDocumentsSize = 14;
constexpr uint32_t kOfflineFileBodyHeadSize = 24;
constexpr uint16_t kDocumentLive = 0;
constexpr uint16_t kDocumentFetched = 1;
constexpr uint16_t kDocumentsEnd = 2;

// Where the packets name the user acting (the kernel's dispatch rows check these).
constexpr uint32_t kDocumentFetchActingAt = 12;
constexpr uint32_t kDocumentStoreActingAt = 12;

// ---- 1005
struct tag_document_fetch_fields {
  uint32_t own = 0;
  uint16_t value = 0;
};

inline void write_document_fetch(uint8_t out[kDocumentFetchSize], const tag_document_fetch_fields& f) {
  std::fill(out, out + kDocumentFetchSize, uint8_t{0});
  write_packet_head(out, kCmdDocumentFetch, kDocumentFetchSize);
  store_u32(out + kDocumentFetchActingAt, f.own);
  store_u16(out + 16, f.value);
}

inline bool read_document_fetch(const uint8_t* packet, size_t length, tag_document_fetch_fields& out) {
  if (packet == nullptr || length < kDocumentFetchSize) return false;
  out.own = load_u32(packet + kDocumentFetchActingAt);
  out.value = load_u16(packet + 16);
  return true;
}

// ---- 1006, the store request
struct tag_document_store_fields {
  uint32_t sender = 0;
  std::vector<uint32_t> recipients;
  std::vector<uint8_t> document;
};

// Empty when the recipients or the document outgrow their u16 counts.
inline std::vector<uint8_t> write_document_store(const tag_document_store_fields& f) {
  if (f.recipients.size() > 0xFFFF || f.document.size() > 0xFFFF) return {};
  const size_t size = kDocumentStoreHeadSize + 4 * f.recipients.size() + 2 + f.document.size();
  std::vector<uint8_t> p(size, 0);
  write_packet_head(p.data(), kCmdDocument, static_cast<uint32_t>(size));
  store_u32(&p[kDocumentStoreActingAt], f.sender);
  store_u16(&p[16], static_cast<uint16_t>(f.recipients.size()));
  size_t at = kDocumentStoreHeadSize;
  for (uint32_t uid : f.recipients) {
    store_u32(&p[at], uid);
    at += 4;
  }
  store_u16(&p[at], static_cast<uint16_t>(f.document.size()));
  if (!f.document.empty()) std::memcpy(&p[at + 2], f.document.data(), f.document.size());
  return p;
}

// False when the packet ends before the recipients, the document's length or its bytes.
inline bool read_document_store(const uint8_t* packet, size_t length, tag_document_store_fields& out) {
  if (packet == nullptr || length < kDocumentStoreHeadSize) return false;
  const size_t count = load_u16(packet + 16);
  size_t at = kDocumentStoreHeadSize;
  if (length - at < 4 * count + 2) return false;
  out.sender = load_u32(packet + kDocumentStoreActingAt);
  out.recipients.resize(count);
  for (uint32_t& uid : out.recipients) {
    uid = load_u32(packet + at);
    at += 4;
  }
  const size_t doc_length = load_u16(packet + at);
  at += 2;
  if (length - at < doc_length) return false;
  out.document.assign(packet + at, packet + at + doc_length);
  return true;
}

// ---- 1006, the document
struct tag_document_fields {
  uint16_t status = kDocumentLive;
  uint32_t id = 0;
  std::vector<uint8_t> packed;
};

// Empty when the packed body outgrows its u16 length.
inline std::vector<uint8_t> write_document(const tag_document_fields& f) {
  if (f.packed.size() > 0xFFFF) return {};
  std::vector<uint8_t> p(kDocumentHeadSize + f.packed.size(), 0);
  write_packet_head(p.data(), kCmdDocument, static_cast<uint32_t>(p.size()));
  store_u16(&p[12], f.status);
  store_u32(&p[14], f.id);
  store_u16(&p[18], static_cast<uint16_t>(f.packed.size()));
  if (!f.packed.empty()) std::memcpy(&p[kDocumentHeadSize], f.packed.data(), f.packed.size());
  return p;
}

// False when the head is short or the packed body runs past the packet.
inline bool read_document(const uint8_t* packet, size_t length, tag_document_fields& out) {
  if (packet == nullptr || length < kDocumentHeadSize) return false;
  const size_t packed = load_u16(packet + 18);
  if (length - kDocumentHeadSize < packed) return false;
  out.status = load_u16(packet + 12);
  out.id = load_u32(packet + 14);
  out.packed.assign(packet + kDocumentHeadSize, packet + kDocumentHeadSize + packed);
  return true;
}

// The kernel's stamp on a document it delivers: the status and the pending row.
inline bool stamp_document(uint8_t* packet, size_t length, uint16_t status, uint32_t id) {
  if (packet == nullptr || length < kDocumentStampSize) return false;
  store_u16(packet + 12, status);
  store_u32(packet + 14, id);
  return true;
}
// The pending row alone (a document delivered live keeps the status it was sent with).
inline bool stamp_document_id(uint8_t* packet, size_t length, uint32_t id) {
  if (packet == nullptr || length < kDocumentStampSize) return false;
  store_u32(packet + 14, id);
  return true;
}

// ---- 1006, the end of the stored documents
inline void write_end_of_documents(uint8_t out[kEndOfDocumentsSize]) {
  std::fill(out, out + kEndOfDocumentsSize, uint8_t{0});
  write_packet_head(out, kCmdDocument, kEndOfDocumentsSize);
  store_u16(out + 12, kDocumentsEnd);
}

// True when the packet is the end of the stored documents (a document never carries status 2).
inline bool is_end_of_documents(const uint8_t* packet, size_t length) {
  return packet != nullptr && length >= kEndOfDocumentsSize && load_u16(packet + 12) == kDocumentsEnd;
}

// ---- the file body of an offline file
struct tag_offline_file_body_fields {
  uint32_t sender = 0;
  uint32_t receiver = 0;
  uint64_t size = 0;
  std::string name;
  std::string guid;
  std::string time_text;
};

inline std::vector<uint8_t> write_offline_file_body(const tag_offline_file_body_fields& f) {
  std::vector<uint8_t> body(kOfflineFileBodyHeadSize, 0);
  store_u32(&body[0], f.sender);
  store_u32(&body[4], f.receiver);
  store_u32(&body[16], static_cast<uint32_t>(f.size));
  store_u32(&body[20], static_cast<uint32_t>(f.size >> 32));
  for (const std::string* s : {&f.name, &f.guid, &f.time_text}) {
    body.insert(body.end(), s->begin(), s->end());
    body.push_back(0);
  }
  return body;
}

// False when the fixed part is short or a text runs to the end without its NUL.
inline bool read_offline_file_body(const uint8_t* body, size_t length, tag_offline_file_body_fields& out) {
  if (body == nullptr || length < kOfflineFileBodyHeadSize) return false;
  const char* at = reinterpret_cast<const char*>(body + kOfflineFileBodyHeadSize);
  const char* end = reinterpret_cast<const char*>(body + length);
  std::string texts[3];
  for (std::string& t : texts) {
    const char* nul = std::find(at, end, '\0');
    if (nul == end) return false;
    t.assign(at, nul);
    at = nul + 1;
  }
  out.sender = load_u32(body);
  out.receiver = load_u32(body + 4);
  out.size = load_u32(body + 16) | static_cast<uint64_t>(load_u32(body + 20)) << 32;
  out.name = std::move(texts[0]);
  out.guid = std::move(texts[1]);
  out.time_text = std::move(texts[2]);
  return true;
}

}  // namespace kv
