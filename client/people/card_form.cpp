/*
 * Shows a user's record as a small card that never takes the focus. show_user copies what it needs
 * out of the directory under the read lock, then fills the labels and the photo from the copy. The
 * photo control reports hovering and changes as messages to this window, and WndProc turns them
 * into pop-up requests or a refill. The card goes away through its timer, Escape or one of its
 * links, and all of these end in FormClose, which stops the timer and gives up the global pointer.
 */
#include "client/people/card_form.h"

#include <QCursor>
#include <QFile>
#include <QJsonObject>
#include <QPainter>

#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/text_format.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/session/directory.h"
#include "client/session/packet_sender.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/skin/main_host.h"
#include "client/skin/photoview.h"

namespace kv {

Tfrm_cardform* g_cardform = nullptr;

namespace {

std::u16string filled(const char* key, FormatValue value) {
  const std::u16string pattern = get_text_or_empty(key);
  return format_text(pattern, {value});
}

}  // namespace

tag_card_texts make_card_texts(const tag_user_data& user, const std::u16string& dept_name, uint32_t online_limit) {
  tag_card_texts t;
  t.name = filled("cardform_name", user.show.empty() ? user.name : user.show);
  t.tel = filled("cardform_tel", user.tel);
  t.mobile = filled("cardform_mobile", user.mobile);
  t.jobs = filled("cardform_jobs", user.jobs);
  t.dept = filled("cardform_dept", dept_name);
  // Only a status equal to the limit is mapped. With a limit of 6, status 6 gives 4 and the text
  // common_state_text_4, while status 2 keeps its number and gives common_state_text_2.
  t.state_number = user.status == online_limit ? 4u : user.status;
  const std::u16string word = get_text_or_empty("common_state_text_" + std::to_string(t.state_number));
  t.state = filled("cardform_state", word);
  return t;
}

Tfrm_cardform::Tfrm_cardform(HWND owner_window, bool with_netaddr)
    : TForm(nullptr), owner_window_(owner_window), with_netaddr_(with_netaddr) {
  // A tool-tip window shown without activation leaves the keyboard focus where it was while the
  // pointer moves over contacts.
  setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_ShowWithoutActivating);
  QFont f = font();
  f.setFamily(QStringLiteral("Tahoma"));
  if (g_langres != nullptr && g_langres->font_size > 0) f.setPointSize(g_langres->font_size);
  setFont(f);
  // The bottom row is 17 high and ends one pixel above the card's lower edge: 140 + 17 = 157 of
  // 158, or 148 + 17 = 165 of 166 with the network link.
  const int y_bottom = with_netaddr ? 148 : 140;
  resize(kWidth, with_netaddr ? kHeightNet : kHeight);
  const char* names[] = {"lbl_name", "lbl_tel", "lbl_mobile", "lbl_jobs", "lbl_dept"};
  TLabel** labels[] = {&lbl_name, &lbl_tel, &lbl_mobile, &lbl_jobs, &lbl_dept};
  for (int i = 0; i < 5; ++i) {
    *labels[i] = make<TLabel>(names[i]);
    (*labels[i])->setGeometry(86, 10 + 20 * i, 155, 19);
  }
  // Made even when the viewer may not see it and then only hidden, so the code that styles and
  // fills the labels needs no null test.
  lbl_netaddr = make<TLabel>("lbl_netaddr");
  lbl_netaddr->setGeometry(86, 120, 155, 19);
  lbl_netaddr->setVisible(with_netaddr);
  lbl_state = make<TLabel>("lbl_state");
  lbl_state->setGeometry(3, y_bottom, 134, 17);
  lbl_info = make<TLabel>("lbl_info");
  lbl_info->setGeometry(143, y_bottom, 98, 17);
  lbl_info->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  make_link(lbl_info);
  make_link(lbl_netaddr);
  lbl_info->OnClick = [this](TObject*) { lbl_infoClick(); };
  lbl_netaddr->OnClick = [this](TObject*) { lbl_netaddrClick(); };
  tmr_closeself = new QTimer(this);
  tmr_closeself->setObjectName(QStringLiteral("tmr_closeself"));
  // Only the interval is set here; start_close_timer arms the timer. It repeats, so the pointer is
  // tested every 600 ms until it is found outside.
  tmr_closeself->setInterval(kCloseMs);
  connect(tmr_closeself, &QTimer::timeout, this, [this] { tmr_closeselfTimer(); });
  photo = new Tgui_photoview(this, false, Handle());
  photo->setObjectName(QStringLiteral("photo"));
  photo->Tag = 0;
  photo->set_notify_hover(true);
  const bool round = photo_shape_option();
  photo->set_frame_kind(round ? Tgui_photoview::kRoundFrame : 0);
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindOther, this, true);
}

Tfrm_cardform::~Tfrm_cardform() {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  if (g_cardform == this) g_cardform = nullptr;
}

void Tfrm_cardform::make_link(TLabel* label) {
  label->setCursor(Qt::PointingHandCursor);
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, to_qcolor(kBorder));
  label->setPalette(p);
  label->OnMouseEnter = [label](TObject*) {
    QFont f = label->font();
    f.setUnderline(true);
    label->setFont(f);
  };
  label->OnMouseLeave = [label](TObject*) {
    QFont f = label->font();
    f.setUnderline(false);
    label->setFont(f);
  };
}

void Tfrm_cardform::FormCreate(TObject*) {
  photo->set_position(10, 10);
  photo->show();
}

void Tfrm_cardform::show_user(uint32_t uid) {
  uid_ = uid;
  bool male = true;
  if (g_directory != nullptr) {
    // The record pointers are valid only under this lock, so the texts and flags are copied out
    // inside the block. The file check, label work and photo loading come after it and do not hold
    // up writers of the directory.
    Tread_guard g(g_directory->lock);
    const tag_user_data* u = g_directory->users.find_user(uid);
    if (u != nullptr) {
      std::u16string dept;
      if (const tag_dept_data* d = g_directory->depts.find_dept(u->main_dept())) dept = d->name;
      texts_ = make_card_texts(*u, dept, g_directory->users.online_limit());
      photo_present_ = u->photo_checked != 0;
      male = u->sex != 0;
    }
  }
  // The record's flag alone is not enough: the picture file must be on disk too. Without a run
  // base the flag stands as read.
  if (photo_present_ && g_run_base != nullptr)
    photo_present_ = QFile::exists(QString::fromStdString(g_run_base->get_photo_path(uid, false)));
  // Each label shows its text cut with an ellipsis where it is too long; its hint holds it whole.
  const struct {
    TLabel* label;
    std::u16string text;
  } lines[] = {{lbl_name, texts_.name},
               {lbl_tel, texts_.tel},
               {lbl_mobile, texts_.mobile},
               {lbl_jobs, texts_.jobs},
               {lbl_dept, texts_.dept},
               {lbl_state, texts_.state},
               {lbl_info, get_text_or_empty("cardform_info")},
               {lbl_netaddr, get_text_or_empty("cardform_lbl_netaddr")}};
  for (const auto& line : lines) {
    const QString whole = QString::fromStdU16String(line.text);
    line.label->setText(line.label->fontMetrics().elidedText(whole, Qt::ElideRight, line.label->width()));
    line.label->setToolTip(whole);
  }
  if (g_run_base != nullptr) {
    std::string path;
    g_run_base->get_photo_or_default(uid, male, path, true);
    photo->load_picture(QString::fromStdString(path), true);
  }
  update();
}

void Tfrm_cardform::on_photo_hover() {
  // photo_present_ is also false when the record is marked as checked but its file is missing, so
  // that case asks the server again.
  if (!photo_present_) packet_sender().send_photo_check(uid_);
  if (request_photo_view) {
    request_photo_view(uid_, Handle());
  } else {
    main_host().request_photo_view(uid_, Handle());
  }
}

void Tfrm_cardform::tmr_closeselfTimer() {
  const QPoint at = cursor_pos ? cursor_pos() : QCursor::pos();
  // Edges count as inside.
  const QRect area(pos(), QSize(width() + 1, height() + 1));
  // Posted, not closed directly, so the timer handler has returned before the form starts to
  // close.
  if (!area.contains(at)) PostMessage(Handle(), WM_CLOSE, 0, 0);
}

void Tfrm_cardform::lbl_infoClick() {
  uint32_t uid = uid_;
  // The owner is told before Close, because closing gives the form up to be freed.
  if (owner_window_ != 0) KVM_VIEW_INFORMATION.send(owner_window_, uid);
  Close();
}

void Tfrm_cardform::lbl_netaddrClick() {
  if (open_netinfo) {
    open_netinfo(uid_);
  } else {
    main_host().show_netinfo(uid_);
  }
  Close();
}

void Tfrm_cardform::WndProc(TMessage& m) {
  switch (m.Msg) {
    case KVM_PHOTO_HOVER_IN:
      on_photo_hover();
      return;
    case KVM_PHOTO_HOVER_OUT:
      main_host().cancel_photo_view();
      return;
    case KVM_PHOTO_CLICKED:
      return;
    case KVM_PHOTO_CHANGED:
      show_user(uid_);
      // A pointer already resting on the photo causes no new hover message, so the pop-up is
      // requested again here. This follows show_user, which has just renewed photo_present_.
      if (photo->pointer_inside()) on_photo_hover();
      return;
    default:
      TForm::WndProc(m);
  }
}

void Tfrm_cardform::FormShortCut(TWMKey& Msg, bool& Handled) {
  if (Msg.CharCode != VK_ESCAPE) return;
  Handled = true;
  Close();
}

void Tfrm_cardform::FormClose(TObject*, TCloseAction& Action) {
  // Stopped first, so no later tick posts another close to a card that is waiting to be freed.
  tmr_closeself->stop();
  Hide();
  Action = caFree;
  if (g_cardform == this) g_cardform = nullptr;
}

void Tfrm_cardform::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
  // A light band behind the photo column, then the frame.
  QLinearGradient band(0, 0, 0, height());
  band.setColorAt(0, QColor(0xF4, 0xF8, 0xFC));
  band.setColorAt(1, QColor(0xE2, 0xEC, 0xF6));
  p.fillRect(QRect(1, 1, width() - 2, height() - 2), band);
  p.setPen(QColor(0xC8, 0xD6, 0xE6));
  // The separator lies 4 pixels above the bottom row: 158 - 22 = 136 against 140, or 166 - 22 =
  // 144 against 148.
  p.drawLine(1, height() - 22, width() - 2, height() - 22);
  p.setPen(to_qcolor(kBorder));
  // A one-pixel pen draws a rectangle one pixel wider and higher than its size, so without the -1
  // the right and bottom sides would fall outside the window.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  if (photo != nullptr && photo->isVisible()) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0xB4, 0xC4, 0xD8), 1));
    const QRectF ring = QRectF(photo->geometry()).adjusted(-1.5, -1.5, 1.5, 1.5);
    if (photo->frame_kind() == Tgui_photoview::kRoundFrame) {
      p.drawEllipse(ring);
    } else {
      p.drawRect(ring);
    }
  }
}

QJsonObject Tfrm_cardform::test_facts() const {
  QJsonObject o;
  o["uid"] = static_cast<qint64>(uid_);
  o["photo_present"] = photo_present_;
  o["state"] = static_cast<int>(texts_.state_number);
  o["name"] = QString::fromStdU16String(texts_.name);
  // Visibility relative to the card, so the answer is right even while the card itself is hidden.
  o["netaddr"] = lbl_netaddr->isVisibleTo(this);
  return o;
}

}  // namespace kv
