// The downloads the main window starts: custom-object packages of received messages (2075, 2076),
// the channel package after sign-in and the advert packages (at sign-in and on the kernel's
// notice 954); and the registration of the channel views with the edge docking.
#include <memory>
#include <string>

#include "client/conversation/chat/message_form.h"
#include "client/foundation/run_base.h"
#include "client/session/broadcast_list.h"
#include "client/session/custom_objects.h"
#include "client/session/msg_transceiver.h"
#include "client/session/run_net.h"
#include "client/shell/channels.h"
#include "client/shell/hide_form.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_hub.h"
#include "client/shell/main_window_services.h"
#include "client/shell/package_downloads.h"
#include "client/skin/ad_banners.h"
#include "client/skin/adverts.h"
#include "client/transfer/core/http_download.h"
#include "client/transfer/core/http_task.h"
#include "client/transfer/http_upload_queue.h"
#include "framework/packet.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

using hub::remove_file_logged;

namespace {

// The returned lambda looks at g_net on each call, not when it is made, so it can be built at any
// time; without a network object it yields an empty address.
DownloadUrlMaker url_maker() {
  return [](std::u16string_view first, std::u16string_view second) {
    return g_net != nullptr ? g_net->make_download_url(first, second) : std::u16string();
  };
}

}  // namespace

// Takes the job by value: when there is no job, no queue or no network object it returns false,
// and the job ends with this call. True means queued, not fetched; the outcome arrives later in
// row_download_done or row_download_failed.
bool Tfrm_korvu_mainform::queue_download(std::optional<tag_download_job> job) {
  if (!job || g_http_download_queue == nullptr || g_net == nullptr) return false;
  const std::string local = utf16_to_utf8(job->local_path);
  // Only the parent folder of the target is made here, before the queue can start writing the
  // file.
  make_dirs(dir_name(local));
  // release() hands the task over to the queue, so nothing here may touch job->task afterwards.
  // The entry stays queued until one of the download rows removes it.
  g_http_download_queue->add(job->url, job->local_path, job->task.release(), Handle(), false);
  return true;
}

// Serves both the user and the club message. The accessors of KVM_OBJECT_OF_USER read either one,
// which the assertion on their shape permits; only m.Msg tells them apart, as the first argument
// of the job.
void Tfrm_korvu_mainform::fetch_object_package(TMessage& m) {
  // The name copy belongs to the message and goes with it whatever happens here.
  static_assert(same_shape(KVM_OBJECT_OF_USER, KVM_OBJECT_OF_CLUB));
  auto name = KVM_OBJECT_OF_USER.take_lparam(m);
  const uint32_t owner = KVM_OBJECT_OF_USER.wparam(m);
  if (name == nullptr || owner == 0 || g_run_base == nullptr) return;
  const std::string text = fixed_text(name->text, sizeof name->text);
  if (text.empty()) return;
  auto job = object_package_job(m.Msg == KVM_OBJECT_OF_CLUB, owner, text, g_run_base->get_object_dir(false),
                                url_maker(), Handle());
  // A refused name comes back as an empty job. It is logged here because queue_download drops an
  // empty job silently.
  if (!job) {
    log_error("main window: an object package named other than a generated name was refused");
    return;
  }
  queue_download(std::move(job));
}

void Tfrm_korvu_mainform::download_channel_package() {
  if (g_run_base == nullptr || advert_root().empty()) return;
  queue_download(channel_package_job(g_run_base->my_uid, advert_root(), url_maker(), Handle()));
}

// The kind is passed on unchecked: if advert_package_job makes no job for it, queue_download
// simply returns false.
void Tfrm_korvu_mainform::download_advert_package(uint32_t kind) {
  if (g_run_base == nullptr || advert_root().empty()) return;
  queue_download(advert_package_job(kind, g_run_base->my_uid, advert_root(), url_maker(), Handle()));
}

// Does nothing unless both the channel bar and the docking object exist, so it has to run after
// both are created. It registers the views present at that moment; views made later need another
// call.
void Tfrm_korvu_mainform::register_channel_views() {
  if (channel_bar == nullptr || g_hide_form == nullptr) return;
  std::vector<QWidget*> views;
  channel_bar->collect_view_windows(views);
  for (QWidget* v : views) g_hide_form->add_companion(v);
}

// ---- rows of the hub: uploads, downloads and packages ----

void Tfrm_korvu_mainform::download_rows(std::vector<HubRow>& rows) {
  using S = HubStep;
  using F = Tfrm_korvu_mainform;
  rows.insert(rows.end(),
              {
                  {KVM_AD_NOTICE, S::kA, &F::row_ad_notice, "advert package download"},
                  {KVM_OBJECT_OF_USER, S::kHook, &F::fetch_object_package, "custom-object package (name freed here)"},
                  {KVM_OBJECT_OF_CLUB, S::kHook, &F::fetch_object_package, "custom-object package (name freed here)"},
                  {KVM_UPLOAD_DONE, S::kOwn, &F::row_upload_done, "upload finished"},
                  {KVM_UPLOAD_FAILED, S::kOwn, &F::row_upload_failed, "upload failed"},
                  {KVM_DOWNLOAD_DONE, S::kOwn, &F::row_download_done, "download finished"},
                  {KVM_DOWNLOAD_FAILED, S::kOwn, &F::row_download_failed, "download failed"},
              });
}

// Only the low word of wparam is the package kind: 0x00030002 asks for kind 2.
void Tfrm_korvu_mainform::row_ad_notice(TMessage& m) { download_advert_package(LOWORD(KVM_AD_NOTICE.wparam(m))); }

void Tfrm_korvu_mainform::row_upload_done(TMessage& m) {
  const tag_http_task* task = KVM_UPLOAD_DONE.wparam(m);
  // The receivers learn of the finished upload (32); a broadcast package is done with.
  if (task != nullptr && g_message_transceiver != nullptr) send_object_done(g_net, *task);
  // The test is a range over the numeric task kinds, both ends included, so a kind newly numbered
  // between the two would also count as a broadcast package.
  if (task != nullptr && task->kind >= kHttpOversizedMessage && task->kind <= kHttpPackageUpload21 &&
      g_broadcast != nullptr)
    g_broadcast->remove_package_by_file(utf16_to_utf8(task->remote_name));
  // Removal comes last because it frees the job together with the task read above. It does not
  // depend on the task, so an entry without one leaves the queue too.
  if (g_http_upload_queue != nullptr) g_http_upload_queue->remove(KVM_UPLOAD_DONE.lparam(m));
}

// Only a failed object package with a caller window is reported; other failed uploads just leave
// the queue.
void Tfrm_korvu_mainform::row_upload_failed(TMessage& m) {
  const tag_http_task* task = KVM_UPLOAD_FAILED.wparam(m);
  if (task != nullptr && task->kind == kHttpObjectPackage && task->caller != 0) {
    // The caller gets a copy the message owns: the queue frees the job and its task right away,
    // and a caller that closed meanwhile never sees it.
    KVM_CHAT_UPLOAD_FAILED.post(static_cast<HWND>(task->caller), std::make_unique<tag_http_task>(*task));
  }
  if (g_http_upload_queue != nullptr) g_http_upload_queue->remove(KVM_UPLOAD_FAILED.lparam(m));
}

void Tfrm_korvu_mainform::row_download_done(TMessage& m) {
  const tag_http_task* task = KVM_DOWNLOAD_DONE.wparam(m);
  // The cloud listing goes to its parser instead of the general handler. Both branches pass the
  // path as a string of their own, since the task's buffer goes when the entry is removed.
  if (task != nullptr && task->kind == kHttpCloudListing)
    on_cloud_listing(std::u16string(task->local_path));
  else if (task != nullptr)
    on_download_done(task->kind, task->sub_kind, std::u16string(task->local_path), task->id);
  if (g_http_download_queue != nullptr) g_http_download_queue->remove(KVM_DOWNLOAD_DONE.lparam(m));
}

// Failed text and image adverts are announced to the chat windows; a failure of another kind, the
// cloud listing included, only leaves the queue.
void Tfrm_korvu_mainform::row_download_failed(TMessage& m) {
  const tag_http_task* task = KVM_DOWNLOAD_FAILED.wparam(m);
  if (task != nullptr && task->kind == kHttpTextAdverts) {
    if (text_banner != nullptr) text_banner->close();
    const std::string ini = join_path(advert_root(), "ad/txt/txt.ini");
    // The root is tested as well because an empty one would make the joined path point outside the
    // advert folder.
    if (!advert_root().empty() && file_exists(ini)) remove_file_logged(ini);
    post_to_chat_windows(true, KVM_ADS_FAILED, task->kind, 0);
  } else if (task != nullptr && task->kind == kHttpImageAdverts) {
    // Unlike the text adverts, failed image adverts leave the banner and the files on disk as they
    // are.
    post_to_chat_windows(true, KVM_ADS_FAILED, task->kind, 0);
  }
  // As with uploads, the entry goes only after the last use of the task.
  if (g_http_download_queue != nullptr) g_http_download_queue->remove(KVM_DOWNLOAD_FAILED.lparam(m));
}

}  // namespace kv
