// The chat window's conversation: records written into the view (incoming ones once each, the own
// echo, the recent history), the send button with its refusals in order, the record of each kind
// stored and sent, the push text, the typing notice both ways, the nudge, the send keys and the
// history menu.
#include <QApplication>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTextEdit>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include "client/conversation/chat/chat_parts.h"
#include "client/conversation/chat/fast_reply_form.h"
#include "client/conversation/chat/message_form.h"
#include "client/conversation/chat/toolbars.h"
#include "client/conversation/rich/emotions.h"
#include "client/conversation/voice/record_object.h"
#include "client/conversation/voice/wave.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/session/custom_objects.h"
#include "client/session/directory.h"
#include "client/session/msg_transceiver.h"
#include "client/session/packet_io.h"
#include "client/session/packet_sender.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/skin/drawing_board.h"
#include "client/skin/edit_menu.h"
#include "client/store/db_message.h"
#include "client/store/imdb.h"
#include "client/store/temp_custom.h"
#include "framework/commands.h"
#include "framework/session_packets.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/text_cut.h"

namespace kv {

using namespace chat_form;

namespace {

// Carries messages between a chat window, the local store and the network. Received and stored
// records meet in render_message, which lays out header, text and object placeholders and then
// asks for the record's package to be unpacked; show_downloaded_object later fills a placeholder
// by its object number. Sending starts in send_from_editor, which goes through the refusals,
// gathers text and objects, writes the echo into the view and leaves storing and dispatch to
// send_message. The font styles last used by the peer and by the user are cached per window, so a
// run of messages in one font shares one style.
constexpr TColor kIncomingNameColour = 0xFF0000;
constexpr TColor kHistoryNameColour = 0x808080;
// This limit counts UTF-16 units of the message, while the push limit below counts UTF-8 bytes of
// the finished line, sender name included.
constexpr size_t kSummaryChars = 64;
constexpr size_t kPushBytes = 511;
// Ticks of tmr_delay_send (80 ms) after a send during which the next one is refused.
constexpr int kSendDelayTicks = 3;
// Ticks of tmr_flashscreen (1 s) after a nudge during which the next one is refused.
constexpr int kNudgeCooldown = 5;
constexpr int kPlaceholderEmoticon = 96;
// Compared with the recorder's clip_length before a voice message goes out: 499 is refused, 500
// passes.
constexpr uint32_t kMinClipBytes = 500;

// Keys of the editor: Enter or Ctrl+Enter send (as the send-type menu says), the key-up ends a
// key stroke for the emoticon replacement.
class TEditorKeys : public QObject {
 public:
  explicit TEditorKeys(Tfrm_messageform* form) : QObject(form), form_(form) {}
  // Returning true swallows the event before the editor sees it; false lets the editor handle it
  // as usual. Key release and resize are therefore just observed, while paste and the sending keys
  // are taken over.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyRelease) {
      form_->change_handled = false;
      return false;
    }
    if (event->type() == QEvent::Resize) {
      form_->fit_editor_pictures();
      return false;
    }
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // The comparison matches whatever shortcut the platform uses for paste. The event is swallowed
    // so that QTextEdit does not insert the clipboard a second time.
    if (key == QKeySequence::Paste) {
      form_->paste_from_clipboard();
      return true;
    }
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    const bool ctrl = (key->modifiers() & Qt::ControlModifier) != 0;
    const bool enter_sends = form_->mmu_type01->Checked;
    const bool ctrl_enter_sends = form_->mmu_type02->Checked;
    // Shift+Enter fails this test even when Enter sends, and falls through to the editor as a line
    // break. With both menu choices checked, Enter and Ctrl+Enter both send.
    if ((!ctrl && enter_sends && (key->modifiers() & Qt::ShiftModifier) == 0) || (ctrl && ctrl_enter_sends)) {
      form_->send_from_editor();
      return true;
    }
    if (ctrl && !ctrl_enter_sends) {
      // Ctrl+Enter without its send choice is a new line as well.
      if (auto* editor = qobject_cast<QTextEdit*>(watched); editor != nullptr && !editor->isReadOnly())
        editor->textCursor().insertBlock();
      return true;
    }
    return false;
  }

 private:
  Tfrm_messageform* form_;
};

}  // namespace

// Replaces the placeholder of an object number with the file that has arrived. The extension
// decides the way: a .snd file goes to the waiting voice control in clips_, anything else to the
// picture item in the view. False means the file or its placeholder was not there, or the picture
// could not be set.
bool Tfrm_messageform::show_downloaded_object(const std::string& path, uint32_t number) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return false;
  const bool clip = QString::fromStdString(path).endsWith(QLatin1String(".snd"), Qt::CaseInsensitive);
  if (clip) {
    // Null when the view was cleared since ("Delete all" frees the controls).
    Tgui_recordobject* waiting = clips_.take(number);
    if (waiting == nullptr) return false;
    waiting->set_file(path, false);
    return true;
  }
  const Trhv_view ops;
  // Object numbers are the sender's counter of a session: a sender who started again numbers from
  // the start, so earlier messages in the view (their packages never came) may hold placeholders
  // of the same number. A package comes for the newest message that names it.
  int item = -1;
  ops.find_last_picture_item(rhv_view, QString::number(number), item);
  if (item < 0) return false;  // the view was cleared since
  // The sender's number is of use just for finding the placeholder. From here the picture gets a
  // number from the main host, shifted by kReceivedTagBase, and is registered under it, so equal
  // numbers from different senders do not meet.
  const uint32_t n = main_host().next_received_number();
  int w = 0, h = 0;
  if (!ops.set_received_picture(rhv_view, item, path, n + IMainHost::kReceivedTagBase, &w, &h)) return false;
  main_host().add_received_object(n, utf8_to_utf16(path), w, h);
  shown_pictures_.push_back(path);
  ops.scroll_to_end(rhv_view);
  return true;
}

// Builds the line "name : summary" for the push. The font prefix is skipped before the cut, so it
// uses up none of the 64 units. A message starting with a picture or voice code is replaced by the
// given wording; in other text '#' becomes a space, so "a#b" from Ann gives "Ann : a b".
std::string make_push_text(std::u16string_view own_name, std::u16string_view text, std::u16string_view photo_text,
                           std::u16string_view voice_text) {
  std::u16string summary(Tfun_commoncc::skip_font_prefix(text).substr(0, kSummaryChars));
  if (summary.size() >= 8 && summary.compare(0, 5, u"/tt:2") == 0)
    summary = photo_text;
  else if (summary.size() >= 8 && summary.compare(0, 5, u"/au:2") == 0)
    summary = voice_text;
  else
    std::replace(summary.begin(), summary.end(), u'#', u' ');
  std::u16string whole(own_name);
  whole += u" : ";
  whole += summary;
  std::string out = utf16_to_utf8(whole);
  // The byte cut comes last because the name and non-ASCII characters count too: 64 units of text
  // can take well over 64 bytes in UTF-8.
  out.resize(utf8_cut(out, kPushBytes));
  return out;
}

// ---- showing --------------------------------------------------------------------------------------

void Tfrm_messageform::show_incoming_message(const tag_db_message& record) {
  // The record id is the key: a record delivered again with an id already in shown_ids changes
  // nothing, neither the view nor received_.
  if (!shown_ids.insert(record.id).second) return;
  received_.push_back(record.id);
  if (page == kPageText && typing_visible) hide_typing();
  // Only the caption bar shows what a message changes there (the typing notice); the rest of the
  // window's background stays as it is.
  pbx_skinbg->update(0, 0, pbx_skinbg->width(), kCaptionHeight);
  render_message(rhv_view, record, false, kIncomingNameColour);
}

// Lays out one stored or received record: header, text, then the request for its objects. own_font
// skips the cached peer style; name_colour tells live messages from history rows, which decides
// how the sender line reads.
void Tfrm_messageform::render_message(Tgui_richview* view, const tag_db_message& record, bool own_font,
                                      TColor name_colour) {
  if (view == nullptr) return;
  const Trhv_view ops;
  std::u16string name;
  if (g_directory != nullptr) {
    // The guard covers just the lookup and the copy of the name, so the directory is free again
    // before the slower layout starts.
    Tread_guard g(g_directory->lock);
    if (const tag_user_data* u = g_directory->users.find_user(record.sendid)) name = u->name;
  }
  if (name.empty()) name = u"nobody";
  // The record's text fields are fixed arrays, and strnlen stops at the array's end even when no
  // terminator is inside.
  const std::string stamp(record.time, strnlen(record.time, sizeof record.time));
  std::u16string time;
  if (g_commoncc != nullptr)
    g_commoncc->format_relative_time(stamp, time);
  else
    time = utf8_to_utf16(stamp);
  // Only club messages pass the sender's id on to the header; in other conversations it is 0.
  const uint32_t link_id = kind == kClub ? record.sendid : 0;
  std::u16string body = utf8_to_utf16(std::string_view(record.message, strnlen(record.message, sizeof record.message)));
  if (body.size() > 8192) body.resize(8192);
  // The sender line of one's own rows reads as one's own; every other one as incoming.
  const bool incoming = name_colour == kIncomingNameColour || record.sendid != own_uid();
  {
    // The header line and the text are laid out, and the view told of them, once together; the
    // scroll to the end follows when both are in place.
    const Trich_content::Tbatch batch(view->content);
    if (body.rfind(u"/au:", 0) == 0)
      ops.add_voice_message_header(view, time, name, incoming, link_id);
    else
      ops.add_message_header(view, time, name, incoming, link_id);

    std::u16string_view spec, content;
    int style = kPlainStyle;
    if (split_font_prefix(body, spec, content)) {
      if (own_font) {
        tag_font_data font{};
        if (parse_font_spec_wide(spec, font)) style = ops.add_font_style(view, font);
      } else if (spec == peer_font_spec && view == rhv_view) {
        style = peer_style;
      } else {
        tag_font_data font{};
        // A prefix that cannot be parsed still counts as a prefix: it is left out of the shown
        // text, and the content takes the plain style.
        style = parse_font_spec_wide(spec, font) ? ops.add_font_style(view, font) : kPlainStyle;
        if (view == rhv_view) {
          peer_font_spec = std::u16string(spec);
          peer_style = style;
        }
      }
    } else {
      content = body;
    }
    const std::string folder = g_run_base != nullptr ? g_run_base->program_folder() : std::string();
    ops.add_message_text(view, content, style, true, false,
                         [&](Tgui_richview* v, uint32_t number, const std::u16string& code) {
                           if (code == u"/au") {
                             Tgui_recordobject* clip = Tgui_recordobject::place(v, number, 3);
                             if (clip == nullptr) return;
                             clip->corner_radius = 6;
                             clip->clip_id = number;
                             clip->notify_window = v->Handle();
                             clip->set_file(std::string(), false);
                             clips_.add(number, clip);
                             return;
                           }
                           ops.add_picture_file(v, default_emoticon_file(folder, kPlaceholderEmoticon), number, false);
                         });
  }
  ops.scroll_to_end(view);
  // Unpacking is asked for after the text is laid out, because a file that arrives before its
  // placeholder exists would find nothing to fill.
  if (record.customobj[0] != 0 && g_run_base != nullptr) {
    std::string package;
    const std::string package_name(record.customobj, strnlen(record.customobj, sizeof record.customobj));
    if (g_run_base->make_object_package_path(package_name, package) && g_customobj_ungroup != nullptr)
      g_customobj_ungroup->unpack(package, Handle());
  }
}

// Shows an object of one's own message straight from its local file, found through temp_objects.
// Nothing has to be waited for, so a voice clip gets its path at once and is not entered in
// clips_. An unknown number or a missing file shows nothing.
void Tfrm_messageform::show_own_object(Tgui_richview* view, uint32_t number) {
  const tag_temp_object_node* node = temp_objects ? temp_objects->find(static_cast<int32_t>(number)) : nullptr;
  std::error_code ec;
  const std::string path = node != nullptr ? utf16_to_utf8(node->path) : std::string();
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return;
  if (QString::fromStdString(path).endsWith(QLatin1String(".snd"), Qt::CaseInsensitive)) {
    Tgui_recordobject* clip = Tgui_recordobject::place(view, number, 3);
    if (clip == nullptr) return;
    clip->corner_radius = 6;
    clip->clip_id = number;
    clip->notify_window = view->Handle();
    clip->set_file(path, false);
    return;
  }
  Trhv_view().add_view_picture(view, path, number);
}

namespace {

// The last `count` rows of a conversation from the local store. A store that refuses the query (a
// damaged file, a table gone) is logged and named in the answer's text; the window goes on
// without those rows.
bool read_last_rows(Tdb_message_list& rows, uint32_t party, int32_t type, int count, QString* failure) {
  const Tsql_status s = g_dbx_imdb->step([&] { g_dbx_imdb->select_last_party_messages(rows, party, type, count); });
  if (s.ok()) return true;
  // Rows read before the failure are dropped, so a caller does not show part of a history as if it
  // were the whole.
  rows.clear();
  log_error("chat window: the history with %u could not be read: %s", party, s.message());
  QString told = text_of("messageform_historyfailed");
  // A translation without the %s mark gets one appended, so the store's message is still told:
  // "Failed" with "disk error" becomes "Failed disk error".
  if (!told.contains(QStringLiteral("%s"))) told += QStringLiteral(" %s");
  *failure = told.replace(QStringLiteral("%s"), QString::fromUtf8(s.message())).trimmed();
  return false;
}

}  // namespace

// Starts the view afresh with the last rows and returns how many were shown. Unlike
// show_opening_history it clears first, includes rows not yet marked as shown, and puts up a
// notice when there are none.
int Tfrm_messageform::show_recent_history(int count) {
  rhv_view->clear_all();
  // The controls went with the view's content, so their entries must go too; otherwise a late
  // voice file would be given to a control that no longer exists.
  clips_.clear();
  // The cached style number refers to the content just cleared. Forgetting the spec makes the next
  // font prefix register its style again.
  peer_font_spec.clear();
  peer_style = kPlainStyle;
  if (kind != kUser && kind != kClub) return 0;
  Tdb_message_list rows;
  QString failure;
  if (g_dbx_imdb != nullptr && g_dbx_imdb->is_open() && count > 0 &&
      !read_last_rows(rows, target_id, kind == kClub ? kMsgClub : kMsgPersonal, count, &failure)) {
    show_in_view_notice(failure);
    return 0;
  }
  if (rows.empty()) {
    show_in_view_notice(text_of("message_error_nohis"));
    return 0;
  }
  for (auto& row : rows) render_message(rhv_view, *row, false, kHistoryNameColour);
  Trhv_view().add_line_with_emoticons(rhv_view, u"/ln", kNoticeStyle);
  Trhv_view().scroll_to_end(rhv_view);
  return static_cast<int>(rows.size());
}

// Puts earlier rows into the view without clearing it. An empty result stays silent, and the
// closing line is drawn only when at least one row was shown.
int Tfrm_messageform::show_opening_history(int count) {
  if ((kind != kUser && kind != kClub) || count <= 0 || g_dbx_imdb == nullptr || !g_dbx_imdb->is_open()) return 0;
  Tdb_message_list rows;
  QString failure;
  if (!read_last_rows(rows, target_id, kind == kClub ? kMsgClub : kMsgPersonal, count, &failure)) {
    show_in_view_notice(failure);
    return 0;
  }
  int shown = 0;
  for (auto& row : rows) {
    // Rendering this row here as well would show it twice, since render_message does not enter
    // history rows in shown_ids.
    if (row->showed == 0) continue;  // still waiting: the dispatcher shows it as a new message
    render_message(rhv_view, *row, false, kHistoryNameColour);
    ++shown;
  }
  if (shown == 0) return 0;
  Trhv_view().add_line_with_emoticons(rhv_view, u"/ln", kNoticeStyle);
  Trhv_view().scroll_to_end(rhv_view);
  return shown;
}

void Tfrm_messageform::history_menu_click(int tag) {
  switch (tag) {
    case 2:
      show_recent_history(15);
      break;
    case 3: {
      QString answer;
      bool ok = false;
      // ask_text, when set, takes the place of the input dialog.
      if (ask_text)
        ok = ask_text(text_of("messageform_his_cusstr1"), text_of("messageform_his_cusstr2"), &answer);
      else
        ok = services().dialogs->input_box(this, text_of("messageform_his_cusstr1"), text_of("messageform_his_cusstr2"),
                                           &answer);
      // A cancelled dialog, an empty answer and text that is not a number all give 0, and the view
      // is left as it was. " 20 " is trimmed and shows 20 rows.
      const int n = ok ? answer.trimmed().toInt() : 0;
      if (n > 0) show_recent_history(n);
      break;
    }
    case 4:
      rhv_view->clear_all();
      clips_.clear();
      break;
    case 5:
      // The two arguments exclude each other: a club passes its id second with 0 first, any other
      // kind the reverse.
      main_host().open_history(kind == kClub ? 0 : target_id, kind == kClub ? target_id : 0);
      break;
    default:
      break;
  }
}

// ---- sending --------------------------------------------------------------------------------------

void Tfrm_messageform::update_send_button() {
  // The check for an empty editor applies to the text page alone; on the other pages the content
  // may be a drawing, a clip or files.
  but_sendmsg->Enabled = may_send() && (page != kPageText || !Trhv_edit().is_empty(rhv_edit));
}

// Runs one send from start to end. The refusals come first and return with the editor untouched;
// after the wait cursor is set the function runs through to its end, where editor, recorder and
// timers are reset.
void Tfrm_messageform::send_from_editor() {
  if (!may_send()) return;
  // A send soon after the last one is refused with the notice; the line stays in the editor.
  if (send_delay > 0) {
    show_in_view_notice(text_of("messageform_senddaleystr"));
    return;
  }
  if (page == kPageVoice) {
    if (!recorder || recorder->clip_length() < kMinClipBytes) {
      info_box(this, "messageform_msgbox2");
      return;
    }
    if (recording) stop_recording();
  }
  if (kind == kMulti && page == kPageFile) {
    // The group files chosen on the file page wait for this: their uploads start now.
    if (!file_list || file_list->count_send_nodes() == 0)
      info_box(this, "transfile_ts_selectgf");
    else
      file_list->start_pending_offline();
    return;
  }
  std::vector<uint32_t> recipients;
  switch (kind) {
    case kUser:
      // Either the general right or the permission for this one contact is enough. Without a
      // directory the general right alone decides.
      if (!has_right(6) && !(g_directory != nullptr && g_directory->permission.is_contact_allowed(target_id))) {
        info_box(this, "purviewinfo_pur_box5");
        return;
      }
      break;
    case kClub:
      if (!has_right(7)) {
        info_box(this, "purviewinfo_pur_box9");
        return;
      }
      break;
    case kMulti: {
      if (!has_right(11)) {
        info_box(this, "purviewinfo_pur_box15");
        return;
      }
      const bool only_online = ckb_onlyonline->isChecked();
      // The recipients are gathered before anything is packed or echoed, so a selection that comes
      // to nobody leaves the message in place.
      if (collect_multi_recipients(only_online, recipients) == 0) {
        info_box(this, only_online ? "messageform_msgboxobdnull" : "messageform_msgboxbdnull");
        return;
      }
      break;
    }
    default:
      return;
  }
  // Paired with restoreOverrideCursor below. A return added between the two would leave the whole
  // application with the wait cursor.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  const Trhv_edit editor;
  if (page == kPagePaint && velpaint) {
    // The drawing goes as a picture in front of the editor's content.
    const std::string drawing = new_temp_file(".png");
    // The picture must be in the editor before get_message_text runs, as that call collects both
    // its code and its file. If saving fails, the message goes on without the drawing.
    if (velpaint->save_png(QString::fromStdString(drawing)))
      insert_picture(drawing, true);
    else
      log_warn("chat window: the drawing could not be saved as %s", drawing.c_str());
  }
  Tfun_customobj_group group(Handle());
  std::u16string text;
  if (page == kPageVoice) {
    const uint32_t n = g_run_base != nullptr ? ++g_run_base->picture_counter : 201;
    // A voice message is just this code with a fresh object number: number 17 gives "/au:17:". The
    // same number goes into the package, which lets the receiver match the clip to its
    // placeholder.
    text = u"/au:" + utf8_to_utf16(std::to_string(n)) + u":";
    if (!temp_objects) temp_objects = std::make_unique<Tfun_temp_custom>(static_cast<uint32_t>(Handle()));
    group.add_object(recorder->path(), n, false);
    // Entered before the echo is written, because show_own_object looks up the clip's path here.
    temp_objects->add(utf8_to_utf16(recorder->path()), static_cast<int32_t>(n), 0, 0, 0);
  } else {
    // The callback gets the number of an object met in the text and adds its file to the package.
    // Numbers that temp_objects does not know are left out of the package.
    editor.get_message_text(rhv_edit, text, Trhv_edit::kMessageCapacity, [&](uint32_t n) {
      const tag_temp_object_node* node = temp_objects ? temp_objects->find(static_cast<int32_t>(n)) : nullptr;
      if (node != nullptr) group.add_object(utf16_to_utf8(node->path), n, node->delete_after_pack != 0);
    });
  }
  if (!text.empty()) {
    tag_font_data font{};
    editor.get_font(rhv_edit, font);
    std::u16string spec;
    format_font_spec_wide(&font, spec);
    // A message to many has no echo, as it belongs to several conversations; the closing info box
    // confirms it instead.
    if (kind != kMulti) {
      const Trhv_view ops;
      // One's own line carries its time in the form every received line shows ("%02d:%02d" today).
      const std::string now = local_time_text();
      std::u16string time;
      if (g_commoncc != nullptr)
        g_commoncc->format_relative_time(now, time);
      else
        time = utf8_to_utf16(now.size() > 11 ? now.substr(11, 5) : now);
      std::u16string name = g_run_base != nullptr ? g_run_base->my_name : std::u16string();
      if (g_directory != nullptr) {
        Tread_guard g(g_directory->lock);
        if (const tag_user_data* me = g_directory->users.find_user(own_uid())) name = me->name;
      }
      if (page == kPageVoice)
        ops.add_voice_message_header(rhv_view, time, name, false, 0);
      else
        ops.add_message_header(rhv_view, time, name, false, 0);
      // As with the peer's font, a new style is registered only when the font differs from that of
      // the last own message.
      if (spec != own_font_spec) {
        own_font_spec = spec;
        own_style = ops.add_font_style(rhv_view, font);
      }
      ops.add_message_text(
          rhv_view, text, own_style, true, true,
          [this](Tgui_richview* v, uint32_t number, const std::u16string&) { show_own_object(v, number); });
      ops.scroll_to_end(rhv_view);
      fit_view_pictures();
    }
    std::string package_name, package_path;
    const int packed = group.count() > 0 ? group.pack(package_name, package_path) : 0;
    std::u16string message;
    // A club message always carries its font. Elsewhere the prefix is left out when the font
    // equals the user's default, and the receiver's render_message then shows the text in the
    // plain style.
    bool prefix = kind == kClub;
    if (!prefix) {
      std::u16string default_spec(kDefaultFontSpec);
      if (g_optiondata != nullptr && g_optiondata->get_default_font() != nullptr)
        format_font_spec_wide(g_optiondata->get_default_font(), default_spec);
      prefix = spec != default_spec;
    }
    if (prefix) message = spec;
    message += text;
    send_message(message, package_name, recipients);
    // The package goes up once the message names it; the receivers fetch it when told.
    if (packed > 0 && !package_name.empty() && !package_path.empty()) upload_package(package_name, package_path);
  }
  if (page == kPagePaint && velpaint) velpaint->apply_pen();
  rhv_edit->clear_all();
  rhv_edit->use_input_font();
  QApplication::restoreOverrideCursor();
  // The count is set to 3 ticks of 80 ms, so the next send is refused for roughly a quarter of a
  // second.
  send_delay = kSendDelayTicks;
  tmr_delay_send->Enabled = true;
  tmr_delay_send_inputing_cmd->Enabled = false;
  if (kind == kUser && owner_window != 0) KVM_CHAT_SENT.post(owner_window, target_id);
  // The recorder is let go after packing and echo, since both take the clip's path from it.
  recorder.reset();
  recording = false;
  pbx_recordprogress->Invalidate();
  update_send_button();
  if (rhv_edit->isEnabled()) rhv_edit->setFocus();
  if (kind == kMulti && !text.empty()) info_box(this, "messageform_bgmsgsucc");
}

// Fills one record and stores and sends it according to the kind of conversation. False means the
// kind cannot be sent: the peer is absent, the recipient list is empty or the kind is unknown. A
// true result does not report whether the transceiver took the record.
bool Tfrm_messageform::send_message(const std::u16string& text, const std::string& package_name,
                                    const std::vector<uint32_t>& recipients) {
  auto record = std::make_unique<tag_db_message>();
  // The zeroed record also terminates the strings: the copies below stop one byte short of each
  // array, so the last byte stays 0.
  std::memset(record.get(), 0, sizeof(tag_db_message));
  tag_db_message& r = *record;
  const uint32_t me = own_uid();
  r.sendid = me;
  r.showed = 1;
  const std::string stamp = local_time_text();
  std::strncpy(r.time, stamp.c_str(), sizeof r.time - 1);
  std::strncpy(r.customobj, package_name.c_str(), sizeof r.customobj - 1);
  std::string utf8 = utf16_to_utf8(text);
  utf8.resize(utf8_cut(utf8, sizeof r.message - 1));
  std::memcpy(r.message, utf8.data(), utf8.size());
  auto send = [&](const tag_db_message& rec, std::string_view push, const std::vector<uint32_t>* list) {
    // send_record, when set, replaces the transceiver. The window handle goes along only with a
    // recipient list; single and club messages pass 0.
    if (send_record) return send_record(rec, push, list);
    if (g_message_transceiver == nullptr) return false;
    return g_message_transceiver->send_message(rec, push, list, list != nullptr ? static_cast<uintptr_t>(Handle()) : 0);
  };
  Tdbx_imdb* store = g_dbx_imdb != nullptr && g_dbx_imdb->is_open() ? g_dbx_imdb : nullptr;
  switch (kind) {
    case kUser: {
      if (!peer_present_) return false;
      r.recvid = target_id;
      r.type = kMsgPersonal;
      // Stored first: the record goes out in its stored form, as every receiver reads it.
      if (store != nullptr) store->insert(&r, kPartMessages);
      std::u16string own_name = g_run_base != nullptr ? g_run_base->my_name : std::u16string();
      if (g_directory != nullptr) {
        Tread_guard g(g_directory->lock);
        if (const tag_user_data* u = g_directory->users.find_user(me)) own_name = u->name;
      }
      const std::string push = make_push_text(own_name, text, text_of("messageform_pushphoto").toStdU16String(),
                                              text_of("messageform_pushvoice").toStdU16String());
      send(r, push, nullptr);
      return true;
    }
    case kClub:
      r.sendcid = target_id;
      r.recvid = target_id;
      r.type = kMsgClub;
      if (store != nullptr) store->insert(&r, kPartMessages);
      send(r, std::string_view(), nullptr);
      return true;
    case kMulti: {
      if (recipients.empty()) return false;
      r.type = kMsgMultiParty;
      r.recvid = 0;
      // One record with the whole list goes out, not one per recipient. The loop below is for the
      // local store alone.
      send(r, std::string_view(), &recipients);
      begin_progress();
      const int count = static_cast<int>(recipients.size());
      for (int i = 0; i < count; ++i) {
        // Each recipient gets a personal copy, so the message turns up in that person's history,
        // which is read by party and personal type. The id is zeroed so that no copy carries over
        // the id of the shared record.
        tag_db_message copy = r;
        copy.id = 0;
        copy.recvid = recipients[static_cast<size_t>(i)];
        copy.type = kMsgPersonal;
        if (store != nullptr) store->insert(&copy, kPartMessages);
        set_progress(i + 1, count);
      }
      end_progress();
      return true;
    }
    default:
      return false;
  }
}

// Walks the tree for checked users, without repeats and without the user's own id, and returns
// their number. Someone listed under two groups is added once, at the first place found.
int Tfrm_messageform::collect_multi_recipients(bool only_online, std::vector<uint32_t>& out) {
  out.clear();
  std::set<uint32_t> seen;
  const uint32_t me = own_uid();
  std::vector<QTreeWidgetItem*> stack;
  // Pushed from last to first, here and for children, so that the stack hands the nodes out in the
  // tree's order from top to bottom.
  for (int i = tvw_msgformlist->topLevelItemCount() - 1; i >= 0; --i) stack.push_back(tvw_msgformlist->topLevelItem(i));
  // Held on the heap because the guard exists only when there is a directory. It lasts for the
  // whole walk, which covers the status lookups in the loop.
  std::unique_ptr<Tread_guard> g;
  if (g_directory != nullptr) g = std::make_unique<Tread_guard>(g_directory->lock);
  while (!stack.empty()) {
    QTreeWidgetItem* node = stack.back();
    stack.pop_back();
    for (int i = node->childCount() - 1; i >= 0; --i) stack.push_back(node->child(i));
    if (node->data(0, kNodeKindRole).toInt() != kNodeUser || node->data(0, kCheckRole).toInt() != 2) continue;
    const uint32_t uid = node->data(0, Qt::UserRole).toUInt();
    if (uid == 0 || uid == me) continue;
    if (only_online) {
      // With only_online set, a user the directory does not know is left out, just like one whose
      // status is 3 or higher.
      const tag_user_data* u = g_directory != nullptr ? g_directory->users.find_user(uid) : nullptr;
      if (u == nullptr || u->status >= 3) continue;
    }
    if (seen.insert(uid).second) out.push_back(uid);
  }
  return static_cast<int>(out.size());
}

// ---- the editor and the typing notice ------------------------------------------------------------

void Tfrm_messageform::install_editor_keys() {
  // The form is the filter's parent and deletes it, so nothing else has to keep the pointer.
  rhv_edit->installEventFilter(new TEditorKeys(this));
  rhv_edit->OnChange = method(this, &Tfrm_messageform::rhv_editChange);
  rhv_edit->OnPopup = popup_edit_menu;
  change_handled = false;
}

void Tfrm_messageform::rhv_editChange(TObject*) {
  if (g_run_base == nullptr || !g_run_base->no_emotion) on_editor_changed();
  update_send_button();
  rhv_edit->setVerticalScrollBarPolicy(rhv_edit->verticalScrollBar()->maximum() > 0 ? Qt::ScrollBarAsNeeded
                                                                                    : Qt::ScrollBarAlwaysOff);
}

void Tfrm_messageform::on_editor_changed() {
  // The change the replacement itself makes is not handled again.
  if (change_handled) return;
  // Replacing a typed emoticon changes the editor and so calls back in here; the flag must be set
  // before the call to stop that second round.
  change_handled = true;
  Trhv_edit().replace_typed_emoticon(rhv_edit);
  change_handled = false;
  if (kind != kUser || Trhv_edit().is_empty(rhv_edit)) return;
  int state = 4;
  if (g_directory != nullptr) {
    Tread_guard g(g_directory->lock);
    if (const tag_user_data* u = peer()) state = u->status;
  }
  // A running timer is left alone, so steady typing does not keep pushing its tick back. An
  // unknown peer keeps the state 4 and starts nothing; a send switches the timer off.
  if (state < 4 && !tmr_delay_send_inputing_cmd->Enabled) tmr_delay_send_inputing_cmd->Enabled = true;
}

void Tfrm_messageform::send_typing_notice() {
  if (kind != kUser || !peer_present_) return;
  packet_sender().send(write_relay_to_user({.sender = own_uid(), .target = target_id}));
}

void Tfrm_messageform::hide_typing() { set_typing(false); }

// Sends a nudge to the peer or says why not: the right is checked first, then the cooldown, then
// the peer's status. A peer missing from the directory counts as offline.
void Tfrm_messageform::nudge() {
  if (kind != kUser || !peer_present_) return;
  if (!has_right(9)) {
    info_box(this, "purviewinfo_pur_box16");
    return;
  }
  if (nudge_cooldown > 0) {
    show_in_view_notice(text_of("messageform_senddaleystr"));
    return;
  }
  int state = 4;
  if (g_directory != nullptr) {
    Tread_guard g(g_directory->lock);
    if (const tag_user_data* u = peer()) state = u->status;
  }
  if (state == 4) {
    show_in_view_notice(text_of("messageform_userofflinetp"));
  } else {
    packet_sender().send(write_relay_desktop({.sender = own_uid(), .target = target_id}));
    show_in_view_notice(text_of("messageform_userofflinetpok"));
  }
  // Set for the offline answer as well, so repeated clicks do not fill the view with the same
  // notice.
  nudge_cooldown = kNudgeCooldown;
  tmr_flashscreen->Enabled = true;
}

}  // namespace kv
