/*
 * Builds complete download jobs for object, channel and advert packages, but starts no transfer.
 * Each public function settles the remote name and the local file, asks url_of for the address and
 * hands everything to make_job, which fills the task record. An empty result carries no job.
 * Nothing is remembered between calls, and url_of must hold a callable, since it is called without
 * a test.
 */
#include "client/shell/package_downloads.h"

#include "client/session/custom_objects.h"
#include "client/transfer/core/edisk_http.h"
#include "platform/codepage.h"
#include "platform/paths.h"

namespace kv {

namespace {

// Counted in char16_t units, not bytes, to match the sizes that copy_field compares.
constexpr size_t kPathField = sizeof(tag_http_task::local_path) / sizeof(char16_t);

// False when the text does not fit its 260-character field with its terminator.
bool copy_field(char16_t (&field)[260], const std::u16string& text) {
  // Equality is refused too, because the terminator needs a place: 259 units fit, 260 do not. Text
  // is refused rather than cut, as a shortened path would name a different file.
  if (text.size() >= kPathField) return false;
  text.copy(field, text.size());
  field[text.size()] = 0;
  return true;
}

std::optional<tag_download_job> make_job(uint32_t kind, uint32_t sub_kind, uint32_t id, const std::u16string& remote,
                                         const std::string& local, std::u16string url, uintptr_t caller) {
  tag_download_job job;
  job.task = std::make_unique<tag_http_task>();
  job.task->direction = 0;
  job.task->kind = kind;
  job.task->sub_kind = sub_kind;
  job.task->id = id;
  job.task->caller = caller;
  job.local_path = utf8_to_utf16(local);
  // The local path is held twice, as a string in the job and as a fixed field in the task. If
  // either field overflows, the whole job is dropped and its task freed with it.
  if (!copy_field(job.task->remote_name, remote) || !copy_field(job.task->local_path, job.local_path))
    return std::nullopt;
  job.url = std::move(url);
  return job;
}

}  // namespace

std::optional<tag_download_job> object_package_job(bool club, uint32_t id, std::string_view name,
                                                   const std::string& object_folder, const DownloadUrlMaker& url_of,
                                                   uintptr_t caller) {
  if (id == 0 || !is_package_name(name) || object_folder.empty()) return std::nullopt;
  const std::u16string remote = utf8_to_utf16(std::string(name)) + u".velz";
  const std::string local = join_path(object_folder, std::string(name) + ".velz");
  // Only the address gets the name through edisk_query_value; the task and the local file keep it
  // unchanged.
  return make_job(kHttpObjectPackage, club ? 1 : 0, id, remote, local, url_of(u"object/", edisk_query_value(remote)),
                  caller);
}

std::optional<tag_download_job> channel_package_job(uint32_t own_uid, const std::string& misc_folder,
                                                    const DownloadUrlMaker& url_of, uintptr_t caller) {
  return make_job(kHttpChannelPackage, 0, own_uid, u"channel.velz", join_path(misc_folder, "channel/channel.velz"),
                  url_of(u"channel/", u"channel.velz"), caller);
}

std::optional<tag_download_job> advert_package_job(uint32_t advert_kind, uint32_t own_uid,
                                                   const std::string& misc_folder, const DownloadUrlMaker& url_of,
                                                   uintptr_t caller) {
  // Kind 7 gives "txtad.velz" and kind 8 "imgad.velz". Other kinds return below, so the later test
  // for 7 only has to tell these two apart.
  const char* name = advert_kind == 7 ? "txtad.velz" : advert_kind == 8 ? "imgad.velz" : nullptr;
  if (name == nullptr) return std::nullopt;
  const std::u16string remote = utf8_to_utf16(name);
  return make_job(advert_kind == 7 ? kHttpTextAdverts : kHttpImageAdverts, 0, own_uid, remote,
                  join_path(misc_folder, std::string("temp/") + name), url_of(u"ad/", remote), caller);
}

}  // namespace kv
