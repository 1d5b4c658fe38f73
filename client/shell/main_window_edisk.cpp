// The main window's part of the cloud disk: the listing fetched after sign-in (an HTTP download
// of kind 13 into the temporary folder), its parse into the listing cache, the service told to
// drop its copy, the results of the changing scripts, and the change notices applied to the cache
// while no cloud-disk window is open. All on the user interface thread.
#include <QDir>
#include <QStandardPaths>

#include <memory>

#include "client/foundation/fun_commoncc.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/platform/services.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/packet_sender.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_hub.h"
#include "client/shell/main_window_services.h"
#include "client/transfer/core/edisk_http.h"
#include "client/transfer/core/edisk_list.h"
#include "client/transfer/core/http_download.h"
#include "client/transfer/core/http_task.h"
#include "client/transfer/edisk_form.h"
#include "platform/codepage.h"
#include "platform/paths.h"

namespace kv {

using hub::info_box;

void Tfrm_korvu_mainform::download_cloud_index() {
  if (g_run_base == nullptr || g_run_base->edisk_off || g_http_download_queue == nullptr || g_net == nullptr) return;
  const uint32_t uid = g_run_base->my_uid;
  const uint32_t dept = g_directory != nullptr ? g_directory->users.first_dept_of_user(uid) : 0;
  auto right = [](int n) { return g_directory != nullptr && g_directory->permission.has(n); };
  std::string token;
  g_run_base->get_web_password(&token, nullptr);
  std::u16string guid;
  Tfun_commoncc::new_guid_text(guid, true);
  const std::u16string url =
      edisk_listing_url(g_net->make_web_url(u""), uid, dept, token, guid, right(Trun_permission::edisk_user_switch),
                        right(Trun_permission::edisk_dept_switch), right(Trun_permission::edisk_share_switch));
  cloud_listing_name_ = guid + u".txt";
  auto task = std::make_unique<tag_http_task>();
  task->kind = kHttpCloudListing;
  const std::u16string path = utf8_to_utf16(g_run_base->get_temp_dir(true)) + cloud_listing_name_;
  std::u16string(path).copy(task->local_path, sizeof task->local_path / sizeof(char16_t) - 1);
  g_http_download_queue->add(url, path, task.release(), Handle(), false);
}

void Tfrm_korvu_mainform::on_cloud_listing(const std::u16string& local_path) {
  if (g_edisklist == nullptr || g_net == nullptr || !g_net->has_connection()) return;
  if (g_edisk_parser == nullptr) g_edisk_parser = new Thttp_Cloudsdisk(Handle());
  g_edisk_parser->start(utf16_to_utf8(local_path));
  cloud_listing_name_ = utf8_to_utf16(base_name(utf16_to_utf8(local_path)));
  remove_cloud_cache();
}

void Tfrm_korvu_mainform::remove_cloud_cache() {
  if (g_net == nullptr || cloud_listing_name_.empty()) return;
  auto* request = new Thttp_execute();
  request->set_owner(Handle());
  request->start(g_net->make_web_url(u"edisk/fun_clouds_rmcache.php"),
                 u"cachefile=" + edisk_query_value(cloud_listing_name_), 0);
}

namespace {

// What the cloud-disk window asks of the running client.
void install_cloud_disk_hooks(HWND main_window) {
  Tedisk_form_hooks& h = Tfrm_ediskform::hooks();
  h.has_right = [](int n) { return g_directory != nullptr && g_directory->permission.has(n); };
  h.send_request = [main_window](const std::u16string& script, const std::u16string& query, uint32_t value) {
    if (g_net == nullptr || g_run_base == nullptr) return;
    const uint32_t uid = g_run_base->my_uid;
    const uint32_t dept = g_directory != nullptr ? g_directory->users.first_dept_of_user(uid) : 0;
    // The owner of the area the query names: the department for the department disk.
    const bool dept_disk = query.find(u"disktype=1") != std::u16string::npos;
    std::string token;
    g_run_base->get_web_password(&token, nullptr);
    auto* request = new Thttp_execute();
    request->set_owner(main_window);
    request->start(g_net->make_web_url(script),
                   u"userid=" + utf8_to_utf16(std::to_string(uid)) + u"&userpw=" + edisk_query_value(token) +
                       u"&flagid=" + utf8_to_utf16(std::to_string(dept_disk ? dept : uid)) + u"&" + query,
                   value);
  };
  h.send_notice = [](uint32_t disk_type, const std::string& path, uint32_t size, uint16_t kind) {
    if (disk_type == kDiskShared) {
      packet_sender().send_edisk_notice(path, size, kind);
    } else if (disk_type == kDiskDept && g_directory != nullptr && g_run_base != nullptr) {
      packet_sender().send_edisk_notice_to(g_directory->users.first_dept_of_user(g_run_base->my_uid), path, size, kind);
    }
  };
  h.send_rename_notice = [](uint32_t disk_type, const std::string& from, const std::string& to, bool folder) {
    uint32_t target = 0;
    if (disk_type == kDiskDept && g_directory != nullptr && g_run_base != nullptr)
      target = g_directory->users.first_dept_of_user(g_run_base->my_uid);
    packet_sender().send_edisk_rename_notice(target, from, to, static_cast<uint16_t>(disk_type), folder);
  };
  h.input_query = [](QWidget* owner, const QString& caption, const QString& prompt, QString* value) {
    return services().dialogs->input_box(owner, caption, prompt, value);
  };
  // The desktop folder from the desktop's own settings; the home folder when there is none.
  h.desktop_folder = [] {
    const QString desk = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    return QDir(desk).exists() ? desk : QDir::homePath();
  };
  h.read_int = [](const char* section, const char* key, int fallback) {
    return g_optiondata != nullptr ? g_optiondata->read_int(section, key, fallback) : fallback;
  };
  h.write_int = [](const char* section, const char* key, int value) {
    if (g_optiondata != nullptr) g_optiondata->write_int(section, key, value);
  };
  h.read_text = [](const char* section, const char* key) {
    std::u16string out;
    if (g_optiondata != nullptr) g_optiondata->read_string(section, key, out, 1024, u"");
    return QString::fromStdU16String(out);
  };
  h.write_text = [](const char* section, const char* key, const QString& value) {
    if (g_optiondata != nullptr) g_optiondata->write_string(section, key, value.toStdU16String());
  };
}

}  // namespace

void Tfrm_korvu_mainform::show_cloud_disk_form() {
  if (g_frm_ediskform == nullptr) {
    install_cloud_disk_hooks(Handle());
    g_frm_ediskform = create_form<Tfrm_ediskform>(nullptr, g_edisk_queue);
  }
  // A window not on show yet opens in the middle of the main window's screen.
  if (!g_frm_ediskform->isVisible()) centre_on_screen_of(g_frm_ediskform, this);
  g_frm_ediskform->Show();
  g_frm_ediskform->setWindowState(g_frm_ediskform->windowState() & ~Qt::WindowMinimized);
  g_frm_ediskform->BringToFront();
}

void Tfrm_korvu_mainform::clear_cloud_cache() {
  if (g_edisklist == nullptr) return;
  g_edisklist->clear();
  // The window rebuilds its tree and list from the empty cache (and closes its search results).
  if (HWND h = dialog_window(MainDialog::kCloudDisk)) {
    for (uint32_t type : {kDiskShared, kDiskDept, kDiskPersonal}) KVM_EDISK_LISTED.send(h, type);
  }
}

// ---- rows of the hub: the cloud disk ----

void Tfrm_korvu_mainform::edisk_rows(std::vector<HubRow>& rows) {
  using S = HubStep;
  using F = Tfrm_korvu_mainform;
  rows.insert(rows.end(),
              {
                  {KVM_EDISK_LISTED, S::kOwn, &F::row_edisk_notice, "cloud-disk listing parsed"},
                  {KVM_EDISK_LIST_BROKEN, S::kOwn, &F::row_edisk_notice, "cloud-disk notice"},
                  {KVM_EDISK_NOTICE_SPARE, S::kOwn, &F::row_edisk_notice, "cloud-disk notice"},
                  {KVM_EDISK_SHARE_NOTICE, S::kOwn, &F::row_edisk_notice, "cloud-disk notice"},
                  {KVM_EDISK_DEPT_NOTICE, S::kOwn, &F::row_edisk_notice, "cloud-disk notice"},
                  {KVM_EDISK_RENAME_NOTICE, S::kOwn, &F::row_edisk_notice, "cloud-disk notice"},
                  {KVM_EDISK_NOTICE_LAST, S::kOwn, &F::row_edisk_notice, "cloud-disk notice"},
                  {KVM_OWN_RIGHTS, S::kOwn, &F::row_edisk_notice, "cloud-disk rights"},
                  {KVM_WEB_REQUEST_DONE, S::kOwn, &F::row_web_request, "cloud-disk web request (object freed here)"},
                  {KVM_WEB_REQUEST_FAILED, S::kOwn, &F::row_web_request, "cloud-disk web request (object freed here)"},
              });
}

void Tfrm_korvu_mainform::row_edisk_notice(TMessage& m) {
  if (m.Msg == KVM_EDISK_LIST_BROKEN) {
    info_box(this, QString::fromStdU16String(kEdiskListBrokenText));
    return;
  }
  if (HWND h = dialog_window(MainDialog::kCloudDisk)) {
    // The record travels on with the message.
    forward(h, m);
    return;
  }
  // Without the window the cloud-disk cache takes the three list changes (the records are freed
  // with their apply); the others are dropped.
  if (g_edisklist == nullptr) return;
  if (m.Msg == KVM_EDISK_SHARE_NOTICE) g_edisklist->apply_share_disk_notice(KVM_EDISK_SHARE_NOTICE.take_wparam(m));
  if (m.Msg == KVM_EDISK_DEPT_NOTICE) g_edisklist->apply_dept_disk_notice(KVM_EDISK_DEPT_NOTICE.take_wparam(m));
  if (m.Msg == KVM_EDISK_RENAME_NOTICE) g_edisklist->apply_rename_notice(KVM_EDISK_RENAME_NOTICE.take_wparam(m));
}

void Tfrm_korvu_mainform::row_web_request(TMessage& m) {
  // The cloud-disk window gets the result (value, success); the request is freed here (its
  // worker joined).
  const bool done = m.Msg == KVM_WEB_REQUEST_DONE;
  if (HWND h = dialog_window(MainDialog::kCloudDisk))
    KVM_WEB_REQUEST_RESULT.post(h, KVM_WEB_REQUEST_DONE.wparam(m), done);
  delete (done ? KVM_WEB_REQUEST_DONE.lparam(m) : KVM_WEB_REQUEST_FAILED.lparam(m));
}

}  // namespace kv
