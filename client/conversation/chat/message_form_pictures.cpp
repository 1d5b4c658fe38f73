// The chat window's pictures: inserted from the picture dialog, pasted and dropped into the
// editor, packed with the message and uploaded; picture fitting in the view and the editor; the
// view's clicks; the state notices of the peer.
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QImage>
#include <QMouseEvent>
#include <QScrollBar>

#include <filesystem>
#include <system_error>

#include "client/conversation/chat/chat_parts.h"
#include "client/conversation/chat/fast_reply_form.h"
#include "client/conversation/chat/message_dispatcher.h"
#include "client/conversation/chat/message_form.h"
#include "client/conversation/chat/toolbars.h"
#include "client/conversation/rich/picture_file.h"
#include "client/conversation/rich/rich_text_common.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/platform/services.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/skin/edit_menu.h"
#include "client/store/temp_custom.h"
#include "client/transfer/core/http_task.h"
#include "client/transfer/http_upload_queue.h"
#include "platform/codepage.h"
#include "platform/log.h"

namespace kv {

using namespace chat_form;

namespace {

constexpr int kFitMargin = 43;
constexpr int kEditorMargin = 10, kEditorMinHeight = 50;
constexpr int kPasteLimit = 2048;

// True when `path` lies inside `folder` (both made absolute and normal, symbolic links followed).
bool inside_folder(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  std::error_code ec;
  const std::filesystem::path file = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  const std::filesystem::path root = std::filesystem::weakly_canonical(folder, ec);
  if (ec || root.empty()) return false;
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *r) return false;
  }
  return f != file.end();
}

// The picture item under a viewport point of a view; false when the point is on none.
bool picture_at(Tgui_richview* view, QPoint point, tag_rich_item& out) { return view->picture_at(point, out); }

// The view's clicks, double clicks and right clicks (the view has no events of its own for them).
class TViewMouse : public QObject {
 public:
  TViewMouse(Tfrm_messageform* form, Tgui_richview* view) : QObject(form), form_(form), view_(view) {}
  bool eventFilter(QObject*, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseButtonDblClick)
      return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const QPoint point = mouse->position().toPoint();
    if (type == QEvent::MouseButtonDblClick) {
      // The double click selects the word (here: the picture) first.
      if (mouse->button() == Qt::LeftButton)
        QMetaObject::invokeMethod(
            form_, [f = form_] { f->rhv_viewDblClick(); }, Qt::QueuedConnection);
      return false;
    }
    if (mouse->button() == Qt::RightButton) {
      // Before the menu: the picture under the pointer becomes the selection it acts on.
      if (type == QEvent::MouseButtonPress) form_->select_picture_at(point);
      return false;
    }
    if (mouse->button() != Qt::LeftButton) return false;
    tag_rich_item item;
    const int at = picture_at(view_, point, item) ? item.position : -1;
    if (type == QEvent::MouseButtonPress) {
      pressed_on_ = at;
      return false;
    }
    // The release: once the view has placed its caret, a press and release on the same picture
    // select it, then the click is handled.
    const bool on_picture = at >= 0 && at == pressed_on_;
    pressed_on_ = -1;
    QMetaObject::invokeMethod(
        form_,
        [f = form_, on_picture, point] {
          if (on_picture) f->select_picture_at(point);
          f->rhv_viewClick();
        },
        Qt::QueuedConnection);
    return false;
  }

 private:
  Tfrm_messageform* form_;
  Tgui_richview* view_;
  int pressed_on_ = -1;
};

}  // namespace

std::string Tfrm_messageform::new_temp_file(const char* extension) {
  std::u16string unique;
  Tfun_commoncc::new_unique_name(unique);
  const std::string folder =
      g_run_base != nullptr ? g_run_base->get_temp_dir(true) : QDir::tempPath().toStdString() + "/";
  return folder + utf16_to_utf8(unique) + extension;
}

// ---- inserting ----------------------------------------------------------------------------------

bool Tfrm_messageform::insert_picture(const std::string& path, bool delete_after) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec) || !rhv_edit->isEnabled()) return false;
  if (!temp_objects) temp_objects = std::make_unique<Tfun_temp_custom>(static_cast<uint32_t>(Handle()));
  if (picture_file_type(path) < 0) return false;
  // The object counter is shared with the voice clips; numbers start above 200.
  const uint32_t n =
      g_run_base != nullptr ? ++g_run_base->picture_counter : 201 + static_cast<uint32_t>(temp_objects->size());
  int w = 0, h = 0;
  if (!Trhv_edit().insert_picture_sized(rhv_edit, path, n, &w, &h)) return false;
  temp_objects->add(utf8_to_utf16(path), static_cast<int32_t>(n), delete_after ? 1 : 0, static_cast<uint32_t>(w),
                    static_cast<uint32_t>(h));
  if (edit_toolbar) edit_toolbar->refresh_all();
  fit_editor_pictures();
  update_send_button();
  return true;
}

void Tfrm_messageform::choose_picture() {
  std::u16string folder;
  if (g_optiondata != nullptr) g_optiondata->get_photo_dir(folder);
  QString chosen;
  const QString filter = QStringLiteral("Pictures (*.bmp *.gif *.jpg *.jpeg *.png)");
  if (!services().dialogs->open_file_in(this, text_of("messageform_but_photo"), QString::fromStdU16String(folder),
                                        filter, &chosen))
    return;
  if (!insert_picture(chosen.toStdString(), false) && rhv_edit->isEnabled()) tell_unreadable_picture();
  if (g_optiondata != nullptr) g_optiondata->set_photo_dir(QFileInfo(chosen).absolutePath().toStdU16String() + u"/");
}

void Tfrm_messageform::tell_unreadable_picture() { show_in_view_notice(text_of("messageform_picturenotread")); }

void Tfrm_messageform::insert_quick_reply(const std::string& path) {
  if (!rhv_edit->isEnabled() || rhv_edit->isReadOnly()) return;
  std::u16string text;
  tag_font_data font{};
  if (!Tfrm_fastreform::read_phrase(path, text, font)) return;
  const Trhv_edit editor;
  editor.set_font(rhv_edit, font);
  editor.insert_text_with_emoticons(rhv_edit, text, true);
  update_send_button();
  rhv_edit->setFocus();
}

void Tfrm_messageform::on_fast_reply(TMessage& m) {
  if (auto path = KVM_FAST_REPLY_CHOSEN.take_wparam(m)) insert_quick_reply(*path);
}

bool Tfrm_messageform::may_paste_as_picture(const std::string& path) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return false;
  if (g_run_base == nullptr) return false;
  return inside_folder(path, g_run_base->get_user_dir(false)) ||
         inside_folder(path, g_run_base->program_folder() + "/misc");
}

void Tfrm_messageform::paste_from_clipboard() {
  if (!rhv_edit->isEnabled() || rhv_edit->isReadOnly()) return;
  IClipboard* clip = services().clipboard;
  const QStringList files = clip->files();
  if (!files.isEmpty()) {
    // Files cut elsewhere are not taken: only a copy may be sent.
    if (clip->files_copied()) drop_files(files);
    return;
  }
  if (clip->has_image()) {
    const QImage picture = clip->picture();
    if (picture.isNull()) {
      tell_unreadable_picture();
      return;
    }
    const std::string path = new_temp_file(".png");
    if (!picture.save(QString::fromStdString(path), "PNG")) {
      log_warn("chat window: the pasted picture could not be saved as %s", path.c_str());
      return;
    }
    insert_picture(path, true);
    return;
  }
  QString text = clip->text();
  if (text.isEmpty()) return;
  const Trhv_edit editor;
  const int length = editor.get_text_length(rhv_edit);
  if (length >= kPasteLimit) return;
  text = text.left(kPasteLimit - length);
  const int colon = text.indexOf(QLatin1Char(':'));
  if (colon >= 0 && !text.mid(colon).startsWith(QLatin1String("://"))) {
    const QString rest = text.mid(colon + 1);
    // Only pictures of the user's own folders and the program's own pictures: a text naming any
    // other file stays text, so a paste never sends a file the user did not choose.
    if (rest.size() >= 4 && may_paste_as_picture(rest.toStdString()) && insert_picture(rest.toStdString(), false))
      return;
  }
  const bool pictures = g_run_base == nullptr || !g_run_base->no_emotion;
  editor.insert_text_with_emoticons(rhv_edit, text.toStdU16String(), pictures);
  update_send_button();
}

void Tfrm_messageform::drop_files(const QStringList& files) {
  const bool all_as_files = g_optiondata != nullptr && g_optiondata->read_bool("transfer", "ckb_photofile", false);
  QStringList listed;
  // A dropped or pasted file that does not go in as a picture (not a picture, too large, cut short)
  // goes as a file: the user chose that file, and it still reaches the colleague.
  for (const QString& f : files)
    if (all_as_files || !insert_picture(f.toStdString(), false)) listed.push_back(f);
  Tfrm_messageform* multi = nullptr;
  for (const QString& f : listed) {
    const QFileInfo info(f);
    const std::u16string path = f.toStdU16String();
    if (info.isFile()) {
      if (offline) continue;
      if (kind == kClub) {
        // A club's files go through the multi-party window, opened once per drop on its file
        // page with the club's members.
        if (multi == nullptr) {
          send_file_command();
          for (Tfrm_messageform* w : open_chat_windows())
            if (w->kind == kMulti && !w->closing_free()) multi = w;
        }
        if (multi == nullptr) continue;
        multi->send_dropped_group_file(path);
        multi->raise();
        multi->activateWindow();
      } else if (g_run_base != nullptr && g_run_base->forcett) {
        send_file_through_server(path, true);
      } else {
        send_file_direct(path);
      }
    } else if (info.isDir()) {
      if (kind == kUser && !offline && (g_run_base == nullptr || !g_run_base->forcett)) send_dropped_folder(path);
    } else {
      services().dialogs->message_box(this, QStringLiteral("Unknown File Type."), QString(), MB_OK);
    }
  }
}

// ---- the package upload --------------------------------------------------------------------------

void Tfrm_messageform::upload_package(const std::string& package_name, const std::string& package_path) {
  if (kind != kUser && kind != kClub && kind != kMulti) return;
  auto task = std::make_unique<tag_http_task>();
  task->direction = 1;
  task->kind = kHttpObjectPackage;
  task->sub_kind = static_cast<uint32_t>(kind);
  task->id = kind == kMulti ? 0 : target_id;
  const std::u16string remote = utf8_to_utf16(package_name);
  const std::u16string local = utf8_to_utf16(package_path);
  remote.copy(task->remote_name, std::size(task->remote_name) - 1);
  local.copy(task->local_path, std::size(task->local_path) - 1);
  task->caller = static_cast<uintptr_t>(Handle());
  std::u16string password;
  if (g_run_base != nullptr) g_run_base->get_web_password(nullptr, &password);
  const uint32_t me = g_run_base != nullptr ? g_run_base->my_uid : 0;
  // The form carries the session's web password: it is handed to the queue and never logged.
  const std::u16string form = u"userid=" + utf8_to_utf16(std::to_string(me)) + u"&userpw=" + password;
  log_info("chat window: package %s queued for upload", package_name.c_str());
  if (queue_upload) {
    queue_upload(local, form, std::move(task));
    return;
  }
  if (g_http_upload_queue != nullptr && owner_window != 0)
    g_http_upload_queue->add(kHttpObjectPackage, local, form, task.release(), owner_window);
}

// ---- picture fitting -----------------------------------------------------------------------------

bool Tfrm_messageform::zoom_pictures() const { return g_optiondata == nullptr || g_optiondata->zoomphoto; }

void Tfrm_messageform::set_zoom_pictures(bool on) {
  if (g_optiondata != nullptr) g_optiondata->zoomphoto = on;
  if (!on) {
    rhv_view->fit_pictures(false);
    return;
  }
  fit_view_pictures();
  fit_editor_pictures();
  resize(width() + 1, height());
  resize(width() - 1, height());
}

void Tfrm_messageform::fit_view_pictures() {
  if (zoom_pictures()) rhv_view->fit_pictures(true);
}

void Tfrm_messageform::fit_editor_pictures() {
  if (!zoom_pictures()) return;
  const int limit = std::max(rhv_edit->viewport()->height() - kEditorMargin, kEditorMinHeight);
  bool changed = false;
  {
    const Trich_content::Tbatch batch(rhv_edit->content);
    for (const tag_rich_item& item : rhv_edit->content.items()) {
      if (item.kind != tag_rich_item::Picture) continue;
      const QSize shown = item.shown.isValid() ? item.shown : item.natural;
      if (shown.height() <= limit) continue;
      const int w = std::max(1, shown.width() * limit / std::max(1, shown.height()));
      rhv_edit->content.set_picture_size(item.position, QSize(w, limit));
      changed = true;
    }
  }
  if (changed) rhv_edit->horizontalScrollBar()->setValue(0);
}

// ---- the view's clicks ---------------------------------------------------------------------------

void Tfrm_messageform::rhv_viewJump(Tgui_richview*, int tag) {
  if (tag > kSenderTagBase) {
    // A sender's name in a club window: a chat with that user.
    if (kind == kClub && g_message_dispatcher != nullptr)
      g_message_dispatcher->open_user_unread(static_cast<uint32_t>(tag - kSenderTagBase), 0);
    return;
  }
  // Transfer links carry the node's key (action 1) or its negative (action 2).
  if (tag != 0 && tag > -kSenderTagBase) open_transfer_link_tag(tag);
}

bool Tfrm_messageform::select_picture_at(QPoint viewport_point) { return rhv_view->select_picture_at(viewport_point); }

void Tfrm_messageform::rhv_viewClick() {
  tag_rich_item item;
  if (!single_selected_item(rhv_view->content, rhv_view->textCursor(), item) || item.kind != tag_rich_item::Picture ||
      !item.name.startsWith(QLatin1String("file:")))
    return;
  if (++file_card_clicks_ % 2 != 0) return;
  file_card_clicked(item.name);
}

void Tfrm_messageform::rhv_viewDblClick() {
  tag_rich_item item;
  // A transfer's card is no picture of the conversation: its clicks open the transfer's file.
  if (!single_selected_item(rhv_view->content, rhv_view->textCursor(), item) || item.kind != tag_rich_item::Picture ||
      item.file.empty() || item.name.startsWith(QLatin1String("file:")))
    return;
  const int type = picture_file_type(item.file);
  static const char* const kExtensions[] = {".bmp", ".gif", ".jpg", ".png"};
  if (type < 0 || type > 3) return;
  const std::string copy = new_temp_file(kExtensions[type]);
  std::error_code ec;
  std::filesystem::copy_file(item.file, copy, ec);
  if (ec) {
    log_warn("chat window: copy_file %s -> %s failed: %s", item.file.c_str(), copy.c_str(), ec.message().c_str());
    return;
  }
  opened_pictures_.push_back(copy);
  if (!open_picture_copy || !open_picture_copy(copy)) Tfun_commoncc::shell_open(utf8_to_utf16(copy), false);
}

void Tfrm_messageform::install_view_events() {
  rhv_view->OnJump = [this](Tgui_richview* view, int tag) { rhv_viewJump(view, tag); };
  rhv_view->OnResize = [this](TObject*) { fit_view_pictures(); };
  rhv_view->OnPopup = popup_edit_menu;
  // The view's clips report their start to the view (KVM_VOICE_CLIP_START with the clip's number).
  view_proc_ = rhv_view->WindowProc;
  rhv_view->WindowProc = [this](TMessage& m) {
    if (m.Msg == KVM_VOICE_CLIP_START) {
      on_view_clip_started(KVM_VOICE_CLIP_START.wparam(m));
      return;
    }
    view_proc_(m);
  };
  rhv_view->viewport()->installEventFilter(new TViewMouse(this, rhv_view));
}

// ---- state notices -------------------------------------------------------------------------------

void Tfrm_messageform::on_user_state_changed(uint32_t uid, uint32_t terminal, uint32_t online) {
  if (kind == kUser && has_peer() && uid == target_id) {
    if (terminal < 2 && online < 2) {
      QString name;
      if (g_directory != nullptr) {
        Tread_guard g(g_directory->lock);
        if (const tag_user_data* u = peer()) name = QString::fromStdU16String(u->name);
      }
      QString text = text_of(online == 1 ? "messageform_userstateonline" : "messageform_userstateoffline");
      text = text.contains(QStringLiteral("%s")) ? text.replace(QStringLiteral("%s"), name) : text + name;
      text += QStringLiteral(" ( ") + QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")) +
              QStringLiteral(" )");
      show_in_view_notice(text);
    }
    if (terminal < 2) show_offline_tip();
    pbx_skinbg->Invalidate();
    // The photo, the form icon and the phone mark of the terminal value given.
    refresh_peer();
    show_phone_icon(terminal);
    return;
  }
  if (kind == kClub) {
    bool member = false;
    if (g_directory != nullptr) {
      Tread_guard g(g_directory->lock);
      member = g_directory->clubs.is_member(target_id, uid);
    }
    if (member) sort_member_tree();
  } else if (kind == kMulti) {
    sort_member_tree();
  }
}

void Tfrm_messageform::show_offline_tip() {
  if (kind != kUser || g_run_base == nullptr || !g_run_base->disablelwmsg) return;
  int state = 4;
  if (g_directory != nullptr) {
    Tread_guard g(g_directory->lock);
    if (const tag_user_data* u = peer()) state = u->status;
  }
  if (state >= 3) show_in_view_notice(text_of("messageform_tooltipoffline"));
}

}  // namespace kv
