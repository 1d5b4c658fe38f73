// The main window's photo operations: the hover card of a contact, the large photo pop-up, the
// own photo chooser and its upload, the installation of downloaded photos and the photo style.
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <unistd.h>

#include <cerrno>

#include "client/foundation/fun_commoncc.h"
#include "client/foundation/gui/picture_scaler.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/people/card_form.h"
#include "client/people/photo_form.h"
#include "client/people/selectphoto_form.h"
#include "client/platform/message_numbers.h"
#include "client/platform/picture_read.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/packet_sender.h"
#include "client/session/photo_download.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/shell/getmessage_form.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_hub.h"
#include "client/skin/avatar_cache.h"
#include "client/skin/contact_node.h"
#include "client/skin/dialog_skin.h"
#include "client/skin/photoview.h"
#include "client/store/imdb.h"
#include "client/transfer/core/http_download.h"
#include "client/transfer/upload_progress_form.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

using hub::bottom_left_on_screen;

namespace {

// Writes the 64 x 64 copy of the picture that it covers (scaled, centre cut, never stretched);
// false when it is no picture or cannot be written.
bool write_small_photo(const QString& source, const QString& target) {
  Tfun_imagezoom zoom;
  return zoom.zoom_file(source.toStdU16String(), target.toStdU16String(), 64, 64);
}

}  // namespace

void Tfrm_korvu_mainform::tmr_showcardformTimer(TObject*) {
  tmr_showcardform->Enabled = false;
  if (g_optiondata != nullptr && g_optiondata->read_bool("normal", "ckb_showcardform", false)) return;
  if (hovered_contact == nullptr) return;
  const auto* data = static_cast<const tag_contact_node*>(hovered_contact->Data);
  if (data == nullptr || data->kind != kContactNodeUser || data->record == nullptr) return;
  uint32_t uid = 0;
  if (g_directory == nullptr) return;
  bool netaddr = g_directory->permission.has(21);
  {
    Tread_guard g(g_directory->lock);
    const auto* u = static_cast<const tag_user_data*>(data->record);
    uid = u->uid;
    if (u->status >= 3 && u->lan_ip.empty() && u->gateway_ip.empty()) netaddr = false;
  }
  if (g_cardform != nullptr && g_cardform->with_netaddr() != netaddr) g_cardform->Close();
  if (g_cardform == nullptr) g_cardform = create_form<Tfrm_cardform>(Handle(), netaddr);
  g_cardform->show_user(uid);
  const TRect node = hovered_contact->DisplayRect(true);
  const QPoint list_top = tvw_mainlist->mapTo(this, QPoint(0, 0));
  const QPoint at = card_position(frameGeometry(), g_cardform->width(), list_top.y(), node.Top, false);
  g_cardform->move(at);
  g_cardform->tmr_closeself->stop();
  g_cardform->show();
  g_cardform->raise();
}

void Tfrm_korvu_mainform::tmr_showphotoformTimer(TObject*) {
  tmr_showphotoform->Enabled = false;
  if (photo_request_uid == 0 || photo_request_window == 0 || g_run_base == nullptr) return;
  show_picture_form(photo_request_uid, g_run_base->get_photo_path(photo_request_uid, false), false,
                    photo_request_window);
}

void Tfrm_korvu_mainform::show_picture_form(uint32_t uid, const std::string& path, bool place_right, HWND anchor) {
  if (path.empty() || !file_exists(path)) return;
  if (g_photoform == nullptr) g_photoform = create_form<Tfrm_photoform>();
  photo_value = static_cast<uint32_t>(anchor);
  g_photoform->set_file(uid, QString::fromStdString(path));
  g_photoform->show_beside(anchor, place_right);
}

void Tfrm_korvu_mainform::show_upload_progress(HWND owner, const std::string& file, const std::string& target) {
  // A second upload replaces the first: its transfer stops and its window closes (a plain close
  // is refused while it runs).
  if (g_upload_progress_form != nullptr) SendMessage(g_upload_progress_form->Handle(), KVM_POPUP_CLOSE, 0, 0);
  g_upload_progress_form = create_form<Tfrm_upload_progress_form>(owner, target, file);
  g_upload_progress_form->Show();
}

void Tfrm_korvu_mainform::show_photo_chooser_form() {
  if (g_selectphotoform != nullptr) {
    g_selectphotoform->showNormal();
    g_selectphotoform->BringToFront();
    return;
  }
  g_selectphotoform = create_form<Tfrm_selectphotoform>(Handle());
  centre_form(g_selectphotoform, nullptr);
  g_selectphotoform->Show();
}

bool Tfrm_korvu_mainform::set_own_photo() {
  return g_selectphotoform != nullptr && g_selectphotoform->set_selected_as_own();
}

bool Tfrm_korvu_mainform::set_own_photo(const std::u16string& file) {
  return install_own_photo(QString::fromStdString(to_system_path(file)));
}

void Tfrm_korvu_mainform::install_downloaded_photo(uint32_t uid) {
  if (g_run_base != nullptr) {
    const QString large = QString::fromStdString(g_run_base->get_photo_path(uid, false));
    const QString small = QString::fromStdString(g_run_base->get_photo_path(uid, true));
    // The picture just fetched: the small file, else the large one.
    const QString fetched = QFileInfo(small).isFile() ? small : large;
    if (QFileInfo(fetched).isFile()) {
      // A photo that does not decode within the picture bound has no size: it is checked and
      // dropped below, never scaled.
      const QSize size = read_picture_file(fetched).size();
      if (size.isValid() && size.width() != 64 && size.height() != 64) {
        write_small_photo(fetched, small);
      } else if (fetched != small && size.isValid()) {
        QFile::remove(small);
        QFile::copy(fetched, small);
      }
      std::string checked;
      bool male = true;
      std::string crc;
      if (g_directory != nullptr) {
        Tread_guard g(g_directory->lock);
        if (const tag_user_data* u = g_directory->users.find_user(uid)) {
          male = u->sex != 0;
          crc = u->photo_crc;
        }
      }
      g_run_base->get_valid_photo(small.toStdString(), uid, male, checked);
      refresh_user_photo(KVM_PHOTO_CHANGED, uid);
      if (g_dbx_imdb != nullptr) g_dbx_imdb->set_photo_crc(uid, crc.c_str());
    }
  }
  tvw_mainlist->Invalidate();
}

// The kernel's answer to a photo check (31, or 29 for a user on screen only). Result 1: the server
// holds another picture than ours, fetched now (for an on-screen-only check only when a window
// shows the user; otherwise the user is checked again later). Result 2: ours is current. Result 3:
// the user has no picture any more: the local copies go.
void Tfrm_korvu_mainform::on_photo_check(uint32_t uid, uint32_t result, bool on_screen_only) {
  if (g_directory == nullptr || g_directory->users.find_user(uid) == nullptr) return;
  auto set_checked = [uid](uint8_t value) {
    Tread_guard g(g_directory->lock);
    if (tag_user_data* u = g_directory->users.find_user(uid)) u->photo_checked = value;
  };
  switch (result) {
    case 1: {
      if (on_screen_only && windows_showing_user(uid).empty()) {
        set_checked(0);
        return;
      }
      if (g_http_download_queue == nullptr || g_net == nullptr) return;
      tag_http_task* task = Tfun_downloadphotothread::make_photo_task(uid, Handle(), true, g_run_base);
      if (task == nullptr) return;
      const std::u16string url = g_net->make_download_url(u"photo/", task->remote_name);
      const std::u16string path = task->local_path;
      g_http_download_queue->add(url, path, task, Handle(), false);
      return;
    }
    case 2:
      set_checked(1);
      return;
    case 3:
      set_checked(1);
      if (g_run_base != nullptr) {
        for (bool small : {false, true}) {
          const std::string path = g_run_base->get_photo_path(uid, small);
          if (!path.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT) log_syscall_error("unlink", errno, path);
        }
      }
      refresh_user_photo(KVM_PHOTO_CHANGED, uid);
      return;
    default:
      return;
  }
}

void Tfrm_korvu_mainform::refresh_avatar_style() {
  const bool round = photo_shape_option();
  if (photo_view != nullptr) photo_view->set_frame_kind(round ? Tgui_photoview::kRoundFrame : 0);
  if (g_selectphotoform != nullptr) PostMessage(g_selectphotoform->Handle(), KVM_OPTIONS_APPLIED, 0, 0);
  // The incoming-message pop-up draws its photo border in the same shape.
  if (g_getmessageform != nullptr) PostMessage(g_getmessageform->Handle(), KVM_OPTIONS_APPLIED, 0, 0);
  if (g_vclcommon != nullptr) {
    for (const tag_form_entry* e : g_vclcommon->get_form_list()) {
      if (e->form != nullptr && (e->kind == 1 || e->kind == 2))
        PostMessage(e->form->Handle(), KVM_OPTIONS_APPLIED, 0, 0);
    }
  }
  tvw_mainlist->Invalidate();
  tvw_lastuser->Invalidate();
  if (photo_view != nullptr) photo_view->update();
  update();
}

// ---- rows of the hub: the own photo ----

void Tfrm_korvu_mainform::photo_rows(std::vector<HubRow>& rows) {
  using S = HubStep;
  using F = Tfrm_korvu_mainform;
  rows.insert(rows.end(), {
                              {KVM_PHOTO_CLICKED, S::kA, &F::row_photo_clicked, "status menu at the own photo"},
                              {KVM_OWN_PHOTO_CHOSEN, S::kA, &F::row_own_photo_chosen, "own photo refreshed"},
                              {KVM_PHOTO_UPLOADED, S::kA, &F::row_photo_uploaded, "own photo uploaded"},
                              {KVM_PHOTO_CHECKED, S::kA, &F::row_photo_checked, "photo check"},
                              {KVM_OWN_PHOTO_CHECKED, S::kA, &F::row_photo_checked, "photo check (on screen only)"},
                              {KVM_PHOTO_HOVER_IN, S::kA, &F::row_photo_hover, "own photo hovered"},
                              {KVM_PHOTO_HOVER_OUT, S::kA, &F::row_photo_hover, "own photo left"},
                          });
}

void Tfrm_korvu_mainform::row_photo_clicked(TMessage&) {
  // The status menu pops up under the own photo control, which the contact view's frame makes.
  if (photo_view == nullptr) return;
  const QPoint p = bottom_left_on_screen(photo_view);
  ppm_state->Popup(p.x(), p.y());
}

void Tfrm_korvu_mainform::row_own_photo_chosen(TMessage&) {
  if (g_run_base != nullptr) refresh_user_photo(KVM_PHOTO_CHANGED, g_run_base->my_uid);
}

void Tfrm_korvu_mainform::row_photo_uploaded(TMessage&) {
  // A picture dropped on the own photo, else the photo chooser's choice.
  const std::u16string dropped = std::move(dropped_photo_path);
  dropped_photo_path.clear();
  const bool set = dropped.empty() ? set_own_photo() : set_own_photo(dropped);
  if (!set || g_run_base == nullptr) return;
  refresh_user_photo(KVM_PHOTO_CHANGED, g_run_base->my_uid);
  packet_sender().send_own_photo_crc();
}

void Tfrm_korvu_mainform::row_photo_checked(TMessage& m) {
  static_assert(same_shape(KVM_PHOTO_CHECKED, KVM_OWN_PHOTO_CHECKED));
  on_photo_check(KVM_PHOTO_CHECKED.wparam(m), KVM_PHOTO_CHECKED.lparam(m), m.Msg == KVM_OWN_PHOTO_CHECKED);
}

void Tfrm_korvu_mainform::row_photo_hover(TMessage& m) {
  if (m.Msg == KVM_PHOTO_HOVER_IN) {
    if (g_run_base != nullptr) request_photo_view(g_run_base->my_uid, Handle());
  } else {
    cancel_photo_view();
  }
}

}  // namespace kv
