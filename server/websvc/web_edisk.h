// The cloud-disk scripts of the web service (edisk/), over the storage folders of the cloud-disk
// server (config/edisksvr.ini [dir], read with the server's own code):
//
//   GET /edisk/fun_clouds_fullview.php?userid=U&deptid=D&userpw=T&guidfn=G&dsuser=1&dsdept=1&dsshare=1
//       the listing document {"user":[...],"dept":[...],"share":[...]}, each entry
//       {"type":"0" folder / "1" file,"path":"/docs/plan.txt","size":"2048","date":"2026-12-14 09:00:00"}
//   GET /edisk/fun_clouds_download.php?userid=U&userpw=T&filename=share/... | depts/D/... | users/U/...
//   GET /edisk/fun_clouds_mkdir.php?userid=U&userpw=T&flagid=F&disktype=K&pathname=/a/b
//   GET /edisk/fun_clouds_delete.php?userid=U&userpw=T&flagid=F&isdir=0|1&disktype=K&filename=/a/b
//   GET /edisk/fun_clouds_rename.php?userid=U&userpw=T&flagid=F&isdir=0|1&disktype=K&oldname=/a&newname=/b
//   GET /edisk/fun_clouds_rmcache.php?cachefile=NAME   (no listing is kept: always "OK")
//
// Every request but the last needs userpw to be the user's current session token. Which areas a
// user reaches is decided here from the directory, never from what the request claims: the shared
// disk with permission flag 14, the user's own disk with flag 20, a department's disk with flag 17
// and membership of that department (the deptid or flagid asked for is checked). Making folders,
// renaming and deleting need flag 16 on the shared disk and flag 19 on a department disk. Paths
// stay inside their area; a rename never replaces an entry. Replies of the changing scripts are
// exactly "OK" or "ERR <reason>" (with status 200, or 400/403/404/409/500/503).
//
// Threads: the routes run on the HTTP server's polling threads; they share read-only folders and the
// thread-safe token checker.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "server/drive/drive.h"

namespace kv::websvc {

class Tweb_tokens;
class Ttcp_web_server;
struct tag_web_request;
struct tag_web_answer;

inline constexpr std::string_view kEdiskListScript = "/edisk/fun_clouds_fullview.php";
inline constexpr std::string_view kEdiskDownloadScript = "/edisk/fun_clouds_download.php";
inline constexpr std::string_view kEdiskMkdirScript = "/edisk/fun_clouds_mkdir.php";
inline constexpr std::string_view kEdiskDeleteScript = "/edisk/fun_clouds_delete.php";
inline constexpr std::string_view kEdiskRenameScript = "/edisk/fun_clouds_rename.php";
inline constexpr std::string_view kEdiskRmcacheScript = "/edisk/fun_clouds_rmcache.php";

// Disk types of the requests: 0 shared, 1 department, 2 personal.
enum : uint32_t { kEdiskShared = 0, kEdiskDept = 1, kEdiskPersonal = 2 };

// The area code of the cloud-disk server for a disk type (14, 16, 15); 0 for another type.
uint16_t edisk_area_kind(uint32_t disk_type);

// A download's filename ("share/docs/a.txt", "depts/5/a.txt", "users/7/a.txt") as disk type,
// owner id (0 for the shared disk) and the path inside the area ('/' separated). false for any
// other form or a path that would leave the area.
bool split_edisk_name(std::string_view filename, uint32_t& disk_type, uint32_t& owner, std::string& relative);

// A path of the changing scripts ("/docs/plan.txt", '/' or '\' separated) as the path inside the
// area; false for an empty path or one that would leave the area.
bool edisk_relative_path(std::string_view path, std::string& relative);

// The listing document of the given area folders; an empty folder leaves its member an empty
// array. Folders are entries of their own, listed before what they hold.
std::string edisk_listing(const std::string& user_folder, const std::string& dept_folder,
                          const std::string& share_folder);

// Adds the edisk/ routes; the folders and the checker outlive the server.
void add_edisk_routes(Ttcp_web_server& server, const drive::tag_storage_folders& folders, Tweb_tokens& tokens);

// Shared with the data scripts (websvc.cpp): a plain-text answer, and a regular file served with
// its Last-Modified and ranges (404 when there is none).
void answer(tag_web_answer& res, int status, const char* text);
void serve_file(const std::string& path, const tag_web_request& req, tag_web_answer& res);

}  // namespace kv::websvc
