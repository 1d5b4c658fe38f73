// post_raw_file: one HTTP POST of a whole file as the raw body, naming the file in the header
// "Content-Disposition:<name>", through libcurl. The crash-report uploads of the login server and
// of the client send their files this way.
//
// The name is reduced to a header-safe text first: CR, LF, other control characters and quotes
// are dropped, so a file name can never add a header of its own. A file that yields fewer bytes
// than it measured when the post began (it shrank, or a read failed) ends the post as a failure.
//
// Thread-safe (each call has its own handle); blocks for at most `timeout_seconds`.
#pragma once
#include <string>
#include <string_view>

namespace kv {

struct tag_raw_post {
  bool sent_all = false;  // every byte of the file went out
  long status = 0;        // the host's HTTP status, 0 when none came
  bool ok() const { return sent_all && status >= 200 && status < 300; }
};

// Nothing is posted for a file that cannot be opened or is empty (sent_all stays false).
tag_raw_post post_raw_file(const std::string& url, const std::string& path, std::string_view name,
                           long timeout_seconds);

// The name as it goes into the header.
std::string disposition_name(std::string_view name);

}  // namespace kv
