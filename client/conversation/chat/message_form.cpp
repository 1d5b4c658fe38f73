#include "client/conversation/chat/message_form.h"

#include <QApplication>
#include <QColorDialog>
#include <QDateTime>
#include <QFile>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTreeWidgetItemIterator>

#include <algorithm>
#include <filesystem>
#include <system_error>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "client/conversation/chat/chat_parts.h"
#include "client/conversation/chat/emotions_form.h"
#include "client/conversation/chat/pickers.h"
#include "client/conversation/chat/select_color_form.h"
#include "client/conversation/chat/skin_painter.h"
#include "client/conversation/chat/toolbars.h"
#include "client/conversation/voice/record_object.h"
#include "client/conversation/voice/wave.h"
#include "client/foundation/dll_kvview.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/gui/drop_target.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/services.h"
#include "client/session/broadcast_list.h"
#include "client/session/custom_objects.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/packet_io.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/skin/ad_banners.h"
#include "client/skin/contact_tree.h"
#include "client/skin/drawing_board.h"
#include "client/skin/photoview.h"
#include "client/skin/queryclose_form.h"
#include "client/skin/skinres.h"
#include "client/store/db_message.h"
#include "client/store/sqlite_tables.h"
#include "client/store/temp_custom.h"
#include "client/transfer/core/file_stores.h"
#include "client/transfer/core/http_task.h"
#include "framework/commands.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/log.h"

namespace kv {

namespace chat_form {

QString text_of(std::string_view key) {
  if (g_messagefrm_initres != nullptr) {
    const std::u16string& t = g_messagefrm_initres->text(key);
    if (!t.empty()) return QString::fromStdU16String(t);
  }
  return QString::fromStdU16String(get_text_or_empty(key));
}

QString lang_text(std::string_view key) { return QString::fromStdU16String(get_text_or_empty(key)); }

Tdirectory* dir() { return g_directory; }

bool has_right(int flag) { return g_directory != nullptr && g_directory->permission.has(flag); }

uint32_t own_uid() { return g_run_base != nullptr ? g_run_base->my_uid : 0; }

void info_box(QWidget* owner, std::string_view key) { info_box_text(owner, text_of(key)); }

void info_box_text(QWidget* owner, const QString& text) {
  services().dialogs->message_box(owner, text, QStringLiteral("Korvu"), MB_OK | MB_ICONINFORMATION);
}

std::u16string now_text_wide() { return QString::fromStdString(local_time_text()).toStdU16String(); }

}  // namespace chat_form

using namespace chat_form;

TChatFileListFactory g_make_chat_file_list;

namespace {

constexpr int kPhotoSize = 64;
constexpr int kMinSidePanel = 120;
constexpr int kMinTalkHeight = 45;
constexpr TColor kFilePanelColour = 0xF0EBEB;
constexpr TColor kVoicePanelColour = 0xF5F5F5;

// A transfer list that holds no transfers: the window's list until the transfer list is built in.
class TEmptyFileList : public IChatFileList {
 public:
  explicit TEmptyFileList(QWidget* parent) : panel_(new QWidget(parent)) {
    panel_->setObjectName(QStringLiteral("imfilelist"));
    panel_->setAutoFillBackground(true);
    panel_->hide();
  }
  bool has_unfinished() const override { return false; }
  void cancel_all() override {}
  void set_visible(bool visible) override {
    panel_->setVisible(visible);
    if (visible) panel_->raise();
  }
  bool visible() const override { return panel_->isVisible(); }
  void set_bounds(int left, int top, int width, int height) override {
    panel_->setGeometry(left, top, std::max(0, width), std::max(0, height));
  }
  void update_scroll() override {}

 private:
  QWidget* panel_;  // owned by its parent
};

// A chat window's pictures (the window's own picture, its backgrounds) are large blocks the
// allocator keeps once freed: after a window has gone, what is free is given back to the system,
// once for the windows that close together.
void give_back_freed_memory() {
#if defined(__GLIBC__)
  static bool queued = false;
  if (queued) return;
  queued = true;
  QTimer::singleShot(0, [] {
    queued = false;
    malloc_trim(0);
  });
#endif
}

TkvFlatButton* flat_button(Tfrm_messageform* form, const char* name, QWidget* parent, int tag) {
  TkvFlatButton* b = form->make<TkvFlatButton>(name, parent);
  b->Tag = tag;
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

}  // namespace

// ---- the window-message table -----------------------------------------------------------------------

struct Tfrm_messageform::Row {
  UINT msg;
  void (Tfrm_messageform::*handler)(TMessage&);
};

namespace {
using F = Tfrm_messageform;
}  // namespace

const Tfrm_messageform::Row* Tfrm_messageform::find_row(uint32_t msg) {
  static const Row kRows[] = {
      {WM_GETMINMAXINFO, &F::on_min_max},
      {WM_SYSCOMMAND, &F::on_syscommand},
      {WM_RBUTTONDOWN, &F::on_swallow},
      {WM_LBUTTONDBLCLK, &F::on_swallow},
      {WM_DROPFILES, &F::on_drop_files},
      {KVM_LANGUAGE_CHANGED, &F::on_language},
      {KVM_CHAT_SECOND_SOURCE, &F::on_upload_refusal},
      {KVM_EMOTICON_CHOSEN, &F::on_emoticon},
      {KVM_CHAT_CLUB_RELAY, &F::on_club_relay},
      {KVM_STATUS_RESULT, &F::on_peer_changed},
      {KVM_NAME_RESULT, &F::on_peer_changed},
      {KVM_CLIPBOARD_FILE, &F::on_insert_picture},
      {KVM_CHAT_MULTI_FILE, &F::on_multi_file},
      {KVM_CHAT_VIRUS_CHECK, &F::on_virus_check},
      {KVM_CHAT_DISK_FULL, &F::on_disk_full},
      {KVM_CHAT_NUDGE, &F::on_nudge},
      {KVM_COLOR_CHOSEN, &F::on_canvas},
      {KVM_MORE_COLORS, &F::on_canvas},
      {KVM_PEN_SIZE_CHOSEN, &F::on_canvas},
      {KVM_SHAPE_CHOSEN, &F::on_canvas},
      {KVM_CHAT_IGNORED, &F::on_ignored},
      {KVM_SKIN_CHANGED, &F::on_skin},
      {KVM_OPTIONS_APPLIED, &F::on_view_options},
      {KVM_CHAT_RECORDS, &F::on_records},
      {KVM_START_CAPTURE, &F::on_capture},
      {KVM_CHAT_RESTORE, &F::on_restore},
      {KVM_PHOTO_CHANGED, &F::on_photo},
      {KVM_CLUB_TEXT, &F::on_club_text},
      {KVM_CLUB_MEMBERS, &F::on_club_members},
      {KVM_CLUB_MEMBER_JOINED, &F::on_member_joined},
      {KVM_CHAT_TYPING, &F::on_typing},
      {KVM_USER_TEXTS, &F::on_texts_changed},
      {KVM_CLUB_INFO, &F::on_texts_changed},
      {KVM_USER_ENTERED_DEPT, &F::on_caption_again},
      {KVM_CHAT_DEPT_TREE, &F::on_dept_tree},
      {KVM_USER_REMOVED, &F::on_user_removed},
      {KVM_CHAT_MEMBER_GONE, &F::on_member_gone},
      {KVM_SIGNED_IN_NOTICE, &F::on_signed_in},
      {KVM_AD_SETTINGS, &F::on_ad_settings},
      {KVM_OFFLINE_NOTICE, &F::on_session},
      {KVM_PHOTO_CLICK_NOTICE, &F::on_ignored},
      {KVM_PHOTO_HOVER_IN, &F::on_hover},
      {KVM_PHOTO_HOVER_OUT, &F::on_hover},
      {KVM_TOOLBAR_CLICK, &F::on_toolbar},
      {KVM_TEXT_ADS_RELOAD, &F::on_text_banner},
      {KVM_TEXT_ADS_REFRESH, &F::on_text_banner},
      {KVM_IMAGE_ADS_RELOAD, &F::on_image_banner},
      {KVM_IMAGE_ADS_REFRESH, &F::on_image_banner},
      {KVM_ADS_FAILED, &F::on_banner_closed},
      {KVM_CHAT_FILE_FIRST, &F::on_file_node},
      {KVM_CHAT_FILE_FIRST + 1, &F::on_file_node},
      {KVM_CHAT_FILE_FIRST + 2, &F::on_file_node},
      {KVM_CHAT_FILE_FIRST + 3, &F::on_file_node},
      {KVM_CHAT_FILE_FIRST + 4, &F::on_file_node},
      {KVM_CHAT_FILE_FIRST + 5, &F::on_file_node},
      {KVM_CHAT_FILE_LAST, &F::on_file_node},
      {KVM_CHAT_BROADCAST_FILE, &F::on_broadcast_file},
      {KVM_OFFER_ACCEPTED, &F::on_offer_signal},
      {KVM_OFFER_REFUSED, &F::on_offer_signal},
      {KVM_OFFER_CANCELLED, &F::on_offer_signal},
      {KVM_OFFER_CANCELLED_FLAG, &F::on_offer_signal},
      {KVM_OFFER_FINISHED, &F::on_offer_signal},
      {KVM_FILE_OFFER, &F::on_offer_record},
      {KVM_DOCUMENT_NEW, &F::on_offer_record},
      {KVM_DOCUMENT_STORED, &F::on_offer_record},
      {KVM_FILE_NOTICE, &F::on_offer_record},
      {KVM_LANE_REFUSAL, &F::on_offer_record},
      {KVM_DIRECT_REQUEST, &F::on_offer_record},
      {KVM_VOICE_FRAMES, &F::on_voice_frames},
      {KVM_VOICE_RECORDING, &F::on_clip_started},
      {KVM_VOICE_PLAYING, &F::on_recording_started},
      {KVM_CHAT_UPLOAD_FAILED, &F::on_upload_failed},
      {KVM_BOARD_ENTER, &F::on_board_cursor},
      {KVM_BOARD_LEAVE, &F::on_board_cursor},
      {KVM_FAST_REPLY_CHOSEN, &F::on_fast_reply},
  };
  for (const Row& r : kRows)
    if (r.msg == msg) return &r;
  return nullptr;
}

void Tfrm_messageform::WndProc(TMessage& m) {
  // The pre-step: these go on to the base procedure after it.
  switch (m.Msg) {
    case KVM_CHAT_BROADCAST_TASK:
      on_broadcast_task(m);
      break;
    case KVM_CHAT_OBJECT_PACKAGE:
      on_object_package(m);
      break;
    case KVM_OBJECT_UNPACKED:
      on_object_shown(m);
      break;
    case KVM_OBJECT_PACKED:
      on_object_packed(m);
      break;
    default: {
      const Row* row = find_row(m.Msg);
      if (row != nullptr) {
        (this->*row->handler)(m);
        return;
      }
    }
  }
  TFormSkinParent::WndProc(m);
}

// ---- construction -----------------------------------------------------------------------------------

Tfrm_messageform::Tfrm_messageform(QWidget* owner) : TFormSkinParent(nullptr) {
  setWindowFlag(Qt::Window, true);
  setAttribute(Qt::WA_DeleteOnClose, false);
  if (owner != nullptr) {
    if (auto* f = dynamic_cast<TForm*>(owner)) owner_window = f->Handle();
  }

  ppm_typemenu = make_component<TPopupMenu>("ppm_typemenu");
  mmu_type01 = ppm_typemenu->Add(QStringLiteral("mmu_type01"), {});
  mmu_type02 = ppm_typemenu->Add(QStringLiteral("mmu_type02"), {});
  mmu_type01->Tag = 1;
  mmu_type02->Tag = 2;
  mmu_type01->RadioItem = true;
  mmu_type02->RadioItem = true;
  for (TMenuItem* item : {mmu_type01, mmu_type02}) {
    item->OnClick = [this, item](TObject*) {
      mmu_type01->Checked = item == mmu_type01;
      mmu_type02->Checked = item == mmu_type02;
      if (g_optiondata != nullptr) g_optiondata->set_enter_sends(item == mmu_type01);
    };
  }
  ppm_capturemenu = make_component<TPopupMenu>("ppm_capturemenu");
  mmu_minform = ppm_capturemenu->Add(QStringLiteral("mmu_minform"), {});
  ppm_capturemenu->addSeparator();
  mmu_hotkey = ppm_capturemenu->Add(QStringLiteral("mmu_hotkey"), {});

  pnl_bg = make<TPanel>("pnl_bg");
  pnl_workarea = make<TPanel>("pnl_workarea", pnl_bg);
  pbx_drawhistorybg = make<TkvPaintBox>("pbx_drawhistorybg", pnl_workarea);
  pbx_drawtalkbg = make<TkvPaintBox>("pbx_drawtalkbg", pnl_workarea);
  spl_bottom = make<TPanel>("spl_bottom", pnl_workarea);
  spl_bottom->setCursor(Qt::SizeVerCursor);
  pbx_drawtalkbg->Height = kDefaultTalkHeight;
  pbx_drawhistorybg->OnPaint = method(this, &Tfrm_messageform::paint_history_background);
  pbx_drawtalkbg->OnPaint = method(this, &Tfrm_messageform::paint_talk_background);

  static const char* const kSubNames[4] = {"pbx_subbut_record", "pbx_subbut_file", "pbx_subbut_paint",
                                           "pbx_subbut_message"};
  TkvPaintBox** subs[4] = {&pbx_subbut_record, &pbx_subbut_file, &pbx_subbut_paint, &pbx_subbut_message};
  for (int i = 0; i < 4; ++i) {
    TkvPaintBox* b = make<TkvPaintBox>(kSubNames[i], pbx_drawtalkbg);
    b->Tag = i;
    b->SetBounds(0, 0, kSubButtonWidth, kSubButtonHeight);
    b->SetTransparent(true);
    b->OnPaint = [this, b](TObject*) {
      if (g_draw_messageform != nullptr) g_draw_messageform->paint_record_button(b, page);
    };
    b->OnMouseEnter = [b](TObject*) {
      if (g_draw_messageform != nullptr) g_draw_messageform->record_button_mouse_enter(b);
    };
    b->OnMouseLeave = [b](TObject*) {
      if (g_draw_messageform != nullptr) g_draw_messageform->record_button_mouse_leave(b);
    };
    b->OnClick = method(this, &Tfrm_messageform::pbx_subbutClick);
    *subs[i] = b;
  }
  pnl_velpaint = make<TPanel>("pnl_velpaint", pbx_drawtalkbg);
  pnl_velpaint->Color = clWhite;
  pnl_velpaint->Hide();
  ppm_erasemenu = make_component<TPopupMenu>("ppm_erasemenu");
  mmu_paintclearall = ppm_erasemenu->Add(QStringLiteral("mmu_paintclearall"), {});
  mmu_paintclearall->OnClick = [this](TObject*) {
    if (velpaint) velpaint->apply_pen();
  };
  mmu_minform->OnClick = [this](TObject*) {
    mmu_minform->Checked = !mmu_minform->Checked;
    if (g_optiondata != nullptr) g_optiondata->write_bool("normal", "ckb_minicap", mmu_minform->Checked);
    start_capture();
  };
  mmu_hotkey->OnClick = [](TObject*) { main_host().show_options(1); };

  tmr_delay_send = make_component<TTimer>("tmr_delay_send");
  tmr_delay_send->Interval = 80;
  tmr_delay_refresh_ui = make_component<TTimer>("tmr_delay_refresh_ui");
  tmr_delay_refresh_ui->Interval = 100;
  tmr_refresh_inputingIcon = make_component<TTimer>("tmr_refresh_inputingIcon");
  tmr_refresh_inputingIcon->Interval = 420;
  tmr_delay_send_inputing_cmd = make_component<TTimer>("tmr_delay_send_inputing_cmd");
  tmr_delay_send_inputing_cmd->Interval = 1800;
  tmr_shake_ = new QTimer(this);
  tmr_shake_->setInterval(30);
  QObject::connect(tmr_shake_, &QTimer::timeout, this, [this] { shake_step(); });
  tmr_flashscreen = make_component<TTimer>("tmr_flashscreen");
  tmr_flashscreen->Interval = 1000;
  tmr_ad_refint = make_component<TTimer>("tmr_ad_refint");
  for (TTimer* t : {tmr_delay_send, tmr_delay_refresh_ui, tmr_refresh_inputingIcon, tmr_delay_send_inputing_cmd,
                    tmr_flashscreen, tmr_ad_refint})
    t->Enabled = false;
  tmr_delay_send->OnTimer = [this](TObject*) {
    if (send_delay > 0) --send_delay;
    if (send_delay <= 0) tmr_delay_send->Enabled = false;
  };
  tmr_delay_refresh_ui->OnTimer = method(this, &Tfrm_messageform::tmr_delay_refresh_uiTimer);
  tmr_refresh_inputingIcon->OnTimer = method(this, &Tfrm_messageform::tmr_refresh_inputingIconTimer);
  tmr_delay_send_inputing_cmd->OnTimer = [this](TObject*) {
    tmr_delay_send_inputing_cmd->Enabled = false;
    if (!Trhv_edit().is_empty(rhv_edit) && rhv_edit->hasFocus()) send_typing_notice();
  };
  tmr_flashscreen->OnTimer = method(this, &Tfrm_messageform::tmr_flashscreenTimer);
  tmr_ad_refint->OnTimer = method(this, &Tfrm_messageform::tmr_ad_refintTimer);

  ppm_historymenu = make_component<TPopupMenu>("ppm_historymenu");
  mmu_his_today = ppm_historymenu->Add(QStringLiteral("mmu_his_today"), {});
  mmu_his_yestoday = ppm_historymenu->Add(QStringLiteral("mmu_his_yestoday"), {});
  mmu_his_last15 = ppm_historymenu->Add(QStringLiteral("mmu_his_last15"), {});
  mmu_his_custom_last = ppm_historymenu->Add(QStringLiteral("mmu_his_custom_last"), {});
  mmu_viewhistory = ppm_historymenu->Add(QStringLiteral("mmu_viewhistory"), {});
  mmu_hisclear = ppm_historymenu->Add(QStringLiteral("mmu_hisclear"), {});
  mmu_his_today->Tag = 0;
  mmu_his_yestoday->Tag = 1;
  mmu_his_last15->Tag = 2;
  mmu_his_custom_last->Tag = 3;
  mmu_viewhistory->Tag = 5;
  mmu_hisclear->Tag = 4;
  mmu_his_today->Visible = false;
  mmu_his_yestoday->Visible = false;
  for (TMenuItem* item : {mmu_his_last15, mmu_his_custom_last, mmu_viewhistory, mmu_hisclear})
    item->OnClick = [this, item](TObject*) { history_menu_click(item->Tag); };

  pnl_accessories = make<TPanel>("pnl_accessories", pbx_drawtalkbg);
  lbl_filesremark = make<TLabel>("lbl_filesremark", pnl_accessories);
  but_sendgroupfile = flat_button(this, "but_sendgroupfile", pnl_accessories, 0);
  ckb_shownotify = make<TCheckBox>("ckb_shownotify", pnl_accessories);
  pnl_accessories->Hide();

  ppm_clubuser = make_component<TPopupMenu>("ppm_clubuser");
  mmu_adduser = ppm_clubuser->Add(QStringLiteral("mmu_adduser"), {});
  mmu_sendmsgx = ppm_clubuser->Add(QStringLiteral("mmu_sendmsgx"), {});
  mmu_sendfilesx = ppm_clubuser->Add(QStringLiteral("mmu_sendfilesx"), {});
  mmu_viewinfox = ppm_clubuser->Add(QStringLiteral("mmu_viewinfox"), {});
  mmu_viewtalkhisx = ppm_clubuser->Add(QStringLiteral("mmu_viewtalkhisx"), {});
  mmu_deluser = ppm_clubuser->Add(QStringLiteral("mmu_deluser"), {});
  mmu_disbandclub = ppm_clubuser->Add(QStringLiteral("mmu_disbandclub"), {});
  mmu_exitclub = ppm_clubuser->Add(QStringLiteral("mmu_exitclub"), {});
  mmu_sendmsgx->Tag = 1;
  mmu_sendfilesx->Tag = 2;
  mmu_viewinfox->Tag = 4;
  mmu_viewtalkhisx->Tag = 5;

  spl_right = make<TPanel>("spl_right", pnl_bg);
  spl_right->setCursor(Qt::SizeHorCursor);
  pbx_rightbg = make<TkvPaintBox>("pbx_rightbg", pnl_bg);
  pbx_rightbg->OnPaint = method(this, &Tfrm_messageform::paint_right_background);
  splitter_drag(spl_right, false);
  splitter_drag(spl_bottom, true);

  ppm_photomenu = make_component<TPopupMenu>("ppm_photomenu");
  mmu_viewinformation = ppm_photomenu->Add(QStringLiteral("mmu_viewinformation"), {});
  mmu_ontop = ppm_photomenu->Add(QStringLiteral("mmu_ontop"), {});
  mmu_close1 = ppm_photomenu->Add(QStringLiteral("mmu_close1"), {});
  mmu_close1->OnClick = [this](TObject*) { Close(); };
  mmu_viewinformation->OnClick = [this](TObject*) { on_title_click(nullptr); };
  mmu_ontop->OnClick = [this](TObject*) {
    mmu_ontop->Checked = !mmu_ontop->Checked;
    if (g_vclcommon != nullptr) g_vclcommon->set_stay_on_top(this, mmu_ontop->Checked);
  };

  ckb_onlyonline = make<TCheckBox>("ckb_onlyonline", pbx_rightbg);
  lbl_selecttype = make<TLabel>("lbl_selecttype");
  ckb_onlyonline->Hide();
  lbl_selecttype->Hide();
  ppm_filemenu = make_component<TPopupMenu>("ppm_filemenu");
  mmu_sendfile = ppm_filemenu->Add(QStringLiteral("mmu_sendfile"), {});
  mmu_senddir = ppm_filemenu->Add(QStringLiteral("mmu_senddir"), {});
  mmu_sendofflinefile = ppm_filemenu->Add(QStringLiteral("mmu_sendofflinefile"), {});
  mmu_filesetting = ppm_filemenu->Add(QStringLiteral("mmu_filesetting"), {});
  mmu_filehistory = ppm_filemenu->Add(QStringLiteral("mmu_filehistory"), {});

  tvw_msgformlist = make<TTreeView>("tvw_msgformlist", pbx_rightbg);
  tvw_msgformlist->setHeaderHidden(true);
  tvw_msgformlist->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tvw_msgformlist->setSelectionBehavior(QAbstractItemView::SelectRows);
  tvw_msgformlist->setRootIsDecorated(false);
  tvw_msgformlist->setMouseTracking(true);
  tvw_msgformlist->setIconSize(QSize(24, 24));
  tvw_msgformlist->setStyleSheet(QStringLiteral("QTreeView::item { height: 24px; }"));
  tvw_msgformlist->setFrameShape(QFrame::NoFrame);
  igl_treestate = make_component<TImageList>("igl_treestate", 24, 24);

  rhv_view = make<Tgui_richview>("rhv_view", pbx_drawhistorybg);
  rhv_view->content.styles = Trvs_styles::message_view();
  rhv_view->setFrameShape(QFrame::NoFrame);
  rhv_edit = make<Tgui_richedit>("rhv_edit", pbx_drawtalkbg);
  rhv_edit->setFrameShape(QFrame::NoFrame);

  tbt_sendfile = flat_button(this, "tbt_sendfile", nullptr, 2);
  tbt_club = flat_button(this, "tbt_club", nullptr, 1);
  tbt_messagegroup = flat_button(this, "tbt_messagegroup", nullptr, 3);
  for (TkvFlatButton* b : {tbt_sendfile, tbt_club, tbt_messagegroup}) {
    b->SetBounds(0, 45, 32, 32);
    b->OnClick = [this, b](TObject*) { tbt_clubClick(b); };
  }
  but_sendmsg = flat_button(this, "but_sendmsg", nullptr, 0);
  but_close = flat_button(this, "but_close", nullptr, 0);
  but_sendoption = flat_button(this, "but_sendoption", nullptr, 0);
  but_close->SetBounds(0, 0, 70, 26);
  but_sendmsg->SetBounds(0, 0, 70, 26);
  but_sendoption->SetBounds(0, 0, 18, 26);
  but_close->OnClick = method(this, &Tfrm_messageform::pbx_cancel_butClick);
  but_sendmsg->OnClick = method(this, &Tfrm_messageform::pbx_send_butClick);
  but_sendoption->OnClick = method(this, &Tfrm_messageform::pbx_send_option_butClick);

  pnl_record = make<TPanel>("pnl_record", pbx_drawtalkbg);
  img_mic = make<TImage>("img_mic", pnl_record);
  img_mic->SetBounds(0, 0, 32, 32);
  spb_record = make<TSpeedButton>("spb_record", pnl_record);
  spb_record->SetBounds(0, 0, 60, 36);
  pbx_recordprogress = make<TkvPaintBox>("pbx_recordprogress", pnl_record);
  pbx_recordprogress->SetBounds(0, 0, 300, 40);
  pbx_recordprogress->OnPaint = method(this, &Tfrm_messageform::paint_record_progress);
  spb_record->OnClick = [this](TObject*) { spb_recordClick(); };
  pnl_record->Hide();
  pnl_phoneicon = make<TPanel>("pnl_phoneicon");
  img_phoneicon = make<TImage>("img_phoneicon", pnl_phoneicon);
  pnl_phoneicon->SetBounds(0, 0, 16, 16);
  img_phoneicon->SetBounds(0, 0, 16, 16);
  pnl_phoneicon->Hide();

  // Construction steps in order.
  tvw_msgformlist->setIconSize(QSize(24, 24));
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindChat, this, false);
  kind = kNone;
  target_id = 0;
  // The helpers: photo view with its hover notices and menu, and the two tool bars.
  photo = new Tgui_photoview(this, true, Handle());
  photo->setObjectName(QStringLiteral("photo"));
  photo->SetBounds(9, 9, kPhotoSize, kPhotoSize);
  photo->set_frame_kind(Tgui_photoview::kRoundFrame);
  // Round or rounded-square as the photo-shape view option says (2099 brings a change).
  photo->set_follows_shape(true);
  photo->paint_frame(nullptr, false, photo_shape_option());
  photo->set_notify_hover(true);
  photo->OnClick = [this](TObject*) {
    const QPoint at = photo->mapToGlobal(QPoint(0, photo->height()));
    ppm_photomenu->Popup(at.x(), at.y());
  };
  photo->Hide();
  edit_toolbar = std::make_unique<Tgui_messagefrm_toolbar_for_edit>(pbx_drawtalkbg, Handle());
  paint_toolbar = std::make_unique<Tgui_messagefrm_toolbar_for_paint>(pbx_drawtalkbg, Handle());
  paint_toolbar->set_visible(false);
  install_editor_keys();
  install_member_tree();
  install_view_events();
  // Files dropped anywhere on the window (the editor takes no drops of its own).
  rhv_edit->setAcceptDrops(false);
  drop_target_ = std::make_unique<Tfun_droptarget>(this);
  drop_target_->on_drop = [this](TObject*, const QMimeData* data, uint32_t, POINT) {
    drop_files(Tfun_droptarget::local_files(data));
  };
  rhv_edit->OnPasteOther = [this](TObject*) { paste_from_clipboard(); };
  setTabOrder(rhv_view, rhv_edit);
  setTabOrder(rhv_edit, but_close);
  setTabOrder(but_close, but_sendmsg);
  setTabOrder(but_sendmsg, but_sendoption);
  setTabOrder(but_sendoption, but_sendgroupfile);
  install_file_handlers();
  set_title_height(kCaptionHeight);
  set_title_options(false, false);
  apply_skin();
  apply_texts();
  pbx_subbut_file->Hide();
  tbt_sendfile->Hide();
  tbt_messagegroup->Hide();
  resize(kDefaultWidth[0], kDefaultHeight[0]);
}

Tfrm_messageform::~Tfrm_messageform() {
  drop_ad_view();
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindChat, this);
  // The controls go after this body: the memory is given back once they have.
  give_back_freed_memory();
}

void Tfrm_messageform::CreateParams(TCreateParams& Params) {
  TFormSkinParent::CreateParams(Params);  // a top-level window of its own (no owner window)
}

const tag_user_data* Tfrm_messageform::peer() const {
  if (kind != kUser || !peer_present_ || dir() == nullptr) return nullptr;
  return dir()->users.find_user(target_id);
}

const tag_ui_clubdata* Tfrm_messageform::club() const {
  if (kind != kClub || dir() == nullptr) return nullptr;
  return dir()->clubs.find_club(target_id);
}

// ---- kinds and init operations ----------------------------------------------------------------------

void Tfrm_messageform::set_kind(int32_t new_kind) {
  if (new_kind == kind || new_kind < kUser || new_kind > kMulti) return;
  kind = new_kind;
  int w = kDefaultWidth[kind], h = kDefaultHeight[kind];
  pbx_subbut_file->Hide();
  switch (kind) {
    case kUser:
      tvw_msgformlist->Hide();
      photo->Show();
      pbx_rightbg->Visible = has_chat_ad();
      spl_right->Visible = has_chat_ad();
      tbt_sendfile->Show();
      tbt_messagegroup->Hide();
      break;
    case kClub:
      photo->Hide();
      tvw_msgformlist->Show();
      pbx_rightbg->Show();
      spl_right->Show();
      page = kPageText;
      tbt_sendfile->Show();
      tbt_messagegroup->Hide();
      break;
    default:
      photo->Hide();
      tvw_msgformlist->Show();
      pbx_rightbg->Show();
      spl_right->Show();
      spl_bottom->Hide();
      rhv_view->Hide();
      pbx_drawhistorybg->Hide();
      page = kPageText;
      tbt_sendfile->Show();
      tbt_messagegroup->Show();
      tbt_club->Hide();
      pbx_subbut_file->Show();
      ckb_onlyonline->Show();
      lbl_selecttype->Show();
      break;
  }
  int split = 0;
  if (g_run_base != nullptr) {
    const int sw = static_cast<int>(g_run_base->get_chat_width(kind));
    const int sh = static_cast<int>(g_run_base->get_chat_height(kind));
    if (sw >= 1 && sh >= 1) {
      w = sw;
      h = sh;
    }
    const int edit = static_cast<int>(g_run_base->get_chat_editheight(kind));
    if (edit > 0) pbx_drawtalkbg->Height = edit;
    split = static_cast<int>(g_run_base->get_chat_splitvalue(kind));
    if (kind == kUser && has_chat_ad() && g_run_base->get_chat_ad_width() > 0)
      split = static_cast<int>(g_run_base->get_chat_ad_width());
  }
  if (split > 0)
    pbx_rightbg->Width = std::max(kMinSidePanel, split);
  else if (pbx_rightbg->width() < kMinSidePanel)
    pbx_rightbg->Width = kind == kUser ? 160 : 200;
  resize(std::max(w, kMinWidth), std::max(h, kMinHeight));
  if (edit_toolbar) edit_toolbar->set_visible(page == kPageText, kind);
  layout();
}

void Tfrm_messageform::init_user_chat(uint32_t uid) {
  setAcceptDrops(true);
  target_id = uid;
  peer_present_ = true;
  set_kind(kUser);
  refresh_peer();
  update_title();
  show_offline_tip();
  {
    std::unique_ptr<Tread_guard> g;
    if (dir() != nullptr) g = std::make_unique<Tread_guard>(dir()->lock);
    const tag_user_data* u = peer();
    bool missing = u != nullptr && u->photo_checked == 0;
    if (u != nullptr && !missing && g_run_base != nullptr) {
      std::error_code ec;
      missing = !std::filesystem::exists(g_run_base->get_photo_path(uid, false), ec);
    }
    if (missing && g_net != nullptr) g_net->send_photo_check(uid);
  }
  pbx_skinbg->Invalidate();
  open_chat_ad();
}

void Tfrm_messageform::ask_club_notice(uint32_t cid) {
  if (g_net == nullptr) return;
  const uint32_t me = g_run_base != nullptr ? g_run_base->my_uid : 0;
  const std::vector<uint8_t> request = make_id_request(kCmdClubNotice, {cid, me});
  g_net->send(request.data(), static_cast<uint32_t>(request.size()));
}

void Tfrm_messageform::init_club_chat(uint32_t cid) {
  setAcceptDrops(true);
  set_button_glyph(tbt_sendfile, "image_tb_sendfile");
  bool loaded = false;
  if (dir() != nullptr) {
    Tread_guard g(dir()->lock);
    const tag_ui_clubdata* c = dir()->clubs.find_club(cid);
    loaded = c != nullptr && c->notice_changed != 0 && !c->notice.empty();
  }
  if (!loaded) ask_club_notice(cid);
  tbt_sendfile->Show();
  target_id = cid;
  set_kind(kClub);
  if (g_run_base != nullptr) {
    const QString icon = QString::fromStdString(g_run_base->get_skin_dir() + "icon/club.ico");
    if (QFile::exists(icon)) setWindowIcon(QIcon(icon));
  }
  photo->Hide();
  fill_club_member_tree();
  update_title();
}

void Tfrm_messageform::init_multi_chat() {
  set_button_glyph(tbt_sendfile, "image_tb_sendfile");
  set_kind(kMulti);
  if (g_run_base != nullptr) {
    const QString icon = QString::fromStdString(g_run_base->get_skin_dir() + "icon/bd.ico");
    if (QFile::exists(icon)) setWindowIcon(QIcon(icon));
  }
  pbx_rightbg->Invalidate();
  update_title();
  show_file_list();
  tvw_msgformlist->setRootIsDecorated(true);
  sort_member_tree();
}

void Tfrm_messageform::refresh_records() {
  switch (kind) {
    case kUser: {
      bool found = false;
      if (dir() != nullptr) {
        Tread_guard g(dir()->lock);
        found = dir()->users.find_user(target_id) != nullptr;
      }
      peer_present_ = found;
      break;
    }
    case kClub:
      fill_club_member_tree();
      break;
    case kMulti:
      init_multi_chat();
      break;
    default:
      break;
  }
}

void Tfrm_messageform::refresh_member_list() {
  if (kind == kUser)
    pbx_skinbg->Invalidate();
  else if (kind == kMulti)
    sort_member_tree();
}

void Tfrm_messageform::refresh_peer() {
  if (kind != kUser || g_run_base == nullptr) return;
  std::string path;
  bool online = false, male = true;
  uint32_t terminal = 0;
  if (dir() != nullptr) {
    Tread_guard g(dir()->lock);
    if (const tag_user_data* u = peer()) {
      // Without right 2 a colleague who hides shows as away (grey), as everywhere else.
      const bool hidden_shown = u->status == 3 && !dir()->permission.has(2);
      online = u->status < 4 && !hidden_shown;
      male = u->sex != 0;  // the flag is set for a man
      terminal = u->terminal_kind;
    }
  }
  if (g_run_base->get_photo_or_default(target_id, male, path, false))
    photo->load_picture(QString::fromStdString(path), online);
  // The window's icon is the peer's photo as shown.
  if (!photo->picture().isNull()) setWindowIcon(QIcon(QPixmap::fromImage(photo->picture())));
  show_phone_icon(terminal);
  pbx_skinbg->Invalidate();
}

void Tfrm_messageform::show_phone_icon(uint32_t terminal) {
  // The mobile mark of the peer's terminal (the first picture for a phone, the second for 4),
  // at the photo's lower right corner.
  const int mark = terminal == 2 || terminal == 3 ? 0 : terminal == 4 ? 1 : -1;
  if (kind != kUser || mark < 0) {
    pnl_phoneicon->Hide();
    return;
  }
  TImageList phones(nullptr, 16, 16);
  draw_contact_icons(nullptr, nullptr, &phones, nullptr);
  img_phoneicon->Picture.image() = phones.Image(mark);
  img_phoneicon->update();
  pnl_phoneicon->setAutoFillBackground(false);  // the photo shows around the mark
  pnl_phoneicon->SetBounds(photo->x() + photo->width() - 14, photo->y() + photo->height() - 14, 16, 16);
  pnl_phoneicon->Show();
  pnl_phoneicon->raise();
}

// ---- member tree ------------------------------------------------------------------------------------

void Tfrm_messageform::clear_member_tree() {
  tvw_msgformlist->ItemsClear();
  tree_records_.clear();
}

// ---- users leaving, nudges, clips ------------------------------------------------------------------

void set_input_colour(QWidget* editor, TColor colour) {
  QPalette p = editor->palette();
  const QColor c(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
  for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(g, QPalette::Base, c);
    p.setColor(g, QPalette::Window, c);
  }
  editor->setPalette(p);
}

void Tfrm_messageform::disable_input() {
  rhv_edit->setReadOnly(true);
  rhv_edit->Enabled = false;
  set_input_colour(rhv_edit, clBtnFace);
  but_sendmsg->Enabled = false;
  but_sendoption->Enabled = false;
  if (edit_toolbar) edit_toolbar->disable_all();
}

void Tfrm_messageform::on_user_deleted(uint32_t uid) {
  switch (kind) {
    case kUser:
      if (uid != target_id || !peer_present_) return;
      disable_input();
      show_in_view_notice(text_of("otherlang_iddeleted"));
      peer_present_ = false;
      pbx_skinbg->Invalidate();
      break;
    case kClub:
    case kMulti: {
      // The multi-party tree lists a user under every department he is in: each of his rows goes.
      std::vector<QTreeWidgetItem*> rows;
      for (QTreeWidgetItemIterator it(tvw_msgformlist); *it != nullptr; ++it) {
        QTreeWidgetItem* node = *it;
        if (node->data(0, kNodeKindRole).toInt() == kNodeUser && node->data(0, Qt::UserRole).toUInt() == uid)
          rows.push_back(node);
      }
      if (kind == kClub && !rows.empty()) {
        QString text = text_of("otherlang_iddeleted1");
        show_in_view_notice(text.contains(QStringLiteral("%s"))
                                ? text.replace(QStringLiteral("%s"), rows.front()->text(0))
                                : text + rows.front()->text(0));
      }
      for (QTreeWidgetItem* node : rows) delete node;
      break;
    }
    default:
      break;
  }
}

void Tfrm_messageform::show_in_view_notice(const QString& text) {
  notices_.push_back(text);
  Trhv_view writer;
  writer.add_line_with_emoticons(rhv_view, u"/xx " + text.toStdU16String() + u"\n\n", 4);
  writer.scroll_to_end(rhv_view);
}

void Tfrm_messageform::shake() {
  ++shakes_;
  if (isMinimized()) return;
  // One shake: left, up, right, down and back by 15, 30 and 15 pixels, a move every 30 ms (on the
  // timer: the window keeps painting and taking input meanwhile).
  static constexpr QPoint kMoves[8] = {{-15, 0}, {0, -15}, {30, 0}, {0, 30}, {-30, 0}, {0, -30}, {15, 0}, {0, 15}};
  for (const QPoint& d : kMoves) shake_moves_.push_back(d);
  if (!tmr_shake_->isActive()) tmr_shake_->start();
}

void Tfrm_messageform::shake_step() {
  if (shake_moves_.empty() || isMinimized()) {
    shake_moves_.clear();
    tmr_shake_->stop();
    return;
  }
  const QPoint d = shake_moves_.front();
  shake_moves_.pop_front();
  move(pos() + d);
  ++shake_steps_;
}

void Tfrm_messageform::stop_other_clips() { stop_view_clips(rhv_view, 0); }

void Tfrm_messageform::on_view_clip_started(uint32_t clip_id) {
  // One clip plays at a time: the others of this view stop, and the main window tells every other
  // chat window and the history window to stop theirs.
  stop_view_clips(rhv_view, clip_id);
  if (owner_window != 0) KVM_VOICE_RECORDING.send(owner_window, Handle());
}

void Tfrm_messageform::set_typing(bool visible) {
  typing_visible = visible;
  typing_frame = 0;
  typing_cycles = 0;
  typing_down = false;
  tmr_refresh_inputingIcon->Enabled = visible;
  set_peer_title();
  pbx_skinbg->Invalidate();
}

void Tfrm_messageform::copy_to_user_folder(const std::string& path) {
  if (g_run_base == nullptr || path.empty()) return;
  const std::filesystem::path from(path);
  const std::string name = from.filename().string();
  if (name.empty() || name == "." || name == "..") return;
  std::error_code ec;
  const std::filesystem::path to = std::filesystem::path(g_run_base->get_object_dir(false)) / name;
  if (std::filesystem::equivalent(from, to, ec)) return;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) log_warn("chat window: copy_file %s -> %s failed: %s", path.c_str(), to.c_str(), ec.message().c_str());
}

// ---- the transfer list ------------------------------------------------------------------------------

void Tfrm_messageform::make_file_list(bool show_all) {
  if (file_list) return;
  const std::string skin = g_run_base != nullptr ? g_run_base->get_skin_dir() + "transfer" : std::string("transfer");
  // The list lies over the side panel (one-to-one) or the file page (multi-party): both are placed
  // in the body's coordinates.
  if (g_make_chat_file_list) file_list = g_make_chat_file_list(pnl_bg, skin, Handle(), show_all);
  if (!file_list) file_list = std::make_unique<TEmptyFileList>(pnl_bg);
}

void Tfrm_messageform::show_file_list() {
  file_list_shown = true;
  if (kind == kUser) {
    if (ad_view != nullptr) ad_view->show(0);
    drop_ad_view();
    tmr_ad_refint->Enabled = false;
    if (width() < kFileListWidth) {
      widened_for_files_ += kFileListWidth - width();
      resize(kFileListWidth, height());
    }
    if (pbx_rightbg->width() < kFileListSide) pbx_rightbg->Width = kFileListSide;
    pbx_rightbg->Show();
    spl_right->Show();
    make_file_list(false);
  } else if (kind == kMulti) {
    make_file_list(true);
  }
  if (file_list) file_list->set_visible(true);
  layout();
  update();
}

void Tfrm_messageform::cancel_transfers() {
  if (file_list) file_list->cancel_all();
  closing_flag = true;
}

// ---- the form's life --------------------------------------------------------------------------------

void Tfrm_messageform::FormCreate(TObject*) {
  spl_bottom->Height = kSplitter;
  pnl_accessories->Color = kFilePanelColour;
  pnl_record->Color = kVoicePanelColour;
  apply_fonts();
  if (edit_toolbar) edit_toolbar->set_emoticon_visible(true);
  create_ad_banners();
  ad_text_banner->refresh();
  if (ad_image_banner->refresh()) layout();
  if (g_vclcommon != nullptr) {
    g_vclcommon->set_stay_on_top(this, true);
    g_vclcommon->set_stay_on_top(this, false);
  }
  if (g_run_base != nullptr && g_run_base->disableclub) tbt_club->Hide();
  on_session_state();
}

void Tfrm_messageform::FormShow(TObject*) {
  if (isMinimized()) return;
  if (rhv_edit->isEnabled()) rhv_edit->setFocus();
  // Chat windows cascade from the middle of the screen: 24 pixels right and down for every other
  // chat window on show, back to the middle where the next step would leave the screen.
  const RECT s = services().screen->screen_rect();
  int others = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w != this && w->isVisible() && dynamic_cast<Tfrm_messageform*>(w) != nullptr) ++others;
  const int x0 = s.left + (s.right - s.left - width()) / 2, y0 = s.top + (s.bottom - s.top - height()) / 2;
  const int room = std::max(0, std::min(s.right - width() - x0, s.bottom - height() - y0));
  const int step = kCascadeStep * (others % (room / kCascadeStep + 1));
  move(x0 + step, y0 + step);
  keep_inside(this, QRect(s.left, s.top, s.right - s.left, s.bottom - s.top));
  show_send_key();
  tmr_delay_refresh_ui->Enabled = true;
  mmu_minform->Checked = g_optiondata != nullptr && g_optiondata->read_bool("normal", "ckb_minicap", false);
  change_handled = false;
}

void Tfrm_messageform::store_geometry(Tfrm_messageform* form) {
  if (g_run_base == nullptr || form->kind < 0 || form->windowState() != Qt::WindowNoState) return;
  g_run_base->set_chat_width(form->kind, form->width());
  g_run_base->set_chat_height(form->kind, form->height());
  g_run_base->set_chat_editheight(form->kind, form->pbx_drawtalkbg->height());
  if (form->pbx_rightbg->isVisible() && form->ad_view == nullptr)
    g_run_base->set_chat_splitvalue(form->kind, form->pbx_rightbg->width());
}

void Tfrm_messageform::FormCloseQuery(TObject*, bool& CanClose) {
  CanClose = true;
  if (file_list && file_list->has_unfinished() && !closing_flag) {
    const bool signed_in = g_run_base != nullptr && g_run_base->main_phase == 5;
    if (signed_in) {
      const int answer =
          services().dialogs->message_box(this, text_of("transfile_ts_queryfilec"), QStringLiteral("Korvu"),
                                          MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
      if (answer == IDYES)
        file_list->cancel_all();
      else
        CanClose = false;
    } else {
      file_list->cancel_all();
    }
  }
  if (CanClose) {
    hide();
    rhv_view->clear_all();
    shown_ids.clear();
  }
  store_geometry(this);
}

void Tfrm_messageform::FormClose(TObject*, TCloseAction& Action) {
  closing_ = true;
  if (ad_text_banner) ad_text_banner->close();
  for (QWidget* w : std::initializer_list<QWidget*>{but_sendmsg, but_close, but_sendoption, rhv_view, rhv_edit})
    w->hide();
  if (edit_toolbar) edit_toolbar->set_visible(false, kind < 0 ? 0 : kind);
  if (paint_toolbar) paint_toolbar->set_visible(false);
  for (TTimer* t :
       {tmr_delay_send, tmr_delay_refresh_ui, tmr_refresh_inputingIcon, tmr_delay_send_inputing_cmd, tmr_ad_refint})
    t->Enabled = false;
  drop_ad_view();
  // A clip recorded here and not sent goes with the window: the capture ends without saving, and a
  // clip saved by an earlier stop leaves its temporary file behind no more.
  if (recorder) {
    recording = false;
    recorder->stop();
    std::error_code gone;
    if (!recorder->path().empty()) std::filesystem::remove(recorder->path(), gone);
    recorder.reset();
  }
  edit_toolbar.reset();
  paint_toolbar.reset();
  file_list.reset();
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindChat, this);
  Action = caFree;
}

void Tfrm_messageform::FormResize(TObject*) { layout(); }

void Tfrm_messageform::FormShortCut(TWMKey& Msg, bool& Handled) {
  if (Msg.CharCode != VK_ESCAPE || Msg.KeyData != 0) return;
  Handled = true;
  Trhv_edit editor;
  if (editor.is_empty(rhv_edit)) {
    Close();
    return;
  }
  QPointer<Tfrm_messageform> self(this);
  query_close_on_escape(this, [self] {
    if (self) self->Close();
  });
}

void Tfrm_messageform::pbx_cancel_butClick(TObject*) { Close(); }

void Tfrm_messageform::pbx_send_butClick(TObject*) { send_from_editor(); }

void Tfrm_messageform::pbx_send_option_butClick(TObject*) {
  const QPoint at = but_sendoption->mapToGlobal(QPoint(0, but_sendoption->height()));
  ppm_typemenu->Popup(at.x(), at.y());
}

void Tfrm_messageform::pbx_subbutClick(TObject* Sender) {
  auto* box = dynamic_cast<TkvPaintBox*>(Sender);
  if (box == nullptr || box->Tag == page) return;
  select_page(box->Tag);
}

void Tfrm_messageform::tmr_delay_refresh_uiTimer(TObject*) {
  tmr_delay_refresh_ui->Enabled = false;
  pbx_skinbg->Invalidate();
}

void Tfrm_messageform::tmr_flashscreenTimer(TObject*) {
  if (nudge_cooldown > 0) --nudge_cooldown;
  if (nudge_cooldown <= 0) {
    nudge_cooldown = 0;
    tmr_flashscreen->Enabled = false;
  }
}

void Tfrm_messageform::tmr_ad_refintTimer(TObject*) {
  if (ad_view != nullptr) ad_view->reload();
}

void Tfrm_messageform::tmr_refresh_inputingIconTimer(TObject*) {
  // Up 0, 1, 2, 3, back down 3, 2, 1, 0; each return below 0 is one cycle, two end the notice.
  if (!typing_down) {
    if (++typing_frame > 3) {
      typing_frame = 3;
      typing_down = true;
    }
  } else if (--typing_frame < 0) {
    typing_frame = 0;
    typing_down = false;
    if (++typing_cycles >= 2) {
      hide_typing();
      return;
    }
  }
  pbx_skinbg->Invalidate();
}

void Tfrm_messageform::splitter_drag(TPanel* splitter, bool vertical) {
  splitter->OnMouseDown = [this, splitter, vertical](TObject*, TMouseButton, TShiftState, int x, int y) {
    drag_origin_ = splitter->mapToGlobal(QPoint(x, y));
    drag_start_ = vertical ? pbx_drawtalkbg->height() : pbx_rightbg->width();
  };
  splitter->OnMouseMove = [this, splitter, vertical](TObject*, TShiftState shift, int x, int y) {
    if (!(shift & ssLeft)) return;
    const QPoint now = splitter->mapToGlobal(QPoint(x, y));
    if (vertical) {
      const int limit = pnl_workarea->height() - kMinTalkHeight - kSplitter;
      pbx_drawtalkbg->Height =
          std::clamp(drag_start_ - (now.y() - drag_origin_.y()), kMinTalkHeight, std::max(kMinTalkHeight, limit));
    } else {
      const int limit = pnl_bg->width() - 200;
      pbx_rightbg->Width =
          std::clamp(drag_start_ - (now.x() - drag_origin_.x()), kMinSidePanel, std::max(kMinSidePanel, limit));
    }
    layout();
  };
}

std::vector<Tfrm_messageform*> open_chat_windows() {
  std::vector<Tfrm_messageform*> out;
  if (g_vclcommon == nullptr) return out;
  for (const tag_form_entry* e : g_vclcommon->get_form_list())
    if (e != nullptr && e->kind == kFormKindChat)
      if (auto* f = dynamic_cast<Tfrm_messageform*>(e->form)) out.push_back(f);
  return out;
}

// ---- window-message handlers ------------------------------------------------------------------------

void Tfrm_messageform::on_min_max(TMessage& m) {
  MINMAXINFO* mmi = WM_GETMINMAXINFO.lparam(m);
  if (mmi != nullptr) mmi->ptMinTrackSize = POINT{kMinWidth, kMinHeight};
  m.Result = 0;
}

void Tfrm_messageform::on_syscommand(TMessage& m) {
  const uint32_t command = static_cast<uint32_t>(m.WParam) & 0xFFF0;
  TFormSkinParent::WndProc(m);
  if (command == SC_MAXIMIZE || command == SC_RESTORE) layout();
}

void Tfrm_messageform::on_swallow(TMessage& m) { m.Result = 1; }

void Tfrm_messageform::on_drop_files(TMessage& m) {
  if (auto files = take_payload<QStringList>(m)) drop_files(*files);
}

void Tfrm_messageform::on_language(TMessage&) { apply_texts(); }

void Tfrm_messageform::on_broadcast_task(TMessage& m) {
  // Sent by a finished upload of a broadcast package (the task is valid during the call): the
  // package is done with.
  const tag_http_task* task = KVM_CHAT_BROADCAST_TASK.wparam(m);
  if (task == nullptr || (task->kind != kHttpOversizedMessage && task->kind != kHttpPackageUpload20) ||
      g_broadcast == nullptr)
    return;
  const std::u16string_view name(task->remote_name, std::size(task->remote_name));
  g_broadcast->remove_package_by_file(utf16_to_utf8(name.substr(0, name.find(u'\0'))));
}

void Tfrm_messageform::on_object_package(TMessage& m) {
  // The downloaded package of a shown message (the main window's path, valid during the call):
  // each picture or clip comes back as 2068 (on_object_shown) and takes its placeholder's place.
  const std::u16string* path = KVM_CHAT_OBJECT_PACKAGE.lparam(m);
  if (path == nullptr || path->empty() || g_customobj_ungroup == nullptr) return;
  g_customobj_ungroup->unpack(utf16_to_utf8(*path), Handle());
}

void Tfrm_messageform::on_emoticon(TMessage& m) {
  if (g_run_base == nullptr) return;
  const std::string file = g_run_base->program_folder() + "/misc/emotions/default/" +
                           std::to_string(static_cast<uint32_t>(m.WParam)) + ".gif";
  Trhv_edit editor;
  editor.insert_picture(rhv_edit, file, static_cast<uint32_t>(m.WParam));
}

void Tfrm_messageform::on_club_relay(TMessage& m) {
  if (owner_window != 0) forward(owner_window, m, TForward::kSend);
  init_club_chat(KVM_CHAT_CLUB_RELAY.wparam(m));
  set_kind(kClub);
  tvw_msgformlist->viewport()->update();
}

void Tfrm_messageform::on_peer_changed(TMessage& m) {
  static_assert(same_shape(KVM_STATUS_RESULT, KVM_NAME_RESULT));
  if (kind != kUser || KVM_STATUS_RESULT.wparam(m) != target_id) return;
  refresh_peer();
  set_peer_title();
}

void Tfrm_messageform::on_insert_picture(TMessage& m) {
  if (isMinimized()) showNormal();
  // Posted with the path as its payload (the capture, the clipboard), or sent by the emoticon
  // picker with a path valid during the call.
  std::string path;
  bool at_once = false;
  if (auto wide = KVM_CLIPBOARD_FILE.take_wparam(m)) {
    path = utf16_to_utf8(*wide);
    at_once = KVM_CLIPBOARD_FILE.lparam(m) != 0;
  } else if (m.Payload == nullptr) {
    if (const std::string* sent = KVM_EMOTICON_FILE.wparam(m)) path = *sent;
  }
  if (!path.empty()) insert_picture(path, at_once);
}

void Tfrm_messageform::on_multi_file(TMessage& m) { record_multi_file(KVM_CHAT_MULTI_FILE.wparam(m)); }

void Tfrm_messageform::on_virus_check(TMessage& m) {
  // The row is the node's: read only while a node of this window's list still holds it.
  const tag_file_data* row = KVM_CHAT_VIRUS_CHECK.wparam(m);
  if (row == nullptr || !file_list || !file_list->find_node_by_record(row, nullptr)) return;
  size_t length = 0;
  while (length < std::size(row->local_filename) && row->local_filename[length] != 0) ++length;
  const std::u16string path(row->local_filename, length);
  if (!path.empty()) main_host().virus_check(path);
}

void Tfrm_messageform::on_disk_full(TMessage&) { show_in_view_notice(text_of("transfile_ts_diskissmall")); }

void Tfrm_messageform::on_object_shown(TMessage& m) {
  if (const std::string* path = KVM_OBJECT_UNPACKED.wparam(m))
    show_downloaded_object(*path, KVM_OBJECT_UNPACKED.lparam(m));
  if (page == kPageText && rhv_edit->isEnabled() && isActiveWindow()) rhv_edit->setFocus();
}

void Tfrm_messageform::on_nudge(TMessage&) {
  raise();
  activateWindow();
  shake();
  show_in_view_notice(text_of("messageform_recvuserfc") + QStringLiteral(" [ ") +
                      QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral(" ]"));
  shake();
  Trhv_view().scroll_to_end(rhv_view);
  if (g_vclcommon != nullptr) g_vclcommon->flash_window(this);
}

void Tfrm_messageform::on_canvas(TMessage& m) {
  switch (m.Msg) {
    case KVM_MORE_COLORS: {
      const QColor chosen = QColorDialog::getColor(Qt::black, this);
      if (chosen.isValid() && velpaint)
        velpaint->set_pen(velpaint->pen_width(), RGB(chosen.red(), chosen.green(), chosen.blue()));
      return;
    }
    case KVM_COLOR_CHOSEN:
      if (velpaint) velpaint->set_pen(velpaint->pen_width(), static_cast<TColor>(m.WParam));
      return;
    case KVM_PEN_SIZE_CHOSEN:
      if (velpaint) velpaint->set_pen(static_cast<int>(m.WParam), velpaint->drawing_color());
      return;
    case KVM_SHAPE_CHOSEN: {
      // The picker's items in their order: ellipse, filled ellipse, rectangle, filled rectangle.
      static constexpr int kShapeTools[4] = {Tgui_velpaint::kEllipse, Tgui_velpaint::kFilledEllipse,
                                             Tgui_velpaint::kRectangle, Tgui_velpaint::kFilledRectangle};
      if (m.WParam > 3) return;
      if (paint_toolbar) paint_toolbar->set_down(13);
      if (velpaint) velpaint->set_tool(kShapeTools[m.WParam]);
      return;
    }
    default:
      return;
  }
}

void Tfrm_messageform::on_ignored(TMessage& m) { m.Result = 0; }

void Tfrm_messageform::on_skin(TMessage&) {
  apply_skin();
  update();
}

bool Tfrm_messageform::photo_shape_option() const {
  return g_optiondata == nullptr || g_optiondata->read_bool("capture", "ckb_photoshape", true);
}

void Tfrm_messageform::show_send_key() {
  const bool enter = g_optiondata != nullptr && g_optiondata->enter_sends();
  mmu_type01->Checked = enter;
  mmu_type02->Checked = !enter;
}

void Tfrm_messageform::on_view_options(TMessage&) {
  // The send key the options now name: an open window follows it as a new one does.
  show_send_key();
  // The photo's frame, and picture fitting, as the options now say.
  if (photo != nullptr) photo->paint_frame(nullptr, photo->pointer_inside(), photo_shape_option());
  if (zoom_pictures()) {
    fit_view_pictures();
    fit_editor_pictures();
  } else {
    rhv_view->fit_pictures(false);
  }
  pbx_skinbg->Invalidate();
}

void Tfrm_messageform::on_object_packed(TMessage& m) {
  if (const std::string* path = KVM_OBJECT_PACKED.wparam(m)) copy_to_user_folder(*path);
}

void Tfrm_messageform::on_records(TMessage&) {
  if (kind == kUser || kind == kClub) refresh_records();
}

void Tfrm_messageform::on_capture(TMessage&) { start_capture(); }

void Tfrm_messageform::on_restore(TMessage&) {
  if (isMinimized()) showNormal();
}

void Tfrm_messageform::on_photo(TMessage&) {
  if (kind != kUser || !peer_present_) return;
  refresh_peer();
  if (dir() != nullptr) {
    Twrite_guard g(dir()->lock);
    if (tag_user_data* u = dir()->users.find_user(target_id)) u->photo_checked = 1;
  }
  pbx_skinbg->Invalidate();
}

void Tfrm_messageform::on_club_text(TMessage& m) {
  if (kind == kClub && KVM_CLUB_TEXT.wparam(m) == target_id) pbx_skinbg->Invalidate();
}

void Tfrm_messageform::on_club_members(TMessage& m) {
  if (kind != kClub || KVM_CLUB_MEMBERS.wparam(m) != target_id) return;
  fill_club_member_tree();
  resize(width() + 1, height());
  resize(width() - 1, height());
  layout();
}

void Tfrm_messageform::on_member_joined(TMessage& m) {
  if (kind != kClub || KVM_CLUB_MEMBER_JOINED.wparam(m) != target_id) return;
  QString name;
  if (dir() != nullptr) {
    Tread_guard g(dir()->lock);
    if (const tag_user_data* u = dir()->users.find_user(KVM_CLUB_MEMBER_JOINED.lparam(m)))
      name = QString::fromStdU16String(u->name);
  }
  QString text = text_of("messageform_clubuserjoinok");
  show_in_view_notice(text.contains(QStringLiteral("%s")) ? text.replace(QStringLiteral("%s"), name) : text + name);
}

void Tfrm_messageform::on_typing(TMessage&) {
  if (kind == kUser) set_typing(true);
}

void Tfrm_messageform::on_texts_changed(TMessage&) {
  update_title();
  pbx_rightbg->Invalidate();
  pbx_skinbg->Invalidate();
}

void Tfrm_messageform::on_caption_again(TMessage&) { update_title(); }

void Tfrm_messageform::on_dept_tree(TMessage&) {
  if (kind == kMulti) show_dept_tree();
}

void Tfrm_messageform::on_user_removed(TMessage& m) { on_user_deleted(KVM_USER_REMOVED.wparam(m)); }

void Tfrm_messageform::on_member_gone(TMessage& m) {
  const uint32_t me = g_run_base != nullptr ? g_run_base->my_uid : 0;
  if (KVM_CHAT_MEMBER_GONE.wparam(m) == me && me != 0) {
    Close();
    return;
  }
  fill_club_member_tree();
}

void Tfrm_messageform::on_signed_in(TMessage&) { refresh_records(); }

void Tfrm_messageform::on_ad_settings(TMessage&) { show_chat_ad(); }

void Tfrm_messageform::on_session(TMessage&) { on_session_state(); }

void Tfrm_messageform::on_hover(TMessage& m) {
  // The peer's hover card beside the photo while the pointer rests on it; leaving the photo arms
  // the card's own close (it stays while the pointer is over the card).
  if (m.Msg == KVM_PHOTO_HOVER_OUT) {
    main_host().hide_peer_card();
    return;
  }
  if (!has_peer() || photo == nullptr || !photo->isVisible()) return;
  main_host().show_peer_card(target_id, QRect(photo->mapToGlobal(QPoint(0, 0)), photo->size()));
}

void Tfrm_messageform::on_toolbar(TMessage& m) {
  const int command = static_cast<int>(m.WParam);
  const bool arrow = m.LParam != 0;
  // A picker opens under its button (the button's rectangle in the talk area).
  auto under = [this](const TButtonRect& r) { return std::array<int, 4>{r.left, r.top, r.width, r.height}; };
  // A picker opens above its button, its left edge 8 pixels left of the button's (below the
  // button when there is no room above), and then shows.
  auto open_picker = [this](TForm* picker, const std::array<int, 4>& r) {
    if (picker == nullptr) return;
    const QPoint at = pbx_drawtalkbg->mapToGlobal(QPoint(r[0] - 8, r[1] - picker->height() - 1));
    const RECT screen = services().screen->screen_rect();
    const POINT p =
        place_picker(POINT{at.x(), at.y()}, r[3], picker->width(), picker->height(), screen.right - screen.left);
    picker->move(p.x, p.y);
    picker->Show();
  };
  switch (command) {
    case 0: {
      tag_font_data font{};
      const Trhv_edit editor;
      editor.get_font(rhv_edit, font);
      if (!editor.choose_font(rhv_edit, font)) break;
      editor.set_font(rhv_edit, font);
      if (g_optiondata != nullptr) g_optiondata->save_font(font);
      break;
    }
    case 1: {
      if (!edit_toolbar) break;
      const auto r = under(edit_toolbar->get_button_rect(1));
      // A sign-in that limits the user to the default set opens the compact picker.
      const bool compact = g_run_base != nullptr && g_run_base->disableemoji;
      open_picker(create_form<Tfrm_emotionsform>(pbx_drawtalkbg, Handle(), compact, r[0], r[1], r[2], r[3]), r);
      break;
    }
    case 2:
      select_page(kPageVoice);
      break;
    case 3:
      if (arrow) {
        const QPoint at = QCursor::pos();
        ppm_capturemenu->Popup(at.x(), at.y());
      } else {
        start_capture();
      }
      break;
    case 4:
      choose_picture();
      break;
    case 5:
      if (arrow) {
        const QPoint at = QCursor::pos();
        ppm_historymenu->Popup(at.x(), at.y());
      } else if (kind == kMulti) {
        history_menu_click(5);
      } else {
        show_recent_history(15);
      }
      break;
    case 6:
      if (edit_toolbar) {
        const TButtonRect r = edit_toolbar->get_button_rect(6);
        const QPoint at = pbx_drawtalkbg->mapToGlobal(QPoint(r.left, r.top + r.height));
        main_host().quick_reply_menu(Handle(), at.x(), at.y());
      }
      break;
    case 7:
      nudge();
      break;
    case 8:
    case 9:
    case 10:
      if (command == 10 && arrow) {
        const QPoint at = QCursor::pos();
        ppm_erasemenu->Popup(at.x(), at.y());
        break;
      }
      if (velpaint)
        velpaint->set_tool(command == 8   ? Tgui_velpaint::kPen
                           : command == 9 ? Tgui_velpaint::kFill
                                          : Tgui_velpaint::kEraser);
      if (paint_toolbar) paint_toolbar->set_down(command);
      break;
    case 11:
    case 12:
    case 13: {
      if (!paint_toolbar) break;
      const auto r = under(paint_toolbar->get_button_rect(command));
      if (command == 11) {
        open_picker(create_form<Tfrm_selectcolorform>(pbx_drawtalkbg, Handle(), r[0], r[1], r[2], r[3]), r);
      } else if (command == 12) {
        auto* pen = create_form<Tfrm_selectpensizeform>(pbx_drawtalkbg, Handle(), r[0], r[1], r[2], r[3]);
        // The track bar starts at the pen width in use.
        if (pen != nullptr && velpaint) pen->set_position(velpaint->pen_width());
        open_picker(pen, r);
      } else {
        open_picker(create_form<Tfrm_selectshapeform>(pbx_drawtalkbg, Handle(), r[0], r[1], r[2], r[3]), r);
      }
      break;
    }
    default:
      break;
  }
}

void Tfrm_messageform::on_text_banner(TMessage& m) {
  if (ad_text_banner) ad_text_banner->refresh();
  if (file_list) file_list->advert_notice(m.Msg);
  update();
  update();
}

void Tfrm_messageform::on_image_banner(TMessage&) {
  if (ad_image_banner && ad_image_banner->refresh()) layout();
}

void Tfrm_messageform::on_banner_closed(TMessage& m) {
  if (m.WParam == 3) {
    if (ad_text_banner) ad_text_banner->close();
    // The transfer list's banner shows text adverts too.
    if (file_list) file_list->advert_notice(m.Msg);
  } else if (m.WParam == 4) {
    if (ad_image_banner) ad_image_banner->close();
  }
  layout();
}

void Tfrm_messageform::on_broadcast_file(TMessage& m) {
  // A group file's upload began: its notice will come back to this user too, and is not offered
  // as a file to receive (the broadcast list), unless the user asked to see it.
  if (kind != kMulti || page != kPageFile || ckb_shownotify->isChecked() || !file_list) return;
  const std::string guid = file_list->sender_guid(KVM_CHAT_BROADCAST_FILE.wparam(m));
  if (!guid.empty() && g_broadcast_filelist != nullptr) g_broadcast_filelist->add(guid);
}

void Tfrm_messageform::on_voice_frames(TMessage& m) {
  pbx_recordprogress->Invalidate();
  if (m.WParam >= 3025) stop_recording();
}

void Tfrm_messageform::on_clip_started(TMessage& m) {
  if (KVM_VOICE_RECORDING.wparam(m) != Handle()) stop_other_clips();
}

void Tfrm_messageform::on_recording_started(TMessage& m) {
  if (KVM_VOICE_PLAYING.wparam(m) != Handle() && recording) stop_recording();
}

void Tfrm_messageform::on_upload_failed(TMessage& m) {
  // The main window's copy of the task belongs to the message (freed with it); only the failure
  // matters here.
  Trhv_view writer;
  const std::u16string text =
      (text_of("messageform_customobjsender") + QStringLiteral("\n") + text_of("messageform_customobjsenderurl"))
          .toStdU16String();
  tag_font_data font{};
  parse_font_spec("\xE5\xBE\xAE\xE8\xBD\xAF\xE9\x9B\x85\xE9\xBB\x91^-17^0^134^0^0^0^0^|", font);
  font.color = 0x0000FF;  // red
  const int style = writer.add_font_style(rhv_view, font);
  writer.new_line(rhv_view);
  writer.add_message_text(rhv_view, text, style, false, true);
  writer.scroll_to_end(rhv_view);
  notices_.push_back(QString::fromStdU16String(text));
}

void Tfrm_messageform::on_board_cursor(TMessage& m) {
  // On the board the current tool's cursor, the default one again when the pointer leaves.
  if (m.Msg == KVM_BOARD_ENTER && velpaint) {
    pnl_velpaint->setCursor(board_cursor(velpaint->tool()));
    pnl_velpaint->setProperty("cursor_name", QString::fromLatin1(board_cursor_name(velpaint->tool())));
  } else {
    pnl_velpaint->unsetCursor();
    pnl_velpaint->setProperty("cursor_name", QString());
  }
}

}  // namespace kv
