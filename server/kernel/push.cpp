/*
 * Keeps a user's phone record in MySQL and turns a queued message into an HTTP request to a push
 * host. enqueue stores a job and signals the thread; run takes the jobs off one at a time and
 * hands each to push_one, which reads the recipient's device row, picks the message preview or a
 * fixed alert text, builds the request target and tries the hosts in order. The updates that go by
 * token first check that exactly one row matches, so an unknown or shared token changes nothing.
 * jobs_ is shared between the callers and the queue thread and is touched only under lock_.
 */
#include "server/kernel/push.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "framework/mysqlpool.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/profile.h"
#include "server/web/kvweb.h"

namespace kv {

namespace {

std::string quoted_uid(uint32_t uid) { return "'" + std::to_string(uid) + "'"; }

// Exactly one row of the token (and of the uid, when given) exists.
bool one_device_row(Tfun_database& db, std::string_view token, uint32_t uid) {
  std::vector<tag_sql_row> rows;
  const std::string table = db.table_name("imdevices");
  // The statement is built inside the callback because mysql_escape needs the connection handle
  // passed to it.
  bool ok = db.query_rows(
      [&](MYSQL* m) {
        std::string sql = "select * from `" + table + "` where devtoken = '" + mysql_escape(m, token) + "'";
        if (uid) sql += " and uid = " + quoted_uid(uid);
        return sql + ";";
      },
      rows);
  return ok && rows.size() == 1;
}

// The assignment goes into the statement unescaped, so callers may pass only text they built
// themselves, such as badgecnt = '5'. With uid 0 the token alone selects; a token held by two
// users then matches two rows and the update is refused.
bool update_device(Tfun_database& db, std::string_view token, uint32_t uid, const std::string& assignment) {
  if (!one_device_row(db, token, uid)) return false;
  const std::string table = db.table_name("imdevices");
  return db.exec([&](MYSQL* m) {
    std::string sql = "update `" + table + "` set " + assignment + " where devtoken = '" + mysql_escape(m, token) + "'";
    if (uid) sql += " and uid = " + quoted_uid(uid);
    return sql + ";";
  });
}

}  // namespace

bool db_get_devices(Tfun_database& db, uint32_t uid, tag_device_info& out) {
  std::vector<tag_sql_row> rows;
  const std::string table = db.table_name("imdevices");
  if (!db.query_rows(
          [&](MYSQL*) {
            return "select devtoken,devmodel,badgecnt,previewtxt,ioslang from `" + table + "` where uid = " +
                   quoted_uid(uid) + ";";
          },
          rows) ||
      rows.empty() || rows[0].size() < 5) {
    return false;
  }
  // If the user has several rows, only the first returned counts. NULL columns fall back to empty
  // texts, a badge of 0 and preview off.
  const tag_sql_row& r = rows[0];
  out.token = r[0].value_or("");
  if (out.token.size() > 255) out.token.resize(255);
  out.android = r[1].value_or("") == "android";
  out.badge = static_cast<uint32_t>(std::strtoul(r[2].value_or("0").c_str(), nullptr, 10));
  out.preview = r[3].value_or("") == "1";
  out.lang = r[4].value_or("");
  if (out.lang.size() > 127) out.lang.resize(127);
  // push_alert_text looks for lower-case tags, so zh-Hans-CN has to become zh-hans-cn here. The
  // unsigned char parameter keeps bytes above 127 valid for tolower.
  std::transform(out.lang.begin(), out.lang.end(), out.lang.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return true;
}

bool db_register_device(Tfun_database& db, uint32_t uid, const tag_device_registration& reg) {
  const std::string table = db.table_name("imdevices");
  // The user's earlier rows go first, so that the new device replaces the old one. The insert sets
  // previewtxt to 1 and does not name badgecnt, so neither value is carried over from the old row.
  db.exec([&](MYSQL*) { return "delete from `" + table + "` where uid = " + quoted_uid(uid) + ";"; });
  const std::string now = local_time_text();
  return db.exec([&](MYSQL* m) {
    auto q = [&](std::string_view v) { return "'" + mysql_escape(m, v) + "'"; };
    return "insert into `" + table +
           "` (uid,appname,appversion,devuid,devtoken,devname,devmodel,devversion,ioslang,pushbadge,pushalert,"
           "pushsound,previewtxt,created) \t\t\t\t\t\t VALUES(" +
           quoted_uid(uid) + "," + q(reg.appname) + "," + q(reg.appversion) + "," + q(reg.devuid) + "," +
           q(reg.devtoken) + ",\"" + mysql_escape(m, reg.devname) + "\"," + q(reg.devmodel) + "," +
           q(reg.devversion) + "," + q(reg.ioslang) + ",'" + std::to_string(reg.pushbadge) + "','" +
           std::to_string(reg.pushalert) + "','" + std::to_string(reg.pushsound) + "','1'," + q(now) + ");";
  });
}

// Has its own statement instead of using update_device, since lang is caller text that must be
// escaped with the connection, which is at hand only inside the callback.
bool db_set_ioslang(Tfun_database& db, std::string_view token, std::string_view lang) {
  if (!one_device_row(db, token, 0)) return false;
  const std::string table = db.table_name("imdevices");
  return db.exec([&](MYSQL* m) {
    return "update `" + table + "` set ioslang = '" + mysql_escape(m, lang) + "' where devtoken = '" +
           mysql_escape(m, token) + "';";
  });
}

bool db_set_previewtxt(Tfun_database& db, std::string_view token, int value, uint32_t uid) {
  return update_device(db, token, uid, "previewtxt = '" + std::to_string(value) + "'");
}

bool db_set_badge(Tfun_database& db, std::string_view token, uint32_t count, uint32_t uid) {
  return update_device(db, token, uid, "badgecnt = '" + std::to_string(count) + "'");
}

std::vector<std::string> read_push_hosts(const std::string& settings_path) {
  std::vector<std::string> hosts;
  for (const char* key : {"push", "push1", "push2"}) hosts.push_back(profile_get_string(settings_path, "push", key, ""));
  return hosts;
}

std::string push_alert_text(std::string_view lang) {
  // These are substring tests, so zh-hant-tw matches zh-hant; an empty or other tag gets the
  // English text.
  if (lang.find("zh-hans") != std::string_view::npos) return "你收到了一条Korvu消息";
  if (lang.find("zh-hant") != std::string_view::npos || lang.find("zh-hk") != std::string_view::npos) {
    return "妳收到了壹條Korvu消息";
  }
  return "You've got a Korvu message.";
}

// "Ann : at 3 : 4" gives the name "Ann" and the text "at 3 : 4", as later separators stay in the
// text.
void split_push_preview(std::string_view preview, std::string& name, std::string& text) {
  size_t at = preview.find(" : ");
  if (at == std::string_view::npos) {
    name.clear();
    text.assign(preview);
    return;
  }
  name.assign(preview.substr(0, at));
  text.assign(preview.substr(at + 3));
}

std::string url_query_escape(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // unsigned char keeps bytes from 128 up from turning negative, which would break isalnum and the
  // kHex index. A slash, 0x2F, gives kHex[2] and kHex[15], so %2F.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string push_request_target(bool android, uint32_t badge, uint32_t sender, uint32_t recipient,
                                std::string_view text, std::string_view name, std::string_view token) {
  std::string target = android ? "/android/pushtext.php" : "/ios/pushtext.php";
  target += "?badegcount=" + std::to_string(static_cast<int32_t>(badge)) + "&senduid=" + std::to_string(sender) +
            "&recvuid=" + std::to_string(recipient) + "&text=" + url_query_escape(text) +
            "&sendname=" + url_query_escape(name) + "&recvpushid=" + url_query_escape(token);
  return target;
}

Tfun_pushqueue::Tfun_pushqueue(Tfun_database& db, IHttpDownload* download, std::vector<std::string> hosts,
                               uint32_t charset_code)
    : db_(db), download_(download), hosts_(std::move(hosts)), charset_code_(charset_code) {
  // Without a download object or a non-empty host the thread is not started and enqueue refuses,
  // which is why push_one can use download_ without a null check.
  enabled_ = download_ != nullptr &&
             std::any_of(hosts_.begin(), hosts_.end(), [](const std::string& h) { return !h.empty(); });
  // The thread starts here, once: enqueue runs on many delivery threads at once, and only signals it.
  if (enabled_) start();
}

// The join must come before the members are destroyed, because run and push_one use them on the
// other thread. It waits for a request already under way, while the stop flag keeps further hosts
// and jobs from being begun.
Tfun_pushqueue::~Tfun_pushqueue() {
  request_stop();
  join();
  std::lock_guard<std::mutex> guard(lock_);
  if (!jobs_.empty()) log_error("push: %zu queued pushes dropped at stop", jobs_.size());
  jobs_.clear();
}

bool Tfun_pushqueue::enqueue(uint32_t recipient, uint32_t sender, std::string_view preview) {
  if (!enabled_) return false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (jobs_.size() >= kMaxPending) {
      log_error("push: queue full, push to %u dropped", recipient);
      return false;
    }
    // The preview is copied because the job outlives the caller's view. The 511-byte cut and
    // kMaxPending bound the memory: 4096 jobs hold about 2 MB of preview text at most.
    jobs_.push_back({recipient, sender, std::string(preview.substr(0, 511))});
  }
  start();  // the thread runs since the constructor: this only signals one more run
  return true;
}

size_t Tfun_pushqueue::pending() {
  std::lock_guard<std::mutex> guard(lock_);
  return jobs_.size();
}

void Tfun_pushqueue::run() {
  while (!stop_requested()) {
    tag_job job;
    {
      // The lock covers only the pop, so enqueue does not wait while push_one is busy with the
      // database and the network.
      std::lock_guard<std::mutex> guard(lock_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    push_one(job);
    ++finished_;
  }
}

void Tfun_pushqueue::push_one(const tag_job& job) {
  tag_device_info device;
  if (!db_get_devices(db_, job.recipient, device)) return;
  const std::string alert = device.preview ? job.preview : push_alert_text(device.lang);
  std::string name;
  std::string text;
  // The fixed alert texts hold no " : ", so they go out with an empty sender name.
  split_push_preview(alert, name, text);
  const std::string token = charset_code_ == 936 ? ansi_to_utf8(device.token) : device.token;
  const std::string target =
      push_request_target(device.android, device.badge, job.sender, job.recipient, text, name, token);
  uint8_t answer[kAnswerSize];
  for (const std::string& host : hosts_) {
    if (host.empty() || stop_requested()) continue;
    std::u16string url = utf8_to_utf16("http://" + host + target);
    kvweb::HRESULT r = download_->request(url.c_str(), answer, sizeof answer);
    // One S_OK ends the loop, so later hosts serve only as fallbacks and do not repeat the alert.
    if (r == kvweb::S_OK) break;
    debug_printf("push: host %s answered %d", host.c_str(), static_cast<int>(r));
  }
  // Uses device.token and not the converted copy, because the update has to match the stored
  // bytes. A stored badge of 4 is sent as 4 and then becomes 5.
  db_set_badge(db_, device.token, device.badge + 1, job.recipient);
}

}  // namespace kv
