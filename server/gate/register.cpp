// Self-registration of the login server: the department list 1009/1010 and the new account
// 1011/1012 with the notice 1013 to the kernel.
#include <cstring>

#include "framework/account_packets.h"
#include "framework/packet.h"
#include "framework/user_access.h"
#include "framework/utils.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/md5.h"
#include "server/gate/extras.h"
#include "server/gate/gate.h"

namespace kv::gate {

namespace {

enum : uint32_t {
  kRegOk = 0,
  kRegFailed = 1,
  kRegExists = 2,
  kRegOff = 4,
  kRegNoDepartment = 5,
};

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_text(std::vector<uint8_t>& out, const std::string& s) {
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

bool is_digest(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The department's registration settings; false when it does not exist or the read failed.
struct tag_reg_dept {
  bool open = false;
  uint32_t type = 0;
  std::string prefix;
  uint32_t begin = 0;
  uint32_t end = 0;
};

bool read_reg_dept(Tfun_gatedb& db, uint32_t did, tag_reg_dept& out) {
  std::vector<tag_sql_row> rows;
  std::string t = db.table_name("imdept");
  if (!db.query([&](MYSQL*) {
        return "select regswitch,regtype,regprefix,regbegin,regend from " + t + " where did = '" +
               std::to_string(did) + "';";
      },
                rows) ||
      rows.size() != 1)
    return false;
  out.open = col_u32(rows[0], 0) == 1;
  out.type = col_u32(rows[0], 1);
  out.prefix = col_text(rows[0], 2);
  out.begin = col_u32(rows[0], 3);
  out.end = col_u32(rows[0], 4);
  return true;
}

// 1: the account exists, 0: it does not, -1: the read failed.
int account_state(Tfun_gatedb& db, const std::string& account) {
  std::vector<tag_sql_row> rows;
  std::string t = db.table_name("imuser");
  if (!db.query([&](MYSQL* h) { return "select uid from " + t + " where account = '" + mysql_escape(h, account) + "';"; },
                rows))
    return -1;
  return rows.empty() ? 0 : 1;
}

}  // namespace

bool build_registration_list(Tfun_gatedb& db, std::vector<uint8_t>& raw, uint32_t& count, uint32_t limit) {
  raw.clear();
  count = 0;
  std::vector<tag_sql_row> rows;
  std::string t = db.table_name("imdept");
  if (!db.query(
          [&](MYSQL*) {
            return "select did,pdid,level,name,displayorder,regswitch,regtype,regprefix,regbegin,regend from " + t +
                   ";";
          },
          rows))
    return false;
  put_u32(raw, 0);
  for (const tag_sql_row& r : rows) {
    std::vector<uint8_t> one;
    put_u32(one, col_u32(r, 0));
    put_u32(one, col_u32(r, 1));
    put_u32(one, col_u32(r, 2));
    put_text(one, col_text(r, 3));
    put_u32(one, col_u32(r, 4));
    put_u32(one, col_u32(r, 5));
    put_u32(one, col_u32(r, 6));
    put_text(one, col_text(r, 7));
    put_u32(one, col_u32(r, 8));
    put_u32(one, col_u32(r, 9));
    if (raw.size() + one.size() > limit) break;  // the client reads at most `limit` bytes
    raw.insert(raw.end(), one.begin(), one.end());
    ++count;
  }
  store_u32(raw.data(), count);
  return true;
}

void Tgate_extras::on_reg_departments(tag_iocp_node* node) {
  Tfun_worker* w = main_.worker();
  Tsvr_config* c = main_.config();
  if (!w || !node) return;
  if (!w->db().db_is_alive()) w->db_reconnect();
  tag_register_info_fields info;
  info.open = c && c->signup().regid_switch;
  std::vector<uint8_t> raw, packed;
  const std::vector<uint8_t>* body = nullptr;
  if (info.open) {
    uint32_t count = 0;
    if (build_registration_list(w->db(), raw, count) && count > 0) {
      info.count = count;
      packed.resize(kRegListLimit);
      unsigned long len = packed.size();
      if (main_.zlib().bound() && main_.zlib().api().compress(packed.data(), &len, raw.data(), raw.size()) == 0 &&
          len < raw.size()) {
        info.compressed = true;
        info.packed_length = static_cast<uint32_t>(len);
        packed.resize(len);
        body = &packed;
      } else {
        body = &raw;
      }
    }
  }
  const std::vector<uint8_t> reply = write_register_info(info, body ? body->data() : nullptr, body ? body->size() : 0);
  main_.send_to_node(node, reply.data(), static_cast<uint32_t>(reply.size()));
}

void Tgate_extras::on_register(tag_iocp_node* node) {
  Tfun_worker* w = main_.worker();
  Tsvr_config* c = main_.config();
  if (!w || !node) return;
  tag_register_request_fields request;
  if (!read_register_request(node->buffer, static_cast<size_t>(node->length), request))
    return w->drop(node, kDropShort);
  const uint32_t mode = request.mode, did = request.did, first = request.first, last = request.last;
  std::string account = request.account;
  const std::string name = request.name;
  const int sex = request.first_sex ? 1 : 0;
  const std::string password = request.password;

  uint32_t code = kRegFailed;
  uint32_t uid = 0;
  tag_reg_dept dept;
  // Registrations from one address are counted: past the free ones, an attempt before the
  // address's next turn is refused unread, and takes that turn (each one during the hold pushes
  // the address's turn further; no other address is held by it).
  std::string peer = fixed_text(node->peer_ip, sizeof node->peer_ip);
  uint64_t now = get_tick_count64();
  bool held = reg_throttle_.admit(peer, "", now, [](uint64_t) { return true; }) != Tlst_login_throttle::Tadmit::now;
  // One copy of the sign-up settings: a reload may replace them meanwhile.
  const tag_signup_settings signup = c ? c->signup() : tag_signup_settings{};
  if (signup.regid_switch) reg_throttle_.failed(peer, "", now);
  if (!c || !signup.regid_switch) {
    code = kRegOff;
  } else if (held) {
    log_error("kvgate: self-registration from %s held back: too many attempts", peer.c_str());
    code = kRegFailed;
  } else if (!read_reg_dept(w->db(), did, dept) || !dept.open) {
    // Only a department open for registration takes new accounts.
    code = kRegNoDepartment;
  } else if (!is_digest(password) || name.empty()) {
    code = kRegFailed;
  } else {
    bool account_ok = false;
    if (mode == 0 || mode == 1) {
      account_ok = !account.empty();
    } else if (mode == 2) {
      // The range asked for, bounded by the department's own range and a number of tries.
      uint64_t lo = std::max(first, dept.begin);
      uint64_t hi = std::min(last, dept.end);
      account.clear();
      for (uint64_t n = lo, tries = 0; n <= hi && tries < kRegRangeTries; ++n, ++tries) {
        int state = account_state(w->db(), std::to_string(n));
        if (state < 0) break;  // a failed read takes no number
        if (state == 0) {
          account = std::to_string(n);
          account_ok = true;
          break;
        }
      }
    }
    if (!account_ok) {
      code = kRegFailed;
    } else {
      int state = account_state(w->db(), account);
      if (state == 1) {
        code = kRegExists;
      } else if (state == 0) {
        int sortid = ++c->reguser;
        std::string salt = make_salt();
        std::string stored = md5_hex(password + salt);
        // An empty setting gives the rights of a user without a permission row, never all of them.
        const std::string rights = signup.newuser.empty() ? std::string(kDefaultPermission) : signup.newuser;
        uid = w->db().db_create_account(account, name, sex, stored, salt, rights);
        if (uid != 0 && w->db().db_add_dept_member(uid, did, sortid) < 0) {
          // An account in no department is in no directory tree: it is taken back.
          log_error("kvgate: membership of uid %u not stored; the account is taken back", uid);
          if (!w->db().db_remove_account(uid)) log_error("kvgate: half-made account uid %u left", uid);
          uid = 0;
        }
        if (uid == 0) {
          code = kRegFailed;
        } else {
          w->mark_org_data_changed();
          if (w->link) {
            uint8_t notice[kNewAccountSize];
            write_new_account(notice, {did, uid, account, name, static_cast<uint8_t>(sex)});
            w->link->send_bytes(notice, sizeof notice);
          }
          code = kRegOk;
        }
      }
    }
  }
  tag_register_reply_fields result;
  result.failed = code != kRegOk;
  result.code = code;
  result.uid = code == kRegOk ? uid : 0;
  if (code == kRegOk) result.account = account;
  uint8_t reply[kRegisterReplySize];
  write_register_reply(reply, result);
  main_.send_to_node(node, reply, sizeof reply);
}

}  // namespace kv::gate
