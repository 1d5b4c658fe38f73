// The downloads the main window starts itself: the package of a received custom object (pictures
// inside a message), the channel package and the text and image advert packages. Each is built
// here as a job (address, local file, task record) and handed to the HTTP download queue by the
// main window; the rules stand apart so they can be checked without a web service.
//
// Plain functions; any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/transfer/core/http_task.h"

namespace kv {

// The web service's download address of a file: (folder part, file name) -> address.
using DownloadUrlMaker = std::function<std::u16string(std::u16string_view, std::u16string_view)>;

struct tag_download_job {
  std::u16string url;
  std::u16string local_path;
  std::unique_ptr<tag_http_task> task;
};

// The object package of a message from a user (club false) or a club: the name must be the
// generated plain form (a GUID text); the file is <object folder>/<name>.velz. None for an id of 0
// or any other name (a path, "..", blanks).
std::optional<tag_download_job> object_package_job(bool club, uint32_t id, std::string_view name,
                                                   const std::string& object_folder, const DownloadUrlMaker& url_of,
                                                   uintptr_t caller);
// The channel package "channel.velz" into <misc folder>/channel/. None (as for every job) when a
// path does not fit the task's 260-character fields.
std::optional<tag_download_job> channel_package_job(uint32_t own_uid, const std::string& misc_folder,
                                                    const DownloadUrlMaker& url_of, uintptr_t caller);
// Advert kind 7 (text adverts, "ad/txtad.velz" on the web service) or 8 (image adverts,
// "ad/imgad.velz") into <misc folder>/temp/; none for other kinds.
std::optional<tag_download_job> advert_package_job(uint32_t advert_kind, uint32_t own_uid,
                                                   const std::string& misc_folder, const DownloadUrlMaker& url_of,
                                                   uintptr_t caller);

}  // namespace kv
