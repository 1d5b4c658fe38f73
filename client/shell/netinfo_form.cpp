/*
 * Prints the network details held in one user's directory record into a read-only memo. show_user
 * stores the id in uid_, and the other steps work from that id: apply_texts puts the user's name
 * into the caption, fill_memo turns the record into lines, and an empty LAN address leads to a
 * query packet. The reply message brings no data into the form itself; WndProc just has fill_memo
 * read the record again. A language change rebuilds both the texts and the memo, because the
 * memo's captions are translated too.
 */
#include "client/shell/netinfo_form.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>

#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/foundation/run_base.h"
#include "client/foundation/text_format.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/session/directory.h"
#include "client/session/packet_sender.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/skin/dialog_skin.h"
#include "framework/netinfo_packets.h"
#include "platform/codepage.h"

namespace kv {

Tfrm_netinfoform* g_netinfoform = nullptr;

namespace {

// The record's texts are bytes in code page 936 (GBK), so they are converted here before Qt gets
// them.
QString from_ansi(const std::string& text) { return QString::fromStdU16String(codepage_to_utf16(text, 936)); }

// A MAC address of 12 characters as six pairs joined by "-"; anything else gives nothing.
QString mac_line(const std::u16string& piece) {
  // A piece of another length returns as these four blanks alone and still takes up a line in the
  // memo.
  QString line = QStringLiteral("    ");
  if (piece.size() != 12) return line;
  const QString p = QString::fromStdU16String(piece);
  // Takes two characters at a time: "001A2B3C4D5E" becomes 00-1A-2B-3C-4D-5E behind the four
  // blanks, with no dash before the first pair.
  for (int i = 0; i < 12; i += 2) {
    if (i > 0) line += QLatin1Char('-');
    line += p.mid(i, 2);
  }
  return line;
}

}  // namespace

Tfrm_netinfoform::Tfrm_netinfoform() : TFormSkinParent(nullptr) {
  const int top = title_height;
  Image1 = make<TImage>("Image1");
  Image1->SetBounds(12, top + 12, 64, 64);
  Image1->Stretch = true;
  Image1->Picture.Assign(QApplication::style()->standardIcon(QStyle::SP_DriveNetIcon).pixmap(64, 64).toImage());
  mem_netinfo = make<TMemo>("mem_netinfo");
  mem_netinfo->SetBounds(88, top + 12, kClientWidth - 100, kClientHeight - 66);
  mem_netinfo->ReadOnly = true;
  mem_netinfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QPalette info = mem_netinfo->palette();
  info.setColor(QPalette::Base, QColor(255, 255, 225));  // the info-tip colour
  mem_netinfo->setPalette(info);
  const int buttons_top = top + kClientHeight - 42;
  but_copycp = make<TkvFlatButton>("but_copycp");
  but_copycp->SetBounds(kClientWidth - 12 - 2 * 80 - 8, buttons_top, 80, 26);
  but_copycp->OnClick = method(this, &Tfrm_netinfoform::but_copycpClick);
  but_ok = make<TkvFlatButton>("but_ok");
  but_ok->SetBounds(kClientWidth - 12 - 80, buttons_top, 80, 26);
  but_ok->OnClick = method(this, &Tfrm_netinfoform::but_okClick);
  resize(kClientWidth, top + kClientHeight);
  load_skin();
  apply_texts();
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindOther, this, false);
}

Tfrm_netinfoform::~Tfrm_netinfoform() {
  // Repeats the clean-up of FormClose, so that a form destroyed without being closed leaves no
  // registration and no dangling g_netinfoform.
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  if (g_netinfoform == this) g_netinfoform = nullptr;
}

Tdirectory* Tfrm_netinfoform::dir() const { return directory != nullptr ? directory : g_directory; }

void Tfrm_netinfoform::apply_texts() {
  use_language_font(this);
  std::u16string name, account;
  // The constructor calls this while uid_ is still 0; the caption is then formatted with an empty
  // name and account.
  if (Tdirectory* d = dir(); d != nullptr && uid_ != 0) {
    // Name and account are copied under the lock, which ends with this block, so formatting and
    // painting run without holding it.
    Tread_guard g(d->lock);
    if (const tag_user_data* u = d->users.find_user(uid_)) {
      name = u->name;
      account = u->account;
    }
  }
  std::u16string caption = format_text(get_text_or_empty("netinfoform_title"), {name, account});
  // Keeps at most 254 UTF-16 units: a caption of 300 units loses its last 46.
  if (caption.size() > kCaptionChars - 1) caption.resize(kCaptionChars - 1);
  Caption = QString::fromStdU16String(caption);
  but_copycp->setText(dialog_text("netinfoform_but_copycp"));
  but_ok->setText(dialog_text("netinfoform_but_ok"));
  layout_caption();
}

void Tfrm_netinfoform::load_skin() { skin_dialog(this, {but_copycp, but_ok}); }

// Reads straight from the record, so a caller that passes one must hold the directory's lock until
// this returns. A null record takes the same path with empty values, which keeps the layout
// identical.
std::vector<QString> Tfrm_netinfoform::memo_lines(const tag_user_data* user) {
  const std::string empty;
  const std::string& lan = user != nullptr ? user->lan_ip : empty;
  const std::string& gateway = user != nullptr ? user->gateway_ip : empty;
  const std::string& macs = user != nullptr ? user->mac_text : empty;
  std::vector<QString> lines;
  lines.emplace_back();
  lines.push_back(dialog_text("netinfoform_lanip") + from_ansi(lan));
  lines.emplace_back();
  lines.push_back(dialog_text("netinfoform_getwayip") + from_ansi(gateway));
  lines.emplace_back();
  lines.emplace_back();
  lines.push_back(dialog_text("netinfoform_macaddr"));
  lines.emplace_back();
  std::vector<char16_t*> pieces;
  // The pieces have to be given back through free_text_list, so each is copied into a string of
  // its own before use, and a null piece counts as empty text.
  Tfun_commoncc::split_text(codepage_to_utf16(macs, 936), u" ", pieces);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) lines.emplace_back();
    lines.push_back(mac_line(pieces[i] != nullptr ? std::u16string(pieces[i]) : std::u16string()));
  }
  Tfun_commoncc::free_text_list(pieces);
  return lines;
}

void Tfrm_netinfoform::fill_memo() {
  std::vector<QString> lines;
  if (Tdirectory* d = dir()) {
    // find_user returns a pointer into the directory, so the lookup and the reading share one
    // lock; the memo is filled after it is released.
    Tread_guard g(d->lock);
    lines = memo_lines(uid_ != 0 ? d->users.find_user(uid_) : nullptr);
  } else {
    lines = memo_lines(nullptr);
  }
  // Set whole: appending to an empty memo would swallow the first, empty line.
  QStringList text;
  for (const QString& line : lines) text << line;
  mem_netinfo->setPlainText(text.join(QLatin1Char('\n')));
}

void Tfrm_netinfoform::show_user(uint32_t uid) {
  // Set first, because apply_texts and fill_memo both look the user up through uid_.
  uid_ = uid;
  apply_texts();
  fill_memo();
  bool ask = false;
  if (Tdirectory* d = dir()) {
    Tread_guard g(d->lock);
    const tag_user_data* u = d->users.find_user(uid);
    // An unknown user is not asked. The answer is carried out of the block in a flag, so the
    // packet is sent without the directory's lock.
    ask = u != nullptr && u->lan_ip.empty();
  }
  if (ask) {
    const uint32_t own = g_run_base != nullptr ? g_run_base->my_uid : 0;
    uint8_t query[kNetinfoQuerySize];
    write_netinfo_query(query, own, uid);
    ++questions_;
    // Noted before the packet leaves, so the note is already there when a reply comes in.
    if (g_protocol != nullptr) g_protocol->note_netinfo_question(uid);
    packet_sender().send(query, sizeof query);
  }
  repaint();
}

QJsonObject Tfrm_netinfoform::test_facts() const {
  QJsonObject f;
  f[QStringLiteral("user")] = static_cast<qint64>(uid_);
  f[QStringLiteral("questions")] = static_cast<qint64>(questions_);
  return f;
}

void Tfrm_netinfoform::but_copycpClick(TObject*) {
  // Copies the memo as it stands, captions and blank lines included.
  services().clipboard->set_text(mem_netinfo->toPlainText());
  MessageBox(this, dialog_text("netinfoform_cpcliped"), QStringLiteral("Korvu"), MB_ICONINFORMATION);
}

void Tfrm_netinfoform::but_okClick(TObject*) { Close(); }

void Tfrm_netinfoform::FormCreate(TObject*) { fix_dialog_frame(this); }

void Tfrm_netinfoform::FormClose(TObject*, TCloseAction& Action) {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  // Cleared before the form is freed, so the next show_netinfo_form builds a new form and does not
  // touch this one.
  if (g_netinfoform == this) g_netinfoform = nullptr;
  Action = caFree;
}

void Tfrm_netinfoform::WndProc(TMessage& Message) {
  // This message ends here, while the language and skin messages go on to the base class after
  // their own work.
  if (Message.Msg == KVM_NETINFO_REPLY) {
    fill_memo();
    return;
  }
  if (Message.Msg == KVM_LANGUAGE_CHANGED) {
    apply_texts();
    fill_memo();
  }
  if (Message.Msg == KVM_SKIN_CHANGED) load_skin();
  TFormSkinParent::WndProc(Message);
}

Tfrm_netinfoform* show_netinfo_form(uint32_t uid) {
  if (g_netinfoform == nullptr) {
    g_netinfoform = create_form<Tfrm_netinfoform>();
    centre_form(g_netinfoform, nullptr);
  }
  // Filled before Show, so the form appears with this user's details. An open form is simply
  // switched to the new id, and its questions_ count runs on.
  g_netinfoform->show_user(uid);
  g_netinfoform->Show();
  return g_netinfoform;
}

}  // namespace kv
