// Profiles, passwords, remarks and photo checksums: 16, 17, 19, 21, 24, 28, 30, 36 from the
// client sessions and the new-account notice 1013 from the login server; every value a client
// names for itself must be its session's own user.
#include <mysql.h>

#include <cstdlib>
#include <cstring>

#include "framework/packet.h"
#include "framework/password.h"
#include "framework/user_access.h"
#include "platform/log.h"
#include "server/kernel/kernel.h"
#include "server/kernel/messages.h"
#include "server/kernel/session.h"
#include "server/kernel/statements.h"
#include "server/kernel/worker.h"

namespace kv {

namespace {

constexpr uint32_t kNameShowSize = 668;
constexpr uint32_t kProfileNoticeSize = 536;
constexpr uint32_t kShortReplySize = 24;
constexpr uint32_t kProfileReplyLimit = 4096;
constexpr uint16_t kReloadUserChanged = 12;

// A text cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut_text(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
  return text;
}

// A NUL-terminated text field at `offset` of the packet, read no further than the packet's end.
std::string field_text(const tag_iocp_node* node, uint32_t offset, uint32_t size, size_t limit) {
  if (node->length <= static_cast<int32_t>(offset)) return {};
  uint32_t room = static_cast<uint32_t>(node->length) - offset;
  return cut_text(fixed_text(node->buffer + offset, room < size ? room : size), limit);
}

void short_reply(Tsvr_main& main, tag_iocp_node* node, uint32_t command, uint32_t uid, uint32_t value) {
  uint8_t out[kShortReplySize] = {};
  write_fixed_head(out, command, kShortReplySize);
  store_u32(out + 16, uid);
  store_u32(out + 20, value);
  main.send_to_node(node, out, kShortReplySize);
}

bool own_uid_is(Tsvr_main& main, tag_iocp_node* node, uint32_t uid) {
  uint32_t own = 0;
  return node_session_uid(main.userlist(), node, own) && own == uid;
}

std::string col(const tag_sql_row& row, size_t i) { return i < row.size() && row[i] ? *row[i] : std::string(); }

// The ten texts of the extended profile, in the order of the profile reply, with their limits.
constexpr const char* kProfileColumns[10] = {"tel",      "jobs", "fax",     "email",  "mobile",
                                             "birthday", "province", "city", "website", "others"};
constexpr size_t kProfileLimits[10] = {31, 31, 31, 255, 31, 31, 63, 63, 511, 511};

}  // namespace

void Tfun_worker::notify_gate(uint16_t subtype) {
  if (!gate.attached.load()) return;
  tag_iocp_node* node = gate.node.load();
  if (!node) return;
  uint8_t out[kReloadSize] = {};
  write_fixed_head(out, kCmdReload, kReloadSize);
  store_u32(out + 16, subtype);
  main_.send(node, gate.generation.load(), out, kReloadSize);
}

// 16: display name and signature.
void Tfun_worker::on_name_change(tag_iocp_node* node) {
  if (node->length < 664) return drop(node, kDropShort);
  uint32_t uid = load_u32(node->buffer + 16);
  if (!own_uid_is(main_, node, uid)) {
    refuse(node, kDropNotOwn);
    return;
  }
  std::string name = field_text(node, 20, 128, 127);
  std::string show = field_text(node, 148, 512, 511);
  // Each field changed needs its own right: a new name the right to rename, a signature other
  // than the stored one the right to change the signature (also when it comes with a new name).
  std::string table = db_->table_name("imuser");
  bool allowed = true;
  if (name.empty()) {
    allowed = has_right(uid, kRightEditShow);
  } else if (!has_right(uid, kRightEditName)) {
    allowed = false;
  } else if (!has_right(uid, kRightEditShow)) {
    std::vector<tag_sql_row> rows;
    allowed =
        db_->query_rows(
            [&](MYSQL*) { return "select `show` from `" + table + "` where uid = '" + std::to_string(uid) + "';"; },
            rows) &&
        rows.size() == 1 && col(rows[0], 0) == show;
  }
  if (!allowed) {
    refuse(node, kDropNotAllowed);
    return;
  }
  bool ok = db_->exec([&](MYSQL* h) {
    if (!name.empty()) {
      return "update `" + table + "` set `name` = '" + mysql_escape(h, name) + "',`show` = '" + mysql_escape(h, show) +
             "' where uid = '" + std::to_string(uid) + "';";
    }
    return "update `" + table + "` set `show` = '" + mysql_escape(h, show) + "' where uid = '" + std::to_string(uid) +
           "';";
  });
  uint8_t out[kNameShowSize] = {};
  std::memcpy(out, node->buffer, std::min<uint32_t>(static_cast<uint32_t>(node->length), kNameShowSize));
  write_fixed_head(out, kCmdNameChange, kNameShowSize);
  if (ok) {
    notify_gate(kReloadUserChanged);
    store_u32(out + 664, 1);
    if (main_.userlist()) main_.userlist()->broadcast_to_online(out, kNameShowSize, uid);
  }
  store_u32(out + 664, ok ? 1 : 0);
  main_.send_to_node(node, out, kNameShowSize);
}

// 17: password change (old and new are the client's password digests).
void Tfun_worker::on_password_change(tag_iocp_node* node) {
  if (node->length < 149) return drop(node, kDropShort);
  uint32_t uid = load_u32(node->buffer + 16);
  if (!own_uid_is(main_, node, uid)) {
    refuse(node, kDropNotOwn);
    return;
  }
  std::string old_text = field_text(node, 20, 128, 127);
  std::string new_text = field_text(node, 148, 128, 127);
  std::string table = db_->table_name("imuser");
  std::vector<tag_sql_row> rows;
  uint32_t result = 1;
  if (!db_->query_rows(
          [&](MYSQL*) { return "select password,salt from `" + table + "` where uid = '" + std::to_string(uid) + "';"; },
          rows)) {
    result = 2;
  } else if (rows.size() == 1 && is_password_digest(new_text) &&
             password_matches(old_text, col(rows[0], 1), col(rows[0], 0))) {
    // A new password that is not a digest would lock the account out while the reply said
    // "changed"; it is refused like a wrong old password.
    std::string salt = col(rows[0], 1);
    std::string stored = salted_password(new_text, salt);
    bool ok = db_->exec([&](MYSQL* h) {
      return "update `" + table + "` set password = '" + mysql_escape(h, stored) + "',salt = '" + mysql_escape(h, salt) +
             "' where uid = '" + std::to_string(uid) + "';";
    });
    result = ok ? 0 : 2;
  }
  short_reply(main_, node, 17, uid, result);
}

// 19: extended profile, sent when the asker's version is older than the stored one.
void Tfun_worker::on_profile_read(tag_iocp_node* node) {
  if (node->length < 28) return drop(node, kDropShort);
  uint32_t echo = load_u32(node->buffer + 16), uid = load_u32(node->buffer + 20), version = load_u32(node->buffer + 24);
  std::string table = db_->table_name("imexte");
  std::vector<tag_sql_row> rows;
  if (!db_->query_rows(
          [&](MYSQL*) {
            return "select age,tel,jobs,fax,email,mobile,birthday,province,city,website,others,extver from `" + table +
                   "` where uid='" + std::to_string(uid) + "';";
          },
          rows) ||
      rows.size() != 1)
    return;
  const tag_sql_row& row = rows[0];
  uint64_t extver = std::strtoull(col(row, 11).c_str(), nullptr, 10);
  if (static_cast<uint64_t>(version) >= extver) return;
  // Each text is cut to its field, so the data stays well inside the 4096-byte limit.
  Tput_packet out(kCmdProfile, 32 + kProfileReplyLimit);
  out.put_u32(32);
  out.put_u32(echo);
  out.put_u32(uid);
  out.put_u32(version);
  out.put_u32(static_cast<uint32_t>(extver));
  out.put_u32(static_cast<uint32_t>(std::strtoul(col(row, 0).c_str(), nullptr, 10)));
  for (size_t i = 0; i < 10; ++i) out.put_string(cut_text(col(row, 1 + i), kProfileLimits[i]));
  out.put_u32(static_cast<uint32_t>(extver));
  if (out.failed()) return;
  out.finish();
  main_.send_to_node(node, out.data(), out.length());
}

// 21: profile write (basic part, then extended part).
void Tfun_worker::on_profile_update(tag_iocp_node* node) {
  TMemGet in(node->buffer, static_cast<uint32_t>(node->length));
  uint32_t fixed = 0, uid = 0, basic = 0, extended = 0;
  if (!in.u32_at(12, fixed) || !in.u32_at(16, uid) || !in.u32_at(20, basic) || !in.u32_at(24, extended)) return drop(node, kDropShort);
  if (fixed < 28 || !in.seek(fixed)) return;
  if (!own_uid_is(main_, node, uid)) {
    refuse(node, kDropNotOwn);
    return;
  }
  uint32_t sex = 0, age = 0;
  std::string texts[5], profile[10];
  const size_t basic_limits[5] = {127, 255, 31, 63, 34};
  if (basic) {
    if (!in.get_u32(sex)) return drop(node, kDropShort);
    for (int i = 0; i < 5; ++i) {
      if (!in.get_string(texts[i])) return drop(node, kDropShort);
      texts[i] = cut_text(texts[i], basic_limits[i]);
    }
  }
  if (extended) {
    if (!in.get_u32(age)) return drop(node, kDropShort);
    for (int i = 0; i < 10; ++i) {
      if (!in.get_string(profile[i])) return drop(node, kDropShort);
      profile[i] = cut_text(profile[i], kProfileLimits[i]);
    }
  }
  int stored_sex = sex == 1 ? 1 : 0;
  uint32_t result = 0;
  if (basic) {
    // As with 16, each field changed needs its own right: a name other than the stored one the
    // right to rename, a signature other than the stored one the right to change the signature.
    // Unread stored texts count as changed.
    std::string table = db_->table_name("imuser");
    std::vector<tag_sql_row> rows;
    const bool read =
        db_->query_rows(
            [&](MYSQL*) {
              return "select `name`, `show` from `" + table + "` where uid = '" + std::to_string(uid) + "';";
            },
            rows) &&
        rows.size() == 1;
    const bool name_changed = !read || col(rows[0], 0) != texts[0];
    const bool show_changed = !read || col(rows[0], 1) != texts[1];
    if ((name_changed && !has_right(uid, kRightEditName)) || (show_changed && !has_right(uid, kRightEditShow))) {
      refuse(node, kDropNotAllowed);
      return;
    }
    bool ok = db_->exec([&](MYSQL* h) {
      return "update `" + table + "` set `name` = '" + mysql_escape(h, texts[0]) + "',`show` = '" +
             mysql_escape(h, texts[1]) + "',sex = '" + std::to_string(stored_sex) + "' where uid = '" +
             std::to_string(uid) + "';";
    });
    if (ok) {
      notify_gate(kReloadUserChanged);
      uint8_t notice[kProfileNoticeSize] = {};
      write_fixed_head(notice, kCmdUserInfo, kProfileNoticeSize);
      store_u32(notice + 16, uid);
      notice[20] = static_cast<uint8_t>(stored_sex);
      set_fixed_text(notice + 21, 128, texts[0]);
      set_fixed_text(notice + 149, 256, texts[1]);
      set_fixed_text(notice + 405, 32, texts[2]);
      set_fixed_text(notice + 437, 64, texts[3]);
      set_fixed_text(notice + 501, 35, texts[4]);
      if (main_.userlist()) main_.userlist()->broadcast_to_online(notice, kProfileNoticeSize, uid);
    }
    result = ok ? 1 : 0;
  }
  if (extended) {
    std::string table = db_->table_name("imexte");
    std::vector<tag_sql_row> rows;
    bool ok = false;
    if (db_->query_rows(
            [&](MYSQL*) { return "select extver from `" + table + "` where uid='" + std::to_string(uid) + "';"; }, rows)) {
      bool update = !rows.empty();
      long long version = update ? std::strtoll(col(rows[0], 0).c_str(), nullptr, 10) + 1 : 1;
      ok = db_->exec([&](MYSQL* h) {
        std::string v[10];
        for (int i = 0; i < 10; ++i) v[i] = mysql_escape(h, profile[i]);
        if (update) {
          std::string sql = "update `" + table + "` set `age` = '" + std::to_string(age) + "'";
          for (int i = 0; i < 10; ++i) sql += std::string(",`") + kProfileColumns[i] + "` = '" + v[i] + "'";
          return sql + ",extver = '" + std::to_string(version) + "' where uid = '" + std::to_string(uid) + "';";
        }
        std::string sql = "insert into `" + table +
                          "` (uid,age,tel,jobs,fax,email,mobile,birthday,province,city,website,others,extver) VALUES('" +
                          std::to_string(uid) + "','" + std::to_string(age) + "'";
        for (int i = 0; i < 10; ++i) sql += ",'" + v[i] + "'";
        return sql + ",'" + std::to_string(version) + "');";
      });
    }
    result = ok ? 1 : 0;
  }
  short_reply(main_, node, 22, uid, result);
}

// 24: a remark of the session's user on another user.
void Tfun_worker::on_remark_set(tag_iocp_node* node) {
  if (node->length < 25) return drop(node, kDropShort);
  uint32_t owner = load_u32(node->buffer + 16), uid = load_u32(node->buffer + 20);
  if (!own_uid_is(main_, node, owner)) {
    refuse(node, kDropNotOwn);
    return;
  }
  std::string text = field_text(node, 24, static_cast<uint32_t>(node->length) - 24, 127);
  std::string table = db_->table_name("imremark");
  std::string where = " where ouid = '" + std::to_string(owner) + "' and uid = '" + std::to_string(uid) + "';";
  std::vector<tag_sql_row> rows;
  if (!db_->query_rows([&](MYSQL*) { return "select rid from `" + table + "`" + where; }, rows)) return;
  if (!rows.empty()) {
    if (!text.empty()) {
      db_->exec([&](MYSQL* h) { return "update `" + table + "` set `remark` = '" + mysql_escape(h, text) + "'" + where; });
    } else {
      db_->exec([&](MYSQL*) { return "delete from `" + table + "`" + where; });
    }
  } else if (!text.empty()) {
    std::string now = local_time_text();
    db_->exec([&](MYSQL* h) {
      return "insert into `" + table + "`(ouid,uid,`remark`,dtime) VALUES('" + std::to_string(owner) + "','" +
             std::to_string(uid) + "','" + mysql_escape(h, text) + "','" + now + "');";
    });
  }
}

// 28: the session's own photo checksum.
void Tfun_worker::on_photo_crc_update(tag_iocp_node* node) {
  if (node->length < 21) return drop(node, kDropShort);
  uint32_t uid = load_u32(node->buffer + 16);
  if (!own_uid_is(main_, node, uid)) {
    refuse(node, kDropNotOwn);
    return;
  }
  std::string crc = field_text(node, 20, 64, 63);
  std::string table = db_->table_name("imuser");
  if (!db_->exec([&](MYSQL* h) {
        return "update `" + table + "` set photocrc = '" + mysql_escape(h, crc) + "' where uid = '" +
               std::to_string(uid) + "';";
      }))
    log_error("profiles: photo checksum of uid %u not stored", uid);
  if (Tlst_photocrc* map = main_.photocrc()) map->set(uid, crc);
  uint8_t notice[kShortReplySize] = {};
  write_fixed_head(notice, kCmdOwnPhotoChecked, kShortReplySize);
  store_u32(notice + 16, uid);
  store_u32(notice + 20, 1);
  if (main_.userlist()) main_.userlist()->broadcast_to_online(notice, kShortReplySize, uid);
}

// 30: is the client's copy of a user's photo current?
void Tfun_worker::on_photo_check(tag_iocp_node* node) {
  if (node->length < 20) return drop(node, kDropShort);
  uint32_t uid = load_u32(node->buffer + 16);
  std::string theirs = field_text(node, 20, 64, 63);
  Tlst_photocrc* map = main_.photocrc();
  std::string ours;
  uint32_t status = 3;
  if (map && map->get(uid, ours)) {
    if (ours == theirs) {
      status = 2;
    } else {
      status = map->main_file_exists(uid) ? 1 : 3;
    }
  }
  short_reply(main_, node, 31, uid, status);
}

// 36: which users of a list have a photo file.
void Tfun_worker::on_photo_files(tag_iocp_node* node) {
  TMemGet in(node->buffer, static_cast<uint32_t>(node->length), 12);
  uint16_t count = 0;
  if (!in.get_u16(count) || static_cast<uint32_t>(count) * 4 > in.remaining()) return;
  Tlst_photocrc* map = main_.photocrc();
  if (!map) return;
  std::vector<uint32_t> found;
  for (uint16_t i = 0; i < count; ++i) {
    uint32_t uid = 0;
    in.get_u32(uid);
    if (map->main_file_exists(uid)) found.push_back(uid);
  }
  if (found.empty()) return;
  Tput_packet out(kCmdPhotoList, static_cast<uint32_t>(14 + 4 * found.size()));
  out.put_u16(static_cast<uint16_t>(found.size()));
  for (uint32_t uid : found) out.put_u32(uid);
  out.finish();
  main_.send_to_node(node, out.data(), out.length());
}

// 1013: a new account from the login server.
void Tfun_worker::on_new_account(tag_iocp_node* node) {
  if (node->length < 24) return drop(node, kDropShort);
  uint32_t uid = load_u32(node->buffer + 20);
  if (Tlst_photocrc* map = main_.photocrc()) map->ensure(uid);
  uint32_t length = static_cast<uint32_t>(node->length);
  if (main_.userlist()) main_.userlist()->broadcast_to_online(node->buffer, length, 0);
  if (monitor.attached.load()) {
    if (tag_iocp_node* m = monitor.node.load()) main_.send(m, monitor.generation.load(), node->buffer, length);
  }
}

}  // namespace kv
