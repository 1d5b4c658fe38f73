/*
 * Carries out the cloud-disk requests directly on the file system. add_edisk_routes registers a
 * handler for each script; apart from the rmcache one, each settles who the user is with
 * signed_in, asks edisk_allowed about the area, and only then touches the disk. The three changing
 * scripts share those two steps through the `changing` lambda. Paths from a request are turned
 * into a path inside the area by edisk_relative_path or split_edisk_name before they are joined to
 * the area's folder. The listing is built afresh for each request by walking the folders, so the
 * only thing kept between requests is the per-thread date text.
 */
#include "server/websvc/web_edisk.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "framework/transfer_file.h"
#include "framework/user_access.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "server/websvc/web_rules.h"
#include "server/websvc/web_server.h"
#include "server/websvc/web_tokens.h"

namespace kv::websvc {

namespace {

// Bounds the recursion of list_folder. The area folder has depth 0, so a folder at depth 65 still
// appears as an entry of its parent but its content is left out.
constexpr int kMaxDepth = 64;

// A decimal number of a query (digits only, at most 32 bits); false for anything else.
bool parse_u32(std::string_view text, uint32_t& out) {
  // Ten digits are enough for 4294967295, and the limit keeps the 64-bit sum below from
  // overflowing. Leading zeros count as digits.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // Ten digits can still exceed 32 bits, for example 4294967296. `out` is written only on success.
  if (v > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

std::string local_date(time_t t) {
  // Files of one folder mostly share their second: the last text is kept per thread.
  thread_local time_t last_time = -1;
  // Thread-local because handlers run on several threads at once; a shared string could be read
  // while another thread assigns it.
  thread_local std::string last_text;
  if (t == last_time) return last_text;
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[40];
  // tm counts years from 1900 and months from 0, so tm_year 126 and tm_mon 11 print as 2026-12.
  // The time is in the time zone of the service.
  std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  last_time = t;
  last_text = text;
  return text;
}

// Appends a JSON string of UTF-8 text (quotes, backslashes and control characters escaped).
void append_json_text(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Where char is signed, the bytes of multi-byte UTF-8 characters are negative; without the
    // cast they would pass the test for control characters and be escaped one by one.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  out += '"';
}

// Appends the entries under `folder` (shown as `shown`, '/' separated) to the array text, each
// folder before its content; `first` tells whether a comma is due.
void list_folder(const std::string& folder, const std::string& shown, int depth, std::string& out, bool& first) {
  if (depth > kMaxDepth) return;
  DIR* d = opendir(folder.c_str());
  if (!d) {
    // A folder that does not exist, such as an area nobody has written to or one deleted during
    // the walk, simply lists as empty; other errors are logged, and the listing goes on without
    // that folder.
    if (errno != ENOENT) log_syscall_error("opendir", errno, folder);
    return;
  }
  const int dir_fd = dirfd(d);
  std::vector<std::string> folders;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    // A name that is not UTF-8 is skipped because one such entry would make the whole JSON
    // document invalid.
    if (name == "." || name == ".." || !is_valid_utf8(name)) continue;
    struct stat st {};
    // Looks the name up relative to the open directory and does not follow links, so a link shows
    // as a link and is dropped by the next test. An entry that vanished since readdir is skipped
    // too.
    if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;  // links and devices are not shown
    const bool is_dir = S_ISDIR(st.st_mode);
    if (!first) out += ',';
    first = false;
    out += is_dir ? "{\"type\":\"0\",\"path\":" : "{\"type\":\"1\",\"path\":";
    // `shown` is empty for the area folder itself, so its entries start with a slash: "/docs",
    // then "/docs/plan.txt" one level down.
    append_json_text(out, shown + "/" + std::string(name));
    out += ",\"size\":\"";
    out += std::to_string(is_dir ? 0 : static_cast<uint64_t>(st.st_size));
    out += "\",\"date\":\"";
    out += local_date(st.st_mtim.tv_sec);
    out += "\"}";
    if (is_dir) folders.emplace_back(name);
  }
  // Closed before going deeper, so the walk holds one directory open at a time whatever the depth.
  // This is why the subfolders are collected by name first.
  closedir(d);
  for (const std::string& name : folders) list_folder(folder + "/" + name, shown + "/" + name, depth + 1, out, first);
}

// Callback of nftw for deleting a folder tree. ::remove handles both files and empty directories;
// the nonzero return on failure stops the walk and becomes the result of nftw.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  if (::remove(path) != 0) {
    log_syscall_error("remove", errno, path);
    return -1;
  }
  return 0;
}

// What a request may do in an area.
enum class Tedisk_op { read, change };

// valid when the user may do the operation in the area of the disk type and owner.
tag_token_result edisk_allowed(Tweb_tokens& tokens, uint32_t uid, uint32_t disk_type, uint32_t owner, Tedisk_op op) {
  // Runs the second check only when the first is valid, and otherwise passes the first result on
  // unchanged, so that `unavailable` is not turned into `refused`.
  auto both = [](tag_token_result a, auto b) {
    if (a != tag_token_result::valid) return a;
    return b();
  };
  switch (disk_type) {
    case kEdiskShared:
      return tokens.has_right(uid, op == Tedisk_op::read ? kRightEdiskShareSwitch : kRightEdiskShareDelete);
    case kEdiskDept:
      if (owner == 0) return tag_token_result::refused;
      return both(tokens.has_right(uid, op == Tedisk_op::read ? kRightEdiskDeptSwitch : kRightEdiskDeptDelete),
                  [&] { return tokens.is_member(uid, owner); });
    case kEdiskPersonal:
      // The personal disk is open to its owner alone, and one right covers both reading and
      // changing.
      if (owner != uid) return tag_token_result::refused;
      return tokens.has_right(uid, kRightEdiskUserSwitch);
    default:
      return tag_token_result::refused;
  }
}

// Expects a result other than valid. A check that could not be made gives 503 rather than 403, so
// a client can tell an outage from a missing right.
void refuse(tag_web_answer& res, tag_token_result r) {
  if (r == tag_token_result::unavailable)
    answer(res, 503, "ERR unavailable");
  else
    answer(res, 403, "ERR no right");
}

}  // namespace

uint16_t edisk_area_kind(uint32_t disk_type) {
  switch (disk_type) {
    case kEdiskShared:
      return drive::kAreaShare;
    case kEdiskDept:
      return drive::kAreaDept;
    case kEdiskPersonal:
      return drive::kAreaUser;
    default:
      return 0;
  }
}

bool edisk_relative_path(std::string_view path, std::string& relative) {
  std::string name(path);
  for (char& c : name) {
    // Brings both separators to '\' before area_relative_path checks the name, so "/docs/a.txt"
    // and "\docs\a.txt" are judged alike.
    if (c == '/') c = '\\';
  }
  return area_relative_path(name, relative);
}

bool split_edisk_name(std::string_view filename, uint32_t& disk_type, uint32_t& owner, std::string& relative) {
  auto rest_after = [&](std::string_view prefix, std::string_view& rest) {
    if (filename.substr(0, prefix.size()) != prefix) return false;
    rest = filename.substr(prefix.size());
    return true;
  };
  std::string_view rest;
  owner = 0;
  if (rest_after("share/", rest)) {
    disk_type = kEdiskShared;
  } else if (rest_after("depts/", rest) || rest_after("users/", rest)) {
    // Only "depts/" and "users/" get here, so the first letter tells them apart. For
    // "depts/5/a.txt", rest is "5/a.txt"; the owner becomes 5 and rest "a.txt". Owner 0 is
    // refused, as it stands for the shared disk.
    disk_type = filename[0] == 'd' ? kEdiskDept : kEdiskPersonal;
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos || !parse_u32(rest.substr(0, slash), owner) || owner == 0) return false;
    rest = rest.substr(slash + 1);
  } else {
    return false;
  }
  // Only one separator may follow the prefix: "share//a.txt" and a bare "share/" are refused. The
  // slash added below gives the path the same form as in the changing scripts.
  if (rest.empty() || rest.front() == '/' || rest.front() == '\\') return false;
  return edisk_relative_path(std::string("/") + std::string(rest), relative);
}

std::string edisk_listing(const std::string& user_folder, const std::string& dept_folder,
                          const std::string& share_folder) {
  std::string out = "{";
  const struct {
    const char* member;
    const std::string& folder;
  } areas[] = {{"user", user_folder}, {"dept", dept_folder}, {"share", share_folder}};
  for (const auto& a : areas) {
    // Only the opening brace is there before the first member, so any greater length means a comma
    // is due.
    if (out.size() > 1) out += ',';
    out += '"';
    out += a.member;
    out += "\":[";
    // Starts anew for each area, since each has its own array; list_folder carries it through its
    // recursion.
    bool first = true;
    if (!a.folder.empty()) list_folder(a.folder, "", 0, out, first);
    out += ']';
  }
  out += '}';
  return out;
}

void add_edisk_routes(Ttcp_web_server& s, const drive::tag_storage_folders& folders, Tweb_tokens& tokens) {
  // The signed-in user of a request, or 0 with the refusal written.
  auto signed_in = [&tokens](const tag_web_request& req, tag_web_answer& res) -> uint32_t {
    uint32_t uid = 0;
    std::string token = req.get_param_value("userpw");
    if (!parse_uid(req.get_param_value("userid"), uid) || token.empty()) {
      answer(res, 403, "ERR not signed in");
      return 0;
    }
    switch (tokens.check(uid, token)) {
      case tag_token_result::valid:
        return uid;
      case tag_token_result::refused:
        answer(res, 403, "ERR not signed in");
        return 0;
      case tag_token_result::unavailable:
        answer(res, 503, "ERR unavailable");
        return 0;
    }
    return 0;
  };
  auto area = [&folders](uint32_t disk_type, uint32_t owner) {
    return drive::area_folder(folders, edisk_area_kind(disk_type), owner);
  };
  // The disk type and owner of a changing request, or false with the refusal written.
  auto changing = [&tokens, signed_in](const tag_web_request& req, tag_web_answer& res, uint32_t& disk_type,
                                       uint32_t& owner) {
    uint32_t uid = signed_in(req, res);
    if (uid == 0) return false;
    uint32_t flag = 0;
    // The type is checked here so that an unknown one gets 400, not the 403 of edisk_allowed.
    // flagid must be a number even for the shared disk, where its value is then ignored.
    if (!parse_u32(req.get_param_value("disktype"), disk_type) || disk_type > kEdiskPersonal ||
        !parse_u32(req.get_param_value("flagid"), flag)) {
      answer(res, 400, "ERR bad request");
      return false;
    }
    owner = disk_type == kEdiskShared ? 0 : flag;
    tag_token_result r = edisk_allowed(tokens, uid, disk_type, owner, Tedisk_op::change);
    if (r != tag_token_result::valid) {
      refuse(res, r);
      return false;
    }
    return true;
  };

  // The lambdas are captured by value because they are locals of add_edisk_routes and the handlers
  // run after it has returned.
  s.get(std::string(kEdiskListScript), [&tokens, signed_in, area](const tag_web_request& req, tag_web_answer& res) {
    uint32_t uid = signed_in(req, res);
    if (uid == 0) return;
    uint32_t did = 0;
    // A deptid that is not a number counts as none, which leaves the department's array empty
    // instead of failing the request.
    if (!req.get_param_value("deptid").empty() && !parse_u32(req.get_param_value("deptid"), did)) did = 0;
    auto asked = [&req](const char* key) { return req.get_param_value(key) == "1"; };
    std::string user, dept, share;
    const struct {
      bool asked;
      uint32_t type, owner;
      std::string& folder;
    } rows[] = {{asked("dsuser"), kEdiskPersonal, uid, user},
                {asked("dsdept") && did != 0, kEdiskDept, did, dept},
                {asked("dsshare"), kEdiskShared, 0, share}};
    for (const auto& row : rows) {
      if (!row.asked) continue;
      tag_token_result r = edisk_allowed(tokens, uid, row.type, row.owner, Tedisk_op::read);
      // An area the user has no right to stays an empty array, but a check that could not be made
      // ends the request: an empty array would look like an empty disk.
      if (r == tag_token_result::unavailable) {
        refuse(res, r);
        return;
      }
      if (r == tag_token_result::valid) row.folder = area(row.type, row.owner);
    }
    res.status = 200;
    res.set_content(edisk_listing(user, dept, share), "application/json; charset=utf-8");
  });

  s.get(std::string(kEdiskDownloadScript), [&tokens, signed_in, area](const tag_web_request& req, tag_web_answer& res) {
    uint32_t uid = signed_in(req, res);
    if (uid == 0) return;
    uint32_t type = 0, owner = 0;
    std::string relative;
    if (!split_edisk_name(req.get_param_value("filename"), type, owner, relative)) {
      answer(res, 400, "ERR bad name");
      return;
    }
    tag_token_result r = edisk_allowed(tokens, uid, type, owner, Tedisk_op::read);
    if (r != tag_token_result::valid) {
      refuse(res, r);
      return;
    }
    serve_file(area(type, owner) + "/" + relative, req, res);
  });

  s.get(std::string(kEdiskMkdirScript), [changing, area](const tag_web_request& req, tag_web_answer& res) {
    uint32_t type = 0, owner = 0;
    if (!changing(req, res, type, owner)) return;
    std::string relative;
    if (!edisk_relative_path(req.get_param_value("pathname"), relative)) {
      answer(res, 400, "ERR bad name");
      return;
    }
    std::string root = area(type, owner);
    std::string path = root + "/" + relative;
    // Makes the missing parents only. For "/a/b" this creates "a", and the mkdir below creates "b"
    // itself, so that an existing "b" can be reported as 409.
    if (!make_dirs(dir_name(path))) {
      answer(res, 500, "ERR failed");
      return;
    }
    if (::mkdir(path.c_str(), 0755) != 0) {
      if (errno == EEXIST) {
        answer(res, 409, "ERR exists");
        return;
      }
      log_syscall_error("mkdir", errno, path);
      answer(res, 500, "ERR failed");
      return;
    }
    answer(res, 200, "OK");
  });

  s.get(std::string(kEdiskDeleteScript), [changing, area](const tag_web_request& req, tag_web_answer& res) {
    uint32_t type = 0, owner = 0;
    if (!changing(req, res, type, owner)) return;
    std::string relative;
    if (!edisk_relative_path(req.get_param_value("filename"), relative)) {
      answer(res, 400, "ERR bad name");
      return;
    }
    const bool folder = req.get_param_value("isdir") == "1";
    std::string path = area(type, owner) + "/" + relative;
    struct stat st {};
    // lstat does not follow links, so a link matches neither kind and gives 404. The entry must
    // also be of the kind isdir claims.
    if (::lstat(path.c_str(), &st) != 0 || (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) {
      answer(res, 404, "ERR not found");
      return;
    }
    // FTW_DEPTH visits the content before its folder, since a directory can be removed only when
    // empty. FTW_PHYS removes links themselves rather than walking into their targets. After a
    // failure, what was already removed stays removed.
    int rc = folder ? ::nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) : ::unlink(path.c_str());
    if (rc != 0) {
      // For a folder, remove_entry has already logged the entry that failed.
      if (!folder) log_syscall_error("unlink", errno, path);
      answer(res, 500, "ERR failed");
      return;
    }
    answer(res, 200, "OK");
  });

  s.get(std::string(kEdiskRenameScript), [changing, area](const tag_web_request& req, tag_web_answer& res) {
    uint32_t type = 0, owner = 0;
    if (!changing(req, res, type, owner)) return;
    std::string from, to;
    if (!edisk_relative_path(req.get_param_value("oldname"), from) ||
        !edisk_relative_path(req.get_param_value("newname"), to)) {
      answer(res, 400, "ERR bad name");
      return;
    }
    const bool folder = req.get_param_value("isdir") == "1";
    std::string root = area(type, owner);
    std::string old_path = root + "/" + from, new_path = root + "/" + to;
    struct stat st {};
    if (::lstat(old_path.c_str(), &st) != 0 || (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) {
      answer(res, 404, "ERR not found");
      return;
    }
    // Compares with the slash included: "/docs" to "/docs/old" is refused, "/docs" to "/docs2" is
    // not. It comes before make_dirs, which would otherwise create folders inside the one being
    // moved.
    if (folder &&
        (new_path.size() > old_path.size() && new_path.compare(0, old_path.size() + 1, old_path + "/") == 0)) {
      answer(res, 400, "ERR bad name");  // a folder into itself
      return;
    }
    if (!make_dirs(dir_name(new_path))) {
      answer(res, 500, "ERR failed");
      return;
    }
    // Never replaces an entry of that name.
    if (::renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, new_path.c_str(), RENAME_NOREPLACE) != 0) {
      // The kernel tests for the name and renames in one step, so an entry created by another
      // request in the meantime also ends here.
      if (errno == EEXIST) {
        answer(res, 409, "ERR exists");
        return;
      }
      log_syscall_error("renameat2", errno, old_path);
      answer(res, 500, "ERR failed");
      return;
    }
    answer(res, 200, "OK");
  });

  // No listing is kept on the service: there is nothing to remove.
  s.get(std::string(kEdiskRmcacheScript), [](const tag_web_request&, tag_web_answer& res) { answer(res, 200, "OK"); });
}

}  // namespace kv::websvc
