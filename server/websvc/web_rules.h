// The request rules of the web service, apart from sockets and storage so that tables of cases
// can test them: which names a request may use, how a user id and a session token are read and
// compared, and what of a request may appear in a log line.
//
// Plain functions without state; any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::websvc {

// The scripts the service answers (request paths).
inline constexpr std::string_view kDownloadScript = "/data/fun_data_download.php";
inline constexpr std::string_view kUploadObjectScript = "/data/fun_data_uploadobject.php";
inline constexpr std::string_view kUploadTempScript = "/data/fun_data_uploadtemp.php";
inline constexpr std::string_view kFilesPrefix = "/files/";

// The multipart field that carries an uploaded file.
inline constexpr std::string_view kUploadField = "korvu";

// The longest stored name, in bytes.
inline constexpr size_t kMaxNameBytes = 255;
// The longest session token a request may carry, in bytes.
inline constexpr size_t kMaxTokenBytes = 64;

// A name the service stores or serves: a plain file name (not empty, not "." or "..", no '/' or
// '\\'), no control character, at most kMaxNameBytes bytes, and valid UTF-8.
bool plain_name_ok(std::string_view name);

// The download's "filename" value: one of the data folders ("photo", "transfer", "object",
// "channel", "ad"), a '/', then a plain name. False for anything else (no folder, another folder,
// a deeper path, an unsafe name).
bool split_data_name(std::string_view filename, std::string& folder, std::string& name);

// A user id as the requests carry it: decimal digits only, 1 to 4294967295.
bool parse_uid(std::string_view text, uint32_t& uid);

// Compares a stored token with a presented one in a time that does not depend on where they
// differ. An empty stored token never matches (the user is signed out).
bool token_matches(std::string_view stored, std::string_view presented);

// What a log line may show of a request target: the path before any query (tokens and names of
// the query never reach a log), with control characters replaced by '?'.
std::string loggable_path(std::string_view target);

// A Range header's one range ("bytes=a-b", "bytes=a-", "bytes=-n") of a file of `size` bytes: 1
// with the first byte and the count (a range past the end is cut at the end), 0 when the header
// asks for more than one range (the whole file is then sent), -1 when it is malformed or asks for
// nothing inside the file.
int parse_range(std::string_view header, uint64_t size, uint64_t& first, uint64_t& count);

}  // namespace kv::websvc
