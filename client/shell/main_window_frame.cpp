// The frame of the main window: what it paints over its skinned background (the sign-in view's
// check boxes, logo and edit frames; the contact view's search frame and photo ring), which points
// of its caption area belong to its controls, its icon and minimise buttons, the contact panel's
// ground and its four tabs, the status chosen before sign-in, the tray animation while signing in,
// the hot key's follow-up and the timers of the hover card and the enlarged photo.
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/people/card_form.h"
#include "client/people/photo_form.h"
#include "client/platform/message_numbers.h"
#include "client/session/ptl_protocol.h"
#include "client/shell/hide_form.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_hub.h"
#include "client/shell/main_window_services.h"
#include "client/shell/trayicon.h"
#include "client/skin/ad_banners.h"
#include "client/skin/avatar_cache.h"
#include "client/skin/contact_node.h"
#include "client/skin/photoview.h"
#include "client/skin/skinres.h"

namespace kv {
// ---- painting over the skin ------------------------------------------------------------------------

void Tfrm_korvu_mainform::on_skin_paint(TkvPaintBox* box) {
  // Painting needs both the skin and the options. Without either one the box stays unpainted, the
  // size grip included.
  if (g_skinres == nullptr || g_optiondata == nullptr || box == nullptr) return;
  TCanvas* c = box->Canvas();
  const uint32_t ph = phase();
  // The test relies on the numeric order of the phase constants: each phase from kPhaseSignIn to
  // kPhaseNotice shares this branch and so gets the check box colour and the logo.
  if (ph >= kPhaseSignIn && ph <= kPhaseNotice) {
    // The check boxes take the skin's colour beside them.
    for (TCheckBox* check : {gui_checkbox_pswd, gui_checkbox_auto}) {
      // The colour is read from the skin background at column 5, halfway down the check box, so it
      // follows a background whose colour changes with height. A black pixel (0) leaves the check
      // box colour as it was.
      const TColor under = pbx_skinbg->Canvas()->Pixel(5, check->Top + check->Height / 2);
      if (under > 0) check->Color = under;
    }
    if (logo_bitmap && logo_bitmap->Width() > 0) {
      // The logo is centred across the background and within a band 156 pixels high that starts at
      // y = 75. A logo 100 pixels high gets its top at (156 - 100) / 2 + 75 = 103. Fuchsia pixels
      // of the bitmap are left out.
      const int lw = logo_bitmap->Width(), lh = logo_bitmap->Height();
      TransparentBlt(c, (pbx_skinbg->width() - lw) / 2, (156 - lh) / 2 + 75, lw, lh, logo_bitmap->dc(), 0, 0, lw, lh,
                     clFuchsia);
    }
    // The edit frames belong to kPhaseSignIn alone; the later phases of this branch paint without
    // them.
    if (ph == kPhaseSignIn && login_edit_dc != nullptr) {
      const TRect frames[2] = {account_frame, password_frame};
      for (int i = 0; i < 2; ++i) {
        const TRect& f = frames[i];
        // The fixed ends take 42 + 10 = 52 pixels, so a frame no wider than that leaves nothing
        // for the stretched middle. This also skips frames that place_edit_frames has not yet
        // filled.
        if (f.Width() <= 52) continue;
        // The left end is the one piece that differs: the account frame takes it from source
        // column 0, the password frame from column 43. The middle and the right end are shared.
        // For the usual 180 pixels the pieces are 42 + 128 + 10 wide.
        BitBlt(c, f.Left, f.Top, 42, 28, login_edit_dc, i == 0 ? 0 : 43, 0, SRCCOPY);
        StretchBlt(c, f.Left + 42, f.Top, f.Width() - 52, 28, login_edit_dc, 86, 0, 3, 28, SRCCOPY);
        BitBlt(c, f.Right - 10, f.Top, 10, 28, login_edit_dc, 90, 0, SRCCOPY);
      }
    }
  } else if (ph == kPhaseContacts) {
    if (form_base_dc != nullptr) {
      // The search frame keeps 4 pixels free at each side. With w = 300 the left cap covers 4 to
      // 29, the stretched middle is 300 - 58 = 242 wide and ends at 271, and the right cap covers
      // 271 to 296. The three pieces must change together or a gap shows.
      const int w = width();
      TransparentBlt(c, 4, 94, 25, 25, form_base_dc, 52, 126, 25, 25, clFuchsia);
      StretchBlt(c, 29, 94, w - 58, 25, form_base_dc, 78, 126, 25, 25, SRCCOPY);
      TransparentBlt(c, w - 29, 94, 25, 25, form_base_dc, 171, 126, 25, 25, clFuchsia);
    }
    // Whether the pointer is inside is asked anew at each paint, so a change of the ring needs
    // only an update of pbx_skinbg, as request_photo_view and cancel_photo_view do.
    if (photo_view != nullptr) photo_view->paint_frame(box, photo_view->pointer_inside(), photo_shape_option());
  }
  paint_size_grip(box);
}

// Frames of the sign-in boxes, around the account and password boxes the layout placed.
void Tfrm_korvu_mainform::place_edit_frames() {
  // Each frame reaches 44 pixels left of its box and 136 right of the box's left edge, 3 above and
  // 25 below its top: always 180 by 28, the height of the source pieces in on_skin_paint. It must
  // run again after the boxes move, since the rectangles are stored.
  account_frame = TRect(rve_account->x() - 44, rve_account->y() - 3, rve_account->x() + 136, rve_account->y() + 25);
  password_frame = TRect(edt_password->x() - 44, edt_password->y() - 3, edt_password->x() + 136, edt_password->y() + 25);
}

// ---- the caption area -------------------------------------------------------------------------------

bool Tfrm_korvu_mainform::hit_test_client(int x, int y) {
  // The right and bottom edges are excluded, so two controls side by side never both claim a
  // point: with Left 10 and Width 20, x from 10 to 29 counts. A null control holds no point.
  const auto holds = [x, y](const TControlProps* c) {
    return c != nullptr && x >= c->Left && x < c->Left + c->Width && y >= c->Top && y < c->Top + c->Height;
  };
  // The personal line counts only while it shows. Hidden, it gives its area back to the caption
  // unless another control below claims the point.
  if (lbl_nameinfo->Visible && holds(lbl_nameinfo)) return true;
  // The other controls count whether they show or not.
  for (const TControlProps* c :
       {static_cast<TControlProps*>(pbx_stateinfo), static_cast<TControlProps*>(pbx_showinfo),
        static_cast<TControlProps*>(spb_regid), static_cast<TControlProps*>(spb_leftswitch),
        static_cast<TControlProps*>(spt_cancelsearch), static_cast<TControlProps*>(spb_setting),
        static_cast<TControlProps*>(spb_history), static_cast<TControlProps*>(spb_findclub),
        static_cast<TControlProps*>(spb_runinfo), static_cast<TControlProps*>(spb_netsetting),
        static_cast<TControlProps*>(spb_accountlist), static_cast<TControlProps*>(spb_mainmenu),
        static_cast<TControlProps*>(spb_broadcast)})
    if (holds(c)) return true;
  // The text banner takes the clicks on it while it holds an advert.
  if (text_banner != nullptr && text_banner->count() > 0) {
    const TRect r = text_banner->get_rect();
    return r.Contains(x, y);
  }
  return false;
}

void Tfrm_korvu_mainform::on_icon_click(TObject*) {
  // The photo mode of the menu is switched off before ppm_mainmenu opens, here and in
  // spb_mainmenuClick, so that a mode left over from an earlier use does not carry over.
  set_photo_menu_mode(false);
  BringToFront();
  ppm_mainmenu->Popup(x() + img_formicon->x(), y() + 29);
}

void Tfrm_korvu_mainform::on_minimize() {
  // The minimise button closes the window into the tray, as the close button does.
  SendMessage(Handle(), WM_SYSCOMMAND, SC_CLOSE, 0);
}

void Tfrm_korvu_mainform::spb_mainmenuClick(TObject*) {
  set_photo_menu_mode(false);
  BringToFront();
  ppm_mainmenu->Popup(x() + spb_mainmenu->x(), y() + spb_mainmenu->y());
}

void Tfrm_korvu_mainform::spb_mainmenuMouseUp(TObject* Sender, TMouseButton Button, TShiftState, int X, int Y) {
  // The right button opens the same menu as a click, but only when it is released inside the
  // button; X and Y are relative to the button, as rect() is. A release after dragging off does
  // nothing.
  if (Button == mbRight && spb_mainmenu->rect().contains(X, Y)) spb_mainmenuClick(Sender);
}

void Tfrm_korvu_mainform::spb_broadcastClick(TObject*) {
  BringToFront();
  // The menu opens 83 pixels above the button's top, so it stands over the button instead of below
  // it.
  ppm_broadcast->Popup(x() + spb_broadcast->x(), y() + spb_broadcast->y() - 83);
}

void Tfrm_korvu_mainform::spb_accountlistClick(TObject*) {
  BringToFront();
  // The menu's corner is the lower right corner of the button, turned into screen coordinates
  // because Popup takes those.
  const QPoint p = spb_accountlist->mapToGlobal(QPoint(spb_accountlist->width(), spb_accountlist->height()));
  ppm_accountlist->Popup(p.x(), p.y());
}

// The status menu under the personal line, on the right button.
void Tfrm_korvu_mainform::lbl_nameinfoMouseUp(TObject*, TMouseButton Button, TShiftState, int, int) {
  if (Button != mbRight) return;
  // The position sent is the lower left corner of pbx_stateinfo relative to its parent, not a
  // screen position; the receiver of KVM_STATE_MENU has to allow for that. SendMessage returns
  // only after the message has been handled.
  SendMessage(Handle(), KVM_STATE_MENU, static_cast<WPARAM>(pbx_stateinfo->x()),
              static_cast<LPARAM>(pbx_stateinfo->y() + pbx_stateinfo->height()));
}

// ---- the channel panel beside the lists ----------------------------------------------------------------

void Tfrm_korvu_mainform::set_left_panel(bool visible) {
  // Both ways of switching the panel end here, which keeps the field, the menu's tick and the
  // saved option equal. The field is set before layout_controls runs, and the background is
  // repainted after the controls have moved.
  left_panel_visible = visible;
  mmu_showleftpanel->Checked = visible;
  if (g_optiondata != nullptr) g_optiondata->write_bool("mainform_pos", "channel_pnl_vis", visible);
  layout_controls();
  pbx_skinbg->update();
}

void Tfrm_korvu_mainform::spb_leftswitchClick(TObject*) { set_left_panel(!left_panel_visible); }

// The menu item inverts its tick while the button inverts the field. Both give the same result as
// long as set_left_panel is the one to change them.
void Tfrm_korvu_mainform::mmu_showleftpanelClick(TObject*) { set_left_panel(!mmu_showleftpanel->Checked.get()); }

// ---- the contact panel and its tabs ------------------------------------------------------------------

void Tfrm_korvu_mainform::pbx_mainbgPaint(TObject*) {
  TCanvas* c = pbx_mainbg->Canvas();
  const int w = pbx_mainbg->width(), h = pbx_mainbg->height();
  c->Brush->Color = RGB(220, 230, 235);
  // The light colour fills the whole panel first, then the darker one covers everything from y =
  // 20 down. Even without the skin image the panel therefore has a full ground, with a light strip
  // behind the tabs.
  c->FillRect(TRect(0, 0, w, h));
  c->Brush->Color = RGB(130, 190, 210);
  c->FillRect(TRect(0, 20, w, h));
  // The two end pieces are 5 pixels each, so a width below 10 has no room for them. At w = 200 the
  // middle piece is stretched to 190 pixels, from x = 5 to 195, and the right end starts at 195.
  if (form_base_dc == nullptr || w < 10) return;
  TransparentBlt(c, 0, 0, 5, 29, form_base_dc, 1, 152, 5, 29, clFuchsia);
  StretchBlt(c, 5, 0, w - 10, 29, form_base_dc, 6, 152, 195, 29, SRCCOPY);
  TransparentBlt(c, w - 5, 0, 5, 29, form_base_dc, 201, 152, 5, 29, clFuchsia);
}

void Tfrm_korvu_mainform::pbx_mainwebbgPaint(TObject*) {
  TCanvas* c = pbx_mainwebbg->Canvas();
  c->Brush->Color = RGB(130, 190, 210);
  c->FillRect(TRect(0, 0, pbx_mainwebbg->width(), pbx_mainwebbg->height()));
}

// A null tab or a Tag outside 0 to 3 reads as state 0, which keeps the index inside tab_states_.
// State 1 means the pointer is over the tab, 2 that it is pressed, 0 neither.
int Tfrm_korvu_mainform::tab_state(const TkvPaintBox* tab) const {
  return tab != nullptr && tab->Tag >= 0 && tab->Tag < 4 ? tab_states_[tab->Tag] : 0;
}

void Tfrm_korvu_mainform::paint_tab(TkvPaintBox* tab) {
  if (tab == nullptr) return;
  TCanvas* c = tab->Canvas();
  const int w = tab->width(), h = tab->height(), state = tab_state(tab);
  // The tab is transparent: the strip of pbx_mainbg shows where no face is drawn.
  const bool selected = static_cast<uint32_t>(tab->Tag) == current_tab;
  // The value is the source column of the face, or -1 for none. Hover and press win over the
  // selection, so the selected tab also changes under the pointer; an idle tab that is not
  // selected gets no face.
  int face = -1;
  if (state == 1) face = 0;
  else if (state == 2) face = 61;
  else if (selected) face = 122;
  if (face >= 0 && form_base_dc != nullptr && w >= 10) {
    // The faces lie 61 columns apart, each made of a 5 pixel end, a 50 pixel middle and another 5
    // pixel end after one column of margin. For the selected face, 122, the pieces start at
    // columns 123, 128 and 178.
    TransparentBlt(c, 0, 0, 5, 26, form_base_dc, face + 1, 182, 5, 26, clFuchsia);
    StretchBlt(c, 5, 0, w - 10, 26, form_base_dc, face + 6, 182, 50, 26, SRCCOPY);
    TransparentBlt(c, w - 5, 0, 5, 26, form_base_dc, face + 56, 182, 5, 26, clFuchsia);
  }
  TRect r(0, 0, w, h);
  // A pressed tab moves its caption one pixel right and down. The icons drawn below do not use
  // this rectangle.
  if (state == 2) r = TRect(1, 1, w + 1, h + 1);
  int32_t icon_w = 0;
  HDC icons = g_skinres != nullptr ? g_skinres->get_image_dc(std::string_view("image_listicon"), &icon_w) : nullptr;
  // The option is read at each paint, so a change shows with the next repaint. When it is set and
  // the icon image is there, the icon replaces the caption; otherwise the code falls through to
  // the text.
  if (icons != nullptr && g_optiondata != nullptr && g_optiondata->read_bool("capture", "ckb_maintabstyle", false)) {
    // Icons are 24 pixels square in cells of 25: the tab's Tag picks the column and its state the
    // row. Tag 2 starts at column 2 * 25 + 1 = 51, in row 26 when selected or pressed and in row 1
    // otherwise.
    const int sy = selected || state == 2 ? 26 : 1;
    TransparentBlt(c, (w - 24) / 2, 2, 24, 24, icons, tab->Tag * 25 + 1, sy, 24, 24, clFuchsia);
    return;
  }
  c->Brush->Style = bsClear;
  *c->Font = Font;
  c->Font->Color = RGB(110, 115, 115);
  c->DrawText(tab->Caption.get(), r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

void Tfrm_korvu_mainform::set_tab_state(TObject* sender, int state) {
  auto* tab = dynamic_cast<TkvPaintBox*>(sender);
  // The same range as in tab_state guards the write into tab_states_. A sender that is not a paint
  // box fails the cast and is ignored.
  if (tab == nullptr || tab->Tag < 0 || tab->Tag > 3) return;
  tab_states_[tab->Tag] = state;
  // The tab lets pbx_mainbg show through, so the strip behind it is repainted along with the hover
  // face. pbx_base_1MouseLeave does the same when the face goes away.
  if (state == 1) pbx_mainbg->update();
  tab->update();
}

void Tfrm_korvu_mainform::pbx_base_1Paint(TObject* Sender) { paint_tab(dynamic_cast<TkvPaintBox*>(Sender)); }
void Tfrm_korvu_mainform::pbx_base_1MouseEnter(TObject* Sender) { set_tab_state(Sender, 1); }
void Tfrm_korvu_mainform::pbx_base_1MouseLeave(TObject* Sender) {
  set_tab_state(Sender, 0);
  pbx_mainbg->update();
}
void Tfrm_korvu_mainform::pbx_base_1MouseDown(TObject* Sender, TMouseButton, TShiftState, int, int) {
  set_tab_state(Sender, 2);
}
void Tfrm_korvu_mainform::pbx_base_1MouseUp(TObject* Sender, TMouseButton, TShiftState, int, int) {
  // The state goes to 0 and not back to 1, so after a release the hover face returns only when the
  // pointer enters the tab again.
  set_tab_state(Sender, 0);
}

void Tfrm_korvu_mainform::pbx_base_1Click(TObject* Sender) {
  auto* tab = dynamic_cast<TkvPaintBox*>(Sender);
  if (tab == nullptr || tab->Tag < 0 || tab->Tag > 3) return;
  // The selection is stored before the repaints below, because paint_tab compares each tab's Tag
  // with current_tab.
  current_tab = static_cast<uint32_t>(tab->Tag);
  switch_left_list(tab->Tag);
  pbx_mainbg->update();
  // All four tabs are repainted: the one selected before has to lose its face, and nothing here
  // remembers which one it was.
  for (TkvPaintBox* t : {pbx_base_1, pbx_base_2, pbx_base_3, pbx_base_4}) t->update();
}

void Tfrm_korvu_mainform::pbx_base_1DblClick(TObject* Sender) {
  auto* tab = dynamic_cast<TkvPaintBox*>(Sender);
  // Only the first tab reacts to a double click.
  if (tab == nullptr || tab->Tag != 0) return;
  for (TTreeNode* n = tvw_mainlist->Items()->GetFirstNode(); n != nullptr; n = n->GetNext()) {
    if (!n->HasChildren()) continue;
    if (all_expanded) n->Collapse(true);
    else n->Expand(true);
  }
  // The flag records what the last double click did, not the state of the tree. Nodes opened or
  // closed by hand do not change it, so the next double click still does the opposite of the
  // previous one.
  all_expanded = !all_expanded;
}

// ---- the status chosen before sign-in ------------------------------------------------------------------

void Tfrm_korvu_mainform::but_loginstateClick(TObject*) {
  const QPoint p = but_loginstate->mapToGlobal(QPoint(0, but_loginstate->height() - 1));
  ppm_statelist->Popup(p.x(), p.y());
}

void Tfrm_korvu_mainform::mmu_offline1Click(TObject* Sender) {
  // The status can be picked only in the sign-in phase; in other phases the menu item has no
  // effect here.
  if (phase() != kPhaseSignIn) return;
  auto* item = dynamic_cast<TMenuItem*>(Sender);
  if (item == nullptr || item->Tag < 0 || item->Tag > 3) return;
  // The image names count from 1 and the Tags from 0, so Tag 2 loads image_loginstate_3. When the
  // image is missing the button keeps its old glyph, but the status below is still taken.
  const std::string glyph = "image_loginstate_" + std::to_string(item->Tag + 1);
  if (g_skinres != nullptr) {
    if (const TBitmap* g = g_skinres->get_image(glyph)) but_loginstate->SetGlyph(*g);
  }
  but_loginstate->update();
  signin_status = static_cast<uint32_t>(item->Tag);
}

// ---- timers ---------------------------------------------------------------------------------------------

void Tfrm_korvu_mainform::tmr_trayicon_ani_logonTimer(TObject*) {
  if (!tray_icon || img_trayicon_anilist->Count() == 0) return;
  const QIcon frame(QPixmap::fromImage(img_trayicon_anilist->Image(static_cast<int>(tray_frame))));
  const QString empty;
  tray_icon->modify(frame, &empty);
  // The wrap to 0 is followed at once by the increment, so after frame 15 comes frame 1. Frame 0
  // shows only when tray_frame starts at 0; from then on the cycle runs from 1 to 15.
  if (tray_frame >= 15) tray_frame = 0;
  ++tray_frame;
}

void Tfrm_korvu_mainform::tmr_hotkey_delay_getmsgTimer(TObject*) {
  // The return comes before the timer is stopped, so outside the contact view the timer goes on
  // ticking and the follow-up waits until that view is up.
  if (g_optiondata == nullptr || phase() != kPhaseContacts) return;
  tmr_hotkey_delay_getmsg->Enabled = false;
  bool one_to_one = false;
  if (open_pending_conversation(pending_sender, pending_kind, &one_to_one)) {
    // A conversation was opened, so the window itself is neither shown nor hidden. The sender's
    // rows are refreshed for every kind except 1.
    if (pending_kind != 1) refresh_user_nodes(pending_sender);
    return;
  }
  // Nothing unread: the hot key shows the window, or hides it when it shows.
  if (isMinimized() || !isVisible()) {
    show_main_window();
    BringToFront();
  } else {
    // The close command is posted, not sent, so it is handled after this timer handler has
    // returned.
    PostMessage(Handle(), WM_SYSCOMMAND, SC_CLOSE, 0);
  }
}

void Tfrm_korvu_mainform::tmr_delay_switch_hideformTimer(TObject*) {
  tmr_delay_switch_hideform->Enabled = false;
  // The docked window may slide out from now on.
  if (g_hide_form != nullptr) g_hide_form->set_hiding_switch(true);
}

// ---- the hover card and the enlarged photo ----------------------------------------------------------------

QPoint Tfrm_korvu_mainform::card_position(const QRect& window, int card_width, int panel_top, int node_top,
                                          bool channel_panel) {
  // The card goes to the left of the window and overlaps it by 5 pixels, or 35 with the channel
  // panel. A window at 400 and a card 250 wide give 400 - 250 + 5 = 155. A window at 100 would
  // give -145, so the card moves to the window's last column instead: 359 for a width of 260.
  int x = window.left() - card_width + (channel_panel ? 35 : 5);
  if (x < 0) x = window.left() + window.width() - 1;
  return QPoint(x, window.top() + panel_top + node_top + 30);
}

// The pointer over the contact tree: resting on a user's avatar starts the card's timer; leaving
// the avatar or the user lets the card go.
void Tfrm_korvu_mainform::tvw_mainlistMouseMove(TObject*, TShiftState, int X, int Y) {
  TTreeNode* n = tvw_mainlist->GetNodeAt(X, Y);
  // A node without data changes nothing: the hovered contact and the timers stay as they are.
  // Empty space gives no node at all and is handled below.
  if (n != nullptr && n->Data == nullptr) return;
  const auto* data = n != nullptr ? static_cast<const tag_contact_node*>(n->Data) : nullptr;
  if (data == nullptr || data->kind != kContactNodeUser) {
    hovered_contact = nullptr;
    if (g_cardform != nullptr) g_cardform->start_close_timer();
    return;
  }
  TRect zone = n->DisplayRect(true);
  // Only the first 38 pixels from the left edge of the node's text area count as the avatar; the
  // rest of the row does not call up a card.
  zone.Right = zone.Left + 38;
  const bool inside = zone.Contains(X, Y);
  if (n != hovered_contact) {
    if (inside) {
      hovered_contact = n;
      // Switching the timer off and on restarts its interval, so the delay counts from the moment
      // the pointer reached this avatar and passing quickly over several rows shows no card for
      // each.
      tmr_showcardform->Enabled = false;
      tmr_showcardform->Enabled = true;
    } else if (g_cardform != nullptr) {
      tmr_showcardform->Enabled = false;
      g_cardform->start_close_timer();
      tmr_showcardform->Enabled = true;
    }
  } else if (!inside) {
    // Clearing the contact makes a return to the same avatar count as a new hover, which starts
    // the timer again.
    hovered_contact = nullptr;
    if (g_cardform != nullptr) g_cardform->start_close_timer();
  }
}

void Tfrm_korvu_mainform::tvw_mainlistMouseLeave(TObject*) { leave_contact_hover(); }

void Tfrm_korvu_mainform::leave_contact_hover() {
  hovered_contact = nullptr;
  // Stopping the timer keeps a card that is still waiting from appearing after the pointer has
  // left the tree; a card already on show gets its closing timer.
  tmr_showcardform->Enabled = false;
  if (g_cardform != nullptr) g_cardform->start_close_timer();
}

// The own photo in the contact view (the default picture while there is none).
void Tfrm_korvu_mainform::load_own_photo() {
  if (photo_view == nullptr || g_run_base == nullptr) return;
  std::string path;
  // The path comes back in the out parameter: the own photo, or the default picture chosen for
  // this user.
  g_run_base->get_photo_or_default(g_run_base->my_uid, default_photo_male(g_run_base->my_uid), path, false);
  photo_view->load_picture(QString::fromStdString(path), true);
  pbx_skinbg->update();
  // The same picture in the contact lists, and in an information card or hover card on show.
  const uint32_t me = g_run_base->my_uid;
  // The cache is reloaded before the lists are invalidated below, so that their repaint finds the
  // new picture.
  if (g_avatarcache != nullptr) g_avatarcache->reload_avatar(me, path);
  if (HWND card = information_card_of(me)) PostMessage(card, KVM_PHOTO_CHANGED, 0, 0);
  if (g_cardform != nullptr && g_cardform->user_id() == me && g_cardform->isVisible())
    PostMessage(g_cardform->Handle(), KVM_PHOTO_CHANGED, 0, 0);
  tvw_mainlist->Invalidate();
  tvw_lastuser->Invalidate();
}

void Tfrm_korvu_mainform::request_photo_view(uint32_t uid, HWND window) {
  // The request is only noted here and the delay restarted. A second request before the delay ends
  // replaces the first, so the last photo pointed at wins.
  photo_request_uid = uid;
  photo_request_window = window;
  tmr_showphotoform->Enabled = false;
  tmr_showphotoform->Enabled = true;
  pbx_skinbg->update();  // the ring follows the pointer
}

void Tfrm_korvu_mainform::cancel_photo_view() {
  // The request is cleared and its timer stopped, so a photo not yet opened stays closed. One
  // already open is left to its own closing check.
  photo_request_uid = 0;
  photo_request_window = 0;
  tmr_showphotoform->Enabled = false;
  if (g_photoform != nullptr) g_photoform->start_close_check();
  pbx_skinbg->update();
}

// ---- rows of the hub: painting ----

void Tfrm_korvu_mainform::frame_rows(std::vector<HubRow>& rows) {
  using S = HubStep;
  using F = Tfrm_korvu_mainform;
  // The rows are appended, so those already in the vector stay. Each row joins a message to its
  // step, its handler and a short description.
  rows.insert(rows.end(), {
                              {WM_ERASEBKGND, S::kOwn, &F::row_erase_background, "own photo repainted"},
                              {WM_SYSCOLORCHANGE, S::kOwn, &F::row_theme_changed, "theme flag"},
                              {WM_STYLECHANGED, S::kOwn, &F::row_theme_changed, "theme flag"},
                          });
}

void Tfrm_korvu_mainform::row_erase_background(TMessage& m) {
  // The base class handles the message first. The photo is repainted afterwards because the erased
  // background would otherwise stay over it.
  TFormSkinParent::WndProc(m);
  if (photo_view != nullptr) photo_view->update();
}

void Tfrm_korvu_mainform::row_theme_changed(TMessage&) {
  if (g_commoncc != nullptr && g_commoncc->windows_version() >= 7 && g_vclcommon != nullptr)
    g_vclcommon->is_theme_active();
}

}  // namespace kv
