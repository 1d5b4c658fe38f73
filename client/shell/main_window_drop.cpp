// Files dropped on the main window: a picture on the own photo becomes the new own photo (copied
// or converted to PNG into the photo folder, then uploaded); files and folders on a contact of the
// contact tree or the recent-contacts list go to that contact through its conversation window.
#include <QFile>
#include <QFileInfo>

#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/foundation/run_base.h"
#include "client/platform/services.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/shell/gdiplus.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_services.h"
#include "client/skin/contact_tree.h"
#include "client/skin/photoview.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

namespace {

bool drops_allowed() { return g_run_base != nullptr && g_run_base->main_phase == 5; }

// The user of a recent-contacts node (its data is the user record itself).
const tag_user_data* recent_user_of(const TTreeNode* n) {
  return n != nullptr ? static_cast<const tag_user_data*>(n->Data) : nullptr;
}

}  // namespace

void Tfrm_korvu_mainform::bring_forward(HWND chat) {
  auto* w = dynamic_cast<QWidget*>(window_registry().sink_of(chat));
  if (w == nullptr) return;
  if (w->isMinimized()) w->showNormal();
  w->raise();
  w->activateWindow();
}

void Tfrm_korvu_mainform::on_drag_over(int screen_x, int screen_y) {
  if (!drops_allowed()) return;
  const QPoint global(screen_x, screen_y);
  if (photo_view != nullptr && photo_view->isVisible() &&
      photo_view->rect().contains(photo_view->mapFromGlobal(global))) {
    drop_on_photo = true;
    return;
  }
  TkvTreeView* tree = current_tab == 0 ? tvw_mainlist : current_tab == 3 ? tvw_lastuser : nullptr;
  if (tree == nullptr) return;
  const QPoint p = tree->viewport()->mapFromGlobal(global);
  TTreeNode* n = tree->GetNodeAt(p.x(), p.y());
  if (n == nullptr) return;
  tree->SetSelected(n);
  const tag_user_data* u = current_tab == 0 ? user_of(n) : recent_user_of(n);
  drop_target_uid = u != nullptr ? u->uid : 0;
}

void Tfrm_korvu_mainform::on_drag_leave() {
  drop_target_uid = 0;
  drop_on_photo = false;
}

void Tfrm_korvu_mainform::on_drop(const QStringList& files, int, int) {
  if (!drops_allowed()) return;
  if (drop_on_photo) {
    drop_photo(files);
    drop_on_photo = false;
  } else if (current_tab == 0 || current_tab == 3) {
    drop_files_on_contact(files);
  }
  drop_target_uid = 0;
}

void Tfrm_korvu_mainform::drop_photo(const QStringList& files) {
  // Only the first dropped file counts.
  if (files.isEmpty() || !QFileInfo(files.front()).isFile()) return;
  const QString source = files.front();
  const int type = Tfun_commoncc::get_image_type(source.toStdU16String(), nullptr);
  if (type < 0 || type > 4) return;
  std::u16string unique;
  if (Tfun_commoncc::new_unique_name(unique) <= 0) return;
  const std::string folder = join_path(g_run_base->appdata_folder(), "misc/photo");
  make_dirs(folder);
  // GIF and PNG keep their form; BMP, JPEG and TIFF become PNG.
  const bool keep = type == 1 || type == 3;
  const std::string target = join_path(folder, utf16_to_utf8(unique) + (type == 1 ? ".gif" : ".png"));
  const QString qtarget = QString::fromStdString(target);
  bool written = false;
  if (keep) {
    QFile::remove(qtarget);
    written = QFile::copy(source, qtarget);
    if (!written) log_error("main window: the dropped picture could not be copied to %s", target.c_str());
  } else {
    written = Tgui_gdiplus::convert_image(source, "image/png", qtarget);
  }
  // Only a picture that reached the photo folder is uploaded.
  if (!written) return;
  // Uploaded under the own user id; the finished upload (2107) makes it the own photo.
  dropped_photo_path = utf8_to_utf16(target);
  show_upload_progress(Handle(), target, std::to_string(g_run_base->my_uid));
}

void Tfrm_korvu_mainform::drop_files_on_contact(const QStringList& files) {
  HWND chat = 0;
  if (drop_target_uid != 0) {
    chat = open_message_form(drop_target_uid);
    if (chat != 0) bring_forward(chat);
  }
  const bool signed_out = g_net == nullptr || g_net->signed_out.load() != 0;
  const bool relayed = g_run_base->forcett;
  for (const QString& path : files) {
    const QFileInfo info(path);
    if (!info.exists()) continue;
    if (g_directory == nullptr || !g_directory->permission.has(8)) {
      MessageBox(this, QString::fromStdU16String(get_text_or_empty("purviewinfo_pur_box6")), QStringLiteral("Korvu"),
                 MB_ICONINFORMATION);
      continue;
    }
    if (chat == 0 || signed_out) continue;
    // Regular files go whatever their attributes; a folder only where files are sent directly.
    if (info.isFile())
      chat_send_path(chat, path.toStdU16String(), relayed ? DropSend::kRelayed : DropSend::kDirect);
    else if (info.isDir() && !relayed)
      chat_send_path(chat, path.toStdU16String(), DropSend::kFolder);
  }
}

}  // namespace kv
