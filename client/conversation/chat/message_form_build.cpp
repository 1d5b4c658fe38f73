// The chat window's construction: its controls, menus and timers made and bound, apart from
// what the window does with them (message_form.cpp and the area files). The handlers bound here
// are the window's own; the table of window messages is message_form.cpp's.
#include <QIcon>

#include "client/conversation/chat/chat_parts.h"
#include "client/conversation/chat/message_form.h"
#include "client/conversation/chat/skin_painter.h"
#include "client/conversation/chat/toolbars.h"
#include "client/foundation/gui/drop_target.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/skin/ad_banners.h"
#include "client/skin/drawing_board.h"
#include "client/skin/photoview.h"
#include "client/store/temp_custom.h"

namespace kv {

using namespace chat_form;

namespace {

constexpr int kPhotoSize = 64;

// Makes a button that refuses keyboard focus, so clicking it does not take the caret out of the
// editor. The tag matters only where a shared handler tells buttons apart by it; the others pass
// 0.
TkvFlatButton* flat_button(Tfrm_messageform* form, const char* name, QWidget* parent, int tag) {
  TkvFlatButton* b = form->make<TkvFlatButton>(name, parent);
  b->Tag = tag;
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

}  // namespace

// Builds the window in a fixed order: controls and menus first, then the helpers and the install
// steps that attach to them, and finally skin and texts, when every control exists. The base class
// gets a null parent, so the owner does not become the Qt parent; only its handle is kept.
Tfrm_messageform::Tfrm_messageform(QWidget* owner) : TFormSkinParent(nullptr) {
  setWindowFlag(Qt::Window, true);
  // Closing must not delete the object, so its lifetime is left to whoever holds it.
  setAttribute(Qt::WA_DeleteOnClose, false);
  if (owner != nullptr) {
    // An owner that is not a TForm gives no handle. spb_recordClick() tests owner_window for 0
    // before it sends its recording notice there.
    if (auto* f = dynamic_cast<TForm*>(owner)) owner_window = f->Handle();
  }

  ppm_typemenu = make_component<TPopupMenu>("ppm_typemenu");
  // Menu entries are created with empty captions throughout; apply_texts() runs near the end, when
  // all of them exist.
  mmu_type01 = ppm_typemenu->Add(QStringLiteral("mmu_type01"), {});
  mmu_type02 = ppm_typemenu->Add(QStringLiteral("mmu_type02"), {});
  mmu_type01->Tag = 1;
  mmu_type02->Tag = 2;
  mmu_type01->RadioItem = true;
  mmu_type02->RadioItem = true;
  for (TMenuItem* item : {mmu_type01, mmu_type02}) {
    // The handler captures its item by value, because the loop variable is gone when the click
    // comes. It sets both marks itself, so exactly one is checked afterwards, and mmu_type01
    // stands for Enter sending the message.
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

  // Parents have to exist before their children: pnl_bg holds the work area, which in turn holds
  // the two paint boxes that carry the history and the editor.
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
  // This array runs in step with kSubNames: entry i supplies the object name and the member that
  // receives the control, and i also becomes its Tag. Reordering one array alone would give
  // members the wrong names.
  TkvPaintBox** subs[4] = {&pbx_subbut_record, &pbx_subbut_file, &pbx_subbut_paint, &pbx_subbut_message};
  for (int i = 0; i < 4; ++i) {
    TkvPaintBox* b = make<TkvPaintBox>(kSubNames[i], pbx_drawtalkbg);
    b->Tag = i;
    b->SetBounds(0, 0, kSubButtonWidth, kSubButtonHeight);
    b->SetTransparent(true);
    // The page is read through the window at paint time, not captured, so select_page() only has
    // to invalidate the buttons to move the highlight.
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
    // The board does not exist until select_page() first opens the paint page, hence the test.
    if (velpaint) velpaint->apply_pen();
  };
  mmu_minform->OnClick = [this](TObject*) {
    // One click both flips the option and starts a capture. The mark is changed first because
    // start_capture() reads it to decide whether the window minimises.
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
  // This one is a plain QTimer, which stays idle until it is started, so it needs no place in the
  // loop below that switches the others off.
  tmr_shake_ = new QTimer(this);
  tmr_shake_->setInterval(30);
  QObject::connect(tmr_shake_, &QTimer::timeout, this, [this] { shake_step(); });
  tmr_flashscreen = make_component<TTimer>("tmr_flashscreen");
  tmr_flashscreen->Interval = 1000;
  tmr_ad_refint = make_component<TTimer>("tmr_ad_refint");
  // These timers are switched off as a group so that none of them ticks while the window is still
  // being built; the code that needs one enables it.
  for (TTimer* t : {tmr_delay_send, tmr_delay_refresh_ui, tmr_refresh_inputingIcon, tmr_delay_send_inputing_cmd,
                    tmr_flashscreen, tmr_ad_refint})
    t->Enabled = false;
  // Counts send_delay down once every 80 ms and stops itself at zero. A delay of 5 therefore runs
  // out on the fifth tick, after about 400 ms.
  tmr_delay_send->OnTimer = [this](TObject*) {
    if (send_delay > 0) --send_delay;
    if (send_delay <= 0) tmr_delay_send->Enabled = false;
  };
  tmr_delay_refresh_ui->OnTimer = method(this, &Tfrm_messageform::tmr_delay_refresh_uiTimer);
  tmr_refresh_inputingIcon->OnTimer = method(this, &Tfrm_messageform::tmr_refresh_inputingIconTimer);
  tmr_delay_send_inputing_cmd->OnTimer = [this](TObject*) {
    // Switching itself off makes this a one-shot: each time it is enabled, at most one typing
    // notice follows, 1.8 seconds later. An editor that is empty or has lost focus by then sends
    // none.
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
  // history_menu_click() receives these numbers, so they are what identifies a command. They do
  // not follow the menu order: mmu_viewhistory stands above mmu_hisclear but has 5 against its 4.
  mmu_his_today->Tag = 0;
  mmu_his_yestoday->Tag = 1;
  mmu_his_last15->Tag = 2;
  mmu_his_custom_last->Tag = 3;
  mmu_viewhistory->Tag = 5;
  mmu_hisclear->Tag = 4;
  // These two entries are hidden and are also left out of the loop below, so they get no click
  // handler here.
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
  // The flag matches the cursors set earlier: false for the bar dragged sideways, true for the one
  // dragged up and down.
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

  // record_multi_file() passes the state of this box to collect_multi_recipients(), so it
  // influences who gets a stored row as well as what the user sees.
  ckb_onlyonline = make<TCheckBox>("ckb_onlyonline", pbx_rightbg);
  lbl_selecttype = make<TLabel>("lbl_selecttype");
  ckb_onlyonline->Hide();
  lbl_selecttype->Hide();
  ppm_filemenu = make_component<TPopupMenu>("ppm_filemenu");
  // tbt_clubClick() refreshes the enabled state of these five entries each time, just before it
  // pops the menu up.
  mmu_sendfile = ppm_filemenu->Add(QStringLiteral("mmu_sendfile"), {});
  mmu_senddir = ppm_filemenu->Add(QStringLiteral("mmu_senddir"), {});
  mmu_sendofflinefile = ppm_filemenu->Add(QStringLiteral("mmu_sendofflinefile"), {});
  mmu_filesetting = ppm_filemenu->Add(QStringLiteral("mmu_filesetting"), {});
  mmu_filehistory = ppm_filemenu->Add(QStringLiteral("mmu_filehistory"), {});

  tvw_msgformlist = make<TTreeView>("tvw_msgformlist", pbx_rightbg);
  tvw_msgformlist->setHeaderHidden(true);
  // Without this, Qt's default triggers such as a double click could open an in-place editor on an
  // item whose flags allow editing.
  tvw_msgformlist->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tvw_msgformlist->setSelectionBehavior(QAbstractItemView::SelectRows);
  tvw_msgformlist->setRootIsDecorated(false);
  // With tracking on, the tree also gets mouse moves while no button is pressed, which hover
  // effects depend on.
  tvw_msgformlist->setMouseTracking(true);
  tvw_msgformlist->setIconSize(QSize(24, 24));
  tvw_msgformlist->setStyleSheet(QStringLiteral("QTreeView::item { height: 24px; }"));
  tvw_msgformlist->setFrameShape(QFrame::NoFrame);
  // The images are 24 by 24 to match the tree's icon size and row height; a change to one of these
  // has to be made to the others too.
  igl_treestate = make_component<TImageList>("igl_treestate", 24, 24);

  rhv_view = make<Tgui_richview>("rhv_view", pbx_drawhistorybg);
  rhv_view->content.styles = Trvs_styles::message_view();
  rhv_view->setFrameShape(QFrame::NoFrame);
  rhv_edit = make<Tgui_richedit>("rhv_edit", pbx_drawtalkbg);
  rhv_edit->setFrameShape(QFrame::NoFrame);

  // The last argument is the case number in tbt_clubClick(): 1 for the club, 2 for files, 3 for
  // multi-party. Changing it here gives the button a different action.
  tbt_sendfile = flat_button(this, "tbt_sendfile", nullptr, 2);
  tbt_club = flat_button(this, "tbt_club", nullptr, 1);
  tbt_messagegroup = flat_button(this, "tbt_messagegroup", nullptr, 3);
  for (TkvFlatButton* b : {tbt_sendfile, tbt_club, tbt_messagegroup}) {
    b->SetBounds(0, 45, 32, 32);
    // OnClick hands over a plain TObject, while the shared handler wants the button itself, so
    // each lambda carries its own.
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
  // The width of 60 is also the minimum show_record_look() keeps when it fits the button to its
  // caption: a size hint of 48 leaves it at 60, one of 85 widens it to 85.
  spb_record->SetBounds(0, 0, 60, 36);
  pbx_recordprogress = make<TkvPaintBox>("pbx_recordprogress", pnl_record);
  // A height of 40 leaves room for what paint_record_progress() draws: the bar between 12 and 24,
  // and the seconds from 26 downwards.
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
  // No conversation is attached yet. The kind decides much of the later behaviour, such as which
  // pages may open and what the top buttons do.
  kind = kNone;
  target_id = 0;
  // The helpers: photo view with its hover notices and menu, and the two tool bars.
  photo = new Tgui_photoview(this, true, Handle());
  photo->setObjectName(QStringLiteral("photo"));
  photo->SetBounds(9, 9, kPhotoSize, kPhotoSize);
  photo->set_frame_kind(Tgui_photoview::kRoundFrame);
  // Round or rounded-square as the photo-shape view option says (2099 brings a change).
  photo->set_follows_shape(true);
  // The current option is applied at once, so the first picture already has the right shape and
  // does not wait for a change notice.
  photo->paint_frame(nullptr, false, photo_shape_option());
  photo->set_notify_hover(true);
  photo->OnClick = [this](TObject*) {
    // The menu opens at the photo's lower left corner; the point is converted because Popup() is
    // given screen coordinates.
    const QPoint at = photo->mapToGlobal(QPoint(0, photo->height()));
    ppm_photomenu->Popup(at.x(), at.y());
  };
  photo->Hide();
  edit_toolbar = std::make_unique<Tgui_messagefrm_toolbar_for_edit>(pbx_drawtalkbg, Handle());
  paint_toolbar = std::make_unique<Tgui_messagefrm_toolbar_for_paint>(pbx_drawtalkbg, Handle());
  paint_toolbar->set_visible(false);
  // The install steps come after the editor, the tree and the view have been created, since they
  // act on those controls.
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
  // Each call puts its second widget directly after its first, so the pairs have to be given as a
  // chain from the view to the group file button. Swapping two lines would break the sequence.
  setTabOrder(rhv_view, rhv_edit);
  setTabOrder(rhv_edit, but_close);
  setTabOrder(but_close, but_sendmsg);
  setTabOrder(but_sendmsg, but_sendoption);
  setTabOrder(but_sendoption, but_sendgroupfile);
  install_file_handlers();
  set_title_height(kCaptionHeight);
  set_title_options(false, false);
  // Skin and texts come last because they concern controls from every part of the constructor; a
  // control added later than this would miss them.
  apply_skin();
  apply_texts();
  // select_page() accepts the file page only in a multi-party window. As the kind is still kNone,
  // its button starts out hidden.
  pbx_subbut_file->Hide();
  // These two top buttons also start hidden, because what they do depends on a kind that is not
  // known yet.
  tbt_sendfile->Hide();
  tbt_messagegroup->Hide();
  resize(kDefaultWidth[0], kDefaultHeight[0]);
}

}  // namespace kv
