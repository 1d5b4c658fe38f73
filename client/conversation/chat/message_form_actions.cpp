// The chat window's actions: the top buttons, the screen capture, the input pages (voice
// recording, drawing, files) and the progress window of the multi-party sends.
#include <QApplication>
#include <QFile>
#include <QFont>
#include <QIcon>
#include <QMovie>
#include <QPixmap>

#include <algorithm>
#include <cmath>

#include "client/conversation/chat/chat_parts.h"
#include "client/conversation/chat/message_dispatcher.h"
#include "client/conversation/chat/message_form.h"
#include "client/conversation/chat/pickers.h"
#include "client/conversation/chat/toolbars.h"
#include "client/conversation/voice/wave.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/skin/drawing_board.h"
#include "client/skin/skinres.h"
#include "client/store/imdb.h"
#include "client/store/sqlite_tables.h"
#include "platform/codepage.h"
#include "platform/log.h"

namespace kv {

using namespace chat_form;

namespace {

constexpr int kPenWidth = 5;
// One 28-byte frame stands for 20 ms of sound, so a second takes 50 frames or 1400 bytes.
// paint_record_progress() needs both values to turn a clip's length into seconds.
constexpr uint32_t kClipFrameBytes = 28, kFrameMs = 20;
// At a bar width of 300 pixels the coloured part is full after 60 seconds; beyond that only the
// figure under it goes on rising.
constexpr int kPixelsPerSecond = 5;
constexpr TColor kVoiceBarBackground = 0xE0E0E0, kVoiceBarColour = 0x2DA32D;  // 0x00BBGGRR

}  // namespace

// ---- top buttons ---------------------------------------------------------------------------------

void Tfrm_messageform::tbt_clubClick(TkvFlatButton* button) {
  // The three top buttons share this handler, and the button's Tag picks the action. Focus goes
  // back to the editor before anything else, even offline, so a click does not interrupt typing.
  if (button == nullptr) return;
  button->clearFocus();
  if (rhv_edit->isEnabled() && rhv_edit->isVisible()) rhv_edit->setFocus();
  if (offline) return;
  IMainHost& main = main_host();
  const uint32_t me = g_run_base != nullptr ? g_run_base->my_uid : 0;
  switch (button->Tag) {
    case 1:
      if (kind == kClub) {
        // The owner stays 0 when the club cannot be looked up. That does not match a non-zero uid,
        // so the user gets the refusal and not the editor.
        uint32_t owner = 0;
        if (g_directory != nullptr) {
          // The creator's id is copied out under the read lock, and the lock ends with this block.
          // It is therefore not held while a box or the club editor is open, and the club pointer
          // is not used after it.
          Tread_guard g(g_directory->lock);
          if (const tag_ui_clubdata* c = club()) owner = c->creator;
        }
        if (owner != me) {
          info_box(this, "message_conferned");
          return;
        }
        main.open_club_editor(target_id);
        return;
      }
      // Outside a club window the same button opens the club form, which takes right 13 and not
      // ownership.
      if (!has_right(13)) {
        info_box(this, "purviewinfo_pur_box3");
        return;
      }
      main.open_club_form();
      return;
    case 2:
      if (kind == kUser) {
        for (TMenuItem* item : {mmu_sendfile, mmu_senddir, mmu_sendofflinefile, mmu_filesetting, mmu_filehistory})
          item->Enabled = !offline;
        const QPoint at = button->mapToGlobal(QPoint(0, button->height()));
        ppm_filemenu->Popup(at.x(), at.y());
      } else {
        // Club and multi-party windows have no menu here; the click goes straight to the send
        // command.
        send_file_command();
      }
      return;
    case 3:
      if (kind == kUser) {
        main.open_multiparty();
      } else if (kind == kClub) {
        if (!has_right(11)) {
          info_box(this, "purviewinfo_pur_box15");
          return;
        }
        // The multi-party window is asked for with target 0 because it has no single partner. The
        // club's id reaches it afterwards through show_club_members().
        Tfrm_messageform* multi =
            g_message_dispatcher != nullptr ? g_message_dispatcher->open_chat_window(0, kMulti, true) : nullptr;
        if (multi == nullptr) return;
        // raise() changes the stacking order but does not restore a minimised window, so that has
        // to happen first.
        if (multi->isMinimized()) multi->showNormal();
        multi->raise();
        multi->show_club_members(target_id);
        multi->select_page(kPageText);
      } else if (kind == kMulti) {
        select_page(kPageText);
      }
      return;
    default:
      return;
  }
}

// ---- capture -------------------------------------------------------------------------------------

void Tfrm_messageform::start_capture() {
  if (mmu_minform->Checked) {
    hide();
    if (g_optiondata != nullptr) {
      // The position is stored before the minimised state is set, while x() and y() still describe
      // the normal window.
      g_optiondata->write_int("capturetemp", "parentleft", x());
      g_optiondata->write_int("capturetemp", "parenttop", y());
    }
    // The window stays minimised while the picture is taken; its task-bar entry remains.
    setWindowState(windowState() | Qt::WindowMinimized);
    // A state set on a hidden window takes effect when it is next shown, so this show() brings the
    // window back minimised.
    show();
  }
  // The capture posts the picture's path back (KVM_CLIPBOARD_FILE), inserted into the editor.
  main_host().start_capture(Handle());
}

// ---- pages ---------------------------------------------------------------------------------------

void Tfrm_messageform::select_page(int new_page) {
  // The range test relies on the page constants being consecutive from kPageVoice to kPageText. A
  // refused number leaves the current page as it was.
  if (new_page < kPageVoice || new_page > kPageText) return;
  if (new_page == kPageFile && kind != kMulti) return;
  page = new_page;
  if (page == kPagePaint) {
    // The board is made on the first visit to the paint page. Later visits skip this block, so
    // they neither create a second board nor reset the pen.
    if (!velpaint) {
      velpaint = std::make_unique<Tgui_velpaint>(pnl_velpaint, Handle());
      velpaint->create_board();
      velpaint->set_style(Tgui_velpaint::kPen, kPenWidth, clBlack, clWhite);
    }
    velpaint->set_visible(true);
    if (paint_toolbar) paint_toolbar->set_down(8);
  }
  if (page == kPageFile && kind == kMulti && !file_list_shown) show_file_list();
  // Each of these buttons reads the current page when it paints itself, so both the one left and
  // the one entered must be redrawn.
  for (TkvPaintBox* b : {pbx_subbut_record, pbx_subbut_file, pbx_subbut_paint, pbx_subbut_message}) b->Invalidate();
  update_send_button();
  layout();
  if (velpaint && page == kPagePaint) velpaint->grow_canvas();
  if (page == kPageText && rhv_edit->isEnabled() && rhv_edit->isVisible()) rhv_edit->setFocus();
}

// The one button both starts and stops: a click while recording ends the clip, any other click
// begins a new one.
void Tfrm_messageform::spb_recordClick() {
  if (recording) {
    stop_recording();
    return;
  }
  // Any other recording window stops (the main window passes this on).
  if (owner_window != 0) KVM_VOICE_RECORDING.send(owner_window, Handle());
  // The assignment frees the recorder of the previous clip, which stop_recording() leaves in place
  // so that the bar can still show its length.
  recorder = std::make_unique<TWave_Record>(Handle());
  recorder->start();
  if (!recorder->capturing()) {
    // No input could be opened (no sound device or sound server): nothing pretends to record.
    recorder.reset();
    info_box(this, "messageform_recordnodevice");
    return;
  }
  // The flag is set only once the input is known to be open, so the failure path above leaves the
  // button in its idle look.
  recording = true;
  show_record_look();
  pbx_recordprogress->Invalidate();
}

// Brings caption, hint, picture and mark in line with the recording flag. Callers must change the
// flag first, since everything here is chosen from it.
void Tfrm_messageform::show_record_look() {
  const char* hint = recording ? "messageform_recordpause" : "messageform_recordplay";
  spb_record->Caption = text_of(hint);
  spb_record->setToolTip(text_of(hint));
  // The button's picture: stop while recording, record otherwise (magenta is see-through).
  const TBitmap* face =
      g_skinres != nullptr ? g_skinres->get_image(recording ? "image_audio_stop" : "image_audio_record") : nullptr;
  if (face != nullptr && !face->image().isNull()) {
    // ARGB32 gives each pixel a 32-bit value with its own alpha, which the loop below relies on.
    // The work is done on a separate QImage, so the skin's own picture keeps its magenta.
    QImage keyed = face->image().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < keyed.height(); ++y) {
      auto* row = reinterpret_cast<QRgb*>(keyed.scanLine(y));
      // The mask drops the alpha byte, so 0xFFFF00FF and 0x00FF00FF both count as magenta. Writing
      // 0 makes the pixel fully transparent.
      for (int x = 0; x < keyed.width(); ++x)
        if ((row[x] & 0xFFFFFF) == 0xFF00FF) row[x] = 0;
    }
    spb_record->setIcon(QIcon(QPixmap::fromImage(keyed)));
    spb_record->setIconSize(keyed.size());
    spb_record->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  }
  // The button takes the width of its picture and caption, and the page is laid out again so the
  // wider button stays inside it.
  spb_record->resize(std::max(60, spb_record->sizeHint().width()), spb_record->height());
  layout_voice_page();
  // The recording mark beside the bar: animated while recording, standing still otherwise.
  if (record_mark == nullptr && g_run_base != nullptr) {
    const QString gif = QString::fromStdString(g_run_base->program_folder() + "/misc/default/record.gif");
    if (QFile::exists(gif)) {
      // The movie is created once and owned by the window. If the file is absent the pointer stays
      // null, and the next call looks for it again.
      record_mark = new QMovie(gif, QByteArray(), this);
      QObject::connect(record_mark, &QMovie::frameChanged, this, [this](int) {
        img_mic->Picture.image() = record_mark->currentImage();
        img_mic->update();
      });
    }
  }
  // Without a usable animation the method ends here; the button has already been updated by then.
  if (record_mark == nullptr || !record_mark->isValid()) return;
  if (recording) {
    record_mark->start();
  } else {
    record_mark->stop();
    // stop() alone would freeze the mark on whatever frame it had reached, so it is taken back to
    // the first one.
    record_mark->jumpToFrame(0);
  }
  img_mic->Picture.image() = record_mark->currentImage();
  img_mic->update();
}

// Ends the clip and writes it to a temporary file. stop() comes before save() so that capture has
// ended when the data is written; a failed save is logged and the button still returns to its idle
// look.
void Tfrm_messageform::stop_recording() {
  recording = false;
  if (recorder) {
    recorder->stop();
    const std::string path = new_temp_file(".snd");
    if (!recorder->save(path)) log_warn("chat window: the voice clip could not be saved as %s", path.c_str());
  }
  show_record_look();
  pbx_recordprogress->Invalidate();
}

// Draws the bar from the recorder's length at the moment of painting, so it advances only when
// something invalidates the box. With no recorder it shows 0 seconds.
void Tfrm_messageform::paint_record_progress(TObject*) {
  TCanvas* c = pbx_recordprogress->Canvas();
  const int w = pbx_recordprogress->width(), h = pbx_recordprogress->height();
  c->Brush->Color = kVoiceBarBackground;
  c->FillRect(TRect(0, 12, w, 24));
  const uint32_t bytes = recorder ? recorder->clip_length() : 0;
  // The time is rounded up to whole seconds: 1428 bytes are 51 frames or 1020 ms, and (1020 + 999)
  // / 1000 gives 2. A partial frame is dropped by the first division, so 27 bytes count as 0.
  const int seconds = static_cast<int>((bytes / kClipFrameBytes * kFrameMs + 999) / 1000);
  c->Brush->Color = kVoiceBarColour;
  c->FillRect(TRect(0, 12, std::min(w, seconds * kPixelsPerSecond), 24));
  QString pattern = text_of("messageform_recordtime");
  if (pattern.isEmpty()) pattern = QStringLiteral("%d s");
  c->Brush->Style = bsClear;
  c->Font->Color = clBlack;
  // The figure is put in by plain text replacement, not by printf-style formatting, so a
  // translated pattern that lacks %d is simply shown without it.
  c->TextOut(0, 26, QString(pattern).replace(QStringLiteral("%d"), QString::number(seconds)));
  (void)h;
}

// ---- progress --------------------------------------------------------------------------------------

void Tfrm_messageform::begin_progress() {
  // The editor and the send and close buttons stay disabled until end_progress() runs, so each
  // call here must be paired with one to it.
  for (QWidget* w : std::initializer_list<QWidget*>{rhv_edit, but_sendmsg, but_close, but_sendgroupfile})
    w->setEnabled(false);
  if (progress == nullptr) progress = create_form<Tfrm_progressform>(this);
  progress->move(x() + (width() - progress->width()) / 2, y() + (height() - progress->height()) / 2);
  if (g_vclcommon != nullptr) g_vclcommon->set_stay_on_top(progress, true);
  progress->Show();
}

// The counter goes up on every call, whether or not a progress window exists.
void Tfrm_messageform::set_progress(int position, int count) {
  ++progress_shown;
  // The window repaints its figures at once; no messages are pumped inside the send.
  if (progress != nullptr) progress->set_progress(position, count);
}

void Tfrm_messageform::end_progress() {
  if (progress != nullptr) {
    progress->allow_close();
    progress->hide();
    // Deletion waits for the event loop, so events still queued for the window do not meet a freed
    // object. Clearing the pointer lets the next begin_progress() create a new one.
    progress->deleteLater();
    progress = nullptr;
  }
  // If the window went offline during the send, the controls stay disabled.
  for (QWidget* w : std::initializer_list<QWidget*>{rhv_edit, but_sendmsg, but_close, but_sendgroupfile})
    w->setEnabled(!offline);
  update_send_button();
}

// Stores one kPartFiles row per recipient, using a single copy of the node's record, and reports
// each step. An empty recipient list still opens and closes the progress window.
void Tfrm_messageform::record_multi_file(const tag_file_data* row) {
  // The row is the node's: read only while a node of this window's list still holds it (the
  // transfers may have ended since the node posted it).
  if (row == nullptr || !file_list || !file_list->find_node_by_record(row, nullptr)) return;
  begin_progress();
  std::vector<uint32_t> recipients;
  collect_multi_recipients(ckb_onlyonline->isChecked(), recipients);
  tag_file_data copy = *row;
  // A missing or closed database leaves this null; the loop then counts through the recipients
  // without storing anything.
  Tdbx_imdb* store = g_dbx_imdb != nullptr && g_dbx_imdb->is_open() ? g_dbx_imdb : nullptr;
  const int count = static_cast<int>(recipients.size());
  for (int i = 0; i < count; ++i) {
    copy.user_id = recipients[static_cast<size_t>(i)];
    // insert() receives a pointer to the copy and could write to it, so the id is set back to 0
    // for each recipient.
    copy.id = 0;
    if (store != nullptr) store->insert(&copy, kPartFiles);
    set_progress(i + 1, count);
  }
  end_progress();
}

}  // namespace kv
