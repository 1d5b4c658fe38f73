// The main window's part of the cloud disk: the listing fetched after sign-in (an HTTP download
// of kind 13 into the temporary folder), its parse into the listing cache, the service told to
// drop its copy, the results of the changing scripts, and the change notices applied to the cache
// while no cloud-disk window is open. All on the user interface thread.
#include <memory>

#include "client/foundation/fun_commoncc.h"
#include "client/foundation/run_base.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_services.h"
#include "client/transfer/edisk_http.h"
#include "client/transfer/edisk_list.h"
#include "client/transfer/http_download.h"
#include "client/transfer/http_task.h"
#include "platform/codepage.h"
#include "platform/paths.h"

namespace kv {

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

}  // namespace kv
