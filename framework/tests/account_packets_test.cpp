// The account packets: each written packet reads back as written, every length short of what a
// reader needs is refused, and one case of each lays its fields at the offsets and widths the
// client, the login server, the kernel and the administration tools agree on (checked byte by
// byte here).
#include "framework/account_packets.h"
#include "testkit/pair_checks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kv {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads a text field of fixed width; the width bounds the read, so neighbouring fields stay out of
// the result.
std::string at(const Bytes& p, size_t offset, size_t width) { return fixed_text(p.data() + offset, width); }
// Reads a text that runs to the packet's end. It stops at the first zero byte, so it may be used
// only on packets that carry their terminator, as the written ones checked here do.
std::string trailing(const Bytes& p, size_t offset) {
  return std::string(reinterpret_cast<const char*>(p.data() + offset));
}

using Row = kvtest::ReadBackRow;

// Builds a packet of fixed size: N zeroed bytes that the writer fills in place. The writer gets no
// length, so N must be the size it writes. Fields may be any type the writer takes, even a plain
// bool as in the account check reply.
template <size_t N, typename Fields, typename Writer>
Bytes fixed(Writer write, const Fields& f) {
  Bytes p(N);
  write(p.data(), f);
  return p;
}

// Each row holds the command, a label, the written packet, the least length its reader accepts, a
// check that reads the packet back, and a check of the raw bytes. The checks run after this
// function has returned, so the lambdas capture locals by value; references would dangle.
std::vector<Row> rows() {
  std::vector<Row> out;
  const std::string digest_a(32, 'a'), digest_b(32, 'b');

  out.push_back({kCmdPasswordChange, "own password change",
                 fixed<kPasswordChangeSize>(write_password_change, tag_password_change_fields{42, digest_a, digest_b}),
                 kPasswordChangeLeast,
                 [=](const uint8_t* b, size_t n) {
                   tag_password_change_fields f;
                   // Packets shorter than the full 276 bytes are accepted, with the new digest cut
                   // to what arrived. That text starts at 148, so n = 160 must give its first 12
                   // characters, and n = 276 gives all 32. The read is tested first, so the
                   // subtraction is not reached for a refused length.
                   return read_password_change(b, n, f) && f.uid == 42 && f.old_digest == digest_a &&
                          f.new_digest == digest_b.substr(0, n - 148);
                 },
                 [=](const Bytes& b) {
                   // The total length stands both at 0 and at 12. The two digest fields are 128
                   // bytes each: 20 + 128 = 148, and 148 + 128 = 276.
                   EXPECT_EQ(load_u32(b.data()), 276u);
                   EXPECT_EQ(load_u32(b.data() + 12), 276u);
                   EXPECT_EQ(load_u32(b.data() + 16), 42u);
                   EXPECT_EQ(at(b, 20, 128), digest_a);
                   EXPECT_EQ(at(b, 148, 128), digest_b);
                 }});

  {
    // Filled with 0xEE so that a skipped field shows: if the writer left offset 16 alone, the
    // check below would find 0xEEEEEEEE there instead of 0.
    Bytes p(kRegisterInfoRequestSize, 0xEE);
    write_register_info_request(p.data());
    // This request carries no values to read back, so its reader check comes down to the length.
    out.push_back({kCmdRegisterInfo, "sign-up settings asked for", p, kRegisterInfoRequestSize,
                   [](const uint8_t* b, size_t n) { return b != nullptr && n >= kRegisterInfoRequestSize; },
                   [](const Bytes& b) {
                     EXPECT_EQ(load_u32(b.data()), 20u);
                     EXPECT_EQ(load_u32(b.data() + 12), 20u);
                     EXPECT_EQ(load_u32(b.data() + 16), 0u);
                   }});
  }

  // Runs the reply in both forms. The list is the same six bytes each time and is not really
  // packed, so what differs is the flag and packed_length: 6 when compressed, 0 when plain.
  for (bool compressed : {false, true}) {
    const Bytes list = {3, 0, 0, 0, 'x', 'y'};
    tag_register_info_fields f;
    f.open = true;
    f.count = 3;
    f.compressed = compressed;
    f.packed_length = compressed ? static_cast<uint32_t>(list.size()) : 0;
    Bytes p = write_register_info(f, list.data(), list.size());
    // The least length is the head without the list, since the reader gives back just the fields
    // and the place where the list starts.
    out.push_back({kCmdRegisterInfoReply, "sign-up settings", p, kRegisterInfoHead,
                   [f](const uint8_t* b, size_t n) {
                     tag_register_info_fields g;
                     return read_register_info(b, n, g) && g.head == 32 && g.open && g.count == f.count &&
                            g.compressed == f.compressed && g.packed_length == f.packed_length;
                   },
                   [f, list](const Bytes& b) {
                     // Here the words at 0 and 12 differ: 38 is the whole packet, 32 of head plus
                     // 6 of list, while 32 is the offset at which the list begins.
                     EXPECT_EQ(load_u32(b.data()), 38u);
                     EXPECT_EQ(load_u32(b.data() + 12), 32u);
                     EXPECT_EQ(load_u32(b.data() + 16), 1u);
                     EXPECT_EQ(load_u32(b.data() + 20), 3u);
                     EXPECT_EQ(load_u32(b.data() + 24), f.compressed ? 1u : 0u);
                     EXPECT_EQ(load_u32(b.data() + 28), f.packed_length);
                     EXPECT_EQ(Bytes(b.begin() + 32, b.end()), list);
                   }});
  }

  {
    // The name holds a two-byte UTF-8 character, so it is four bytes long and shows that text
    // passes through byte for byte.
    tag_register_request_fields f{2, 7, "zoe", "Zo\xC3\xAB", true, digest_a, 8000, 8999};
    out.push_back({kCmdRegisterAccount, "a new account", fixed<kRegisterRequestSize>(write_register_request, f),
                   kRegisterRequestSize,
                   [f](const uint8_t* b, size_t n) {
                     tag_register_request_fields g;
                     return read_register_request(b, n, g) && g.mode == f.mode && g.did == f.did &&
                            g.account == f.account && g.name == f.name && g.first_sex && g.password == f.password &&
                            g.first == f.first && g.last == f.last;
                   },
                   [f](const Bytes& b) {
                     EXPECT_EQ(load_u32(b.data()), 260u);
                     EXPECT_EQ(load_u32(b.data() + 12), 260u);
                     EXPECT_EQ(load_u32(b.data() + 16), 2u);
                     EXPECT_EQ(load_u32(b.data() + 20), 7u);
                     EXPECT_EQ(at(b, 24, 64), "zoe");
                     EXPECT_EQ(at(b, 88, 128), "Zo\xC3\xAB");
                     // A single byte sits between the texts, so the password starts at the odd
                     // offset 217. Its 35 bytes end at 252, where the two closing numbers follow:
                     // 252 + 4 + 4 = 260.
                     EXPECT_EQ(b[216], 1);
                     EXPECT_EQ(at(b, 217, 35), f.password);
                     EXPECT_EQ(load_u32(b.data() + 252), 8000u);
                     EXPECT_EQ(load_u32(b.data() + 256), 8999u);
                   }});
  }

  // A success case: the failure flag and the code are both zero, and the account text fills the
  // last 64 bytes, 28 + 64 = 92.
  out.push_back({kCmdRegisterReply, "the registration's result",
                 fixed<kRegisterReplySize>(write_register_reply, tag_register_reply_fields{false, 0, 55, "8001"}),
                 kRegisterReplySize,
                 [](const uint8_t* b, size_t n) {
                   tag_register_reply_fields g;
                   return read_register_reply(b, n, g) && !g.failed && g.code == 0 && g.uid == 55 &&
                          g.account == "8001";
                 },
                 [](const Bytes& b) {
                   EXPECT_EQ(load_u32(b.data()), 92u);
                   EXPECT_EQ(load_u32(b.data() + 16), 0u);
                   EXPECT_EQ(load_u32(b.data() + 20), 0u);
                   EXPECT_EQ(load_u32(b.data() + 24), 55u);
                   EXPECT_EQ(at(b, 28, 64), "8001");
                 }});

  out.push_back({kCmdNewAccount, "a new account's notice",
                 fixed<kNewAccountSize>(write_new_account, tag_new_account_fields{3, 77, "8001", "Zoe", 1}),
                 kNewAccountLeast,
                 [](const uint8_t* b, size_t n) {
                   tag_new_account_fields g;
                   if (!read_new_account(b, n, g) || g.did != 3 || g.uid != 77) return false;
                   // Between the least and the needed length the packet is still accepted, but it
                   // yields the two ids alone. Account, name and sex must then keep their empty
                   // defaults rather than hold part of a text.
                   if (n < kNewAccountNeeded) return g.account.empty() && g.name.empty() && g.sex == 0;
                   return g.account == "8001" && g.name == "Zoe" && g.sex == 1;
                 },
                 [](const Bytes& b) {
                   EXPECT_EQ(load_u32(b.data()), 220u);
                   EXPECT_EQ(load_u32(b.data() + 16), 3u);
                   EXPECT_EQ(load_u32(b.data() + 20), 77u);
                   EXPECT_EQ(at(b, 24, 64), "8001");
                   EXPECT_EQ(at(b, 88, 128), "Zoe");
                   // The byte at 216 follows the name field, 88 + 128. The packet is 220 bytes
                   // long, so it does not end directly after this byte.
                   EXPECT_EQ(b[216], 1);
                 }});

  {
    tag_dept_order_fields f{5, {{1, 10, 3}, {0, 41, 4}}};
    Bytes p = write_dept_order(f);
    // The least length is the full size here: the count promises two entries, so a packet cut
    // anywhere inside them must be refused.
    out.push_back({kCmdDeptOrder, "display orders", p, p.size(),
                   [](const uint8_t* b, size_t n) {
                     tag_dept_order_fields g;
                     return read_dept_order(b, n, g) && g.value == 5 && g.entries.size() == 2 &&
                            g.entries[1].kind == 0 && g.entries[1].id == 41 && g.entries[1].order == 4;
                   },
                   [](const Bytes& b) {
                     EXPECT_EQ(load_u32(b.data()), 42u);
                     EXPECT_EQ(load_u32(b.data() + 16), 5u);
                     // The count takes two bytes, so entries start at 22. Each takes 10 bytes, two
                     // 32-bit numbers and a 16-bit order: the second begins at 32 and the packet
                     // ends at 42.
                     EXPECT_EQ(load_u16(b.data() + 20), 2u);
                     EXPECT_EQ(load_u32(b.data() + 22), 1u);
                     EXPECT_EQ(load_u32(b.data() + 26), 10u);
                     EXPECT_EQ(load_u16(b.data() + 30), 3u);
                     EXPECT_EQ(load_u32(b.data() + 32), 0u);
                     EXPECT_EQ(load_u32(b.data() + 36), 41u);
                     EXPECT_EQ(load_u16(b.data() + 40), 4u);
                   }});
  }

  {
    tag_dept_create_fields f;
    f.value = 5;
    f.pdid = 1;
    f.level = 2;
    f.order = 3;
    f.name = "Labor";
    // The size follows the text: 32 bytes of fields, 5 for "Labor" and 1 for the terminator make
    // 38. Cutting even the last byte removes the terminator, so 38 is also the least length.
    out.push_back({kCmdDeptCreate, "create a department", write_dept_create(f), 38,
                   [](const uint8_t* b, size_t n) {
                     tag_dept_create_fields g;
                     return read_dept_create(b, n, g) && g.value == 5 && g.pdid == 1 && g.level == 2 && g.order == 3 &&
                            g.name == "Labor";
                   },
                   [](const Bytes& b) {
                     EXPECT_EQ(b.size(), 38u);
                     EXPECT_EQ(load_u32(b.data() + 16), 5u);
                     EXPECT_EQ(load_u32(b.data() + 20), 1u);
                     EXPECT_EQ(load_u32(b.data() + 24), 2u);
                     EXPECT_EQ(load_u32(b.data() + 28), 3u);
                     EXPECT_EQ(trailing(b, 32), "Labor");
                   }});
    // The same fields serve the reply, now with the new id. Request and reply share the command
    // number but not the layout: the reply puts a failure flag and the id after the value and has
    // a fixed 128-byte name, 40 + 128 = 168.
    f.did = 9;
    out.push_back({kCmdDeptCreate, "a department created", fixed<kDeptCreateReplySize>(write_dept_create_reply, f),
                   kDeptCreateReplySize,
                   [](const uint8_t* b, size_t n) {
                     tag_dept_create_fields g;
                     return read_dept_create_reply(b, n, g) && g.value == 5 && !g.failed && g.did == 9 && g.pdid == 1 &&
                            g.level == 2 && g.order == 3 && g.name == "Labor";
                   },
                   [](const Bytes& b) {
                     EXPECT_EQ(load_u32(b.data()), 168u);
                     EXPECT_EQ(load_u32(b.data() + 16), 5u);
                     EXPECT_EQ(load_u32(b.data() + 20), 0u);
                     EXPECT_EQ(load_u32(b.data() + 24), 9u);
                     EXPECT_EQ(load_u32(b.data() + 28), 1u);
                     EXPECT_EQ(load_u32(b.data() + 32), 2u);
                     EXPECT_EQ(load_u32(b.data() + 36), 3u);
                     EXPECT_EQ(at(b, 40, 128), "Labor");
                   }});
  }

  {
    tag_dept_change_fields f{5, 9, "Lab", false};
    // The name in f plays no part here: the delete request ends after the two ids, at 24 bytes,
    // and the check does not expect the name back.
    out.push_back({kCmdDeptDelete, "delete a department", fixed<kDeptDeleteSize>(write_dept_delete, f), kDeptDeleteSize,
                   [](const uint8_t* b, size_t n) {
                     tag_dept_change_fields g;
                     return read_dept_delete(b, n, g) && g.value == 5 && g.did == 9;
                   },
                   [](const Bytes& b) {
                     EXPECT_EQ(load_u32(b.data()), 24u);
                     EXPECT_EQ(load_u32(b.data() + 16), 5u);
                     EXPECT_EQ(load_u32(b.data() + 20), 9u);
                   }});
    // 24 bytes of fields, three letters and a terminator give 28.
    out.push_back({kCmdDeptRename, "rename a department", write_dept_rename(f), 28,
                   [](const uint8_t* b, size_t n) {
                     tag_dept_change_fields g;
                     return read_dept_rename(b, n, g) && g.value == 5 && g.did == 9 && g.name == "Lab";
                   },
                   [](const Bytes& b) {
                     EXPECT_EQ(load_u32(b.data()), 28u);
                     EXPECT_EQ(load_u32(b.data() + 16), 5u);
                     EXPECT_EQ(load_u32(b.data() + 20), 9u);
                     EXPECT_EQ(trailing(b, 24), "Lab");
                   }});
    // Set for both replies below, so the failure flag is seen as 1 on the wire; the creation reply
    // above covers 0.
    f.failed = true;
    // One writer and one reader serve both replies, and the command decides the form. The rename
    // reply carries the name at 28, while the delete reply must read back with an empty name
    // although f still holds "Lab".
    for (uint32_t command : {kCmdDeptDelete, kCmdDeptRename}) {
      const uint32_t size = command == kCmdDeptRename ? kDeptRenameReplySize : kDeptDeleteReplySize;
      Bytes p(size);
      write_dept_change_reply(p.data(), command, f);
      out.push_back({command, "a department changed", p, size,
                     [command](const uint8_t* b, size_t n) {
                       tag_dept_change_fields g;
                       return read_dept_change_reply(b, n, g) && g.value == 5 && g.failed && g.did == 9 &&
                              g.name == (command == kCmdDeptRename ? "Lab" : "");
                     },
                     [command, size](const Bytes& b) {
                       EXPECT_EQ(load_u32(b.data()), size);
                       EXPECT_EQ(load_u32(b.data() + 16), 5u);
                       EXPECT_EQ(load_u32(b.data() + 20), 1u);
                       EXPECT_EQ(load_u32(b.data() + 24), 9u);
                       if (command == kCmdDeptRename) {
                         EXPECT_EQ(at(b, 28, 128), "Lab");
                       }
                     }});
    }
  }

  // The account starts at 24, so 24 + 6 + 1 = 31 bytes. Bytes 16 to 23 are not checked by this
  // row.
  out.push_back({kCmdUidByAccount, "does an account exist", write_account_check("user41"), 31,
                 [](const uint8_t* b, size_t n) {
                   std::string account;
                   return read_account_check(b, n, account) && account == "user41";
                 },
                 [](const Bytes& b) {
                   EXPECT_EQ(load_u32(b.data()), 31u);
                   EXPECT_EQ(trailing(b, 24), "user41");
                 }});
  out.push_back({kCmdUidByAccount, "an account exists", fixed<kAccountCheckReplySize>(write_account_check_reply, true),
                 kAccountCheckReplySize,
                 [](const uint8_t* b, size_t n) {
                   bool exists = false;
                   return read_account_check_reply(b, n, exists) && exists;
                 },
                 [](const Bytes& b) {
                   EXPECT_EQ(load_u32(b.data()), 232u);
                   EXPECT_EQ(load_u32(b.data() + 16), 1u);
                   EXPECT_EQ(load_u32(b.data() + 20), 1u);
                   // A positive answer shows as 1 in both words before this point, and the rest of
                   // the 232 bytes must be zero. ASSERT stops at the first wrong byte instead of
                   // reporting each one.
                   for (size_t i = 24; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;
                 }});

  // Both commands share the layout of an id and a trailing text, 20 + 6 + 1 = 27 bytes. They
  // differ in how much text the reader keeps, which the caller passes in; "secret" must come back
  // whole under either limit.
  for (uint32_t command : {kCmdPasswordReset, kCmdDeptNoChat}) {
    const size_t keep = command == kCmdPasswordReset ? kPasswordResetKeep : kNoChatKeep;
    out.push_back({command, "an id and a text", write_id_text(command, {41, "secret", false}), 27,
                   [keep](const uint8_t* b, size_t n) {
                     tag_id_text_fields g;
                     return read_id_text(b, n, keep, g) && g.id == 41 && g.text == "secret";
                   },
                   [](const Bytes& b) {
                     EXPECT_EQ(load_u32(b.data()), 27u);
                     EXPECT_EQ(load_u32(b.data() + 16), 41u);
                     EXPECT_EQ(trailing(b, 20), "secret");
                   }});
  }
  // The reply differs from the request above: a failure flag at 20 moves the text to 24, and the
  // text has a fixed width of 512, giving 536 bytes.
  out.push_back({kCmdDeptNoChat, "a chat restriction stored",
                 fixed<kNoChatReplySize>(write_nochat_reply, tag_id_text_fields{3, "no chat", false}), kNoChatReplySize,
                 [](const uint8_t* b, size_t n) {
                   tag_id_text_fields g;
                   return read_nochat_reply(b, n, g) && g.id == 3 && !g.failed && g.text == "no chat";
                 },
                 [](const Bytes& b) {
                   EXPECT_EQ(load_u32(b.data()), 536u);
                   EXPECT_EQ(load_u32(b.data() + 16), 3u);
                   EXPECT_EQ(load_u32(b.data() + 20), 0u);
                   EXPECT_EQ(at(b, 24, 512), "no chat");
                 }});
  return out;
}

TEST(AccountPackets, EachReadsBackIsRefusedShortAndLiesAtItsOffsets) { kvtest::expect_read_back_rows(rows()); }

TEST(AccountPackets, TrailingTextsAreKeptToTheirLimitAndNeedATerminator) {
  tag_id_text_fields g;
  // 700 characters exceed both limits. The one packet is read under each in turn, because
  // read_id_text() takes the limit from its caller and not from the packet's command. An overlong
  // text is shortened, not refused.
  const Bytes long_text = write_id_text(kCmdDeptNoChat, {3, std::string(700, 'z'), false});
  ASSERT_TRUE(read_id_text(long_text.data(), long_text.size(), kNoChatKeep, g));
  EXPECT_EQ(g.text.size(), kNoChatKeep);
  ASSERT_TRUE(read_id_text(long_text.data(), long_text.size(), kPasswordResetKeep, g));
  EXPECT_EQ(g.text.size(), kPasswordResetKeep);
  Bytes unterminated = long_text;
  // Overwrites the terminator, the packet's last byte. The text would now run past the end, so the
  // reader must refuse it even though it would keep just the beginning.
  unterminated.back() = 'z';
  EXPECT_FALSE(read_id_text(unterminated.data(), unterminated.size(), kNoChatKeep, g));

  // A list whose count promises more entries than the packet holds.
  Bytes order = write_dept_order({5, {{1, 10, 3}}});
  // One entry makes the packet 32 bytes long, while a count of 2 would need 42.
  store_u16(order.data() + 20, 2);
  tag_dept_order_fields o;
  EXPECT_FALSE(read_dept_order(order.data(), order.size(), o));
  // The opposite case is accepted: a count of 0 with 10 bytes still behind it reads as an empty
  // list, and the surplus is ignored. The same o is used again, so nothing may remain in it from
  // the refused read.
  store_u16(order.data() + 20, 0);
  ASSERT_TRUE(read_dept_order(order.data(), order.size(), o));
  EXPECT_TRUE(o.entries.empty());

  // 1010 whose list offset lies before its fields' end or past the packet.
  const Bytes info = write_register_info({}, nullptr, 0);
  tag_register_info_fields f;
  // Without a list the packet is exactly 32 bytes, so 32 is the one offset that fits: 31 falls
  // inside the fields and 33 lies past the end. The largest value would expose a check that adds
  // to the offset and wraps round.
  for (uint32_t head : {0u, 31u, 33u, 0xFFFFFFFFu}) {
    Bytes bad = info;
    store_u32(bad.data() + 12, head);
    EXPECT_FALSE(read_register_info(bad.data(), bad.size(), f)) << head;
  }
  // Texts longer than their fields are cut to the field less one byte.
  tag_register_request_fields r;
  r.account = std::string(100, 'a');
  r.name = std::string(300, 'n');
  // Left uninitialised on purpose of the check: the sizes below come out right only if the writer
  // itself puts a terminator after each cut text.
  uint8_t p[kRegisterRequestSize];
  write_register_request(p, r);
  tag_register_request_fields back;
  ASSERT_TRUE(read_register_request(p, sizeof p, back));
  // The account field spans offsets 24 to 88, so 63 of the 100 characters stay; the name field
  // spans 88 to 216 and keeps 127 of 300. The last byte of each is left for the terminator.
  EXPECT_EQ(back.account.size(), kRegisterAccountField - 1);
  EXPECT_EQ(back.name.size(), kRegisterNameField - 1);
}

}  // namespace
}  // namespace kv
