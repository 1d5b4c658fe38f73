/*
 * Lists the saved phrases, shows the selected one in an editor, and adds or deletes phrases on
 * disk. load_list turns files into rows through read_phrase and add_row, and each row carries a
 * heap node with the file path as well as the full text. Selecting a row fills the editor from the
 * row's text and looks its font up in the settings file. Adding and deleting deal with the phrase
 * file, its font section and its row together; the file name without extension is what links file
 * and section.
 */
#include "client/conversation/chat/fast_reply_form.h"

#include <unistd.h>

#include <QPixmap>

#include <cerrno>
#include <cstdio>

#include "client/conversation/chat/chat_parts.h"
#include "client/conversation/chat/emotions_form.h"
#include "client/conversation/chat/folder_listing.h"
#include "client/conversation/chat/phrase_dialog.h"
#include "client/conversation/rich/emotions.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/skin/skinres.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace kv {

using namespace chat_form;

Tfrm_fastreform* g_fastreform = nullptr;

namespace {

// The file name without its last extension.
std::u16string section_of(const std::string& path) {
  // Without a slash find_last_of gives npos, and adding 1 wraps to 0, so the whole string is taken
  // as the name.
  std::string name = path.substr(path.find_last_of('/') + 1);
  const size_t dot = name.rfind('.');
  // Just the last extension goes, so a.b.txt gives a.b. A dot in first place is kept: .txt stays
  // .txt instead of becoming an empty section name.
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return QString::fromStdString(name).toStdU16String();
}

// Drops an incomplete UTF-8 sequence at the end of a cut text.
void trim_utf8_tail(std::string& s) {
  size_t i = s.size();
  size_t continuation = 0;
  while (i > 0 && continuation < 3 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++continuation;
  }
  if (i == 0) return;
  const unsigned char lead = static_cast<unsigned char>(s[i - 1]);
  // The lead byte tells how long the character should be. In a tail E2 82 one continuation byte
  // was counted and E2 asks for 3 bytes, so 1 + 1 < 3 and both bytes go. A complete E2 82 AC gives
  // 2 + 1 = 3 and stays.
  const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (continuation + 1 < length) s.erase(i - 1);
}

}  // namespace

Tfrm_fastreform::Tfrm_fastreform(HWND owner) : TFormSkinParent(nullptr), owner_window(owner) {
  set_sizeable(false);
  pbx_mini->Hide();
  if (g_skinres != nullptr) {
    frame_dc = g_skinres->get_image_dc(std::string_view("image_formbg"));
    button_dc = g_skinres->get_image_dc(std::string_view("image_formtitlebut"));
  }
  const int top = title_height;
  const tag_phrase_controls c =
      build_phrase_controls(this, "lbx_replylist",
                            {.width = kClientWidth,
                             .label_top = top + 6,
                             .list_top = top + 26,
                             .list_height = 150,
                             .buttons_top = top + 182,
                             .editor_top = top + 210,
                             .editor_height = 80},
                            {.row_changed = [this] { lbx_replylistClick(); },
                             .font_click = method(this, &Tfrm_fastreform::spb_fontClick),
                             .emotions_click = method(this, &Tfrm_fastreform::spb_emotionsClick),
                             .edit_change = method(this, &Tfrm_fastreform::rhv_editChange)});
  lbl_autorelist = c.label;
  lbx_replylist = c.list;
  spb_font = c.font;
  spb_emotions = c.emotions;
  rhv_edit = c.edit;

  auto button = [&](const char* name, int left, void (Tfrm_fastreform::*click)(TObject*)) {
    TkvFlatButton* b = make<TkvFlatButton>(name);
    if (g_skinres != nullptr) {
      if (const TBitmap* bk = g_skinres->get_image("image_butimage")) b->SetBKBmp(*bk);
    }
    b->SetBounds(left, top + kClientHeight - 38, 75, 26);
    b->OnClick = method(this, click);
    return b;
  };
  // With a width of 420 the left edges come to 167, 250 and 333: buttons of 75, gaps of 8 and a
  // margin of 12 on the right.
  but_add = button("but_add", kClientWidth - 12 - 3 * 75 - 2 * 8, &Tfrm_fastreform::but_addClick);
  but_del = button("but_del", kClientWidth - 12 - 2 * 75 - 8, &Tfrm_fastreform::but_delClick);
  but_cancel = button("but_cancel", kClientWidth - 12 - 75, &Tfrm_fastreform::but_cancelClick);
  but_ok = make<TkvFlatButton>("but_ok");  // kept hidden; its click does nothing
  but_ok->Visible = false;

  const std::string user = g_run_base != nullptr ? g_run_base->get_user_dir(true) : std::string();
  font_ini = std::make_unique<Tfun_config_file_sdk>(user + "fastreply/fontfmt.ini");
  // Has to follow the creation of the label, the list and the four buttons, whose texts it sets
  // without null checks.
  load_texts();
  resize(kClientWidth, top + kClientHeight);
  layout_caption();
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindOther, this, false);
}

// FormClose does the same unregistering for a form that is closed; doing it here covers one
// destroyed without a close. The rows are cleared while the list still exists, since its items
// hold the nodes as bare pointers and would not free them.
Tfrm_fastreform::~Tfrm_fastreform() {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  if (g_fastreform == this) g_fastreform = nullptr;
  clear_rows();
}

std::string Tfrm_fastreform::folder() {
  return (g_run_base != nullptr ? g_run_base->get_user_dir(true) : std::string()) + "fastreply/";
}

void Tfrm_fastreform::phrase_font(const std::u16string& spec, tag_font_data& font) {
  font = tag_font_data{};
  if (!spec.empty() && parse_font_spec_wide(spec, font)) return;
  // Starts afresh, so that nothing a failed parse may have left behind mixes with the default
  // font.
  font = tag_font_data{};
  if (g_optiondata != nullptr && g_optiondata->get_default_font() != nullptr) {
    font = *g_optiondata->get_default_font();
  } else {
    parse_font_spec_wide(kDefaultFontSpec, font);
  }
}

bool Tfrm_fastreform::read_phrase(const std::string& path, std::u16string& text, tag_font_data& font) {
  std::string bytes;
  if (!read_file(path, bytes, kMaxPhraseBytes) || bytes.empty()) return false;
  // The byte limit can cut a character in two. Decoding such a tail would put a replacement
  // character at the end of the phrase.
  trim_utf8_tail(bytes);
  text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdU16String();
  std::u16string spec;
  // Opens the settings by itself because this method is static and has no form whose font_ini it
  // could use.
  Tfun_config_file_sdk(folder() + "fontfmt.ini").read_string(section_of(path), u"font", spec, 260);
  phrase_font(spec, font);
  return true;
}

void Tfrm_fastreform::load_texts() {
  if (g_langres != nullptr) {
    Font.Name = QString::fromStdU16String(g_langres->font_name);
    Font.Size = g_langres->font_size;
    Font.Height = 0;
  }
  setFont(Font.to_qfont());
  Caption = lang_text("fastreform_title");
  lbl_autorelist->Caption = lang_text("fastreform_lable_01");
  but_ok->setText(lang_text("fastreform_but_01"));
  but_cancel->setText(lang_text("fastreform_but_02"));
  but_add->setText(lang_text("fastreform_but_add"));
  but_del->setText(lang_text("fastreform_but_del"));
  set_phrase_list_font(this, lbx_replylist);
  layout_caption();
}

// currentRow gives -1 when nothing is selected; the list has no item for that, so the result is
// null and callers can pass the row on unchecked.
tag_fastreply_file_node* Tfrm_fastreform::node_of(int row) const {
  const QListWidgetItem* item = lbx_replylist->item(row);
  if (item == nullptr) return nullptr;
  return static_cast<tag_fastreply_file_node*>(item->data(Qt::UserRole).value<void*>());
}

void Tfrm_fastreform::add_row(const QString& text, std::unique_ptr<tag_fastreply_file_node> node) {
  // One line a row: the phrase's line breaks shown as spaces.
  QString line = text;
  line.replace(QLatin1Char('\r'), QString()).replace(QLatin1Char('\n'), QLatin1Char(' '));
  auto* item = new QListWidgetItem(line);
  // The item takes the node over as a bare pointer that Qt will not delete. Whoever removes the
  // row has to free the node, as clear_rows and but_delClick do.
  item->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(node.release())));
  // Keeps the line breaks that the visible line has lost, so the editor gets the phrase as it was
  // written.
  item->setData(Qt::UserRole + 1, text);
  lbx_replylist->addItem(item);
}

void Tfrm_fastreform::clear_rows() {
  // The nodes go first, because they can be reached only through the items that clear destroys.
  for (int i = 0; i < lbx_replylist->count(); ++i) delete node_of(i);
  lbx_replylist->clear();
}

void Tfrm_fastreform::load_list() {
  // The old rows go before the folder is read, so a folder that cannot be opened leaves an empty
  // list, not a stale one.
  clear_rows();
  const std::string dir_path = folder();
  std::vector<std::string> names;
  if (!list_folder(dir_path, names)) return;
  for (const std::string& name : names) {
    if (lower_ascii(name) == "fontfmt.ini") continue;  // the fonts, in whatever case
    if (dir_exists(dir_path + name)) continue;
    const std::string path = dir_path + name;
    std::u16string text;
    tag_font_data font{};
    if (!read_phrase(path, text, font)) continue;
    auto node = std::make_unique<tag_fastreply_file_node>();
    node->path = path;
    add_row(QString::fromStdU16String(text), std::move(node));
  }
}

void Tfrm_fastreform::lbx_replylistClick() {
  const int row = lbx_replylist->currentRow();
  const tag_fastreply_file_node* node = node_of(row);
  if (node == nullptr) return;
  rhv_edit->clear_all();
  std::u16string spec;
  font_ini->read_string(section_of(node->path), u"font", spec, 260);
  tag_font_data font{};
  phrase_font(spec, font);
  ops().set_font(rhv_edit, font);
  const QString text = lbx_replylist->item(row)->data(Qt::UserRole + 1).toString();
  ops().insert_text_with_emoticons(rhv_edit, text.toStdU16String(), true);
}

// The new name serves as file name and as font section, so section_of gets the section back from
// the path. An empty editor returns before anything is written.
void Tfrm_fastreform::but_addClick(TObject*) {
  std::u16string name;
  Tfun_commoncc::new_unique_name(name);
  const std::string path = folder() + QString::fromStdU16String(name).toStdString() + ".txt";
  std::u16string content;
  ops().get_message_text(rhv_edit, content, kMaxPhraseBytes);
  if (content.empty()) return;
  tag_font_data font{};
  ops().get_font(rhv_edit, font);
  std::u16string spec;
  format_font_spec_wide(&font, spec);
  // The font is written before the file, so the phrase file does not appear without its font. If
  // writing the file then fails, erase_section takes the font out again.
  font_ini->write_string(name, u"font", spec.c_str());
  const QByteArray utf8 = QString::fromStdU16String(content).toUtf8();
  if (!write_file_atomic(path, std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())))) {
    log_error("quick reply: %s could not be written", path.c_str());
    erase_section(name);
    return;
  }
  auto node = std::make_unique<tag_fastreply_file_node>();
  node->path = path;
  add_row(QString::fromStdU16String(content), std::move(node));
  rhv_edit->clear_all();
  update();
  MessageBox(this, lang_text("message_save_ok"), QStringLiteral("Korvu"), MB_OK | MB_ICONINFORMATION);
}

void Tfrm_fastreform::but_delClick(TObject*) {
  const int row = lbx_replylist->currentRow();
  tag_fastreply_file_node* node = node_of(row);
  if (node == nullptr) return;
  // The node holds the path that the section name, the unlink and the log line are taken from, so
  // it is freed after them.
  erase_section(section_of(node->path));
  // A file that is already gone counts as deleted and is not logged.
  if (::unlink(node->path.c_str()) != 0 && errno != ENOENT) log_syscall_error("unlink", errno, node->path);
  delete node;
  delete lbx_replylist->takeItem(row);
  rhv_edit->clear_all();
  update();
}

void Tfrm_fastreform::but_cancelClick(TObject*) {
  PostMessage(owner_window, KVM_FAST_REPLIES_CHANGED, 0, 0);
  Close();
}

void Tfrm_fastreform::spb_fontClick(TObject*) { ops().choose_and_set_font(rhv_edit); }

void Tfrm_fastreform::spb_emotionsClick(TObject*) { open_picker_above(this, Handle(), spb_emotions); }

void Tfrm_fastreform::rhv_editChange(TObject*) {
  // Both the trimming and the emoticon replacement change the document, which can raise this event
  // again. The flag makes such a nested call return at once.
  if (trimming_) return;
  trimming_ = true;
  // The editor holds at most 512 characters: what a paste or typing puts beyond is dropped.
  keep_first_characters(rhv_edit->document(), kMaxEditorChars);
  ops().replace_typed_emoticon(rhv_edit);
  trimming_ = false;
}

void Tfrm_fastreform::FormShow(TObject*) {
  load_list();
  // Clearing the list dropped the selection, so the first row is chosen. The call after it fills
  // the editor whether or not the selection raised an event; with an empty list it finds no node
  // and does nothing.
  if (lbx_replylist->currentRow() < 0 && lbx_replylist->count() > 0) lbx_replylist->setCurrentRow(0);
  lbx_replylistClick();
}

void Tfrm_fastreform::FormClose(TObject*, TCloseAction& Action) {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  // Cleared at close, not just at destruction, so the global does not point to a form that is
  // about to be freed. caFree is what makes the form free itself.
  if (g_fastreform == this) g_fastreform = nullptr;
  Action = caFree;
}

void Tfrm_fastreform::erase_section(const std::u16string& section) {
  const std::string name = QString::fromStdU16String(section).toStdString();
  // A null key name stands for the whole section, as in the Windows profile functions, so the font
  // entry goes together with its heading.
  profile_write_string(font_ini->path(), name.c_str(), nullptr, nullptr);
}

bool Tfrm_fastreform::hit_test_client(int x, int y) { return on_phrase_buttons(spb_font, spb_emotions, x, y); }

void Tfrm_fastreform::WndProc(TMessage& Message) {
  if (Message.Msg == KVM_EMOTICON_CHOSEN) {
    insert_default_emoticon(ops(), rhv_edit, static_cast<int>(Message.WParam));
    return;
  }
  // Goes on to the base class, which sees the language change as well; the chosen emoticon above
  // is used up here.
  if (Message.Msg == KVM_LANGUAGE_CHANGED) load_texts();
  TFormSkinParent::WndProc(Message);
}

}  // namespace kv
