// Tfun_commoncc: the client's common utility object - program and per-user folders, time, date,
// size and duration texts, text and code-page operations, identifiers, files and folders,
// processes and a few system queries.
//
// Owner: the main window creates the one instance first thing in its form creation, keeps it in
// g_commoncc and deletes it in its clean-up step. Threads: the fields are written only by the
// constructor; every operation only reads them, so any thread may call any operation at once.
//
// Texts: wide texts are UTF-16 (char16_t); byte texts are UTF-8 or the ANSI code page (GBK) as
// each operation says. Paths are wide texts; the separator is '/', and '\\' is accepted as a
// separator too, so sub paths such as "\\misc\\photo\\" work as they stand. Outputs are strings
// owned by the caller: "writes" replaces the string, "appends" adds to it, and an operation that
// writes nothing leaves it as it was.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// CRC-32 of a buffer of any length (IEEE 802.3 reflected table, initial 0xFFFFFFFF, final
// complement); used for short texts such as unique names. A null buffer counts as empty.
uint32_t buffer_crc32(const void* bytes, size_t length);

// Rectangle record of point_in_rect: left, top, width, height.
struct tag_rect_record {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
};
struct tag_point_record {
  int32_t x = 0;
  int32_t y = 0;
};

class Tfun_commoncc {
 public:
  // The program's full path (argument 0 of the command line; empty when there is none).
  explicit Tfun_commoncc(std::u16string_view program_path);
  virtual ~Tfun_commoncc() = default;
  Tfun_commoncc(const Tfun_commoncc&) = delete;
  Tfun_commoncc& operator=(const Tfun_commoncc&) = delete;

  const std::u16string& program_path() const { return program_path_; }
  // The system version code the drawing helpers choose their mode by; this system counts as a
  // current one (1).
  int windows_version() const { return windows_version_; }

  // ---- program and per-user folders ----
  // The program folder (the folder of the program, or the folder above it when that is "bin";
  // the current directory when the program path is empty), then the sub path when given, then a
  // '/' when the flag is set.
  void get_app_path(std::u16string& out, const char16_t* sub_path, bool backslash) const;
  // The per-user data folder ($XDG_DATA_HOME, else ~/.local/share), "/Korvu", then the sub path.
  // Not created here.
  void get_appdata_path(std::u16string& out, std::u16string_view sub_path) const;

  // ---- time, date and size texts ----
  // Local time now (the clock seam) as "%d-%02d-%02d %02d:%02d:%02d"; returns the byte count.
  int format_now(std::string& out) const;
  void format_now_wide(std::u16string& out) const;
  // Seconds since 1970 (UTC) printed as a time stamp without conversion to local time.
  void format_file_time(int64_t unix_seconds, std::string& out) const;
  // Reads the fields at positions 0-3, 5-6, 8-9, 11-12, 14-15, 17-18 (leading digits, 0 when none).
  static void parse_time_text(std::string_view text, int& year, int& month, int& day, int& hour,
                              int& minute, int& second);
  // 0 = Monday .. 6 = Sunday.
  static int day_of_week(int year, int month, int day);
  // The chat window's text for a message time stamp (appended; the caller passes it empty).
  void format_relative_time(std::string_view stamp, std::u16string& out) const;
  // Size text; true only when the gigabyte form was used.
  static bool format_size(int64_t bytes, std::u16string& out);
  // Clock text of a duration (nothing written for 0) and, when hours is given, the counts.
  static void format_duration(uint32_t seconds, std::u16string& clock, std::u16string* hours,
                              std::u16string* minutes, std::u16string* secs);
  // A duration with unit words, into whichever output is given (the byte output is UTF-8).
  static void format_duration_text(uint32_t seconds, std::u16string_view hour_word,
                                   std::u16string_view minute_word, std::u16string_view second_word,
                                   std::u16string* wide_out, std::string* byte_out);
  // True when version text a is later than b ("ER" is never later; missing parts are 0).
  static bool is_newer_version(std::string_view a, std::string_view b);

  // ---- code pages (each returns the units written, terminator included; 0 on failure) ----
  static int ansi_to_wide(std::string_view text, std::u16string& out);
  static int wide_to_ansi(std::u16string_view text, std::string& out);
  static int wide_to_utf8(std::u16string_view text, std::string& out);
  static int utf8_to_wide(std::string_view text, std::u16string& out);

  // ---- character patches ----
  static void replace_char(std::u16string& text, std::u16string_view search, std::u16string_view repl);
  static void replace_char_ansi(std::string& text, std::string_view search, std::string_view repl);
  static void replace_byte(std::string& text, char a, char b);
  // flag set: ' -> 0x16, " -> 0x17; flag clear: the reverse.
  static void swap_quote_chars(std::string& text, bool flag);
  // Appends the text to out with every bare line feed made CR LF (a leading line feed is dropped).
  static void lf_to_crlf(std::u16string_view text, std::u16string& out);
  // The text after a "^a^b^c^d^|" font prefix, or the whole text.
  static std::u16string_view skip_font_prefix(std::u16string_view text);

  // ---- searches (zero-based index or -1) ----
  static int find_last_char(std::u16string_view text, std::u16string_view ch);
  static int find_last_char_ansi(std::string_view text, std::string_view ch);
  static int find_last_text(std::u16string_view text, std::u16string_view search);

  // ---- splitting (pieces are allocated one by one and given back with the free operations) ----
  static void split_text(std::u16string_view text, std::u16string_view sep, std::vector<char16_t*>& list);
  static void split_text_ansi(std::string_view text, std::string_view sep, std::vector<char*>& list,
                              bool rest, bool keep);
  static void split_text_by_char_ansi(std::string_view text, char sep, std::vector<char*>& list, bool rest);
  static void free_text_list(std::vector<char16_t*>& list);
  static void free_text_list_ansi(std::vector<char*>& list);

  // ---- identifiers ----
  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters), or the 36 inside with strip set.
  // Nothing is written when no random bytes could be had.
  static void new_guid_text(std::u16string& out, bool strip);
  static void new_guid_text_utf8(std::string& out, bool strip);
  // Lower-case hex CRC-32 of a new braced GUID text (no leading zeros); returns its length.
  static int new_unique_name(std::u16string& out);

  // ---- path parts ----
  // Index of the last separator; below 1 nothing is written.
  static int extract_file_dir(std::u16string_view path, std::u16string& out, bool backslash);
  static void extract_file_name(std::u16string_view path, std::u16string& out, bool no_extension);
  static void extract_file_ext(std::u16string_view path, std::u16string& out, bool dot);

  // ---- existence and folders ----
  static bool file_exists(std::u16string_view path);
  static bool directory_exists(std::u16string_view path);
  static bool create_directory_path(std::u16string_view path);
  static bool create_file_dir(std::u16string_view file_path);
  // Removes a folder with its content; entries whose full path is not longer than min_length and
  // sub-folders whose names begin with a dot stay. Symbolic links are removed, never followed.
  static bool delete_directory(std::u16string_view folder, size_t min_length);

  // ---- sizes ----
  static uint64_t get_file_size(std::u16string_view path, bool& failed);
  // The system's text for the thread's last error (errno).
  static void get_last_error_text(std::u16string& out);
  // Adds every file's size to total; returns the file count. A listing stops after 10001
  // entries, so a count above 10000 means "more than 10000" and the total is partial then.
  static int get_folder_size(std::u16string_view folder, uint64_t& total);
  // Bytes free to the caller on the volume of the path; 0 when the query fails.
  static uint64_t get_disk_free_space(std::u16string_view path);

  // ---- picture files ----
  // 0 bmp, 1 gif, 2 jpg, 3 png, 4 tif (little-endian), 5 anything else or unreadable.
  static int get_image_type(std::u16string_view path, std::u16string* ext);

  // ---- unique target names ----
  // The path itself when nothing exists there, else name(1).ext, name(2).ext, ... (the first that
  // does not exist). False when no free name was found.
  static bool get_unique_file_name(std::u16string_view path, std::u16string& out);

  // ---- starting programs and documents (no shell: arguments go to the program as they are) ----
  // Opens a file, folder or address with the desktop's opener (xdg-open). The opener decides how
  // the program it starts shows itself; `hidden` cannot ask it for a hidden start, so a hidden
  // open is refused (false, nothing started) rather than shown.
  static bool shell_open(std::u16string_view target, bool hidden);
  static bool shell_explore(std::u16string_view folder, std::u16string_view working_folder);
  // Starts a program with its parameters (split at blanks; double quotes group); waits up to the
  // time-out when it is not 0. False when it cannot start.
  static bool run_and_wait(std::u16string_view program, std::u16string_view params, uint32_t timeout_ms,
                           int show);
  static bool run_elevated_and_wait(std::u16string_view program, std::u16string_view params,
                                    uint32_t timeout_ms, int show);

  // ---- system queries ----
  static bool is_vista_or_later() { return true; }
  // First IPv4 address of the host name as dotted text; false, nothing written, when none.
  static bool get_local_ip(std::string& out);
  // The desktop's proxy ($http_proxy, else $HTTP_PROXY; a leading "scheme://" is dropped): host
  // before the first ':' and the decimal port after it; nothing written when it has no ':'.
  // Returns 0.
  static int get_ie_proxy_wide(std::u16string& host, int& port);
  static int get_ie_proxy(std::string& host_utf8, int& port);
  // The proxy text rule on its own (what the two above apply).
  static void parse_proxy_text(std::string_view text, std::u16string& host, int& port);
  // Edges included.
  static bool point_in_rect(const tag_point_record& point, const tag_rect_record& rect);

 private:
  std::u16string program_path_;
  int windows_version_ = 1;
};

// The one instance, reached by every client part.
extern Tfun_commoncc* g_commoncc;

// Wide path to the byte path the system takes (UTF-8, '\\' turned into '/').
std::string to_system_path(std::u16string_view path);

}  // namespace kv
