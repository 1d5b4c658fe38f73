/*
 * Runs the sign-up dialog from fetching the departments to showing the new account. A short timer
 * asks for a department download or, failing that, connects to the login server; both routes end
 * in on_list_reply, which fills the tree and shows the entry page. The next button checks the
 * entries and opens a new connection, and list_loaded decides whether a connection asks for the
 * list or sends the registration. Socket events reach the form as posted messages stamped with a
 * connection number, so those of a replaced connection are dropped. All controls are touched from
 * the window's own messages.
 */
#include "client/people/registry_form.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTreeWidget>

#include <cstring>

#include "client/foundation/dll_zlib.h"
#include "client/foundation/langres.h"
#include "client/foundation/netsetting.h"
#include "client/foundation/text_format.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/session/ptl_protocol.h"
#include "client/session/work_queue.h"
#include "client/skin/dialog_skin.h"
#include "framework/account_packets.h"
#include "framework/commands.h"
#include "framework/packet.h"
#include "framework/tcp_socket.h"
#include "platform/codepage.h"

namespace kv {

Tfrm_registryform* g_registryform = nullptr;

namespace {

// Treated as a failed connection, together with kTcpError and kTcpClosed.
constexpr uint32_t kEventFurtherFailure = 7029;
constexpr TColor kGreen = RGB(0, 128, 0);
constexpr TColor kInfoBack = RGB(255, 255, 225);
constexpr int kTreeHeight = 150;
constexpr int kItemHeight = 24;

QString text_of(const char* key) { return dialog_text(key); }

// The row's data is the address build_tree took of an element of departments, so it holds only
// until that vector is replaced or reordered. A null node gives null.
const tag_signup_dept* dept_of(const QTreeWidgetItem* node) {
  return node == nullptr ? nullptr
                         : static_cast<const tag_signup_dept*>(TTreeView::NodeData(const_cast<QTreeWidgetItem*>(node)));
}

// Draws a department row: an open department's row in light blue when selected or hot, a closed
// one's in light grey with the "no permission" note in grey after its name.
class DeptDelegate : public QStyledItemDelegate {
 public:
  // The tree is also the delegate's Qt parent and deletes it, so tree_ stays valid as long as the
  // delegate lives.
  explicit DeptDelegate(QTreeWidget* tree) : QStyledItemDelegate(tree), tree_(tree) {}
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    s.setHeight(kItemHeight);
    return s;
  }
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const tag_signup_dept* d = dept_of(tree_->itemFromIndex(index));
    const bool open = d != nullptr && d->regswitch != 0;
    const bool selected = (option.state & QStyle::State_Selected) != 0;
    const bool hot = (option.state & QStyle::State_MouseOver) != 0;
    p->save();
    if (selected || hot) {
      // The highlight starts at 0 and takes the viewport's width, so it covers the whole line and
      // not just the indented cell of a nested department.
      QRect row(0, option.rect.top(), tree_->viewport()->width(), option.rect.height());
      p->fillRect(row, to_qcolor(open ? RGB(185, 215, 235) : RGB(220, 220, 220)));
    }
    const QString name = index.data(Qt::DisplayRole).toString();
    // The extra 100 pixels on the right let the name and the note after it run past the cell
    // instead of being clipped at its edge.
    QRect text_rect = option.rect.adjusted(2, 0, 100, 0);
    QColor colour = to_qcolor(hot && !selected ? clBlue : clBlack);
    p->setFont(option.font);
    p->setPen(colour);
    // Receives the space the name really took, which places the note: a name 60 pixels wide puts
    // the note 64 pixels from the name's start.
    QRect used;
    p->drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, name, &used);
    if (d != nullptr && !open) {
      p->setPen(to_qcolor(RGB(128, 128, 128)));
      p->drawText(text_rect.adjusted(used.width() + 4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                  text_of("registryform_no_purview"));
    }
    p->restore();
  }

 private:
  QTreeWidget* tree_;
};

// Both parts of the style are written on every call, so leaving underline out also removes an
// underline set earlier, as the link needs when the pointer leaves it.
void set_label_font(TLabel* label, TColor colour, bool bold, bool underline = false) {
  label->Font.Color = colour;
  label->Font.Style =
      (bold ? static_cast<uint32_t>(fsBold) : 0u) | (underline ? static_cast<uint32_t>(fsUnderline) : 0u);
  label->FontChanged();
}

}  // namespace

// Creates the controls, wires their handlers and places most of them. Heights count from
// title_height because the skinned title bar lies inside the form. The tree and the three status
// lines get their bounds later, in drop_tree and show_page. Nothing is fetched here: both timers
// start disabled, and FormCreate arms the first.
Tfrm_registryform::Tfrm_registryform(HWND owner) : TFormSkinParent(nullptr), owner_window(owner) {
  const int top = title_height;
  lbl_waitconnecting1 = make<TLabel>("lbl_waitconnecting1");
  lbl_waitconnecting2 = make<TLabel>("lbl_waitconnecting2");
  lbl_waitconnecting3 = make<TLabel>("lbl_waitconnecting3");
  for (TLabel* l : {lbl_waitconnecting1, lbl_waitconnecting2, lbl_waitconnecting3}) {
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  }
  ckb_hidenopurdept = make<TCheckBox>("ckb_hidenopurdept");
  ckb_hidenopurdept->SetBounds(140, top + 12, 300, 20);
  ckb_hidenopurdept->OnClick = method(this, &Tfrm_registryform::ckb_hidenopurdeptClick);
  lbl_deptname = make<TLabel>("lbl_deptname");
  lbl_deptname->SetBounds(20, top + 42, 118, 18);
  edit_deptname = make<TMemo>("edit_deptname");
  edit_deptname->SetBounds(140, top + 38, 250, 40);
  edit_deptname->ReadOnly = true;
  edit_deptname->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The field is read only, so a click on it opens the list just as the arrow button does.
  edit_deptname->OnClick = method(this, &Tfrm_registryform::bbt_deptlistClick);
  bbt_deptlist = make<TSpeedButton>("bbt_deptlist");
  bbt_deptlist->SetBounds(392, top + 38, 24, 24);
  bbt_deptlist->setArrowType(Qt::DownArrow);
  bbt_deptlist->OnClick = method(this, &Tfrm_registryform::bbt_deptlistClick);
  lbl_account = make<TLabel>("lbl_account");
  lbl_account->SetBounds(20, top + 92, 118, 18);
  edt_account = make<TEdit>("edt_account");
  edt_account->SetBounds(140, top + 90, 170, 22);
  edt_account->MaxLength = 32;
  lbl_prefix = make<TLabel>("lbl_prefix");
  lbl_prefix->SetBounds(316, top + 92, 130, 18);
  lbl_name = make<TLabel>("lbl_name");
  lbl_name->SetBounds(20, top + 122, 118, 18);
  edt_name = make<TEdit>("edt_name");
  edt_name->SetBounds(140, top + 120, 170, 22);
  edt_name->MaxLength = 32;
  lbl_sex = make<TLabel>("lbl_sex");
  lbl_sex->SetBounds(20, top + 152, 118, 18);
  cbb_sex = make<TComboBox>("cbb_sex");
  cbb_sex->SetBounds(140, top + 150, 100, 22);
  lbl_pswd1 = make<TLabel>("lbl_pswd1");
  lbl_pswd1->SetBounds(20, top + 182, 118, 18);
  edt_pswd1 = make<TEdit>("edt_pswd1");
  edt_pswd1->SetBounds(140, top + 180, 170, 22);
  lbl_pswd2 = make<TLabel>("lbl_pswd2");
  lbl_pswd2->SetBounds(20, top + 212, 118, 18);
  edt_pswd2 = make<TEdit>("edt_pswd2");
  edt_pswd2->SetBounds(140, top + 210, 170, 22);
  for (TEdit* e : {edt_pswd1, edt_pswd2}) {
    e->MaxLength = 18;
    e->PasswordChar = QChar(u'*');
    e->Color = kInfoBack;
  }
  tvw_deptlist = make<TTreeView>("tvw_deptlist");
  tvw_deptlist->setHeaderHidden(true);
  tvw_deptlist->setRootIsDecorated(false);
  tvw_deptlist->setIndentation(19);
  tvw_deptlist->setMouseTracking(true);
  tvw_deptlist->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tvw_deptlist->setSelectionBehavior(QAbstractItemView::SelectRows);
  tvw_deptlist->setItemDelegate(new DeptDelegate(tvw_deptlist));
  // Acts on the release and takes the current row. With no current row choose receives null, which
  // closes the list and leaves no department chosen.
  tvw_deptlist->OnMouseUp = [this](TObject*, TMouseButton, TShiftState, int, int) {
    choose(tvw_deptlist->currentItem());
  };
  // Return on a row chooses it as a click does.
  QObject::connect(tvw_deptlist, &QTreeWidget::itemActivated, this,
                   [this](QTreeWidgetItem* node, int) { choose(node); });
  bvl_bottom = make<TPanel>("bvl_bottom");
  bvl_bottom->setFrameShape(QFrame::HLine);
  bvl_bottom->setFrameShadow(QFrame::Sunken);
  bvl_bottom->SetBounds(12, top + kClientHeight - 52, kClientWidth - 24, 2);
  lbl_serveraddress = make<TLabel>("lbl_serveraddress");
  lbl_serveraddress->SetBounds(20, top + kClientHeight - 36, 150, 18);
  lbl_serveraddress->setCursor(Qt::PointingHandCursor);
  lbl_serveraddress->OnClick = method(this, &Tfrm_registryform::lbl_serveraddressClick);
  // The link's look: red and underlined under the pointer, blue and plain otherwise, one pixel
  // right and down while pressed.
  lbl_serveraddress->OnMouseEnter = [this](TObject*) { set_label_font(lbl_serveraddress, clRed, false, true); };
  lbl_serveraddress->OnMouseLeave = [this](TObject*) { set_label_font(lbl_serveraddress, clBlue, false); };
  lbl_serveraddress->OnMouseDown = [this](TObject*, TMouseButton b, TShiftState, int, int) {
    // link_pressed pairs each shift with one shift back; without it, a release with no press
    // before it would make the label creep up and left.
    if (b != mbLeft || link_pressed) return;
    link_pressed = true;
    lbl_serveraddress->move(lbl_serveraddress->x() + 1, lbl_serveraddress->y() + 1);
  };
  lbl_serveraddress->OnMouseUp = [this](TObject*, TMouseButton b, TShiftState, int, int) {
    if (b != mbLeft || !link_pressed) return;
    link_pressed = false;
    lbl_serveraddress->move(lbl_serveraddress->x() - 1, lbl_serveraddress->y() - 1);
  };
  but_next = make<TkvFlatButton>("but_next");
  // Leaves a margin of 20 pixels on the right, room for two buttons of 80 and a gap of 8 between
  // them.
  but_next->SetBounds(kClientWidth - 20 - 2 * 80 - 8, top + kClientHeight - 40, 80, 26);
  but_next->OnClick = method(this, &Tfrm_registryform::but_nextClick);
  but_cancel = make<TkvFlatButton>("but_cancel");
  but_cancel->SetBounds(kClientWidth - 20 - 80, top + kClientHeight - 40, 80, 26);
  but_cancel->OnClick = method(this, &Tfrm_registryform::but_cancelClick);
  tmr_beginconnect = make_component<TTimer>("tmr_beginconnect");
  tmr_beginconnect->Enabled = false;
  tmr_beginconnect->Interval = 10;
  tmr_beginconnect->OnTimer = method(this, &Tfrm_registryform::tmr_beginconnectTimer);
  tmr_connecttimeout = make_component<TTimer>("tmr_connecttimeout");
  tmr_connecttimeout->Enabled = false;
  // Ticks once a second; connect_ticks counts the ticks, and the wait ends when it reaches
  // kConnectTicks.
  tmr_connecttimeout->Interval = 1000;
  tmr_connecttimeout->OnTimer = method(this, &Tfrm_registryform::tmr_connecttimeoutTimer);
  resize(kClientWidth, top + kClientHeight);
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindOther, this, false);
  // The skin and the texts come last because both calls reach into controls created above.
  load_skin();
  apply_texts();
  // The title bar's close stays greyed from the start; the cancel button closes the dialog.
  if (pbx_close != nullptr) pbx_close->Enabled = false;
}

// Covers a form destroyed without FormClose as well. closing is set before the connection ends, so
// events handled from then on are ignored. g_registryform is cleared only if it still names this
// form, because a newer dialog may have taken its place.
Tfrm_registryform::~Tfrm_registryform() {
  closing = 1;
  close_connection();
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  if (g_registryform == this) g_registryform = nullptr;
}

// Runs once from the constructor and again on each KVM_LANGUAGE_CHANGED, so it must be able to
// repeat on a dialog already in use.
void Tfrm_registryform::apply_texts() {
  use_language_font(this);
  Caption = text_of("registryform_title");
  but_next->setText(text_of("registryform_but_next1"));
  but_cancel->setText(text_of("registryform_but_cancel1"));
  lbl_deptname->Caption = text_of("registryform_lbl_deptname");
  lbl_account->Caption = text_of("registryform_lbl_account");
  lbl_name->Caption = text_of("registryform_lbl_name");
  lbl_sex->Caption = text_of("registryform_lbl_sex");
  // Clearing the items loses the selection, so it is kept by index. The order of the two items is
  // the same in each language, and a negative index, meaning nothing chosen yet, is put back as
  // well.
  const int sex = cbb_sex->ItemIndex;
  cbb_sex->ItemsClear();
  cbb_sex->ItemsAdd(text_of("informationform_cbb_sex1"));
  cbb_sex->ItemsAdd(text_of("informationform_cbb_sex2"));
  cbb_sex->ItemIndex = sex;
  lbl_pswd1->Caption = text_of("registryform_lbl_pswd1");
  lbl_pswd2->Caption = text_of("registryform_lbl_pswd2");
  ckb_hidenopurdept->Caption = text_of("registryform_ckb_hidenopurdept");
  ckb_hidenopurdept->Hint = text_of("registryform_ckb_hidenopurdept_hint");
  ckb_hidenopurdept->ShowHint = true;
  lbl_serveraddress->Caption = text_of("registryform_lbl_serveraddress");
  lbl_serveraddress->Transparent = true;
  set_label_font(lbl_serveraddress, clBlue, false);
  layout_caption();
}

void Tfrm_registryform::load_skin() {
  skin_dialog(this, {but_next, but_cancel}, {ckb_hidenopurdept});
  // Set after skin_dialog so that the skin's own colours do not replace the pale yellow of the
  // read-only field.
  edit_deptname->Color = kInfoBack;
}

// Page 1 is the entry form, page 0 the status lines with the server link, and page 2 the status
// lines without the link. Everything is hidden first and the page's controls are then shown, so a
// caller that wants something different, such as the third status line, must set it after this
// call.
void Tfrm_registryform::show_page(int page) {
  page_ = page;
  for (TLabel* l : {lbl_waitconnecting1, lbl_waitconnecting2, lbl_waitconnecting3, lbl_deptname, lbl_account, lbl_name,
                    lbl_sex, lbl_prefix, lbl_pswd1, lbl_pswd2})
    l->Transparent = true;
  // The tree is hidden with the rest and page 1 does not bring it back; only drop_tree opens it.
  // lbl_prefix likewise stays hidden until choose shows it.
  for (TControlProps* c : std::initializer_list<TControlProps*>{
           lbl_waitconnecting1, lbl_waitconnecting2, lbl_waitconnecting3, lbl_deptname, edit_deptname, bbt_deptlist,
           tvw_deptlist, ckb_hidenopurdept, lbl_account, edt_account, lbl_name, edt_name, lbl_sex, cbb_sex, lbl_pswd1,
           edt_pswd1, lbl_pswd2, edt_pswd2, lbl_serveraddress})
    c->Visible = false;
  if (page == 1) {
    for (TControlProps* c : std::initializer_list<TControlProps*>{
             lbl_deptname, edit_deptname, ckb_hidenopurdept, bbt_deptlist, lbl_account, edt_account, lbl_name, edt_name,
             lbl_sex, cbb_sex, lbl_pswd1, edt_pswd1, lbl_pswd2, edt_pswd2})
      c->Visible = true;
    // Each call places its second control right after its first, so the chain has to be built from
    // front to back.
    setTabOrder(ckb_hidenopurdept, edit_deptname);
    setTabOrder(edit_deptname, bbt_deptlist);
    setTabOrder(bbt_deptlist, edt_account);
    setTabOrder(edt_account, edt_name);
    setTabOrder(edt_name, cbb_sex);
    setTabOrder(cbb_sex, edt_pswd1);
    setTabOrder(edt_pswd1, edt_pswd2);
    setTabOrder(edt_pswd2, but_next);
    setTabOrder(but_next, but_cancel);
    edt_account->SetFocus();
    return;
  }
  const int top = title_height;
  lbl_waitconnecting1->SetBounds(75, top + 80, kClientWidth - 110, 32);
  lbl_waitconnecting2->SetBounds(75, top + 116, kClientWidth - 110, 32);
  lbl_waitconnecting3->SetBounds(75, top + 152, kClientWidth - 110, 32);
  // Pages 0 and 2 enable the button but do not touch its visibility. A caller that needs it
  // disabled has to do so after show_page, as FormCreate and send_registration do.
  but_next->Enabled = true;
  lbl_waitconnecting1->Visible = true;
  lbl_waitconnecting2->Visible = true;
  lbl_prefix->Visible = false;
  if (page == 0) lbl_serveraddress->Visible = true;
}

// Changes the text and its look, not whether the line is visible; that is up to show_page. Any
// underline is removed.
void Tfrm_registryform::message_line(TLabel* label, const QString& text, TColor colour, bool bold) {
  label->Caption = text;
  set_label_font(label, colour, bold);
}

bool Tfrm_registryform::info_box(const char* key, uint32_t icon) {
  MessageBox(this, text_of(key), QStringLiteral("Korvu"), icon);
  return false;
}

// The count goes back to zero with the timer, so that the next wait gets its full time.
void Tfrm_registryform::stop_wait() {
  connect_ticks = 0;
  tmr_connecttimeout->Enabled = false;
}

// ---- the department list ----------------------------------------------------------------------

void Tfrm_registryform::show_closed() {
  // The end of the road rather than a retry: the focus goes to the cancel button and, unlike in
  // show_failure, the next button gets no new caption and the connection is left alone.
  stop_wait();
  show_page(0);
  message_line(lbl_waitconnecting1, text_of("registryform_svr_regsveclosed"), clBlue, true);
  lbl_waitconnecting2->Caption = QString();
  but_cancel->SetFocus();
}

// Ends the attempt and offers another through the next button. What a click then does depends on
// list_loaded: when set, the entries kept in the hidden fields are checked and sent again; when 0,
// the department list is asked for first.
void Tfrm_registryform::show_failure(const QString& text) {
  stop_wait();
  close_connection();
  show_page(0);
  message_line(lbl_waitconnecting1, text, clRed, false);
  lbl_waitconnecting2->Caption = QString();
  but_next->setText(text_of("registryform_but_next3"));
  but_next->Visible = true;
}

void Tfrm_registryform::on_list_download(const uint8_t* blob, size_t size) {
  std::vector<tag_signup_dept> list;
  const SignupList r = parse_signup_download(blob, size, inflate, list);
  if (r == SignupList::kBroken) {
    // The download could not be read: ask the login server directly.
    connect_server();
    return;
  }
  // Parsed into a local list first, so a broken download leaves the departments held so far
  // untouched.
  departments = std::move(list);
  if (r == SignupList::kEmpty) {
    stop_wait();
    message_line(lbl_waitconnecting1, text_of("registryform_svr_regdeptnull"), clBlue, true);
    but_cancel->SetFocus();
    return;
  }
  // The null packet tells on_list_reply that departments is filled already and only the sorting
  // and showing are left.
  on_list_reply(nullptr, 0);
}

void Tfrm_registryform::on_list_reply(const uint8_t* packet, size_t length) {
  // With a packet the list is parsed here, and any outcome but kOk leaves the method with a
  // message; without one, the list on_list_download stored is used.
  if (packet != nullptr) {
    std::vector<tag_signup_dept> list;
    switch (parse_signup_list_reply(packet, length, inflate, list)) {
      case SignupList::kClosed:
        show_closed();
        return;
      case SignupList::kEmpty:
        stop_wait();
        show_page(0);
        message_line(lbl_waitconnecting1, text_of("registryform_svr_regdeptnull"), clBlue, true);
        but_cancel->SetFocus();
        return;
      case SignupList::kBroken:
        show_failure(text_of("registryform_lbl_badanswer"));
        return;
      case SignupList::kOk:
        departments = std::move(list);
        break;
    }
  }
  // chosen points into departments, whose elements have just been replaced and are about to be
  // sorted, so the old pointer must not be used again.
  chosen = nullptr;
  but_next->setText(text_of("registryform_but_next1"));
  // Sorting has to come before build_tree, which stores the addresses of the elements and finds a
  // parent only among the rows already added.
  sort_signup_departments(departments);
  build_tree();
  // Departments may have arrived and still give no row, for example when the check box hides
  // closed ones and all are closed, so the tree is tested as well as the list.
  if (!departments.empty() && tvw_deptlist->topLevelItemCount() > 0) {
    but_next->Visible = true;
    but_next->Enabled = true;
    // From here on the next button checks the entries, and a new connection sends the registration
    // instead of asking for the list.
    list_loaded = 1;
    show_page(1);
  } else {
    show_page(0);
    message_line(lbl_waitconnecting1, text_of("registryform_lbl_nodept"), clRed, false);
  }
}

// Fills the tree from departments in their present order. With the check box set the result is a
// flat list of the open departments; otherwise they are nested. For example, with did 5 at the
// root, did 7 under pdid 5 and did 9 under an absent pdid 8, row 5 gets row 7 as its child, and 9
// is left out together with everything below it.
void Tfrm_registryform::build_tree() {
  tvw_deptlist->ItemsClear();
  const bool open_only = ckb_hidenopurdept->Checked;
  // Pairs each department's did with its row for the parent search below. With duplicate numbers
  // the first row added wins.
  std::vector<std::pair<uint32_t, QTreeWidgetItem*>> nodes;
  for (tag_signup_dept& d : departments) {
    void* data = &d;
    const QString name = QString::fromStdU16String(d.name);
    if (open_only) {
      // Added without a parent, so an open department below a closed one still appears.
      if (d.regswitch != 0) tvw_deptlist->ItemsAdd(nullptr, name, data);
      continue;
    }
    QTreeWidgetItem* parent = nullptr;
    // A root is a department without a parent: the directory numbers its top level 1, a list of
    // sign-up departments may number it 0.
    if (d.level != 0 && d.pdid != 0) {
      for (auto& [did, node] : nodes) {
        if (did == d.pdid) {
          parent = node;
          break;
        }
      }
      if (parent == nullptr) continue;  // its parent is not in the list
    }
    nodes.emplace_back(d.did, tvw_deptlist->ItemsAdd(parent, name, data));
  }
}

// Opens the tree directly under the department field and as wide as it. It lies over the entry
// fields there, hence raise. All levels are expanded because the tree shows no marks for opening
// the top rows, and it takes the focus so the keyboard can pick a row.
void Tfrm_registryform::drop_tree() {
  tvw_deptlist->SetBounds(edit_deptname->Left, edit_deptname->Top + edit_deptname->Height, edit_deptname->Width,
                          kTreeHeight);
  tvw_deptlist->expandAll();
  tvw_deptlist->scrollToTop();
  tvw_deptlist->Visible = true;
  tvw_deptlist->raise();
  tvw_deptlist->SetFocus();
}

void Tfrm_registryform::choose(QTreeWidgetItem* node) {
  // Replaces the earlier choice even when the new one fails. edit_deptname may then still show the
  // old path, so chosen and not that text tells whether a department is selected.
  chosen = dept_of(node);
  tvw_deptlist->Visible = false;
  if (chosen == nullptr) return;
  if (chosen->regswitch == 0) {
    // Copied first because chosen is cleared before the message box opens, and the box still needs
    // the name.
    const std::u16string name = chosen->name;
    chosen = nullptr;
    MessageBox(this, QString::fromStdU16String(format_text(get_text_or_empty("message_nohave_regpurview"), {name})),
               QStringLiteral("Korvu"), MB_ICONINFORMATION);
    return;
  }
  // The type decides how the account comes about. Type 0 takes a typed account and keeps what was
  // typed before. Type 1 takes a typed account and shows the department's prefix beside it. Any
  // other type shows the range from regbegin to regend, for example 1000 and 1999, and locks the
  // emptied account field.
  switch (chosen->regtype) {
    case 0:
      lbl_account->Caption = text_of("registryform_lbl_account");
      edt_account->ReadOnly = false;
      edt_account->Color = clWhite;
      lbl_prefix->Visible = false;
      break;
    case 1:
      lbl_account->Caption = text_of("registryform_lbl_prefixstr");
      lbl_prefix->Caption = QString::fromStdU16String(chosen->regprefix);
      set_label_font(lbl_prefix, kGreen, true);
      lbl_prefix->Visible = true;
      edt_account->Text = QString();
      edt_account->ReadOnly = false;
      edt_account->Color = clWhite;
      break;
    default:
      lbl_account->Caption = text_of("registryform_lbl_idbound");
      lbl_prefix->Caption = QString::fromStdU16String(
          format_text(get_text_or_empty("registryform_lbl_idboundstr"), {chosen->regbegin, chosen->regend}));
      set_label_font(lbl_prefix, kGreen, false);
      lbl_prefix->Visible = true;
      edt_account->Text = QString();
      edt_account->ReadOnly = true;
      edt_account->Color = clBtnFace;
      break;
  }
  QStringList path;
  // Climbs from the row to its root and puts each name in front, giving for example "Head office >
  // Sales > Team 2". In the flat list a row has no parent, so the path is the bare name.
  for (QTreeWidgetItem* n = node; n != nullptr; n = n->parent()) path.prepend(n->text(0));
  edit_deptname->Text = path.join(QStringLiteral(" > "));
}

// ---- connecting and registering ---------------------------------------------------------------

void Tfrm_registryform::event_proc(uint32_t event, const void* data, uint32_t length, void* context) {
  // Runs on the socket's thread, so it touches no control. It copies the data, which belongs to
  // the caller, stamps it with the number of its connection and posts it to the window.
  const auto* c = static_cast<const SocketContext*>(context);
  if (c == nullptr) return;
  auto e = std::make_unique<tag_signup_event>();
  e->connection = c->connection;
  if (data != nullptr && length > 0) e->data.assign(static_cast<const char*>(data), length);
  PostObject(c->window, event, std::move(e));
}

// The socket goes before context_, because event_proc works with a raw pointer to that context
// until the thread has been joined. Events posted earlier may still be waiting in the window's
// queue afterwards. Calling it with no connection open does no more than clear the context.
void Tfrm_registryform::close_connection() {
  if (connection) {
    connection->close();
    connection.reset();  // joins the socket's thread: no event of it runs after this
  }
  context_.reset();
}

void Tfrm_registryform::connect_server() {
  close_connection();
  // Raised before the context is made, so the new socket carries the new number. If an error of
  // connection 1 is still queued when connection 2 opens, WndProc compares 1 with 2 and drops it.
  ++connection_number;
  context_ = std::make_unique<SocketContext>(SocketContext{Handle(), connection_number});
  connection = std::make_unique<Ttcp_socket>(false);
  // Set before open, so that no early event is lost.
  connection->set_event_proc(&Tfrm_registryform::event_proc, context_.get());
  std::string host, bind;
  uint32_t port = 0;
  if (g_netsetting != nullptr) {
    const tag_server_addr_info* info = g_netsetting->get_server_info();
    // The cached address is preferred, and the configured one is used when the cache is empty.
    // Without g_netsetting the host stays empty and the port 0.
    host = info->cached_addr[0] != '\0' ? info->cached_addr : info->serveraddr;
    bind = info->bind_ip;
    port = static_cast<uint32_t>(info->serverport);
  }
  // Whatever the open gives, the connection's events say how it went.
  connection->open(bind, -1, host, port);
}

// Used both for the length check in but_nextClick and for the request itself, so what is checked
// is what is sent. Without a chosen department the account is empty.
std::u16string Tfrm_registryform::account_to_send() const {
  if (chosen == nullptr) return {};
  return signup_account(*chosen, edt_account->Text.get().toStdU16String());
}

// Called once the connection stands and list_loaded is set. It reads the entries from the controls
// again, which show_page has hidden but not emptied.
void Tfrm_registryform::send_registration() {
  if (chosen == nullptr) return;
  uint8_t request[kSignupRequestSize];
  // The request is built from this digest; the typed password itself is not passed on.
  const std::string digest = password_digest(edt_pswd1->Text.get().toStdU16String());
  if (!build_signup_request(*chosen, utf16_to_utf8(account_to_send()), edt_name->Text.get().toStdString(),
                            cbb_sex->ItemIndex == 0, digest, request))
    return;  // the checks refused such texts already
  if (connection) connection->send_bytes(request, sizeof request);
  but_next->Enabled = false;
  set_awaiting_result(true);
  message_line(lbl_waitconnecting1, text_of("registryform_lbl_waitresult"), clBlack, false);
  lbl_waitconnecting2->Caption = QString();
  show_page(2);
  // show_page(2) has just enabled the button again, so it is disabled once more to prevent a
  // second request during the wait.
  but_next->Enabled = false;
}

void Tfrm_registryform::set_awaiting_result(bool waiting) {
  // While the answer to the registration is due, the title bar's close is greyed and refused;
  // the cancel button still ends the wait.
  awaiting_result = waiting;
  if (pbx_close != nullptr) pbx_close->Enabled = !waiting;
}

// The cancel button sets cancelling before it calls Close and so gets through even while an answer
// is due.
void Tfrm_registryform::FormCloseQuery(TObject*, bool& CanClose) { CanClose = !awaiting_result || cancelling; }

void Tfrm_registryform::on_register_reply(const uint8_t* packet, size_t length) {
  // Comes before the parsing so that the dialog can be closed again whatever the answer turns out
  // to be.
  set_awaiting_result(false);
  tag_signup_result r;
  if (!parse_signup_result(packet, length, r)) {
    show_failure(text_of("registryform_lbl_badanswer"));
    return;
  }
  if (r.failed) {
    lbl_serveraddress->Visible = true;
    switch (r.reason) {
      case 1:
        show_failure(text_of("registryform_lbl_registryerror"));
        break;
      case 2:
        show_failure(text_of("registryform_lbl_registryexist"));
        break;
      case 4:
        show_closed();
        break;
      case 5:
        stop_wait();
        message_line(lbl_waitconnecting1, text_of("registryform_svr_nothavedept"), clRed, false);
        // Back to the form: the department is to be chosen again.
        list_loaded = 0;
        but_next->setText(text_of("registryform_but_next3"));
        but_next->Enabled = true;
        but_next->Visible = true;
        break;
      default:
        break;
    }
    return;
  }
  // Set before anything else, because the kTcpClosed that may follow would otherwise replace the
  // result with a connection error.
  registered = 1;
  account_utf8 = r.account;
  // The account shown comes from the answer and not from edt_account, which is empty for a
  // department with a number range.
  const std::u16string account = utf8_to_utf16(r.account);
  // One star for each character typed, so a password of 8 shows as 8 stars and the user can
  // recognise its length.
  const std::u16string stars(static_cast<size_t>(edt_pswd1->Text.get().size()), u'*');
  // Has to precede the lines below: it hides the third status line and shows the server link, and
  // both are then reversed.
  show_page(0);
  message_line(lbl_waitconnecting1,
               QString::fromStdU16String(format_text(get_text_or_empty("registryform_lbl_registryok1"),
                                                     {edt_name->Text.get().toStdU16String()})),
               kGreen, false);
  message_line(
      lbl_waitconnecting2,
      QString::fromStdU16String(format_text(get_text_or_empty("registryform_lbl_registryok2"), {account, stars})),
      kGreen, true);
  message_line(lbl_waitconnecting3, text_of("registryform_lbl_registryok3"), clBlack, false);
  lbl_waitconnecting3->Visible = true;
  but_next->setText(text_of("registryform_but_next2"));
  but_next->Visible = true;
  but_next->Enabled = true;
  but_cancel->setText(text_of("registryform_but_cancel2"));
  lbl_prefix->Visible = false;
  lbl_serveraddress->Visible = false;
  close_connection();
}

void Tfrm_registryform::on_socket_event(uint32_t event, const std::string& data) {
  // Messages posted before the form began to close may still arrive, and acting on them would use
  // a connection already gone.
  if (closing != 0) return;
  switch (event) {
    case kTcpConnected:
      lbl_serveraddress->Visible = false;
      stop_wait();
      // The same event serves both visits to the server: the first asks for the departments, the
      // later one registers.
      if (list_loaded != 0) {
        send_registration();
      } else {
        uint8_t request[kRegisterInfoRequestSize];
        write_register_info_request(request);
        if (connection) connection->send_bytes(request, sizeof request);
      }
      break;
    case kTcpError:
    case kTcpClosed:
    case kEventFurtherFailure:
      // The wait is over in either case, so the title bar's close is released even if the result
      // on display stays.
      set_awaiting_result(false);
      // A connection ending after the result leaves the result shown.
      if (registered != 0) break;
      lbl_serveraddress->Visible = true;
      show_failure(text_of("registryform_lbl_connecterror"));
      break;
    case kTcpPacket: {
      lbl_serveraddress->Visible = false;
      stop_wait();
      const auto* p = reinterpret_cast<const uint8_t*>(data.data());
      // A packet shorter than 8 bytes is dropped before its command is read from it.
      if (data.size() < 8) break;
      const uint32_t command = packet_command(p);
      if (command == kCmdRegisterInfoReply)
        on_list_reply(p, data.size());
      else if (command == kCmdRegisterReply)
        on_register_reply(p, data.size());
      break;
    }
    default:
      break;
  }
}

// ---- the buttons and timers -------------------------------------------------------------------

void Tfrm_registryform::but_nextClick(TObject*) {
  // One button serves three stages. After a successful registration it closes the dialog; with a
  // list loaded it checks the entries and connects to register; with neither, it simply connects
  // to fetch the list. The checks stop at the first failure, so the user sees one message at a
  // time.
  if (registered != 0) {
    Hide();
    Close();
    return;
  }
  if (list_loaded != 0) {
    if (chosen == nullptr || edit_deptname->Text.get().isEmpty()) {
      info_box("registryform_dept_isnull");
      // Opens the list at once, so the user can pick the missing department without another click.
      drop_tree();
      return;
    }
    // For a department with a number range the account field is locked and empty, so the checks
    // for an empty account and for valid characters would refuse each such registration.
    const bool typed = chosen->regtype == 0 || chosen->regtype == 1;
    const QString account = edt_account->Text.get();
    if (typed && account.isEmpty()) {
      info_box("registryform_account_isnull");
      edt_account->SetFocus();
      return;
    }
    if (edt_name->Text.get().isEmpty()) {
      info_box("registryform_name_isnull");
      edt_name->SetFocus();
      return;
    }
    if (cbb_sex->ItemIndex < 0) {
      info_box("registryform_sex_isnull");
      cbb_sex->SetFocus();
      return;
    }
    if (typed && g_vclcommon != nullptr && !g_vclcommon->is_valid_name(account)) {
      info_box("message_error_vstring", MB_ICONEXCLAMATION);
      return;
    }
    // Texts are never cut: one that does not fit the request's field is refused.
    if (utf16_to_utf8(account_to_send()).size() >= kSignupAccountField) {
      info_box("registryform_account_toolong");
      edt_account->SetFocus();
      return;
    }
    if (edt_name->Text.get().toStdString().size() >= kSignupNameField) {
      info_box("registryform_name_toolong");
      edt_name->SetFocus();
      return;
    }
    // Both fields are measured before they are compared, so two equal but short passwords are
    // still refused.
    if (edt_pswd1->Text.get().size() < kMinPassword || edt_pswd2->Text.get().size() < kMinPassword) {
      info_box("registryform_pswd_isnull");
      edt_pswd1->SetFocus();
      return;
    }
    if (edt_pswd1->Text.get() != edt_pswd2->Text.get()) {
      info_box("registryform_pswd_nosame");
      edt_name->SetFocus();
      return;
    }
    connect_ticks = 0;
    // Started just for a registration; stop_wait ends it when the connection stands or fails.
    tmr_connecttimeout->Enabled = true;
  }
  // Hidden until an outcome is known, so that a second click cannot start another connection.
  // show_page(0) below enables the button but does not show it.
  but_next->Visible = false;
  message_line(lbl_waitconnecting1, text_of("registryform_lbl_connecting1"), clBlack, false);
  lbl_waitconnecting2->Caption = QString();
  lbl_waitconnecting3->Caption = QString();
  connect_server();
  show_page(0);
}

void Tfrm_registryform::but_cancelClick(TObject*) {
  // Must be set before Close, which asks FormCloseQuery.
  cancelling = true;
  Close();
}

void Tfrm_registryform::bbt_deptlistClick(TObject*) { drop_tree(); }

void Tfrm_registryform::ckb_hidenopurdeptClick(TObject*) {
  // The rows are made anew but departments stays as it is, so chosen remains valid and the path
  // already shown is kept.
  build_tree();
  tvw_deptlist->expandAll();
  tvw_deptlist->scrollToTop();
}

void Tfrm_registryform::lbl_serveraddressClick(TObject*) {
  if (lbl_serveraddress->Visible) SendMessage(owner_window, KVM_OPEN_NETSETTING, 0, 0);
}

void Tfrm_registryform::tmr_beginconnectTimer(TObject*) {
  // Works as a one-shot: switched off before anything is started, so the list is not requested
  // again 10 ms later.
  tmr_beginconnect->Enabled = false;
  bool queued = false;
  // request_download, when set, stands in for the work queue. On either route the outcome comes
  // back to this window as KVM_WORK_DONE or KVM_WORK_FAILED; if nothing could be queued, the login
  // server is asked directly.
  if (request_download) {
    queued = request_download(Handle());
  } else if (g_protocol != nullptr && g_protocol->queue()) {
    g_protocol->queue_signup_download(Handle());
    queued = true;
  }
  if (!queued) connect_server();
}

void Tfrm_registryform::tmr_connecttimeoutTimer(TObject*) {
  // Counts first and compares after, so the message appears on tick number kConnectTicks, about
  // that many seconds after the start. The connection stays open, and a late kTcpConnected is
  // still handled.
  if (++connect_ticks < kConnectTicks) return;
  connect_ticks = 0;
  tmr_connecttimeout->Enabled = false;
  message_line(lbl_waitconnecting1, text_of("registryform_lbl_connecttimeout"), clBlack, false);
  show_page(2);
  but_next->Visible = false;
}

// ---- the form ---------------------------------------------------------------------------------

void Tfrm_registryform::FormCreate(TObject*) {
  fix_dialog_frame(this);
  tvw_deptlist->setUniformRowHeights(true);
  message_line(lbl_waitconnecting1, text_of("registryform_lbl_connecting1"), clBlack, false);
  show_page(0);
  // Follows show_page(0), which enables the button. There is nothing to go on to until a list or a
  // failure arrives.
  but_next->Enabled = false;
  but_next->Visible = false;
  // A function set beforehand is kept. It has to be in place before the timer starts, since both
  // list parsers are given it.
  if (!inflate && g_dll_zlib != nullptr) inflate = g_dll_zlib->uncompress;
  tmr_beginconnect->Enabled = true;
}

void Tfrm_registryform::FormClose(TObject*, TCloseAction& Action) {
  // Set first, so that socket events and download results still in the queue find the form closing
  // and change nothing.
  closing = 1;
  tmr_connecttimeout->Enabled = false;
  tmr_beginconnect->Enabled = false;
  Hide();
  close_connection();
  // Empties the password fields before the form is freed.
  for (TEdit* e : {edt_pswd1, edt_pswd2}) {
    e->Text = QString();
    e->clear();
  }
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  // caFree below has the form destroyed, so the pointer is cleared here and the next
  // show_registry_form makes a new dialog.
  if (g_registryform == this) g_registryform = nullptr;
  Action = caFree;
}

bool Tfrm_registryform::hit_test_client(int x, int y) {
  return lbl_serveraddress->Visible && lbl_serveraddress->geometry().contains(x, y);
}

// A click on the bare form closes the open list without changing the chosen department.
void Tfrm_registryform::on_form_mouse_down(TObject*) { tvw_deptlist->Visible = false; }

void Tfrm_registryform::WndProc(TMessage& Message) {
  switch (Message.Msg) {
    case KVM_LANGUAGE_CHANGED:
      apply_texts();
      break;
    case kTcpConnected:
    case kTcpError:
    case kTcpClosed:
    case kTcpPacket:
    case kEventFurtherFailure: {
      // The payload is taken before the number is compared, so that of an outdated connection is
      // released here as well.
      auto e = take_payload<tag_signup_event>(Message);
      if (e && e->connection == connection_number) on_socket_event(Message.Msg, e->data);
      return;
    }
    case KVM_WORK_DONE: {
      std::vector<uint8_t> blob;
      const uint32_t sequence = KVM_WORK_DONE.wparam(Message);
      bool taken = false;
      if (take_download) {
        // With take_download set the work queue is not consulted, here or under KVM_WORK_FAILED.
        taken = take_download(sequence, blob);
      } else if (auto q = g_protocol != nullptr ? g_protocol->queue() : nullptr) {
        if (Tmem_download* d = q->find(sequence)) {
          // Copied out before remove_item, since the bytes belong to the queue's item. An
          // unfinished item is removed too but does not count as taken, which leads to show_closed
          // below.
          if (d->complete != 0 && d->blob() != nullptr) blob.assign(d->blob(), d->blob() + d->total.load());
          taken = d->complete != 0;
          q->remove_item(sequence);
        }
      }
      // Tested after the item has been removed, so a closing form leaves nothing behind in the
      // queue.
      if (closing == 0) {
        if (taken)
          on_list_download(blob.data(), blob.size());
        else
          show_closed();
      }
      return;
    }
    case KVM_WORK_FAILED:
      if (!take_download && g_protocol != nullptr) {
        if (auto q = g_protocol->queue()) q->remove_item(KVM_WORK_FAILED.wparam(Message));
      }
      // A failed download shows sign-up as closed and does not try the login server; only an
      // unreadable one does that.
      if (closing == 0) show_closed();
      return;
    default:
      break;
  }
  TFormSkinParent::WndProc(Message);
}

Tfrm_registryform* show_registry_form(HWND owner, QWidget* owner_widget) {
  // A second call brings the open dialog back with its entries intact, and its owner and position
  // stay those of the first call.
  if (g_registryform == nullptr) {
    g_registryform = create_form<Tfrm_registryform>(owner);
    centre_form(g_registryform, owner_widget);
  }
  g_registryform->WindowState = wsNormal;
  g_registryform->Show();
  g_registryform->BringToFront();
  return g_registryform;
}

}  // namespace kv
