/*
 * Adapts one context menu to whichever rich-text control asked for it and carries out the chosen
 * command on that control. popup_for stores the control and a guarded pointer to its widget,
 * ppm_editmenuPopup sets the items from the control's kind, selection and the clipboard, and a
 * click returns through mmu_selectallClick, which fetches the control again and switches on the
 * item's Tag. The commands test the kind of control themselves instead of relying on the enabled
 * state of the items. Saving and favourites both work on the file behind the selected picture.
 */
#include "client/skin/edit_menu.h"

#include <QDir>

#include <filesystem>
#include <system_error>

#include "client/foundation/config_file.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/platform/forms.h"
#include "client/platform/services.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

Tgui_editmenu* g_editmenu = nullptr;

void popup_edit_menu(IRichTextControl* control, QPoint global) {
  if (g_editmenu != nullptr) g_editmenu->popup_for(control, global.x(), global.y());
}

namespace {

QString text_of(const char* key) { return QString::fromStdU16String(get_text_or_empty(key)); }

QString product_name() {
  if (Application != nullptr && !Application->Title.isEmpty()) return Application->Title;
  return QStringLiteral("Korvu");
}

// Counts 0x00 to 0x1F and 0x7F, so one tab or line break in a folder name is enough for
// save_picture_as not to remember that folder; the save itself still goes on.
bool has_control_chars(const QString& s) {
  for (QChar c : s)
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return true;
  return false;
}

// A regular file (not a link, folder or device) at the path.
bool is_plain_file(const std::string& path) {
  // symlink_status reports on a link itself, where status would report on its target. With the
  // error code passed it does not throw, and a failed lookup gives a type other than regular, so
  // the answer is then false.
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::regular;
}

// The save-as target is a plain file name in an existing folder, and whatever it replaces is a
// plain file: never a folder, a link (whose target would be written) or a device.
bool is_safe_save_target(const std::string& target) {
  if (!is_plain_file_name(base_name(target))) return false;
  const std::string folder = dir_name(target);
  if (folder.empty() || !dir_exists(folder)) return false;
  std::error_code ec;
  // A new file gives not_found, which is accepted. A lookup that fails for another reason gives
  // file_type::none and the target is refused.
  const auto st = std::filesystem::symlink_status(target, ec);
  return st.type() == std::filesystem::file_type::not_found || st.type() == std::filesystem::file_type::regular;
}

}  // namespace

// The items appear in the order they are added here. apply_texts has to come last, because it
// writes a caption through the item pointers set above it.
Tgui_editmenu::Tgui_editmenu(QWidget* owner) : owner_(owner) {
  ppm_editmenu = new TkvPopupMenu(owner);
  ppm_editmenu->setObjectName(QStringLiteral("ppm_editmenu"));
  mmu_undo = add_item("mmu_undo", kUndo);
  ppm_editmenu->addSeparator();
  mmu_cut = add_item("mmu_cut", kCut);
  mmu_copy = add_item("mmu_copy", kCopy);
  mmu_pase = add_item("mmu_pase", kPaste);
  mmu_delete = add_item("mmu_delete", kDelete);
  ppm_editmenu->addSeparator();
  mmu_selectall = add_item("mmu_selectall", kSelectAll);
  mmu_deleteall = add_item("mmu_deleteall", kDeleteAll);
  // Visible and Enabled here are only starting values; ppm_editmenuPopup sets this item, favourite
  // and save again for each control.
  mmu_deleteall->Visible = false;
  ppm_editmenu->addSeparator();
  mmu_openasurl = add_item("mmu_openasurl", kOpenAsUrl);
  mmu_addfavorite = add_item("mmu_addfavorite", kAddFavorite);
  mmu_addfavorite->Enabled = false;
  ppm_editmenu->setDefaultAction(mmu_addfavorite);
  ppm_editmenu->addSeparator();
  mmu_saveas = add_item("mmu_saveas", kSaveAs);
  mmu_saveas->Enabled = false;
  // Added without add_item, so it gets neither a Tag nor the shared click handler.
  mmu_noemotion = ppm_editmenu->Add(QStringLiteral("mmu_noemotion"), QString());
  mmu_noemotion->Visible = false;
  apply_texts();
}

TMenuItem* Tgui_editmenu::add_item(const char* name, int32_t tag) {
  TMenuItem* item = ppm_editmenu->Add(QString::fromUtf8(name), QString());
  item->Tag = tag;
  // The items made here share one handler and differ only by Tag. It captures this, so the items
  // must not be clicked once this object is gone.
  item->OnClick = [this](TObject* sender) { mmu_selectallClick(sender); };
  return item;
}

void Tgui_editmenu::apply_texts() {
  // The position in this array, not in the menu, picks the text: mmu_undo at index 0 takes
  // common_Menu01, mmu_saveas at index 7 takes common_Menu08 and mmu_openasurl at index 9 takes
  // common_Menu10. Reordering it would swap captions.
  TMenuItem* in_order[] = {mmu_undo,      mmu_cut,       mmu_copy,   mmu_pase,        mmu_delete,
                           mmu_selectall, mmu_deleteall, mmu_saveas, mmu_addfavorite, mmu_openasurl};
  for (int i = 0; i < 10; ++i) {
    const std::string key = "common_Menu" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1);
    in_order[i]->Caption = text_of(key.c_str());
  }
  mmu_noemotion->Caption = text_of("optionform_01_ckb_autoemotion");
}

// component_ is a raw pointer that does not notice its control going away, so the QPointer to the
// widget is asked first. A control that had no widget when it was set reads as no component too.
IRichTextControl* Tgui_editmenu::popup_component() const { return component_widget_.isNull() ? nullptr : component_; }

void Tgui_editmenu::set_popup_component(IRichTextControl* control) {
  component_ = control;
  component_widget_ = control != nullptr ? control->widget() : nullptr;
}

void Tgui_editmenu::popup_for(IRichTextControl* control, int x, int y) {
  set_popup_component(control);
  if (popup_component() == nullptr) return;
  // The items are adapted before the menu opens, and after the component is set, since
  // ppm_editmenuPopup finds its control through popup_component.
  ppm_editmenuPopup(ppm_editmenu);
  ppm_editmenu->Popup(x, y);
}

void Tgui_editmenu::ppm_editmenuPopup(TObject*) {
  IRichTextControl* c = popup_component();
  if (c == nullptr) return;
  const IRichTextControl::Kind kind = c->rich_kind();
  bool picture = false;
  bool delete_all = true;
  if (kind == IRichTextControl::Editor) {
    picture = c->picture_selected();
    mmu_noemotion->Visible = true;
    // The item shows the opposite of the flag: checked while no_emotion is off, and also checked
    // when there is no g_run_base to ask.
    mmu_noemotion->Checked = g_run_base == nullptr || !g_run_base->no_emotion;
  } else if (kind == IRichTextControl::View) {
    picture = c->picture_selected();
    if (c->in_notice_popup()) delete_all = false;
    mmu_noemotion->Visible = false;
  }
  const bool read_only = kind == IRichTextControl::View;
  mmu_saveas->Enabled = picture;
  mmu_addfavorite->Enabled = picture;

  IClipboard* clip = services().clipboard;
  // Text, an image or copied files each count as content; can_paste then decides whether this
  // control takes it.
  const bool something = !clip->text().isEmpty() || clip->has_image() || !clip->files().isEmpty();
  mmu_pase->Enabled = something && !read_only && c->can_paste();

  // Each item only where it can act: copy, cut and delete need a selection, undo a step to undo.
  const bool text_selected = !c->selected_text(kMaxSelectedText).isEmpty();
  // A selected picture counts as a selection even when no text comes with it, whereas opening as a
  // link below needs text.
  const bool selected = text_selected || picture;
  mmu_copy->Enabled = selected;
  mmu_undo->Enabled = !read_only && c->can_undo();
  mmu_cut->Enabled = !read_only && selected;
  mmu_delete->Enabled = !read_only && selected;
  mmu_deleteall->Visible = delete_all;
  mmu_openasurl->Enabled = text_selected;
}

void Tgui_editmenu::mmu_selectallClick(TObject* Sender) {
  auto* item = dynamic_cast<TMenuItem*>(Sender);
  // The control may have gone between the menu opening and the click, so it is looked up again
  // rather than kept from the pop-up.
  IRichTextControl* c = popup_component();
  if (item == nullptr || c == nullptr) return;
  const IRichTextControl::Kind kind = c->rich_kind();
  // Controls of kind Other count as editors here; only a view is barred from undo, paste and
  // delete.
  const bool editor_like = kind != IRichTextControl::View;
  switch (item->Tag) {
    case kUndo:
      if (editor_like) c->undo();
      break;
    case kCut:
    case kCopy:
      // Has no kind test here because copy_selection makes its own: a cut on a view only copies.
      copy_selection(c, item->Tag == kCut);
      break;
    case kPaste:
      // paste_other is the fallback, tried only when paste returns false.
      if (editor_like && !c->paste()) c->paste_other();
      break;
    case kDelete:
      if (editor_like) c->delete_selection();
      break;
    case kSelectAll:
      c->select_all();
      break;
    case kDeleteAll:
      c->clear_all();
      break;
    case kSaveAs:
    case kAddFavorite: {
      if (kind == IRichTextControl::Other || !c->picture_selected()) break;
      const QString file = c->selected_picture_file();
      // The picture's file may have been removed since it was inserted, and a link or folder is
      // not accepted as a source.
      if (file.isEmpty() || !is_plain_file(file.toStdString())) break;
      if (item->Tag == kSaveAs)
        save_picture_as(c, file);
      else
        add_favorite_emoticon(file.toStdU16String());
      break;
    }
    case kOpenAsUrl:
      open_link(c->selected_text(kMaxSelectedText));
      break;
    default:
      break;
  }
}

void Tgui_editmenu::copy_selection(IRichTextControl* c, bool cut) {
  const std::u16string selected = c->selected_text(kMaxSelectedText).toStdU16String();
  const bool picture = c->rich_kind() != IRichTextControl::Other && c->picture_selected();
  std::u16string text;
  Tfun_commoncc::lf_to_crlf(selected, text);
  if (text.empty()) return;  // nothing copied: a cut deletes nothing either
  if (picture)
    c->copy_with_picture(QString::fromStdU16String(text));
  else
    services().clipboard->set_text(QString::fromStdU16String(text));
  // Deleting comes last, after the text has been read and handed to the clipboard. A view keeps
  // its text even when a cut is asked for.
  if (cut && c->rich_kind() != IRichTextControl::View) c->delete_selection();
}

void Tgui_editmenu::save_picture_as(IRichTextControl* c, const QString& file) {
  // The remembered folder, or the home folder when none is remembered or it is gone.
  std::u16string folder;
  if (g_optiondata != nullptr) g_optiondata->get_send_dir(folder);
  QString start = QString::fromStdU16String(folder);
  if (start.isEmpty() || !dir_exists(start.toStdString())) start = QDir::homePath();
  // The proposed name is appended directly to start, so a folder such as /home/a needs its slash
  // to give /home/a/x.png instead of /home/ax.png.
  if (!start.endsWith(QLatin1Char('/'))) start += QLatin1Char('/');
  const QString proposed = QString::fromStdString(base_name(file.toStdString()));
  QString target;
  if (!services().dialogs->save_file(c->widget(), mmu_saveas->Caption.get(), QString(), start + proposed, &target))
    return;
  const std::string target_path = target.toStdString();
  // The dialog's answer is checked again here, before the folder is remembered or anything is
  // written.
  if (!is_safe_save_target(target_path)) {
    log_error("save as refused: %s is not a plain file in an existing folder", target_path.c_str());
    return;
  }
  // The folder is remembered before the copy, so it is kept for next time even if the copy then
  // fails.
  const QString chosen = QString::fromStdString(dir_name(target_path)) + QLatin1Char('/');
  if (g_optiondata != nullptr && !has_control_chars(chosen)) g_optiondata->set_send_dir(chosen.toStdU16String());
  // Written through a temporary file and a rename: the replaced name is never followed.
  if (!client_copy_file(file.toStdString(), target_path, false))
    log_error("save as: could not copy the picture to %s", target_path.c_str());
}

// Stores the picture under the next free number and then raises the count in emotions.ini. With a
// count of 12, cat.gif becomes 12.gif and the count becomes 13; with no count it becomes 0.gif and
// the count 1.
void Tgui_editmenu::add_favorite_emoticon(const std::u16string& file) {
  if (g_run_base == nullptr) return;
  const std::string folder = g_run_base->get_user_dir(true) + "favorite/";
  const QString path = QString::fromStdU16String(file);
  // A picture already inside the favourites folder is not added twice. The folder ends in a slash,
  // so a sibling such as favorite2/ does not match.
  if (path.startsWith(QString::fromStdString(folder), Qt::CaseInsensitive)) {
    MessageBox(owner_, text_of("emotionsform_mmu_readd"), product_name(), MB_OK | MB_ICONINFORMATION);
    return;
  }
  // The folder has to exist before emotions.ini and the picture are written into it.
  make_dirs(folder);
  Tfun_config_file ini(folder + "emotions.ini", true);
  std::u16string count;
  ini.read_value(u"emotions", u"count", count);
  // The favourites are read back as 0 .. count - 1: with no count yet the first picture is 0.
  long number = count.empty() ? 0 : Tfun_config_file::read_int_text(count);
  // A negative count would give a file name below the 0 .. count - 1 range, so numbering restarts
  // at 0.
  if (number < 0) number = 0;
  // The extension of the file's own name (with its dot), never a piece of a folder's name.
  std::u16string ext;
  std::u16string name;
  Tfun_commoncc::extract_file_name(file, name, false);
  Tfun_commoncc::extract_file_ext(name, ext, true);
  const std::string target = folder + std::to_string(number) + to_system_path(ext);
  // The count grows only for a picture that was stored.
  if (!client_copy_file(to_system_path(file), target, false)) {
    log_error("add favourite: could not copy the picture to %s", target.c_str());
    return;
  }
  ini.write_int(u"emotions", u"count", number + 1);
}

}  // namespace kv
