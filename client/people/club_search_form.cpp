/*
 * Runs the dialogs for finding a club, asking to join it, and answering such a request. A search
 * hands the form's result table to OnSearch or the session; KVM_CLUB_SEARCH_DONE then builds the
 * list, where rows_ and the list items share one index. A club of jointype 0 is joined by a packet
 * at once, while jointype 1 opens a dialog that sends the creator a request record. The verify
 * dialog shows such a record: a yes sends the join for the requester, hides, and answers him when
 * the notice of his membership comes. Club and user records belong to g_directory, so what is
 * needed is copied out under its read lock.
 */
#include "client/people/club_search_form.h"

#include <QIcon>
#include <QPainter>
#include <QPalette>
#include <QStyledItemDelegate>

#include <algorithm>
#include <cstring>

#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/foundation/run_base.h"
#include "client/foundation/run_charset.h"
#include "client/foundation/text_format.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/people/club_wire.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/platform/timer.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/msg_transceiver.h"
#include "client/session/packet_sender.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/skin/dialog_skin.h"
#include "framework/packet.h"
#include "platform/codepage.h"

namespace kv {

// The open find dialog or null. show_findclub_form sets it, and FormClose and the destructor clear
// it; it does not own the form.
Tfrm_findclubform* g_findclubform = nullptr;

namespace {

// Gives 0 while g_run_base is null, so callers need no test of their own.
uint32_t own_uid() { return g_run_base != nullptr ? g_run_base->my_uid : 0; }

void info_box(QWidget* owner, const QString& text) {
  MessageBox(owner, text, QStringLiteral("Korvu"), MB_ICONINFORMATION);
}

QString fmt(const char* key, std::initializer_list<FormatValue> values) {
  return QString::fromStdU16String(format_text(get_text_or_empty(key), values));
}

// The display name of a known user; false when the user list does not hold the user.
bool user_name(uint32_t uid, std::u16string& name) {
  // On false, name keeps what it held. Callers then put the id in its place as text or leave their
  // label unset.
  if (g_directory == nullptr) return false;
  Tread_guard g(g_directory->lock);
  const tag_user_data* u = g_directory->users.find_user(uid);
  if (u == nullptr) return false;
  // Copied while the guard holds the lock: u points into the user list and must not be used after
  // the return.
  name = u->name;
  return true;
}

// The member icons of the result list: 0 not a member, 1 a member.
QIcon member_icon(bool member) {
  QPixmap p(24, 24);
  // A new pixmap's content is undefined, so it is cleared before the figure is drawn; the ground
  // stays see-through on a selected row.
  p.fill(Qt::transparent);
  QPainter g(&p);
  g.setRenderHint(QPainter::Antialiasing);
  const QColor body = member ? QColor(60, 150, 60) : QColor(120, 140, 170);
  g.setPen(Qt::NoPen);
  g.setBrush(body);
  g.drawEllipse(QRectF(8, 3, 8, 8));
  g.drawRoundedRect(QRectF(4, 12, 16, 9), 4, 4);
  if (member) {
    g.setPen(QPen(QColor(255, 255, 255), 2));
    g.drawLine(QPointF(8, 16), QPointF(11, 19));
    g.drawLine(QPointF(11, 19), QPointF(17, 13));
  }
  return QIcon(p);
}

// The result list's cells with their grid lines.
class GridDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // The cell is painted first, so that the selection's background does not cover the lines.
    QStyledItemDelegate::paint(p, option, index);
    // The view paints its cells with one painter; without save and restore the grey pen would
    // carry over into the next cell.
    p->save();
    p->setPen(QColor(216, 216, 216));
    // Each cell draws its right and bottom edges and leaves the other two to its neighbours, which
    // keeps the grid lines one pixel wide.
    p->drawLine(option.rect.topRight(), option.rect.bottomRight());
    p->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
    p->restore();
  }
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // The height is fixed at 24, the list's icon size, whatever the font asks for; the width stays
    // the base class's.
    return QSize(QStyledItemDelegate::sizeHint(option, index).width(), 24);
  }
};

// Gives an empty string while g_commoncc is null; the record is then made with an empty time text.
std::string now_text() {
  std::string now;
  if (g_commoncc != nullptr) g_commoncc->format_now(now);
  return now;
}

}  // namespace

// A result above zero counts as sent. Callers take false as being offline and show
// club_offline_box.
bool Tclub_senders::send(const std::vector<uint8_t>& p) const { return packet_sender().send(p) > 0; }

bool Tclub_senders::send(const tag_db_message& rec) const {
  // A record callback, when set, takes the place of the message transceiver, and its result is the
  // caller's result. Without either, the send fails.
  if (record) return record(rec);
  return g_message_transceiver != nullptr && g_message_transceiver->send_message(rec, {});
}

void club_offline_box(QWidget* owner) { info_box(owner, dialog_text("form_club_offline")); }

// ---- Tfrm_findclubform -------------------------------------------------------------------------------

Tfrm_findclubform::Tfrm_findclubform() : TFormSkinParent(nullptr), results_(std::make_unique<Trun_findclubs>()) {
  const int top = title_height;
  // The 50 leaves a strip below the pages for the form's own buttons: the pages end at top +
  // kClientHeight - 50 and the buttons start 12 lower, at top + kClientHeight - 38.
  const int page_h = kClientHeight - 50;
  nbk_page0 = make<TPanel>("nbk_page0");
  // The pages leave the form's frame lines free.
  nbk_page0->SetBounds(3, top, kClientWidth - 6, page_h);
  nbk_page1 = make<TPanel>("nbk_page1");
  nbk_page1->SetBounds(3, top, kClientWidth - 6, page_h);
  // Moves a control onto the search page. SetBounds comes after it, as positions count from the
  // parent's corner.
  auto in0 = [&](auto* w) { w->setParent(nbk_page0); };
  auto in1 = [&](auto* w) { w->setParent(nbk_page1); };
  rbt_findbykeyword = make<TRadioButton>("rbt_findbykeyword");
  in0(rbt_findbykeyword);
  rbt_findbykeyword->SetBounds(40, 56, 440, 22);
  rbt_findbykeyword->Checked = true;
  edt_keyword = make<TEdit>("edt_keyword");
  in0(edt_keyword);
  edt_keyword->SetBounds(60, 84, 300, 24);
  edt_keyword->MaxLength = kKeywordChars;
  rbt_findall = make<TRadioButton>("rbt_findall");
  in0(rbt_findall);
  rbt_findall->SetBounds(40, 122, 440, 22);
  lbl_remarks = make<TLabel>("lbl_remarks");
  in0(lbl_remarks);
  lbl_remarks->SetBounds(24, 24, 480, 22);
  lbl_clubcount = make<TLabel>("lbl_clubcount");
  in1(lbl_clubcount);
  lbl_clubcount->SetBounds(12, 8, 400, 20);
  lvw_clublist = make<TListView>("lvw_clublist");
  in1(lvw_clublist);
  // The list ends at page_h - 46 (30 + page_h - 76), which is 8 above the join button at page_h -
  // 38.
  lvw_clublist->SetBounds(9, 30, kClientWidth - 24, page_h - 76);
  // The columns are name, creator, member count and state. They are made without headings, which
  // apply_texts sets by index, so a change here must be matched there and in fill_result_list.
  for (int w : {193, 100, 80, 110}) lvw_clublist->ColumnsAdd(QString(), w);
  lvw_clublist->setIconSize(QSize(24, 24));
  lvw_clublist->setRootIsDecorated(false);
  lvw_clublist->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvw_clublist->setSelectionMode(QAbstractItemView::SingleSelection);
  lvw_clublist->setEditTriggers(QAbstractItemView::NoEditTriggers);
  {
    QPalette colours = lvw_clublist->palette();
    // Both groups get the same colours, so the chosen row looks the same when the focus moves from
    // the list to a button.
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive}) {
      colours.setColor(g, QPalette::Highlight, QColor(185, 215, 250));
      colours.setColor(g, QPalette::HighlightedText, QColor(0, 0, 0));
    }
    lvw_clublist->setPalette(colours);
  }
  // A view does not own its delegate; the list is given as its parent so that the delegate is
  // deleted with it.
  lvw_clublist->setItemDelegate(new GridDelegate(lvw_clublist));
  spb_findclub = make<TkvFlatButton>("spb_findclub");
  in1(spb_findclub);
  spb_findclub->SetBounds(kClientWidth - 15 - 100, page_h - 38, 100, 26);
  // Off until a row is selected; lvw_clublistChange turns it on.
  spb_findclub->Enabled = false;
  but_close = make<TkvFlatButton>("but_close");
  but_close->SetBounds(kClientWidth - 12 - 80, top + kClientHeight - 38, 80, 26);
  but_findclub = make<TkvFlatButton>("but_findclub");
  // The bottom buttons are 80 wide with gaps of 8, counted from the right: Close starts at
  // kClientWidth - 92, Find at kClientWidth - 180 and Previous at kClientWidth - 268. They sit on
  // the form, not on a page, and so stay in place when the page changes.
  but_findclub->SetBounds(kClientWidth - 12 - 2 * 80 - 8, top + kClientHeight - 38, 80, 26);
  but_prev = make<TkvFlatButton>("but_prev");
  but_prev->SetBounds(kClientWidth - 12 - 3 * 80 - 16, top + kClientHeight - 38, 80, 26);
  but_prev->Visible = false;
  but_findclub->OnClick = method(this, &Tfrm_findclubform::but_findclubClick);
  // Enter in the keyword box finds, as the Find button does (while that button may be used).
  QObject::connect(edt_keyword, &QLineEdit::returnPressed, this, [this] {
    if (but_findclub->isEnabled() && !but_findclub->isHidden()) but_findclub->click();
  });
  but_prev->OnClick = method(this, &Tfrm_findclubform::but_prevClick);
  but_close->OnClick = method(this, &Tfrm_findclubform::but_closeClick);
  spb_findclub->OnClick = method(this, &Tfrm_findclubform::spb_findclubClick);
  // Both radio buttons share one handler, which reads the state of rbt_findbykeyword and ignores
  // the sender.
  rbt_findbykeyword->OnClick = method(this, &Tfrm_findclubform::rbt_findallClick);
  rbt_findall->OnClick = method(this, &Tfrm_findclubform::rbt_findallClick);
  QObject::connect(lvw_clublist, &QTreeWidget::itemSelectionChanged, lvw_clublist,
                   [this] { lvw_clublistChange(lvw_clublist); });
  // A double click calls the handler directly, so the button's Enabled state plays no part; the
  // handler tests the row and the membership itself.
  lvw_clublist->OnDblClick = [this](TObject*) { spb_findclubClick(spb_findclub); };
  resize(kClientWidth, top + kClientHeight);
  skin_dialog(this, {but_close, but_prev, but_findclub, spb_findclub},
              {nbk_page0, nbk_page1, rbt_findbykeyword, rbt_findall});
  apply_texts();
  show_page(0);
  // Checked was set before a handler was attached, so the keyword box is put in step with the
  // radio buttons by hand.
  rbt_findallClick(rbt_findbykeyword);
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindOther, this, false);
}

Tfrm_findclubform::~Tfrm_findclubform() {
  // Repeats the steps of FormClose for a form destroyed without being closed. After a normal close
  // they find nothing left to do.
  detach_results();
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  if (g_findclubform == this) g_findclubform = nullptr;
}

// Compares addresses before clearing, so a search that answers into another table keeps its
// pointer.
void Tfrm_findclubform::detach_results() {
  // A search still running answers into the session's pointer: it must not outlive the table.
  if (g_protocol != nullptr && g_protocol->club_search_results == results_.get())
    g_protocol->club_search_results = nullptr;
}

void Tfrm_findclubform::apply_texts() {
  use_language_font(this);
  Caption = dialog_text("findclubform_title");
  for (int i = 0; i < 4; ++i) {
    // The keys count from 1 and the columns from 0: column 0 takes findclubform_lvwclubcon1 and
    // column 3 takes findclubform_lvwclubcon4.
    const std::string key = "findclubform_lvwclubcon" + std::to_string(i + 1);
    lvw_clublist->headerItem()->setText(i, dialog_text(key));
  }
  spb_findclub->setText(dialog_text("findclubform_spb_findclub1"));
  but_close->setText(dialog_text("findclubform_but_close"));
  but_prev->setText(dialog_text("findclubform_but_prev"));
  but_findclub->setText(dialog_text("findclubform_but_findclub"));
  rbt_findall->Caption = dialog_text("findclubform_rbt_findall");
  rbt_findbykeyword->Caption = dialog_text("findclubform_rbt_findbykeyword");
  lbl_remarks->Caption = dialog_text("findclubform_lbl_remarks");
  layout_caption();
}

void Tfrm_findclubform::show_page(int page) {
  // Both pages have the same bounds, so one must be hidden. Any number other than 1 means the
  // search page.
  page_ = page == 1 ? 1 : 0;
  nbk_page0->Visible = page_ == 0;
  nbk_page1->Visible = page_ == 1;
}

void Tfrm_findclubform::rbt_findallClick(TObject*) {
  const bool keyword = rbt_findbykeyword->Checked;
  edt_keyword->Enabled = keyword;
  edt_keyword->Color = keyword ? RGB(255, 255, 255) : RGB(240, 240, 240);
}

void Tfrm_findclubform::but_findclubClick(TObject*) {
  // A search starts from page 0; on the result page the call does nothing.
  if (page_ != 0) return;
  // Kept until the answer comes, when fill_result_list words the count by the kind of search that
  // was run.
  by_keyword_ = rbt_findbykeyword->Checked;
  // Stays empty when all clubs are asked for. That is why a blank keyword is turned away below: it
  // would go out as the same search.
  std::string keyword;
  if (by_keyword_) {
    const std::u16string text = edt_keyword->text().trimmed().toStdU16String();
    if (text.empty()) {
      info_box(this, dialog_text("findclubform_msgbox3"));
      edt_keyword->SetFocus();
      return;
    }
    // The text is cut to one less than the size of the keyword field, using the charset's mode, or
    // a fixed mode while g_charset is null.
    keyword = club_text_cut(text, kClubKeywordField - 1, g_charset != nullptr ? g_charset->mode : 937);
  }
  show_page(1);
  but_prev->Visible = true;
  but_findclub->Enabled = false;
  // The table is emptied in place and not replaced, so its address stays the one handed to the
  // session and compared in detach_results. rows_ and the list are emptied together to keep their
  // indexes equal.
  results_->clear();
  rows_.clear();
  lvw_clublist->ItemsClear();
  lbl_clubcount->Caption = QString();
  spb_findclub->Enabled = false;
  // OnSearch, when set, takes the place of the session's queue. Either way the call passes the
  // table's address, and the list is filled later, on KVM_CLUB_SEARCH_DONE.
  if (OnSearch) {
    OnSearch(keyword, results_.get());
  } else if (g_protocol != nullptr) {
    g_protocol->queue_club_search(keyword, results_.get());
  }
}

void Tfrm_findclubform::but_prevClick(TObject*) {
  if (page_ != 1) return;
  // Undoes the page and button changes of but_findclubClick. The rows stay until the next search,
  // and a search still running is not stopped here.
  show_page(0);
  but_prev->Visible = false;
  but_findclub->Enabled = true;
}

void Tfrm_findclubform::but_closeClick(TObject*) { Close(); }

void Tfrm_findclubform::fill_result_list() {
  lvw_clublist->ItemsClear();
  rows_.clear();
  if (g_directory != nullptr) {
    // Held for the whole loop, as creator and own point into the directory's records.
    Tread_guard g(g_directory->lock);
    // Each entry is copied, so the corrected member count goes into rows_ and the list but not
    // into results_. If the search says 5 and the user's own list of that club holds 6, the row
    // shows 6 and results_ still says 5.
    for (auto [cid, club] : results_->results) {
      const tag_user_data* creator = g_directory->users.find_user(club.creator);
      // A club whose creator is not in the user list gets no row. The count shown below is
      // therefore that of the rows, not of the results.
      if (creator == nullptr) continue;
      const tag_ui_clubdata* own = g_directory->clubs.find_club(cid);
      const bool member = own != nullptr;
      // The search counts members from the login server's table, which may not have heard of
      // joins since; a club the user is in counts as his own member list does.
      if (own != nullptr && !own->members.empty()) club.members = static_cast<uint32_t>(own->members.size());
      // Added in the same pass as the list item, so row i of the list is rows_[i]; row_record and
      // show_member_count rely on it.
      rows_.push_back(club);
      // Stays empty for a jointype other than 0 and 1.
      QString state;
      if (club.jointype == 0) state = dialog_text("findclubform_clubstate1");
      if (club.jointype == 1) state = dialog_text("findclubform_clubstate2");
      QTreeWidgetItem* item =
          lvw_clublist->ItemsAdd({QString::fromStdU16String(club.name), QString::fromStdU16String(creator->name),
                                  QStringLiteral("%1").arg(club.members), state});
      item->setIcon(0, member_icon(member));
      item->setIcon(2, member_icon(member));
      // The item carries its club id, by which mark_joined finds it.
      item->setData(0, Qt::UserRole, club.cid);
    }
  }
  // One club is counted in the singular ("1 club found").
  const bool one = rows_.size() == 1;
  // The key depends on the kind of search and on whether there is exactly one row. Three rows by
  // keyword take findclubform_lbl_clubcount1, and no rows take the plural text too.
  const char* count_key = by_keyword_ ? (one ? "findclubform_lbl_clubcount1_one" : "findclubform_lbl_clubcount1")
                                      : (one ? "findclubform_lbl_clubcount_one" : "findclubform_lbl_clubcount");
  lbl_clubcount->Caption = fmt(count_key, {static_cast<long>(rows_.size())});
  // Brings the join button in step with the rebuilt list.
  lvw_clublistChange(lvw_clublist);
}

const tag_find_club* Tfrm_findclubform::row_record(int row) const {
  // Without a current item the list gives row -1, which yields null here. The pointer goes into
  // rows_ and holds until rows_ is next changed.
  return row >= 0 && row < static_cast<int>(rows_.size()) ? &rows_[static_cast<size_t>(row)] : nullptr;
}

void Tfrm_findclubform::lvw_clublistChange(TObject*) {
  // Off first, so that each early return leaves the button disabled.
  spb_findclub->Enabled = false;
  const tag_find_club* club = row_record(lvw_clublist->indexOfTopLevelItem(lvw_clublist->currentItem()));
  // An item can be current without being selected, so both are asked for before the button is
  // turned on.
  if (club == nullptr || lvw_clublist->currentItem() == nullptr || !lvw_clublist->currentItem()->isSelected()) return;
  // A club the user is in keeps the button: pressing it says he is a member already
  // (spb_findclubClick), and the row's member icons show it.
  spb_findclub->Enabled = true;
  if (club->jointype == 0) spb_findclub->setText(dialog_text("findclubform_spb_findclub1"));
  if (club->jointype == 1) spb_findclub->setText(dialog_text("findclubform_spb_findclub2"));
}

void Tfrm_findclubform::spb_findclubClick(TObject*) {
  const tag_find_club* found = row_record(lvw_clublist->indexOfTopLevelItem(lvw_clublist->currentItem()));
  if (found == nullptr) return;
  // Copied because found points into rows_, which the next result list rebuilds.
  const tag_find_club club = *found;
  bool member = false;
  if (g_directory != nullptr) {
    // The lock covers the lookup alone and is released before the box opens, since a box can stay
    // open for as long as the user likes.
    Tread_guard g(g_directory->lock);
    member = g_directory->clubs.find_club(club.cid) != nullptr;
  }
  if (member) {
    info_box(this, dialog_text("findclubform_msgbox1"));
    return;
  }
  // Nothing is said here when the packet goes out; mark_joined tells the user once
  // KVM_CLUB_JOINED_NEW comes.
  if (club.jointype == 0) {
    if (!senders.send(make_club_join(club.cid, club.creator, own_uid(), club.level,
                                     static_cast<uint16_t>(club.jointype), club.name)))
      club_offline_box(this);
  } else if (club.jointype == 1) {
    auto* join = create_form<Tfrm_joinclubform>();
    // The join dialog sends by the same route as this one, including a record callback if one is
    // set.
    join->senders = senders;
    join->show_club(club);
    centre_form(join, nullptr);
    join->Show();
    join->BringToFront();
  }
}

void Tfrm_findclubform::mark_joined(uint32_t cid) {
  // Noted in the loop and acted on after it, because messages handled while the box is open may
  // rebuild the rows.
  bool open_club = false;
  for (int i = 0; i < lvw_clublist->ItemsCount(); ++i) {
    QTreeWidgetItem* item = lvw_clublist->topLevelItem(i);
    if (item->data(0, Qt::UserRole).toUInt() != cid) continue;
    item->setIcon(0, member_icon(true));
    item->setIcon(2, member_icon(true));
    // The icons come from the item alone; the count and the jointype need the matching entry in
    // rows_.
    if (i >= static_cast<int>(rows_.size())) continue;
    tag_find_club& club = rows_[static_cast<size_t>(i)];
    // The search counted the club without him; the member list that follows gives the exact count.
    show_member_count(cid, club.members + 1);
    if (club.jointype == 0) open_club = true;
  }
  lvw_clublistChange(lvw_clublist);
  // The box tells the join this dialog made at once. A club that needed its owner's approval is
  // told by the owner's answer (the verify dialog), so the box would say it a second time.
  if (open_club) info_box(this, dialog_text("findclubform_msgbox2"));
}

void Tfrm_findclubform::show_member_count(uint32_t cid, uint32_t count) {
  // Bounded by both lengths, so an index missing on one side is not touched.
  for (size_t i = 0; i < rows_.size() && static_cast<int>(i) < lvw_clublist->ItemsCount(); ++i) {
    if (rows_[i].cid != cid) continue;
    // Both the record and the cell are changed. mark_joined adds 1 to the record's count, so with
    // 7 members stored a join shows 8, until KVM_CLUB_MEMBERS brings the figure from the member
    // list.
    rows_[i].members = count;
    lvw_clublist->topLevelItem(static_cast<int>(i))->setText(2, QStringLiteral("%1").arg(count));
  }
}

void Tfrm_findclubform::join_refused(const tag_club_refusal_fields& refusal) {
  info_box(this, club_refusal_text(refusal));
}

void Tfrm_findclubform::FormCreate(TObject*) {
  lbl_remarks->Transparent = true;
  lbl_clubcount->Transparent = true;
  fix_dialog_frame(this);
}

void Tfrm_findclubform::FormClose(TObject*, TCloseAction& Action) {
  detach_results();
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  // Cleared at closing, not just in the destructor, so that show_findclub_form makes a new dialog
  // and does not bring back one that is going. The destructor's test for this then leaves the
  // newer dialog's pointer alone.
  if (g_findclubform == this) g_findclubform = nullptr;
  Action = caFree;
}

void Tfrm_findclubform::WndProc(TMessage& Message) {
  // The club messages end here, while a language change also goes on to the base class. The first
  // parameter is the club id, and KVM_CLUB_MEMBERS has the count in the second.
  switch (Message.Msg) {
    case KVM_CLUB_SEARCH_DONE:
      fill_result_list();
      return;
    case KVM_CLUB_JOINED_NEW:
      mark_joined(KVM_CLUB_JOINED_NEW.wparam(Message));
      return;
    case KVM_CLUB_MEMBERS:
      show_member_count(KVM_CLUB_MEMBERS.wparam(Message), KVM_CLUB_MEMBERS.lparam(Message));
      return;
    case KVM_LANGUAGE_CHANGED:
      apply_texts();
      break;
    default:
      break;
  }
  TFormSkinParent::WndProc(Message);
}

Tfrm_findclubform* show_findclub_form(QWidget* owner) {
  // Centred when it is made; a dialog already open keeps its position and its results and just
  // comes forward.
  if (g_findclubform == nullptr) {
    g_findclubform = create_form<Tfrm_findclubform>();
    centre_form(g_findclubform, owner);
  }
  g_findclubform->Show();
  g_findclubform->BringToFront();
  return g_findclubform;
}

// ---- Tfrm_joinclubform ---------------------------------------------------------------------------------

Tfrm_joinclubform::Tfrm_joinclubform() : TFormSkinParent(nullptr) {
  const int top = title_height;
  Image1 = make<TImage>("Image1");
  Image1->SetBounds(16, top + 14, 32, 32);
  {
    // The picture holds no alpha: its ground is the colour key. The icon's smoothed edges, drawn
    // over the key, would keep part of the key's magenta; each pixel is the icon's own colour
    // where the icon covers at least half of it, and the key elsewhere.
    QImage icon(32, 32, QImage::Format_ARGB32);
    // The image starts with undefined pixels. They must be transparent, or the alpha test below
    // would take the ground for part of the icon.
    icon.fill(Qt::transparent);
    QPainter g(&icon);
    g.drawPixmap(QRect(0, 0, 32, 32), member_icon(false).pixmap(24, 24));
    // Painting must be finished before the pixels are read.
    g.end();
    QImage picture(32, 32, QImage::Format_RGB32);
    const QRgb key = qRgb(GetRValue(Image1->Picture.TransparentColor), GetGValue(Image1->Picture.TransparentColor),
                          GetBValue(Image1->Picture.TransparentColor));
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        const QRgb p = icon.pixel(x, y);
        // An alpha of 200 keeps the icon's own colour at full strength, and an alpha of 100
        // becomes the key colour and so shows as ground.
        picture.setPixel(x, y, qAlpha(p) >= 128 ? qRgb(qRed(p), qGreen(p), qBlue(p)) : key);
      }
    Image1->Picture.Assign(picture);
    Image1->Picture.Transparent = true;
  }
  lbl_tips1 = make<TLabel>("lbl_tips1");
  lbl_tips1->SetBounds(58, top + 8, kClientWidth - 70, 36);
  lbl_tips1->setWordWrap(true);
  lbl_tips2 = make<TLabel>("lbl_tips2");
  lbl_tips2->SetBounds(58, top + 42, kClientWidth - 70, 18);
  lbl_tips3 = make<TLabel>("lbl_tips3");
  lbl_tips3->SetBounds(16, top + 66, kClientWidth - 32, 20);
  mem_verifymsg = make<TMemo>("mem_verifymsg");
  mem_verifymsg->SetBounds(16, top + 88, kClientWidth - 32, 114);
  but_send = make<TkvFlatButton>("but_send");
  but_send->SetBounds(kClientWidth - 16 - 2 * 80 - 8, top + kClientHeight - 42, 80, 26);
  but_cancel = make<TkvFlatButton>("but_cancel");
  but_cancel->SetBounds(kClientWidth - 16 - 80, top + kClientHeight - 42, 80, 26);
  but_send->OnClick = method(this, &Tfrm_joinclubform::but_sendClick);
  but_cancel->OnClick = method(this, &Tfrm_joinclubform::but_cancelClick);
  resize(kClientWidth, top + kClientHeight);
  skin_dialog(this, {but_send, but_cancel});
  for (TLabel* l : {lbl_tips1, lbl_tips2, lbl_tips3}) l->Transparent = true;
  fix_dialog_frame(this);
  apply_texts();
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindOther, this, false);
}

Tfrm_joinclubform::~Tfrm_joinclubform() {
  // FormClose has done this already after a normal close; here it serves a form destroyed without
  // one.
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
}

void Tfrm_joinclubform::apply_texts() {
  use_language_font(this);
  Caption = dialog_text("joinclubform_title");
  lbl_tips3->Caption = dialog_text("joinclubform_lbl_tips3");
  but_send->setText(dialog_text("joinclubform_but_send"));
  but_cancel->setText(dialog_text("joinclubform_but_cancel"));
  layout_caption();
}

void Tfrm_joinclubform::show_club(const tag_find_club& club) {
  // The whole record is kept, since but_sendClick takes the club id and the creator from it.
  club_ = club;
  lbl_tips1->Caption = fmt("joinclubform_lbl_tips1", {club.name});
  std::u16string creator;
  // With an unknown creator this label is left as it was; the request can still be sent, as it
  // uses the creator's id.
  if (user_name(club.creator, creator)) lbl_tips2->Caption = fmt("joinclubform_lbl_tips2", {creator});
}

void Tfrm_joinclubform::but_sendClick(TObject*) {
  auto rec = std::make_unique<tag_db_message>();
  // The record goes from the user to the club's creator and carries the memo's text as it stands
  // at this moment.
  make_join_request_record(*rec, club_.cid, own_uid(), club_.creator, mem_verifymsg->toPlainText().toStdU16String(),
                           now_text());
  // Offline the request does not go: the box says so and the dialog keeps what was typed.
  if (!senders.send(*rec)) {
    club_offline_box(this);
    return;
  }
  info_box(this, dialog_text("joinclubform_msgbox1"));
  Close();
}

void Tfrm_joinclubform::but_cancelClick(TObject*) { Close(); }

void Tfrm_joinclubform::FormClose(TObject*, TCloseAction& Action) {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  Action = caFree;
}

void Tfrm_joinclubform::WndProc(TMessage& Message) {
  if (Message.Msg == KVM_LANGUAGE_CHANGED) apply_texts();
  TFormSkinParent::WndProc(Message);
}

// ---- Tfrm_joinclubverifyform -----------------------------------------------------------------------------

Tfrm_joinclubverifyform::Tfrm_joinclubverifyform() : TFormSkinParent(nullptr) {
  const int top = title_height;
  lbl_tips1 = make<TLabel>("lbl_tips1");
  lbl_tips1->SetBounds(16, top + 12, kClientWidth - 32, 40);
  lbl_tips1->setWordWrap(true);
  lbl_tips1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lbl_tips2 = make<TLabel>("lbl_tips2");
  lbl_tips2->SetBounds(16, top + 56, kClientWidth - 32, 20);
  mem_verifymsg = make<TMemo>("mem_verifymsg");
  mem_verifymsg->SetBounds(16, top + 78, kClientWidth - 32, 120);
  mem_verifymsg->ReadOnly = true;
  rbt_yes = make<TRadioButton>("rbt_yes");
  rbt_yes->SetBounds(16, top + 206, 150, 22);
  // Yes is chosen beforehand, so OK without a further click lets the requester in.
  rbt_yes->Checked = true;
  rbt_no = make<TRadioButton>("rbt_no");
  rbt_no->SetBounds(176, top + 206, 150, 22);
  but_ok = make<TkvFlatButton>("but_ok");
  but_ok->SetBounds(kClientWidth - 16 - 2 * 80 - 8, top + kClientHeight - 42, 80, 26);
  but_cancel = make<TkvFlatButton>("but_cancel");
  but_cancel->SetBounds(kClientWidth - 16 - 80, top + kClientHeight - 42, 80, 26);
  but_ok->OnClick = method(this, &Tfrm_joinclubverifyform::but_okClick);
  but_cancel->OnClick = method(this, &Tfrm_joinclubverifyform::but_cancelClick);
  resize(kClientWidth, top + kClientHeight);
  skin_dialog(this, {but_ok, but_cancel}, {rbt_yes, rbt_no});
  for (TLabel* l : {lbl_tips1, lbl_tips2}) l->Transparent = true;
  fix_dialog_frame(this);
  apply_texts();
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindOther, this, false);
}

Tfrm_joinclubverifyform::~Tfrm_joinclubverifyform() {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
}

void Tfrm_joinclubverifyform::apply_texts() {
  use_language_font(this);
  // A request, or a form with no answer record shown, takes title0.
  const char* title = kind_ == kMsgJoinAccepted  ? "joinclubverifyform_title1"
                      : kind_ == kMsgJoinRefused ? "joinclubverifyform_title2"
                                                 : "joinclubverifyform_title0";
  Caption = dialog_text(title);
  lbl_tips2->Caption = dialog_text("joinclubverifyform_lbl_tips2");
  rbt_yes->Caption = dialog_text("joinclubverifyform_rbt_yes");
  rbt_no->Caption = dialog_text("joinclubverifyform_rbt_no");
  but_ok->setText(dialog_text("joinclubverifyform_but_ok"));
  // For an answer this is the one button left visible, so it reads OK; for a request, or while
  // kind_ is 0, it reads Cancel.
  but_cancel->setText(dialog_text(kind_ == kMsgJoinRequest || kind_ == 0 ? "joinclubverifyform_but_cancel"
                                                                         : "joinclubverifyform_but_ok"));
  layout_caption();
}

void Tfrm_joinclubverifyform::show_request(const tag_db_message& record) {
  // Set first, as apply_texts at the end picks the title and the button text by it. The method may
  // run again on an open dialog when the same request comes anew.
  kind_ = record.type;
  const std::string message = fixed_text(record.message, sizeof record.message);
  if (record.type == kMsgJoinRequest) {
    requester_ = record.sendid;
    uint32_t cid = 0;
    if (club_id_of_record(record, cid)) cid_ = cid;
    mem_verifymsg->setPlainText(QString::fromStdU16String(utf8_to_utf16(message)));
    // A requester the user list no longer holds (deleted meanwhile) is named by his id.
    std::u16string name;
    if (!user_name(requester_, name)) name = utf8_to_utf16(std::to_string(requester_));
    if (g_directory != nullptr && cid_ != 0) {
      // user_name has taken and released this lock by itself before this point, so the two guards
      // do not nest.
      Tread_guard g(g_directory->lock);
      if (const tag_ui_clubdata* club = g_directory->clubs.find_club(cid_)) {
        // OK depends on this flag: without a known club but_okClick closes the dialog and sends
        // nothing.
        known_club_ = true;
        club_name_ = club->name;
      }
    }
    if (known_club_) lbl_tips1->Caption = fmt("joinclubverifyform_lbl_tips1", {name, club_name_});
  } else if (record.type == kMsgJoinAccepted || record.type == kMsgJoinRefused) {
    // An answer leaves nothing to choose, so what remains is the text and the button that closes
    // the dialog.
    for (QWidget* w : {static_cast<QWidget*>(rbt_yes), static_cast<QWidget*>(rbt_no), static_cast<QWidget*>(but_ok)})
      w->hide();
    lbl_tips2->hide();
    // The answer is said whoever sent it: an owner the user list no longer holds (deleted
    // meanwhile) is named by his id, a club it does not hold by its number.
    std::u16string owner;
    if (!user_name(record.sendid, owner)) owner = utf8_to_utf16(std::to_string(record.sendid));
    QString text;
    if (record.type == kMsgJoinAccepted) {
      uint32_t cid = 0;
      if (club_id_of_record(record, cid)) cid_ = cid;
      // The number stands in until the lookup finds a name: club 42 reads "42" if the club list
      // does not hold it.
      club_name_ = utf8_to_utf16(std::to_string(cid_));
      if (g_directory != nullptr && cid_ != 0) {
        Tread_guard g(g_directory->lock);
        if (const tag_ui_clubdata* club = g_directory->clubs.find_club(cid_)) club_name_ = club->name;
      }
      text = fmt("joinclubverifyform_msgbox1", {owner, club_name_});
    } else {
      // A refusal takes the club's name from the record itself, with no lookup in the club list.
      club_name_ = utf8_to_utf16(fixed_text(record.customobj, sizeof record.customobj));
      text = fmt("joinclubverifyform_msgbox2", {owner, club_name_});
    }
    // The answer's sentence is said once: in the box, with the label that would repeat it hidden.
    lbl_tips1->Caption = text;
    lbl_tips1->hide();
    mem_verifymsg->setPlainText(text);
  }
  // Run last, because the title and the button text follow from the kind_ set above.
  apply_texts();
}

void Tfrm_joinclubverifyform::but_okClick(TObject*) {
  // An answer, or a request for a club not found when it was shown, needs nothing sent; OK then
  // merely closes.
  if (kind_ != kMsgJoinRequest || !known_club_) {
    Close();
    return;
  }
  // The club is looked up again: the record may have gone since the dialog opened.
  std::vector<uint8_t> join;
  bool known = false;
  if (g_directory != nullptr) {
    Tread_guard g(g_directory->lock);
    if (const tag_ui_clubdata* club = g_directory->clubs.find_club(cid_)) {
      known = true;
      club_name_ = club->name;
      // Built under the lock from the club's current fields and sent after the lock is released.
      // It is the packet a user sends for himself to an open club, here with the requester's id in
      // place of his own.
      join = make_club_join(cid_, club->creator, requester_, club->level, static_cast<uint16_t>(club->jointype),
                            club->name);
    }
  }
  if (!known) {
    Close();
    return;
  }
  if (rbt_yes->Checked) {
    // A requester who is a member already is told at once; anyone else once the kernel has let
    // him in (its 310 of him reaches every member, the requester first), or the owner hears why
    // not. The dialog waits hidden.
    bool member = false;
    if (g_directory != nullptr) member = g_directory->clubs.is_member(cid_, requester_);
    if (member) {
      if (send_answer(true))
        Close();
      else
        club_offline_box(this);
      return;
    }
    // Offline the 310 does not go: nothing is awaited, and the dialog stays for another try.
    if (!senders.send(join)) {
      club_offline_box(this);
      return;
    }
    // From here member_in or join_refused ends the wait; both recognise this dialog through
    // awaits_join.
    awaiting_ = true;
    Hide();
    return;
  }
  // A no sends the answer and no join. The dialog closes once the answer has gone, and otherwise
  // stays for another try.
  if (send_answer(false))
    Close();
  else
    club_offline_box(this);
}

bool Tfrm_joinclubverifyform::awaits_join(uint32_t cid, uint32_t uid) const {
  // Both ids must match, as several of these dialogs may wait at once. One that is already closing
  // no longer counts.
  return awaiting_ && !closing_free() && cid == cid_ && uid == requester_;
}

void Tfrm_joinclubverifyform::member_in(uint32_t cid, uint32_t uid) {
  if (!awaits_join(cid, uid)) return;
  // Cleared before the answer goes out, so a second notice of the same member finds nothing
  // waiting and sends no second answer.
  awaiting_ = false;
  if (send_answer(true)) {
    Close();
    return;
  }
  // The session went between the kernel's word and the answer: the dialog comes back, and its OK
  // sends the answer to the member once the session returns.
  Show();
  club_offline_box(this);
}

void Tfrm_joinclubverifyform::join_refused(const tag_club_refusal_fields& refusal) {
  // The emptiness test comes before front(), which needs at least one entry. The first refused
  // user is the one compared, as the join sent from here names a single requester.
  if (refusal.command != kCmdClubJoin || refusal.refused.empty() ||
      !awaits_join(refusal.cid, refusal.refused.front().uid))
    return;
  // Refused as a member already (let in another way meanwhile), he is in: his answer is the one
  // the kernel's member notice would have sent.
  if (refusal.refused.front().reason == kClubRefusedMember) return member_in(refusal.cid, requester_);
  awaiting_ = false;
  std::u16string name;
  if (!user_name(requester_, name)) name = utf8_to_utf16(std::to_string(requester_));
  // Put together before Close, because it reads club_name_; after Close nothing of the form is
  // used, and the box has no owner.
  const QString text = fmt("joinclubverifyform_msgbox3", {name, club_name_}) + QStringLiteral("\n") +
                       club_refusal_reason(refusal, refusal.refused.front());
  // Closed first: the box does not hang on a dialog that is going.
  Close();
  info_box(nullptr, text);
}

bool Tfrm_joinclubverifyform::send_answer(bool accepted) {
  auto rec = std::make_unique<tag_db_message>();
  // Goes from the signed-in user to the requester and uses the ids and the club name set earlier.
  // It changes no state: the callers close or keep the dialog by the result.
  make_join_answer_record(*rec, accepted, cid_, own_uid(), requester_, club_name_, now_text());
  return senders.send(*rec);
}

void Tfrm_joinclubverifyform::but_cancelClick(TObject*) { Close(); }

void Tfrm_joinclubverifyform::FormClose(TObject*, TCloseAction& Action) {
  // A notice that comes after the closing must not set off an answer, so the wait ends here.
  awaiting_ = false;
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  Action = caFree;
}

void Tfrm_joinclubverifyform::WndProc(TMessage& Message) {
  if (Message.Msg == KVM_LANGUAGE_CHANGED) apply_texts();
  TFormSkinParent::WndProc(Message);
}

Tfrm_joinclubverifyform* joinclubverify_form_awaiting(uint32_t cid, uint32_t uid) {
  if (g_vclcommon == nullptr) return nullptr;
  for (const tag_form_entry* e : g_vclcommon->get_form_list()) {
    // The list holds other kinds of form as well, for which the cast gives null. The form returned
    // still belongs to itself and frees itself on closing.
    auto* f = dynamic_cast<Tfrm_joinclubverifyform*>(e->form);
    if (f != nullptr && f->awaits_join(cid, uid)) return f;
  }
  return nullptr;
}

QString club_refusal_reason(const tag_club_refusal_fields& refusal, const tag_club_refused_user& user) {
  switch (user.reason) {
    case kClubRefusedFull:
      // Takes its two figures, the members and the limit, from the refusal as a whole and not from
      // the user's entry.
      return fmt("form_club_refused_full", {static_cast<long>(refusal.members), static_cast<long>(refusal.limit)});
    case kClubRefusedNoUser:
      // Names the id, since there is no user whose name could be shown.
      return fmt("form_club_refused_nouser", {static_cast<long>(user.uid)});
    case kClubRefusedGone:
      return dialog_text("form_club_refused_gone");
    case kClubRefusedNotAllowed:
      return dialog_text("form_club_refused_notallowed");
    case kClubRefusedMember:
      return dialog_text("form_club_refused_member");
    case kClubRefusedNotNow:
      return dialog_text("form_club_refused_notnow");
    default:  // a reason of a newer kernel
      return dialog_text("form_club_refused_other");
  }
}

QString club_refusal_text(const tag_club_refusal_fields& refusal) {
  // A heading, then one line for each refused user as "name: reason". An unknown user is named by
  // his id, and an empty list leaves the heading alone.
  QString text = dialog_text("form_club_refused");
  for (const tag_club_refused_user& user : refusal.refused) {
    std::u16string name;
    if (!user_name(user.uid, name)) name = utf8_to_utf16(std::to_string(user.uid));
    text += QStringLiteral("\n") + QString::fromStdU16String(name) + QStringLiteral(": ") +
            club_refusal_reason(refusal, user);
  }
  return text;
}

Tfrm_joinclubverifyform* show_joinclubverify_form(const tag_db_message& record) {
  // A request the user sent again is the request of the dialog open for it: that dialog shows the
  // newest words, or, waiting for the kernel's word on the owner's yes, stays hidden. Two dialogs
  // would send two joins and two answers, or "accepted" and "refused" both.
  uint32_t cid = 0;
  // Just requests are matched to an open dialog. An answer, or a request whose record yields no
  // club id, gets a new one.
  if (record.type == kMsgJoinRequest && club_id_of_record(record, cid) && g_vclcommon != nullptr) {
    for (const tag_form_entry* e : g_vclcommon->get_form_list()) {
      auto* open = dynamic_cast<Tfrm_joinclubverifyform*>(e->form);
      // The same request means the same club and the same requester. A dialog that is closing is
      // passed over, as it could not show the new words.
      if (open == nullptr || open->closing_free() || open->kind() != kMsgJoinRequest || open->club_id() != cid ||
          open->requester() != record.sendid)
        continue;
      // The owner has said yes already, so the hidden dialog is returned as it is, neither
      // refilled nor shown.
      if (open->awaits_join(cid, record.sendid)) return open;
      open->show_request(record);
      open->Show();
      open->BringToFront();
      return open;
    }
  }
  auto* f = create_form<Tfrm_joinclubverifyform>();
  // Filled before it is shown, so that it does not appear first with the texts of a form without a
  // record.
  f->show_request(record);
  centre_form(f, nullptr);
  f->Show();
  f->BringToFront();
  return f;
}

}  // namespace kv
