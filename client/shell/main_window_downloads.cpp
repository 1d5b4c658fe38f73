// The downloads the main window starts: custom-object packages of received messages (2075, 2076),
// the channel package after sign-in and the advert packages (at sign-in and on the kernel's
// notice 954); and the registration of the channel views with the edge docking.
#include <memory>
#include <string>

#include "client/foundation/run_base.h"
#include "client/session/msg_transceiver.h"
#include "client/session/run_net.h"
#include "client/shell/channels.h"
#include "client/shell/hide_form.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_services.h"
#include "client/shell/package_downloads.h"
#include "client/skin/adverts.h"
#include "client/transfer/core/http_download.h"
#include "framework/packet.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

namespace {

DownloadUrlMaker url_maker() {
  return [](std::u16string_view first, std::u16string_view second) {
    return g_net != nullptr ? g_net->make_download_url(first, second) : std::u16string();
  };
}

}  // namespace

bool Tfrm_korvu_mainform::queue_download(std::optional<tag_download_job> job) {
  if (!job || g_http_download_queue == nullptr || g_net == nullptr) return false;
  const std::string local = utf16_to_utf8(job->local_path);
  make_dirs(dir_name(local));
  g_http_download_queue->add(job->url, job->local_path, job->task.release(), Handle(), false);
  return true;
}

void Tfrm_korvu_mainform::fetch_object_package(TMessage& m) {
  // The name copy belongs to the message and goes with it whatever happens here.
  auto name = take_payload<tag_package_name>(m);
  if (name == nullptr || m.WParam == 0 || g_run_base == nullptr) return;
  const std::string text = fixed_text(name->text, sizeof name->text);
  if (text.empty()) return;
  auto job = object_package_job(m.Msg == KVM_OBJECT_OF_CLUB, static_cast<uint32_t>(m.WParam), text,
                                g_run_base->get_object_dir(false), url_maker(), Handle());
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

void Tfrm_korvu_mainform::download_advert_package(uint32_t kind) {
  if (g_run_base == nullptr || advert_root().empty()) return;
  queue_download(advert_package_job(kind, g_run_base->my_uid, advert_root(), url_maker(), Handle()));
}

void Tfrm_korvu_mainform::register_channel_views() {
  if (channel_bar == nullptr || g_hide_form == nullptr) return;
  std::vector<QWidget*> views;
  channel_bar->collect_view_windows(views);
  for (QWidget* v : views) g_hide_form->add_companion(v);
}

}  // namespace kv
