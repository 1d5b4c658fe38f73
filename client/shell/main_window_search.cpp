// The search box of the contact view: the search over the user list as the user types, the panel
// of at most ten results and its painters, the box's keys and focus through its window procedure,
// and the reset that brings the box back to its grey prompt.
#include <QCoreApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QPalette>

#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/text_format.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_hub.h"
#include "client/skin/contact_node.h"
#include "client/skin/contact_tree.h"
#include "platform/text_cut.h"

namespace kv {

using hub::text_of;
namespace {


constexpr TColor kPromptGrey = RGB(128, 128, 128);
// Pixels that edt_searchChange counts for one result row when it sizes the panel.
constexpr int kSearchRowHeight = 26;

// Only the Text role of a copy of the palette changes, so the box keeps its other colours.
// search_text_colour reads the same role back.
void set_text_colour(TEdit* box, TColor colour) {
  QPalette p = box->palette();
  p.setColor(QPalette::Text, QColor(GetRValue(colour), GetGValue(colour), GetBValue(colour)));
  box->setPalette(p);
}

}  // namespace

TColor search_text_colour(const TEdit* box) {
  const QColor c = box->palette().color(QPalette::Text);
  return RGB(c.red(), c.green(), c.blue());
}

// Gives "name - account ( department )"; without a department the bracketed part is left off. The
// result is at most kSearchRowChars UTF-16 units long. It reads shared directory records, which is
// why the row painter calls it with the directory lock held.
std::u16string search_row_text(const tag_user_data& u, const tag_dept_data* dept) {
  std::u16string s = u.name + u" - " + u.account;
  if (dept != nullptr) s += u" ( " + dept->name + u" )";
  s.resize(utf16_cut(s, kSearchRowChars));  // never ending on the first half of a surrogate pair
  return s;
}

// Does nothing while the panel is hidden, so a caller that needs the prompt back in that case must
// ask for it itself, as cancel_search does. Typed text is not erased: it stays in the box and
// turns grey.
void Tfrm_korvu_mainform::close_search_panel() {
  if (!pnl_searchbg->Visible) return;
  pnl_searchbg->Hide();
  tvw_searchlist->Items()->Clear();
  set_search_prompt(true);
}

// With show set, the prompt text goes only into an empty box, but the grey colour is applied
// either way. With show unset, the box is emptied only if it holds exactly the prompt, so typed
// text is never wiped on entry.
void Tfrm_korvu_mainform::set_search_prompt(bool show) {
  if (g_optiondata == nullptr || phase() != kPhaseContacts || g_langres == nullptr) return;
  const QString text = edt_search->Text.get().trimmed();
  if (show) {
    if (text.isEmpty()) {
      edt_search->Text = text_of("mainform_searchedit");
      edt_search->Hint = text_of("mainform_searchedit_hint");
      spt_cancelsearch->Hide();
    }
    set_text_colour(edt_search, kPromptGrey);
  } else if (!text.isEmpty() && text == text_of("mainform_searchedit")) {
    edt_search->Text = QString();
    edt_search->Hint = QString();
    set_text_colour(edt_search, RGB(0, 0, 0));
  }
}

// Emptying the text makes edt_searchChange hide the panel, after which close_search_panel returns
// early. The last call is therefore what reliably restores the prompt.
void Tfrm_korvu_mainform::cancel_search() {
  edt_search->Text = QString();  // runs edt_searchChange
  close_search_panel();
  set_search_prompt(true);
}

// Rebuilds the result list from scratch on each change of the text. The prompt counts as an empty
// search, because putting it into the box is a change of text too and must not look for users of
// that name.
void Tfrm_korvu_mainform::edt_searchChange(TObject*) {
  tvw_searchlist->Items()->Clear();
  const QString text = edt_search->Text.get().trimmed();
  if (text.isEmpty() || text == text_of("mainform_searchedit")) {
    pnl_searchbg->Hide();
  } else {
    edt_search->Hint = QString();
    std::vector<tag_user_data*> found;
    const bool more = g_directory != nullptr && g_directory->users.search(text.toLower().toStdU16String(), found);
    // No match: the list is hidden so that the paint box behind it can show its caption in the
    // panel.
    if (found.empty()) {
      pnl_searchbg->Show();
      pnl_searchbg->BringToFront();
      pnl_searchbg->Height = 80;
      tvw_searchlist->Hide();
      pbx_searchbg->Invalidate();
    } else {
      TTreeNodes* nodes = tvw_searchlist->Items();
      nodes->BeginUpdate();
      // Each row carries a pointer to the directory's own user record, not a copy. The click,
      // paint and selection code cast Data back to that type.
      for (tag_user_data* u : found) nodes->AddChildObject(nullptr, QString::fromStdU16String(u->name), u);
      // More match than are listed: a last row without a user says so.
      if (more)
        nodes->AddChildObject(nullptr,
                              QString::fromStdU16String(format_text(get_text_or_empty("mainform_searchmore"),
                                                                    {static_cast<long long>(found.size())})),
                              nullptr);
      nodes->EndUpdate();
      // The extra 2 pixels are the panel's one-pixel frame above and below the list. Ten users
      // with more to come give 26 * 11 + 2 = 288; three users alone give 26 * 3 + 2 = 80.
      const int height = kSearchRowHeight * static_cast<int>(found.size() + (more ? 1 : 0)) + 2;
      pnl_searchbg->SetBounds(4, edt_search->Top + edt_search->Height + 2, ClientWidth - 8, height);
      pbx_searchbg->SetBounds(0, 0, pnl_searchbg->Width, pnl_searchbg->Height);
      pnl_searchbg->Show();
      pnl_searchbg->BringToFront();
      tvw_searchlist->SetBounds(1, 1, pnl_searchbg->Width - 2, pnl_searchbg->Height - 2);
      tvw_searchlist->Show();
      // Preselecting the first result lets Return open it without an arrow key being pressed
      // first.
      tvw_searchlist->SetSelected(nodes->GetFirstNode());
    }
  }
  spt_cancelsearch->Visible = pnl_searchbg->Visible.get();
}

// Brings the results back for text that stayed in the box after Escape closed the panel. If the
// box holds the prompt, edt_searchChange recognises it and keeps the panel hidden.
void Tfrm_korvu_mainform::edt_searchClick(TObject*) {
  if (!pnl_searchbg->Visible && !edt_search->Text.get().trimmed().isEmpty()) edt_searchChange(edt_search);
}

// Opens the conversation with the selected user, then resets the search. Return in the search box
// comes through here as well. The "more match" row has null Data, so choosing it leaves the panel
// and the text as they are.
void Tfrm_korvu_mainform::tvw_searchlistClick(TObject*) {
  TTreeNode* n = tvw_searchlist->Selected();
  const auto* u = n != nullptr ? static_cast<const tag_user_data*>(n->Data) : nullptr;
  if (u == nullptr) return;
  open_message_form(u->uid);
  cancel_search();
}

void Tfrm_korvu_mainform::tvw_searchlistMouseDown(TObject*, TMouseButton Button, TShiftState, int X, int Y) {
  TTreeNode* node = tvw_searchlist->GetNodeAt(X, Y);
  if (node == nullptr || node->Data == nullptr) return;  // the row that says more match has no user
  // The row must be selected before the menu pops up, since selected_user finds its user through
  // the tree's selection and not through the pointer position.
  tvw_searchlist->SetSelected(node);
  if (Button != mbRight) return;
  // The contact menu of the result, without the recent list's items.
  for (TMenuItem* i : {mmu_dellastuser, mmu_delalllastuser, mmu_display_info2}) i->Visible = false;
  const QPoint at = QCursor::pos();
  ppm_listbox_user_caption->Popup(at.x(), at.y());
}

// Paints a result row completely: highlight, text and state icon. Default drawing is switched off
// first, so a path that returns early leaves the row without any.
void Tfrm_korvu_mainform::tvw_searchlistCustomDrawItem(TkvTreeView* Sender, TTreeNode* Node, TCustomDrawState State,
                                                       bool& DefaultDraw) {
  DefaultDraw = false;
  const auto* u = Node != nullptr ? static_cast<const tag_user_data*>(Node->Data) : nullptr;
  if (u == nullptr && Node != nullptr) {
    // The row that says more users match than are listed: its text, in grey.
    TCanvas* c = Sender->Canvas();
    const TRect node = Node->DisplayRect(true);
    TRect text(node.Left + 25, node.Top, Sender->ClientWidth() - 4, node.Bottom);
    c->Brush->Style = bsClear;
    c->Font->Color = RGB(128, 128, 128);
    c->DrawText(Node->Text, text, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
    return;
  }
  if (u == nullptr || g_directory == nullptr) return;
  TCanvas* c = Sender->Canvas();
  // Selected or focused (4) wins over hot (1); 0 is a plain row. Both non-zero states get the
  // highlight, but only a row that is merely hot gets blue text.
  const int state = (State & (cdsSelected | cdsFocused)) != 0 ? 4 : ((State & cdsHot) != 0 ? 1 : 0);
  const TRect node = Node->DisplayRect(true);
  const int width = Sender->ClientWidth();
  if (state != 0) {
    const TRect mark(1, node.Top + 1, width - 1, node.Bottom - 1);
    c->Brush->Style = bsSolid;
    c->Brush->Color = RGB(185, 215, 250);
    c->FillRect(mark);
    c->Brush->Color = RGB(150, 185, 215);
    c->FrameRect(mark);
  }
  // Held to the end of the method, because the status, the name and the department are all read
  // from shared records below.
  Tread_guard g(g_directory->lock);
  // The icon index starts as the status; 3 becomes 4 without permission 2, and a user whose
  // present is 0 moves up by five. Status 3 without that permission and with present 0 gives 4 + 5
  // = 9.
  int index = u->status;
  if (index == 3 && !g_directory->permission.has(2)) index = 4;
  if (u->present == 0) index += 5;
  c->Brush->Style = bsClear;
  c->Font->Color = state == 1 ? RGB(0, 0, 255) : RGB(0, 0, 0);
  // The 25 pixels on the left leave room for the state icon, which is drawn at x = 1.
  TRect text(node.Left + 25, node.Top, width - 4, node.Bottom);
  c->DrawText(QString::fromStdU16String(search_row_text(*u, g_directory->depts.find_dept(u->main_dept()))), text,
              DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
  if (igl_userstateicon != nullptr) igl_userstateicon->Draw(c, 1, node.Top, index);
}

// Stands in front of the box's former window procedure. A message reaches the box only where
// search_edit_old_proc is called, so each case that returns without that call swallows its
// message.
void Tfrm_korvu_mainform::search_edit_proc(TMessage& m) {
  switch (m.Msg) {
    case WM_LBUTTONDOWN:
      // A click is the one way into the box that takes the prompt away.
      search_box_clicked = true;
      if (search_edit_old_proc) search_edit_old_proc(m);
      edt_search->Perform(WM_SETFOCUS);
      return;
    case WM_SETFOCUS:
      if (!search_box_clicked) {
        m.Result = 1;
        return;
      }
      if (search_edit_old_proc) search_edit_old_proc(m);
      set_search_prompt(false);
      return;
    case WM_KILLFOCUS:
      if (search_edit_old_proc) search_edit_old_proc(m);
      // The next focus needs a fresh click again.
      search_box_clicked = false;
      // The prompt comes back into an empty box; typed text stays and turns grey.
      set_search_prompt(true);
      return;
    case WM_KEYDOWN:
      switch (m.WParam) {
        case VK_DOWN:
        case VK_UP:
          if (tvw_searchlist->Visible) {
            // The keyboard focus stays in the box while the arrows move the selection in the list.
            // sendEvent delivers at once and does not take ownership, so the event can live on the
            // stack.
            QKeyEvent key(QEvent::KeyPress, m.WParam == VK_DOWN ? Qt::Key_Down : Qt::Key_Up, Qt::NoModifier);
            QCoreApplication::sendEvent(tvw_searchlist, &key);
          }
          return;
        case VK_RETURN:
          m.WParam = 0;
          tvw_searchlistClick(tvw_searchlist);
          return;
        case VK_ESCAPE:
          close_search_panel();
          return;
        default: break;
      }
      break;
    case WM_CHAR:
      // Return and Escape were dealt with at key-down; their character messages are dropped so
      // that the box does not act on them a second time.
      if (m.WParam == VK_RETURN || m.WParam == VK_ESCAPE) return;
      break;
    default: break;
  }
  if (search_edit_old_proc) search_edit_old_proc(m);
}

// Fills the whole area in blue and then all but the outer pixel in the box's background colour,
// which leaves a one-pixel frame. When there are results, the list covers the inside and only this
// frame shows.
void Tfrm_korvu_mainform::pbx_searchbgPaint(TObject*) {
  TCanvas* c = pbx_searchbg->Canvas();
  const TRect all(0, 0, pbx_searchbg->Width, pbx_searchbg->Height);
  c->Brush->Style = bsSolid;
  c->Brush->Color = RGB(30, 170, 225);
  c->FillRect(all);
  const QColor base = edt_search->palette().color(QPalette::Base);
  c->Brush->Color = RGB(base.red(), base.green(), base.blue());
  c->FillRect(TRect(1, 1, all.Right - 1, all.Bottom - 1));
  c->Brush->Style = bsClear;
  c->Font->Color = RGB(0, 0, 255);
  TRect text(13, 13, all.Right - 1, all.Bottom - 1);
  c->DrawText(pbx_searchbg->Caption.get(), text, DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
}

void Tfrm_korvu_mainform::spt_cancelsearchClick(TObject*) { cancel_search(); }

// Must run once only: a second call would save the new procedure as the old one, and
// search_edit_proc would then call itself without end.
void Tfrm_korvu_mainform::wire_search_box() {
  search_edit_old_proc = edt_search->WindowProc;
  edt_search->WindowProc = [this](TMessage& m) { search_edit_proc(m); };
  edt_search->OnChange = method(this, &Tfrm_korvu_mainform::edt_searchChange);
  edt_search->OnClick = method(this, &Tfrm_korvu_mainform::edt_searchClick);
  spt_cancelsearch->OnClick = method(this, &Tfrm_korvu_mainform::spt_cancelsearchClick);
  pbx_searchbg->OnPaint = method(this, &Tfrm_korvu_mainform::pbx_searchbgPaint);
  tvw_searchlist->OnClick = method(this, &Tfrm_korvu_mainform::tvw_searchlistClick);
  tvw_searchlist->OnMouseDown = [this](TObject* s, TMouseButton b, TShiftState sh, int x, int y) {
    tvw_searchlistMouseDown(s, b, sh, x, y);
  };
  tvw_searchlist->OnCustomDrawItem = [this](TkvTreeView* t, TTreeNode* n, TCustomDrawState s, bool& d) {
    tvw_searchlistCustomDrawItem(t, n, s, d);
  };
  for (TkvTreeView* t : {tvw_searchlist}) {
    t->HotTrack = true;
    t->RowSelect = true;
    // Keeps the selected result marked although the focus is in the search box and not in the
    // list.
    t->HideSelection = false;
    t->RightClickSelect = true;
    t->ShowLines = t->ShowButtons = t->ShowRoot = false;
  }
}

// Looks at the visible list in order: search results, main list, recent users; null when nothing
// suitable is selected. Asking while results are shown also ends the search, so a second call may
// give another answer. The record pointer is taken first because cancel_search clears the nodes.
tag_user_data* Tfrm_korvu_mainform::selected_user() {
  if (pnl_searchbg->isVisible() && tvw_searchlist->isVisible()) {
    TTreeNode* n = tvw_searchlist->Selected();
    auto* u = n != nullptr ? static_cast<tag_user_data*>(n->Data) : nullptr;
    cancel_search();
    return u;
  }
  if (tvw_mainlist->isVisible()) {
    TTreeNode* n = tvw_mainlist->Selected();
    // Main-list nodes wrap their record in a tag_contact_node and may stand for something other
    // than a user, hence the check of kind; the other two lists store the user record directly.
    const auto* data = n != nullptr ? static_cast<const tag_contact_node*>(n->Data) : nullptr;
    return data != nullptr && data->kind == kContactNodeUser ? static_cast<tag_user_data*>(data->record) : nullptr;
  }
  if (tvw_lastuser->isVisible()) {
    TTreeNode* n = tvw_lastuser->Selected();
    return n != nullptr ? static_cast<tag_user_data*>(n->Data) : nullptr;
  }
  return nullptr;
}

// ---- rows of the hub: the search panel ----

void Tfrm_korvu_mainform::search_rows(std::vector<HubRow>& rows) {
  using S = HubStep;
  using F = Tfrm_korvu_mainform;
  rows.insert(rows.end(), {
                              {WM_ACTIVATE, S::kOwn, &F::row_activate, "search panel closed when left"},
                          });
}

// When the window is deactivated the panel closes at once, while the posted WM_KILLFOCUS is
// handled later and resets the click flag and the prompt. The base class gets the message in
// either case.
void Tfrm_korvu_mainform::row_activate(TMessage& m) {
  const uint32_t state = LOWORD(m.WParam);
  if (state != WA_ACTIVE && state != WA_CLICKACTIVE) {
    PostMessage(edt_search->Handle(), WM_KILLFOCUS, 0, 0);
    close_search_panel();
  }
  TFormSkinParent::WndProc(m);
}

}  // namespace kv
