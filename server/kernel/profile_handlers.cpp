// Profiles, passwords, remarks and photo checksums: 16, 17, 19, 21, 24, 28, 30, 36 from the
// client sessions and the new-account notice 1013 from the login server; every value a client
// names for itself must be its session's own user.
#include <mysql.h>

#include <cstdlib>
#include <cstring>

#include "framework/account_packets.h"
#include "framework/packet.h"
#include "framework/password.h"
#include "framework/profile_packets.h"
#include "framework/satellite_packets.h"
#include "framework/user_access.h"
#include "platform/log.h"
#include "server/kernel/kernel.h"
#include "server/kernel/messages.h"
#include "server/kernel/session.h"
#include "server/kernel/statements.h"
#include "server/kernel/worker.h"

namespace kv {

namespace {

constexpr uint32_t kProfileReplyLimit = 4096;
// notify_gate() sizes its buffer by one constant and sends that many bytes, so the build stops if
// the two sizes ever part.
static_assert(kReloadPacketSize == kReloadSize, "the reload the kernel writes is the one it passes on");
constexpr uint16_t kReloadUserChanged = 12;

// A text cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut_text(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  // Steps back while the first byte to be cut off is a UTF-8 continuation byte. For "a" followed
  // by the two bytes C3 A9 and a limit of 2, text[2] is A9, so n drops to 1 and "a" remains rather
  // than half a character.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
  return text;
}

void short_reply(Tsvr_main& main, tag_iocp_node* node, uint32_t command, uint32_t uid, uint32_t value) {
  uint8_t out[kTwoWordsSize];
  write_two_words(out, command, uid, value);
  main.send_to_node(node, out, kTwoWordsSize);
}

// False also when the node has no session user, so the handlers that call this refuse such a node
// before they touch the database.
bool own_uid_is(Tsvr_main& main, tag_iocp_node* node, uint32_t uid) {
  uint32_t own = 0;
  return node_session_uid(main.userlist(), node, own) && own == uid;
}

// A column past the end of the row and an SQL NULL both read as an empty text, so callers need no
// null test but cannot tell these cases apart.
std::string col(const tag_sql_row& row, size_t i) { return i < row.size() && row[i] ? *row[i] : std::string(); }

// The ten texts of the extended profile, in the order of the profile reply, with their limits.
constexpr const char* kProfileColumns[10] = {"tel",      "jobs", "fax",     "email",  "mobile",
                                             "birthday", "province", "city", "website", "others"};
// Indexed like kProfileColumns, so the two must change together: index 3 is email with 255 bytes,
// indexes 8 and 9 are website and others with 511.
constexpr size_t kProfileLimits[10] = {31, 31, 31, 255, 31, 31, 63, 63, 511, 511};

}  // namespace

// Sends the gate a reload packet with the given subtype, or does nothing when no gate is attached.
// The handlers call it only after the user table was written.
void Tfun_worker::notify_gate(uint16_t subtype) {
  if (!gate.attached.load()) return;
  // Read once into a local, so the pointer tested is the one used even if the gate's node changes
  // in between.
  tag_iocp_node* node = gate.node.load();
  if (!node) return;
  uint8_t out[kReloadPacketSize];
  write_reload(out, {subtype});
  main_.send(node, gate.generation.load(), out, kReloadPacketSize);
}

// 16: display name and signature.
void Tfun_worker::on_name_change(tag_iocp_node* node) {
  // The order matters: parse, check that the uid is the session's own, check the rights, store,
  // and only then tell others. An empty name means that only the signature is to change.
  tag_name_change_fields f;
  if (!read_name_change(node->buffer, static_cast<size_t>(node->length), f)) return drop(node, kDropShort);
  const uint32_t uid = f.uid;
  if (!own_uid_is(main_, node, uid)) {
    refuse(node, kDropNotOwn);
    return;
  }
  // Cut one byte short of the field to leave room for the terminator. The cut texts are used from
  // here on, so the stored value, the comparison and the packets agree.
  const std::string name = cut_text(f.name, kNameChangeNameField - 1);
  const std::string show = cut_text(f.show, kNameChangeShowField - 1);
  // Each field changed needs its own right: a new name the right to rename, a signature other
  // than the stored one the right to change the signature (also when it comes with a new name).
  std::string table = db_->table_name("imuser");
  bool allowed = true;
  if (name.empty()) {
    allowed = has_right(uid, kRightEditShow);
  } else if (!has_right(uid, kRightEditName)) {
    allowed = false;
  } else if (!has_right(uid, kRightEditShow)) {
    // The user may rename but not change the signature, so the request passes only if the
    // signature sent equals the stored one. A failed read or a missing row refuses it.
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
  // The statement is built in a callback because escaping takes the connection handle. Without a
  // new name the name column is left out, so an empty name never overwrites the stored one.
  bool ok = db_->exec([&](MYSQL* h) {
    if (!name.empty()) {
      return "update `" + table + "` set `name` = '" + mysql_escape(h, name) + "',`show` = '" + mysql_escape(h, show) +
             "' where uid = '" + std::to_string(uid) + "';";
    }
    return "update `" + table + "` set `show` = '" + mysql_escape(h, show) + "' where uid = '" + std::to_string(uid) +
           "';";
  });
  // The answer and the others' notice carry the texts as stored, the sender's status and the result.
  f.name = name;
  f.show = show;
  f.result = ok ? 1 : 0;
  uint8_t out[kNameChangeSize];
  write_name_change(out, f);
  // The gate and the online users hear of the change only once it is stored; the sender gets the
  // packet either way, with result 1 or 0.
  if (ok) {
    notify_gate(kReloadUserChanged);
    if (main_.userlist()) main_.userlist()->broadcast_to_online(out, kNameChangeSize, uid);
  }
  main_.send_to_node(node, out, kNameChangeSize);
}

// 17: password change (old and new are the client's password digests).
void Tfun_worker::on_password_change(tag_iocp_node* node) {
  // Checks the old digest against the stored password and salt, then stores the new digest salted
  // with the same salt. The reply value is 0 when changed, 1 when refused and 2 when the database
  // failed.
  tag_password_change_fields f;
  if (!read_password_change(node->buffer, static_cast<size_t>(node->length), f)) return drop(node, kDropShort);
  const uint32_t uid = f.uid;
  if (!own_uid_is(main_, node, uid)) {
    refuse(node, kDropNotOwn);
    return;
  }
  const std::string old_text = cut_text(f.old_digest, kPasswordDigestField - 1);
  const std::string new_text = cut_text(f.new_digest, kPasswordDigestField - 1);
  std::string table = db_->table_name("imuser");
  std::vector<tag_sql_row> rows;
  // Stays 1 when the account has no single row, the new text is not a digest or the old password
  // does not match. The row count is tested first, since the later tests read rows[0].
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
    // The salt is kept as it is, so the stored text must be made with exactly the value written
    // back beside it.
    std::string stored = salted_password(new_text, salt);
    bool ok = db_->exec([&](MYSQL* h) {
      return "update `" + table + "` set password = '" + mysql_escape(h, stored) + "',salt = '" + mysql_escape(h, salt) +
             "' where uid = '" + std::to_string(uid) + "';";
    });
    result = ok ? 0 : 2;
  }
  short_reply(main_, node, kCmdPasswordChange, uid, result);
}

// 19: extended profile, sent when the asker's version is older than the stored one.
void Tfun_worker::on_profile_read(tag_iocp_node* node) {
  // Answers only when there is something newer to send. A failed read, a missing row or a version
  // that is not older ends without a reply, so the asker can't tell these apart.
  tag_profile_query_fields q;
  if (!read_profile_query(node->buffer, static_cast<size_t>(node->length), q)) return drop(node, kDropShort);
  const uint32_t uid = q.uid, version = q.version;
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
  // Column 11 is the last of the twelve selected; a NULL there parses as 0, and then no version
  // asked for is older.
  uint64_t extver = std::strtoull(col(row, 11).c_str(), nullptr, 10);
  // With 5 stored, an asker holding 5 gets nothing and one holding 4 gets the whole profile.
  if (static_cast<uint64_t>(version) >= extver) return;
  // Each text is cut to its field, so the data stays well inside the 4096-byte limit.
  tag_profile_reply_fields reply;
  reply.echo = q.asker;
  reply.uid = uid;
  reply.asked_version = version;
  reply.version = static_cast<uint32_t>(extver);
  reply.profile.age = static_cast<uint32_t>(std::strtoul(col(row, 0).c_str(), nullptr, 10));
  // Age is column 0, so text i sits in column i + 1: i = 3 reads column 4, email, with its
  // 255-byte limit. The select list must keep the order of kProfileColumns.
  for (size_t i = 0; i < kProfileTextCount; ++i) reply.profile.texts[i] = cut_text(col(row, 1 + i), kProfileLimits[i]);
  // The ten limits add up to 1558 bytes of text. An empty result means that nothing was written,
  // and no reply is sent.
  const std::vector<uint8_t> out = write_profile_reply(reply, kProfileReplyHead + kProfileReplyLimit);
  if (out.empty()) return;
  main_.send_to_node(node, out.data(), static_cast<uint32_t>(out.size()));
}

// 21: profile write (basic part, then extended part).
void Tfun_worker::on_profile_update(tag_iocp_node* node) {
  // Either part may be absent. The basic part goes first and its refusal returns before the
  // extended part is written, so a user without the needed right changes nothing. In the reply 1
  // means stored, unlike the password reply, where 0 is success.
  tag_profile_save_fields f;
  if (!read_profile_save(node->buffer, static_cast<size_t>(node->length), f)) return drop(node, kDropShort);
  const uint32_t uid = f.uid;
  if (!own_uid_is(main_, node, uid)) {
    refuse(node, kDropNotOwn);
    return;
  }
  const bool basic = f.has_basic, extended = f.has_extended;
  const uint32_t age = f.extended.age;
  std::string texts[kProfileBasicTextCount], profile[kProfileTextCount];
  // In the order name, signature, tel, jobs, mobile, as the notice below takes them.
  const size_t basic_limits[kProfileBasicTextCount] = {127, 255, 31, 63, 34};
  // The part's flag is in the loop condition, so an absent part leaves its texts empty and its
  // fields are not read.
  for (size_t i = 0; basic && i < kProfileBasicTextCount; ++i) texts[i] = cut_text(f.basic[i], basic_limits[i]);
  for (size_t i = 0; extended && i < kProfileTextCount; ++i)
    profile[i] = cut_text(f.extended.texts[i], kProfileLimits[i]);
  // Only 1 is kept as 1; each other value is stored as 0.
  int stored_sex = f.sex == 1 ? 1 : 0;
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
    // The test of read comes first because rows[0] exists only when exactly one row was found.
    // Without it both texts count as changed and both rights are needed.
    const bool name_changed = !read || col(rows[0], 0) != texts[0];
    const bool show_changed = !read || col(rows[0], 1) != texts[1];
    if ((name_changed && !has_right(uid, kRightEditName)) || (show_changed && !has_right(uid, kRightEditShow))) {
      refuse(node, kDropNotAllowed);
      return;
    }
    // Only name, signature and sex are written to the user table here; tel, jobs and mobile from
    // the basic part go into the notice.
    bool ok = db_->exec([&](MYSQL* h) {
      return "update `" + table + "` set `name` = '" + mysql_escape(h, texts[0]) + "',`show` = '" +
             mysql_escape(h, texts[1]) + "',sex = '" + std::to_string(stored_sex) + "' where uid = '" +
             std::to_string(uid) + "';";
    });
    if (ok) {
      notify_gate(kReloadUserChanged);
      tag_user_info_fields info;
      info.uid = uid;
      info.sex = static_cast<uint8_t>(stored_sex);
      info.name = texts[0];
      info.show = texts[1];
      info.tel = texts[2];
      info.jobs = texts[3];
      info.mobile = cut_text(texts[4], 31);  // the notice's field holds 31 bytes and the terminator
      uint8_t notice[kUserInfoSize];
      write_user_info(notice, info);
      if (main_.userlist()) main_.userlist()->broadcast_to_online(notice, kUserInfoSize, uid);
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
      // Each write raises the version by one, which is what makes on_profile_read() send the
      // profile to askers with an older copy: 6 becomes 7. A NULL column counts as 0 and gives 1,
      // and so does a user without a row.
      long long version = update ? std::strtoll(col(rows[0], 0).c_str(), nullptr, 10) + 1 : 1;
      ok = db_->exec([&](MYSQL* h) {
        std::string v[10];
        // Escaped once for both statement forms, at the same indexes as kProfileColumns.
        for (int i = 0; i < 10; ++i) v[i] = mysql_escape(h, profile[i]);
        if (update) {
          std::string sql = "update `" + table + "` set `age` = '" + std::to_string(age) + "'";
          for (int i = 0; i < 10; ++i) sql += std::string(",`") + kProfileColumns[i] + "` = '" + v[i] + "'";
          return sql + ",extver = '" + std::to_string(version) + "' where uid = '" + std::to_string(uid) + "';";
        }
        // The values follow by position, so this written-out column list must keep the order of
        // kProfileColumns. The update above names each column from the table instead.
        std::string sql = "insert into `" + table +
                          "` (uid,age,tel,jobs,fax,email,mobile,birthday,province,city,website,others,extver) VALUES('" +
                          std::to_string(uid) + "','" + std::to_string(age) + "'";
        for (int i = 0; i < 10; ++i) sql += ",'" + v[i] + "'";
        return sql + ",'" + std::to_string(version) + "');";
      });
    }
    result = ok ? 1 : 0;
  }
  short_reply(main_, node, kCmdProfileResult, uid, result);
}

// 24: a remark of the session's user on another user.
void Tfun_worker::on_remark_set(tag_iocp_node* node) {
  // Sets, replaces or removes one remark, and sends no answer in any case. The ownership check is
  // on the owner, since uid is the other user the remark is about.
  tag_remark_fields f;
  if (!read_remark(node->buffer, static_cast<size_t>(node->length), f)) return drop(node, kDropShort);
  const uint32_t owner = f.owner, uid = f.uid;
  if (!own_uid_is(main_, node, owner)) {
    refuse(node, kDropNotOwn);
    return;
  }
  const std::string text = cut_text(f.text, kRemarkTextField - 1);
  std::string table = db_->table_name("imremark");
  // Shared by the select, the update and the delete, so all three address the same owner and user
  // pair. It already ends the statement with a semicolon and must come last.
  std::string where = " where ouid = '" + std::to_string(owner) + "' and uid = '" + std::to_string(uid) + "';";
  std::vector<tag_sql_row> rows;
  // Without this read it is unknown whether a row exists, so nothing is written rather than risk a
  // second row for the pair.
  if (!db_->query_rows([&](MYSQL*) { return "select rid from `" + table + "`" + where; }, rows)) return;
  // An existing row is updated, or deleted when the text is empty. Without a row, a text is
  // inserted and an empty one needs no work.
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
  // Writes the column, then the map, then tells the online users. The map comes before the notice,
  // so a client that answers the notice with a photo check is compared with the new checksum.
  tag_photo_crc_fields f;
  if (!read_photo_crc(node->buffer, static_cast<size_t>(node->length), kPhotoCrcLeast, f))
    return drop(node, kDropShort);
  const uint32_t uid = f.uid;
  if (!own_uid_is(main_, node, uid)) {
    refuse(node, kDropNotOwn);
    return;
  }
  const std::string crc = cut_text(f.crc, kPhotoCrcField - 1);
  std::string table = db_->table_name("imuser");
  if (!db_->exec([&](MYSQL* h) {
        return "update `" + table + "` set photocrc = '" + mysql_escape(h, crc) + "' where uid = '" +
               std::to_string(uid) + "';";
      }))
    log_error("profiles: photo checksum of uid %u not stored", uid);
  // This also marks the main file as present, so later checks answer from the cache without a look
  // on disk. If a load is running, the checksum is kept over the row it read.
  if (Tlst_photocrc* map = main_.photocrc()) map->set(uid, crc);
  uint8_t notice[kTwoWordsSize];
  write_two_words(notice, kCmdOwnPhotoChecked, uid, 1);
  if (main_.userlist()) main_.userlist()->broadcast_to_online(notice, kTwoWordsSize, uid);
}

// 30: is the client's copy of a user's photo current?
void Tfun_worker::on_photo_check(tag_iocp_node* node) {
  // The uid may be any user's, so there is no ownership check. Status 2 means that the copies
  // match, 1 that they differ and the photo file is there, 3 that there is no checksum to compare
  // with or no file.
  tag_photo_crc_fields f;
  if (!read_photo_crc(node->buffer, static_cast<size_t>(node->length), kPhotoCheckLeast, f))
    return drop(node, kDropShort);
  const uint32_t uid = f.uid;
  const std::string theirs = cut_text(f.crc, kPhotoCrcField - 1);
  Tlst_photocrc* map = main_.photocrc();
  std::string ours;
  uint32_t status = 3;
  // The disk or its cached answer is asked only when the checksums differ. With ours "123" and
  // theirs "123" the status is 2; with theirs empty it is 1 if the main file exists, else 3.
  if (map && map->get(uid, ours)) {
    if (ours == theirs) {
      status = 2;
    } else {
      status = map->main_file_exists(uid) ? 1 : 3;
    }
  }
  short_reply(main_, node, kCmdPhotoChecked, uid, status);
}

// 36: which users of a list have a photo file.
void Tfun_worker::on_photo_files(tag_iocp_node* node) {
  // The reply lists only the users with a main photo file, in the order asked. When none has one,
  // no packet is sent, so silence is the negative answer.
  std::vector<uint32_t> asked;
  if (!read_uid_list(node->buffer, static_cast<size_t>(node->length), asked)) return drop(node, kDropShort);
  Tlst_photocrc* map = main_.photocrc();
  if (!map) return;
  std::vector<uint32_t> found;
  for (uint32_t uid : asked) {
    // The first question about a user may go to the disk. The answer is cached only for users with
    // a record in the map, so others are looked up again each time.
    if (map->main_file_exists(uid)) found.push_back(uid);
  }
  if (found.empty()) return;
  const std::vector<uint8_t> out = write_uid_list(kCmdPhotoList, found);
  main_.send_to_node(node, out.data(), static_cast<uint32_t>(out.size()));
}

// 1013: a new account from the login server.
void Tfun_worker::on_new_account(tag_iocp_node* node) {
  // Parsing only checks the packet and yields the uid; what is passed on is the received buffer
  // itself, unchanged and at its received length.
  tag_new_account_fields f;
  if (!read_new_account(node->buffer, static_cast<size_t>(node->length), f)) return drop(node, kDropShort);
  const uint32_t uid = f.uid;
  // Gives the new user a record at once, without waiting for the next load, so that the look-up of
  // the photo file can be cached. An existing checksum is left alone.
  if (Tlst_photocrc* map = main_.photocrc()) map->ensure(uid);
  uint32_t length = static_cast<uint32_t>(node->length);
  if (main_.userlist()) main_.userlist()->broadcast_to_online(node->buffer, length, 0);
  // The monitor gets the same bytes, and only while attached. As with the gate, its node is read
  // once and tested before use.
  if (monitor.attached.load()) {
    if (tag_iocp_node* m = monitor.node.load()) main_.send(m, monitor.generation.load(), node->buffer, length);
  }
}

}  // namespace kv
