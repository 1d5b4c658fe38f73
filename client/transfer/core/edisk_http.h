// The cloud disk's web side on the client: the request addresses of the web service's edisk/
// scripts, Thttp_execute (one request of a changing script on a worker of its own) and
// Thttp_Cloudsdisk (the listing parser, which fills the listing cache from the downloaded
// listing document).
//
// Every query value is percent-encoded as UTF-8, so '&', '#', '+', '%', blanks and non-ASCII
// names reach the service intact. The user's proof is the session token of the attach reply (the
// web password), never the account password, and no address that carries it is logged.
//
// Listing document: {"user":[...],"dept":[...],"share":[...]}, each entry an object of exactly
// four members "type" ("0" a folder, anything else a file), "path" ('/' separated), "size"
// (decimal text or number, unsigned 64-bit; a negative or unreadable size is 0, leading digits
// count: "12abc" is 12) and "date". Objects of three members are walked with their keys as the
// area names ("user" personal, "dept" department, anything else shared).
//
// Ownership and threads: a Thttp_execute is made on the user interface thread, started, and
// deleted by the receiver of its KVM_WEB_REQUEST_DONE / KVM_WEB_REQUEST_FAILED (which names it in lParam); deleting it
// joins its worker. The main window keeps the one Thttp_Cloudsdisk; its worker pushes the entries, sorts and totals
// each area under the cache's lock, then posts 2137 (disk type) per area to its owner, or 2138 when the document did
// not parse (the owner shows the error on its own thread).
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/messages.h"
#include "framework/thread.h"

class IHttpDownload;

namespace kv {

class Tdll_kvweb;
class Trun_edisklist;

// The owner hears KVM_EDISK_LISTED (disk type, 0) once per area when the listing is parsed, sorted
// and totalled, and KVM_EDISK_LIST_BROKEN (0, 0) when the document did not parse; it then shows
// this text.
inline constexpr const char16_t* kEdiskListBrokenText = u"结构错误";

// The longest request address (script address, '?' and query), in bytes of UTF-8.
inline constexpr size_t kEdiskRequestMax = 1023;

// A query value: UTF-8, every byte but A-Z a-z 0-9 - _ . ~ / as %XX.
std::u16string edisk_query_value(std::u16string_view text);
std::u16string edisk_query_value(std::string_view utf8);

// The area folder of a download by HTTP: "share", "depts/<dept>" or "users/<uid>".
std::u16string edisk_area_folder(uint32_t disk_type, uint32_t uid, uint32_t dept);
// The address of the listing script ("edisk/fun_clouds_fullview.php?...") under the web base.
std::u16string edisk_listing_url(std::u16string_view web_base, uint32_t uid, uint32_t dept, std::string_view token,
                                 std::u16string_view guid, bool user, bool dept_disk, bool share);
// The address of a download by HTTP of `remote_path` ("\docs\plan.txt") from the area.
std::u16string edisk_download_url(std::u16string_view web_base, uint32_t uid, std::string_view token,
                                  uint32_t disk_type, uint32_t dept, std::u16string_view remote_path);

// A reply of a changing script means success when, after leading blanks and line breaks, it
// starts with "OK".
bool edisk_reply_ok(std::string_view reply);

// The listing file's bytes as UTF-8: after a UTF-8 signature as they are, after a UTF-16LE
// signature converted, else taken as the system's ANSI code page.
std::string edisk_listing_text(std::string_view bytes);
// Parses the document into the cache (added to what it holds; each area then sorted and totalled
// under the cache's lock). false when it does not parse (the cache is unchanged).
bool parse_edisk_listing(std::string_view text, Trun_edisklist& cache);

class Thttp_execute : public Tfun_thread {
 public:
  // binding: the library binding (null: g_dll_kvweb).
  explicit Thttp_execute(Tdll_kvweb* binding = nullptr);
  ~Thttp_execute() override;

  void set_owner(HWND owner) { owner_ = owner; }
  // Runs GET script_url?query on the worker. A request longer than kEdiskRequestMax bytes is not
  // sent: it fails (9030) at once.
  void start(std::u16string_view script_url, std::u16string_view query, uint32_t value);
  void run() override;
  bool has_downloader() const { return downloader_ != nullptr; }

 private:
  void release_downloader();
  void report(bool ok);

  Tdll_kvweb* binding_;
  IHttpDownload* downloader_ = nullptr;
  std::mutex lock_;  // url_ and value_ between start() and run()
  std::u16string url_;
  HWND owner_ = 0;
  uint32_t value_ = 0;
};

class Thttp_Cloudsdisk : public Tfun_thread {
 public:
  // cache: the cache to fill (null: g_edisklist at the time of the run).
  explicit Thttp_Cloudsdisk(HWND owner, Trun_edisklist* cache = nullptr);
  ~Thttp_Cloudsdisk() override;

  // Parses the listing file on the worker. Each call parses its file once, in the order of the
  // calls, however the worker's wake-ups fall.
  void start(const std::string& path);
  void run() override;

 private:
  HWND owner_;
  Trun_edisklist* cache_;
  std::mutex lock_;
  std::vector<std::string> paths_;  // asked for and not yet taken by a run
};

}  // namespace kv
