/*
 * Shows a dialog that tries the configured server and writes a running report. Creating the form
 * starts a short timer, which runs the same path as the Test button: drop the old socket, make a
 * new one, open it. Socket events arrive in event_proc, are copied and posted to the form as
 * KVM_TESTNET_EVENT, and WndProc passes them to on_socket_event. Each test has a number, so late
 * events of an earlier connection are dropped. Form state is touched just on the user interface
 * side, and stop_test() must come before a new socket is made.
 */
#include "client/shell/testnet_form.h"

#include <cstring>

#include "client/foundation/langres.h"
#include "client/foundation/netsetting.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/message_numbers.h"
#include "client/skin/dialog_skin.h"
#include "framework/commands.h"
#include "framework/packet.h"
#include "framework/session_packets.h"
#include "framework/tcp_socket.h"
#include "platform/clock.h"

namespace kv {

// The form now open, or null. FormClose and the destructor both clear it, so show_testnet_form()
// does not return a closed form.
Tfrm_testnetform* g_testnetform = nullptr;

namespace {
constexpr uint32_t kEventFurtherFailure = 7029;
// TColor has blue in the high byte and red in the low one, so 0xFF0000 is blue.
constexpr TColor kGreen = 0x008000, kBlue = 0xFF0000, kGrey = 0x808080;
}  // namespace

Tfrm_testnetform::Tfrm_testnetform() : TFormSkinParent(nullptr) {
  // All positions count from below the title bar, and the same height is added to the form's size
  // at the end.
  const int top = title_height;
  lbl_info = make<TLabel>("lbl_info");
  lbl_info->SetBounds(15, top + 10, kClientWidth - 30, 18);
  mem_edit = make<TMemo>("mem_edit");
  mem_edit->SetBounds(15, top + 30, kClientWidth - 30, kClientHeight - 90);
  mem_edit->ReadOnly = true;
  mem_edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  mem_edit->Clear();
  pbx_viewstate = make<TkvPaintBox>("pbx_viewstate");
  pbx_viewstate->SetBounds(15, top + kClientHeight - 45, 25, 25);
  pbx_viewstate->SetTransparent(true);
  pbx_viewstate->OnPaint = method(this, &Tfrm_testnetform::pbx_viewstatePaint);
  const int buttons_top = top + kClientHeight - 45;
  but_test = make<TkvFlatButton>("but_test");
  // The buttons are placed from the right edge: margin 15, width 80, gap 8. Their left sides lie
  // 271, 183 and 95 from that edge, so a new button or width changes all three sums.
  but_test->SetBounds(kClientWidth - 15 - 3 * 80 - 2 * 8, buttons_top, 80, 26);
  but_test->OnClick = method(this, &Tfrm_testnetform::but_testClick);
  but_ok = make<TkvFlatButton>("but_ok");
  but_ok->SetBounds(kClientWidth - 15 - 2 * 80 - 8, buttons_top, 80, 26);
  but_ok->OnClick = method(this, &Tfrm_testnetform::but_okClick);
  but_cancel = make<TkvFlatButton>("but_cancel");
  but_cancel->SetBounds(kClientWidth - 15 - 80, buttons_top, 80, 26);
  but_cancel->OnClick = method(this, &Tfrm_testnetform::but_cancelClick);
  setTabOrder(but_test, but_ok);
  setTabOrder(but_ok, but_cancel);
  tmr_timer = make_component<TTimer>("tmr_timer");
  // Both timers start switched off: reset_test(true) starts this one, and a made connection starts
  // tmr_waitrestore.
  tmr_timer->Enabled = false;
  tmr_timer->Interval = 500;
  tmr_timer->OnTimer = method(this, &Tfrm_testnetform::tmr_timerTimer);
  tmr_waitrestore = make_component<TTimer>("tmr_waitrestore");
  tmr_waitrestore->Enabled = false;
  tmr_waitrestore->Interval = 1000;
  tmr_waitrestore->OnTimer = method(this, &Tfrm_testnetform::tmr_waitrestoreTimer);
  resize(kClientWidth, top + kClientHeight);
  // Skin and texts are applied to the controls, so all of them must have been made by now.
  load_skin();
  apply_texts();
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindOther, this, false);
}

Tfrm_testnetform::~Tfrm_testnetform() {
  // A form destroyed without being closed still has its socket running. After FormClose this finds
  // nothing left to stop.
  stop_test();
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  if (g_testnetform == this) g_testnetform = nullptr;
}

// Runs at creation and again when the language changes. Lines already in the report keep their old
// language.
void Tfrm_testnetform::apply_texts() {
  use_language_font(this);
  Caption = dialog_text("testnetform_title");
  lbl_info->Caption = dialog_text("testnetform_label_01");
  but_ok->setText(dialog_text("testnetform_but_ok"));
  but_cancel->setText(dialog_text("testnetform_but_cancel"));
  but_test->setText(dialog_text("testnetform_but_test"));
  layout_caption();
}

void Tfrm_testnetform::load_skin() { skin_dialog(this, {but_ok, but_cancel, but_test}); }

void Tfrm_testnetform::add_line(const QString& line) { mem_edit->appendPlainText(line); }

void Tfrm_testnetform::add_report_line(const char* key, bool header) {
  if (header) {
    add_line(QString::fromStdString(local_time_text()));
    add_line(QString::fromLatin1(kRule));
  }
  const char16_t* text = get_text(std::string_view(key));
  // A missing text leaves out the line and its blank line, but a header asked for has already been
  // written.
  if (text == nullptr) return;
  add_line(QString::fromStdU16String(text));
  add_line(QString());
}

void Tfrm_testnetform::stop_test() {
  tmr_timer->Enabled = false;
  tmr_waitrestore->Enabled = false;
  if (test_socket) {
    test_socket->close();
    test_socket.reset();  // joins the socket's thread: no event of it runs after this
  }
  // Freed after the socket, because event_proc reads it from the socket's thread until that thread
  // has been joined.
  context_.reset();
}

void Tfrm_testnetform::create_test_socket() {
  // The new number makes events of the previous connection that are still queued count as stale.
  ++test_number;
  // This frees the previous context, so stop_test() must already have ended a socket that uses it.
  // Window and number are copied in, so event_proc need not touch the form.
  context_ = std::make_unique<SocketContext>(SocketContext{Handle(), test_number});
  test_socket = std::make_unique<Ttcp_socket>(false);
  test_socket->set_event_proc(&Tfrm_testnetform::event_proc, context_.get());
}

// With restart set, the test itself begins later through tmr_timer, which makes a fresh socket;
// the one made here is then dropped unopened.
void Tfrm_testnetform::reset_test(bool restart) {
  create_test_socket();
  state = 0;
  attempts = 0;
  outcome_flags[0] = outcome_flags[1] = false;
  if (restart) tmr_timer->Enabled = true;
}

void Tfrm_testnetform::event_proc(uint32_t event, const void* data, uint32_t length, void* context) {
  const auto* c = static_cast<const SocketContext*>(context);
  if (c == nullptr) return;
  auto e = std::make_unique<tag_testnet_event>();
  e->event = event;
  e->test = c->test;
  // The bytes are copied, since the form handles the event later, after this call has returned.
  if (data != nullptr && length > 0) e->data.assign(static_cast<const char*>(data), length);
  KVM_TESTNET_EVENT.post(c->window, std::move(e));
}

void Tfrm_testnetform::start_test() {
  add_report_line("testnetform_memo_tip01", true);
  // Zeroing the whole buffer and copying at most one byte less than its size keeps the host name
  // terminated. A cached address is preferred to the configured one; without settings the host
  // stays empty and the port 0.
  std::memset(host, 0, sizeof host);
  std::string bind;
  uint32_t port = 0;
  if (g_netsetting != nullptr) {
    const tag_server_addr_info* info = g_netsetting->get_server_info();
    const char* from = info->cached_addr[0] != '\0' ? info->cached_addr : info->serveraddr;
    std::strncpy(host, from, sizeof host - 1);
    bind = info->bind_ip;
    port = static_cast<uint32_t>(info->serverport);
  }
  add_line(dialog_text("testnetform_memo_tip18") + QString::fromLocal8Bit(host) + QStringLiteral(" "));
  add_line(QString());
  // What the open gives is not looked at: the connection's events end the test.
  if (test_socket) test_socket->open(bind, -1, host, port);
}

// The common end of a failed test: the wait timer stops, the buttons come back and the connection
// is closed, while the report stays.
void Tfrm_testnetform::abort_test() {
  tmr_waitrestore->Enabled = false;
  state = 0;
  but_ok->Enabled = true;
  but_test->Enabled = true;
  but_cancel->Enabled = true;
  if (test_socket) test_socket->close();
}

void Tfrm_testnetform::on_socket_event(uint32_t event, const std::string& data) {
  switch (event) {
    case kTcpConnected: {
      // Only the first connect of a test sends the request; state is 1 from then on.
      if (state != 0) break;
      add_report_line("testnetform_memo_tip02");
      state = 1;
      add_report_line("testnetform_memo_tip03");
      uint8_t request[16];
      write_fixed_head(request, kCmdStatus, sizeof request);
      if (test_socket) test_socket->send_bytes(request, sizeof request);
      add_report_line("testnetform_memo_tip16");
      // The wait for an answer is timed from here, not from the start of the test; a connection
      // that never comes up is reported by the socket's own events.
      wait_ticks = 0;
      tmr_waitrestore->Enabled = true;
      break;
    }
    case kTcpError:
      add_report_line("testnetform_memo_tip07");
      add_report_line("testnetform_memo_tip09");
      abort_test();
      break;
    case kTcpClosed:
    case kEventFurtherFailure:
      add_report_line("testnetform_memo_tip11");
      // attempts counts good answers, so this extra line appears when the connection ended before
      // the server had answered.
      if (attempts <= 0) add_report_line("testnetform_memo_tip12");
      abort_test();
      break;
    case kTcpPacket: {
      but_cancel->Enabled = true;
      // An answer too short for its fields is no answer.
      tag_status_reply status;
      // The size is tested first, so the command is not read from a packet shorter than its head.
      // After a bad answer the wait timer keeps running, and a good one can still arrive.
      if (data.size() < kPacketHeadSize || packet_command(data.data()) != kCmdStatus ||
          !read_status_reply(reinterpret_cast<const uint8_t*>(data.data()), data.size(), status)) {
        add_report_line("testnetform_memo_tip08");
        break;
      }
      but_ok->Enabled = true;
      but_test->Enabled = true;
      add_report_line("testnetform_memo_tip04");
      add_report_line("testnetform_memo_tip05");
      // The first flag tells whether the server's database is alive, the second whether an answer
      // came at all; light_color() reads both.
      outcome_flags[0] = status.db_alive;
      add_report_line(outcome_flags[0] ? "testnetform_memo_tip051" : "testnetform_memo_tip052");
      add_report_line("testnetform_memo_tip06");
      ++attempts;
      outcome_flags[1] = true;
      pbx_viewstate->Invalidate();
      wait_ticks = 0;
      tmr_waitrestore->Enabled = false;
      if (test_socket) test_socket->close();
      but_test->Enabled = false;
      break;
    }
    case kTcpResolveFailed:
      add_report_line("testnetform_memo_tip14");
      abort_test();
      break;
    case kTcpResolved: {
      add_report_line("testnetform_memo_tip15");
      // Takes the text up to the first zero byte, at most 255 characters: a zero at index 8 gives
      // 8 characters, and no zero at all gives up to 255.
      const std::string address = data.substr(0, std::min<size_t>(data.find('\0'), 255));
      add_line(QStringLiteral("%1 ( %2 )").arg(QString::fromLocal8Bit(host), QString::fromLocal8Bit(address)));
      add_line(QString());
      break;
    }
    default:
      break;
  }
}

void Tfrm_testnetform::but_testClick(TObject*) {
  // The old socket has to be gone before reset_test() replaces the context its thread reads.
  stop_test();
  reset_test(false);
  mem_edit->Clear();
  outcome_flags[0] = outcome_flags[1] = false;
  pbx_viewstate->Invalidate();
  but_ok->Enabled = false;
  but_test->Enabled = false;
  but_cancel->Enabled = true;
  start_test();
}

void Tfrm_testnetform::but_okClick(TObject*) { Close(); }

void Tfrm_testnetform::but_cancelClick(TObject*) { Close(); }

void Tfrm_testnetform::tmr_timerTimer(TObject* Sender) {
  // Makes the timer fire once; left on, it would restart the test every half second.
  tmr_timer->Enabled = false;
  but_testClick(Sender);
}

void Tfrm_testnetform::tmr_waitrestoreTimer(TObject*) {
  ++wait_ticks;
  // One tick is a second, so the server has about kWaitTicks seconds to answer before the test is
  // reported as failed.
  if (wait_ticks < kWaitTicks) return;
  wait_ticks = 0;
  tmr_waitrestore->Enabled = false;
  if (test_socket) test_socket->close();
  add_report_line("testnetform_memo_tip08");
  but_ok->Enabled = true;
  but_test->Enabled = true;
  but_cancel->Enabled = true;
}

// Grey until an answer has come, then green when the database is alive and blue when it is not.
TColor Tfrm_testnetform::light_color() const {
  if (!outcome_flags[1]) return kGrey;
  return outcome_flags[0] ? kGreen : kBlue;
}

void Tfrm_testnetform::pbx_viewstatePaint(TObject*) {
  TCanvas* c = pbx_viewstate->Canvas();
  c->Brush->Color = light_color();
  c->Pen->Color = light_color();
  c->Pen->Width = 0;
  c->Ellipse(0, 0, 25, 25);
}

void Tfrm_testnetform::FormCreate(TObject*) {
  lbl_info->Transparent = true;
  fix_dialog_frame(this);
  // The first test starts half a second later from the timer, not while the form is still being
  // created.
  reset_test(true);
  pbx_viewstate->SetBounds(pbx_viewstate->x(), pbx_viewstate->y(), 25, 25);
}

void Tfrm_testnetform::FormShortCut(TWMKey& Msg, bool& Handled) {
  if (Msg.CharCode != VK_ESCAPE) return;
  // Marks Escape as used up, so it goes no further; other keys keep their normal handling.
  Handled = true;
  Close();
}

void Tfrm_testnetform::FormClose(TObject*, TCloseAction& Action) {
  stop_test();
  if (g_testnetform == this) g_testnetform = nullptr;
  // The form is deleted by the framework after this handler, so nothing may keep a pointer to it.
  Action = caFree;
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
}

void Tfrm_testnetform::WndProc(TMessage& Message) {
  if (Message.Msg == KVM_TESTNET_EVENT) {
    // Taken out of the message before the test number is compared, so a stale event is freed too.
    std::unique_ptr<tag_testnet_event> e = KVM_TESTNET_EVENT.take_wparam(Message);
    // Events of an earlier test's connection are stale.
    if (e != nullptr && e->test == test_number && test_socket) on_socket_event(e->event, e->data);
    return;
  }
  // Language and skin changes are handled here and still passed on to the base form below.
  if (Message.Msg == KVM_LANGUAGE_CHANGED) apply_texts();
  if (Message.Msg == KVM_SKIN_CHANGED) load_skin();
  TFormSkinParent::WndProc(Message);
}

Tfrm_testnetform* show_testnet_form() {
  // A second call brings the open form to the front without starting a new test or moving it.
  if (g_testnetform == nullptr) {
    g_testnetform = create_form<Tfrm_testnetform>();
    centre_form(g_testnetform, nullptr);
  }
  g_testnetform->Show();
  g_testnetform->BringToFront();
  return g_testnetform;
}

}  // namespace kv
