/*
 * Posts a file's bytes as the raw request body through libcurl, streaming from disk instead of
 * loading the file whole. post_raw_file measures the file, announces that size and lets curl pull
 * the bytes through read_body, which counts down the remainder in a shared Body. The answer's text
 * is thrown away; the caller gets the status and whether the full file went out.
 */
#include "server/web/raw_post.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "platform/log.h"

namespace kv {

namespace {

struct Body {
  FILE* file = nullptr;
  curl_off_t left = 0;
  bool short_read = false;
};

// Hands curl the next bytes; a read that ends before the measured size aborts the post.
size_t read_body(char* out, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  size_t want = size * n;
  if (b->left <= 0) return 0;
  // A file that grows during the post is cut at the measured size, so the body matches the
  // announced length.
  if (static_cast<curl_off_t>(want) > b->left) want = static_cast<size_t>(b->left);
  size_t got = std::fread(out, 1, want, b->file);
  if (got == 0) {
    b->short_read = true;
    return CURL_READFUNC_ABORT;
  }
  b->left -= static_cast<curl_off_t>(got);
  return got;
}

// Returning the full size tells curl the bytes were handled; a smaller count would abort the
// transfer.
size_t drop_answer(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

std::string disposition_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be dropped as control
    // characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '"' || c == '\'') continue;
    out.push_back(c);
  }
  return out;
}

tag_raw_post post_raw_file(const std::string& url, const std::string& path, std::string_view name,
                           long timeout_seconds) {
  tag_raw_post result;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    log_syscall_error("fopen", errno, path);
    return result;
  }
  struct stat st {};
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    std::fclose(f);
    return result;
  }
  CURL* h = curl_easy_init();
  if (!h) {
    std::fclose(f);
    return result;
  }
  Body body{f, static_cast<curl_off_t>(st.st_size), false};
  const std::string disposition = "Content-Disposition:" + disposition_name(name);
  struct curl_slist* headers = curl_slist_append(nullptr, disposition.c_str());
  // A header name with no value makes curl leave that header out, so the post does not wait for a
  // 100 Continue reply.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_body);
  curl_easy_setopt(h, CURLOPT_READDATA, &body);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.st_size));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &drop_answer);
  CURLcode rc = curl_easy_perform(h);
  curl_off_t sent = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  std::fclose(f);
  // An HTTP error status does not clear this flag, so callers have to check status as well.
  result.sent_all = rc == CURLE_OK && !body.short_read && body.left == 0 && sent == static_cast<curl_off_t>(st.st_size);
  if (rc != CURLE_OK) log_error("post of %s failed: %s", path.c_str(), curl_easy_strerror(rc));
  return result;
}

}  // namespace kv
