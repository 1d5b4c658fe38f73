// Program folder and path helpers.
//
// The install tree ("program folder") holds bin/ (programs and lib*.so), config/, data/, crash/
// and log/. A program in bin/ has the folder above bin/ as its program folder.
// Thread-safe; the override is set only by tests before the code under test runs.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// Full path of the running program (/proc/self/exe); empty when it cannot be read.
std::string module_path();

// The program folder of a module path: the folder holding the file, or the folder above it when
// that folder is named "bin". An empty module path gives the current directory.
std::string program_folder_of(std::string_view module_file);

// The program folder of the running program, or the override when one is set.
std::string program_folder();
void set_program_folder_for_test(std::string folder);  // empty clears the override

// Joins a folder and a relative path written with either separator ("\\config\\svrconfig.ini",
// "config/svrconfig.ini"); backslashes become slashes.
std::string join_path(std::string_view folder, std::string_view relative);

// The name after the last separator, and the folder before it.
std::string base_name(std::string_view path);
std::string dir_name(std::string_view path);

// True when the name is a plain file name: not empty, not "." or "..", no '/' or '\\' and no NUL.
bool is_plain_file_name(std::string_view name);

// Creates the folder and its parents; true when it exists afterwards.
bool make_dirs(const std::string& path);
bool file_exists(const std::string& path);
bool dir_exists(const std::string& path);

// Reads a whole file (at most max_bytes); false when it cannot be opened.
bool read_file(const std::string& path, std::string& out, size_t max_bytes = SIZE_MAX);
// Writes a whole file through a temporary file and a rename; false on failure (logged). A file
// replaced keeps its mode; with `mode` the file gets that mode (0600 for a secret).
[[nodiscard]] bool write_file_atomic(const std::string& path, std::string_view data);
[[nodiscard]] bool write_file_atomic(const std::string& path, std::string_view data, unsigned mode);
// Writes every byte to the descriptor (retrying short writes); false on a failed write, logged
// with `name`.
[[nodiscard]] bool write_fully(int fd, std::string_view data, const std::string& name);

}  // namespace kv
