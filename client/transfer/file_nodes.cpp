// The transfer list's nodes (see file_nodes.h).
#include "client/transfer/file_nodes.h"

#include <sys/statvfs.h>

#include <QFileIconProvider>
#include <QFileInfo>
#include <QFontMetrics>
#include <QIcon>
#include <QMimeDatabase>
#include <QPainter>

#include <cerrno>
#include <cstring>

#include "client/foundation/dll_zlib.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/foundation/netsetting.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/platform/services.h"
#include "client/session/directory.h"
#include "client/session/packet_io.h"
#include "client/session/packet_sender.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/store/imdb.h"
#include "client/transfer/core/http_download.h"
#include "client/transfer/kvlane_loader.h"
#include "client/transfer/server_upload.h"
#include "client/transfer/tcp_recver.h"
#include "client/transfer/tcp_sender.h"
#include "framework/commands.h"
#include "framework/document_packets.h"
#include "framework/packet.h"
#include "framework/tcp_socket.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/guid.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

// A datagram of the relayed-transfer object, copied for the node's window (KVM_LANE_DATAGRAM).
struct tag_lane_datagram {
  std::string address;
  uint16_t port = 0;
  std::vector<uint8_t> bytes;
};

namespace {

constexpr uint32_t kTimerPeriodKeepAlive = kKeepAlivePeriodMs;
// The upload's own report of a connection that broke in another way (besides 7025 and 7026).
constexpr uint32_t kUploadBroken = 7029;
constexpr size_t kOfflineNoticeMax = 8192;  // the largest 1006 the offline notice may become

QString text_of(const char* key) { return QString::fromStdU16String(get_text_or_empty(key)); }

std::u16string size_text(uint64_t bytes) {
  std::u16string out;
  Tfun_commoncc::format_size(static_cast<int64_t>(bytes), out);
  return out;
}

std::string utf8(const std::u16string& s) { return utf16_to_utf8(s); }

// The last element of a path (either separator).
std::string last_element(const std::string& path) {
  // Gives "b.txt" for "C:\a\b.txt" and an empty text for a path that ends in a separator;
  // send_file() and send_offline_notice() give up on an empty name.
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

uint32_t own_uid() { return g_run_base != nullptr ? g_run_base->my_uid : 0; }

std::string bind_address() {
  if (g_netsetting == nullptr) return {};
  return g_netsetting->get_server_info()->bind_ip;
}

void store_row(tag_file_data* row) {
  // A row that cannot be stored is only logged, and a closed database or a null row is passed
  // over, so a transfer goes on without its history entry.
  if (g_dbx_imdb != nullptr && g_dbx_imdb->is_open() && row != nullptr && g_dbx_imdb->insert(row, kPartFiles) < 0)
    debug_printf("transfer node: a row was not stored");
}

std::unique_ptr<tag_file_data> new_row() {
  auto row = std::make_unique<tag_file_data>();
  // The zeroed row is what ends its texts: the callers copy up to 511 characters into
  // local_filename and add no terminator of their own. It also makes the state 0 until somebody
  // sets it.
  std::memset(row.get(), 0, sizeof *row);
  return row;
}

// What the rendezvous asks of a node's relay lane, alike for the sender's lane and the receiver's:
// nothing while the node has no lane, and a tick of the rendezvous while it has one.
template <class Lane>
void lane_set_peer_of(Lane* lane, const std::string& host, uint16_t port) {
  // A node may have no lane when the library is not loaded, so these helpers turn the request into
  // nothing instead of making each caller test.
  if (lane != nullptr) lane->set_peer(host.c_str(), port);
}
template <class Lane>
void lane_send_of(Lane* lane, const std::vector<uint8_t>& datagram) {
  if (lane != nullptr) lane->send(datagram.data(), static_cast<uint32_t>(datagram.size()));
}
template <class Lane>
void lane_detach_of(Lane* lane) {
  if (lane != nullptr) lane->set_packet_callback(nullptr, nullptr);
}
// The lane's datagrams go to the node (peer_packet_callback posts them to its window).
template <class Lane>
void lane_attach_to(Lane* lane, Tgui_imfilenode* node) {
  lane->set_packet_callback(&Tgui_imfilenode::peer_packet_callback, node);
}
// Ends the node's lane: no datagram reaches the node any more, the transfer stops and the library
// that made the lane deletes it (`remove`, none when the library is gone).
template <class Lane>
void end_lane(Lane*& lane, void (*remove)(Lane**)) {
  if (lane == nullptr) return;
  // The callback is taken off before the stop, so that a datagram arriving during the stop is not
  // handed to a node under destruction. The pointer is cleared even when there is no remove
  // function.
  lane->set_packet_callback(nullptr, nullptr);
  lane->stop();
  if (remove != nullptr) remove(&lane);
  lane = nullptr;
}
template <class Rendezvous>
void tick_of(const std::unique_ptr<Rendezvous>& rendezvous) {
  if (rendezvous) rendezvous->on_tick();
}

}  // namespace

// ---- Tgui_imfilenode ----

Tgui_imfilenode::Tgui_imfilenode(QWidget* parent, const QString& skin_folder, bool is_sender, uint32_t key, HWND owner)
    : TPanel(parent), key_(key), is_sender_(is_sender), skin_folder_(skin_folder), owner_(owner) {
  setObjectName(QString("file_node_%1").arg(key));
  Color = kBackground;
  icon_ = new TImage(this);
  icon_->SetBounds(14, 5, 32, 32);
  icon_->Stretch = true;
  paint_box_ = new TPaintBox(this);
  // The paint box fills the panel and is lowered at the end so that the icon and the buttons stay
  // above it.
  paint_box_->Tag = static_cast<int32_t>(key);
  paint_box_->Align = alClient;
  paint_box_->Color = kBackground;
  paint_box_->OnPaint = [this](TObject* s) { paint(s); };
  paint_box_->lower();
  timer_ = new TTimer(this);
  timer_->Enabled = false;
  timer_->OnTimer = [this](TObject*) { on_timer(); };
  // Kept before it is replaced, since wnd_proc() passes on what it does not handle. The handle
  // made below leads to the same wnd_proc(); it is the address the lane, the upload and the direct
  // transfers are given for their reports.
  old_proc_ = WindowProc;
  WindowProc = [this](TMessage& m) { wnd_proc(m); };
  window_ = std::make_unique<Ttransfer_window>([this](TMessage& m) { wnd_proc(m); });
  Visible = true;
}

Tgui_imfilenode::~Tgui_imfilenode() {
  // The window's callback captures this node, so it is removed before the timer and the rest. The
  // derived destructors have already run by now and still had the handle.
  window_.reset();
  timer_->Enabled = false;
  detach();
}

void Tgui_imfilenode::wnd_proc(TMessage& m) {
  if (m.Msg == KVM_LANE_DATAGRAM) {
    // take_wparam() takes the datagram over from the message, so it is freed at the end of this
    // block whatever on_peer_packet() does with it.
    if (auto d = KVM_LANE_DATAGRAM.take_wparam(m))
      on_peer_packet(d->address, d->port, d->bytes.data(), static_cast<uint32_t>(d->bytes.size()));
    return;
  }
  // A click on a node gives the focus to the list around it, which is where the mouse wheel is
  // handled.
  if (m.Msg == WM_LBUTTONDOWN && parentWidget() != nullptr) parentWidget()->setFocus();
  old_proc_(m);
}

void Tgui_imfilenode::post_owner(UINT msg, WPARAM wparam, LPARAM lparam) {
  if (owner_ != 0) PostMessage(owner_, msg, wparam, lparam);
}

void Tgui_imfilenode::timer_start(uint32_t period_ms) {
  timer_->Interval = period_ms;
  timer_->Enabled = true;
}

void Tgui_imfilenode::stop_timer() { timer_->Enabled = false; }
bool Tgui_imfilenode::timer_running() const { return timer_->running(); }

TSpeedButton* Tgui_imfilenode::make_button(int index) {
  auto* b = new TSpeedButton(this);
  // Named by node and index: a window holds the buttons of many nodes.
  b->setObjectName(QString("but_node_%1_%2").arg(key_).arg(index));
  b->Flat = true;
  b->Tag = index;
  b->setStyleSheet("QToolButton { color: #0A64B4; border: none; background: transparent; }");
  // The index is captured, so one on_button() serves all buttons of a node. It is also the place
  // in buttons_, where the layout and the hiding of buttons look them up.
  b->OnClick = [this, index](TObject*) { on_button(index); };
  b->Visible = true;
  buttons_[index] = b;
  return b;
}

void Tgui_imfilenode::load_glyph(TSpeedButton* button, const QString& file_name) {
  // A glyph the skin does not have leaves the button to its text (an icon made from a missing
  // file is not null, and would take room beside the text).
  const QString path = skin_folder_ + "/" + file_name;
  // Returning here keeps the button's text-only style, because the style with an icon is set only
  // after one has loaded.
  if (!QFileInfo::exists(path)) return;
  QIcon glyph(path);
  if (!glyph.isNull()) {
    button->setIcon(glyph);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  }
}

void Tgui_imfilenode::set_folder(bool folder) {
  folder_ = folder;
  // The title is chosen from folder_ while painting, so a change needs a repaint.
  if (paint_box_ != nullptr) paint_box_->Invalidate();
}

void Tgui_imfilenode::init_progress_text() { progress_text_ = size_text(file_size_); }

// Takes the icon from the best source there is: the file itself, then a plain folder, then the
// kind by extension. It is called again after a download, when the path names a real file and the
// first source applies.
void Tgui_imfilenode::load_icon() {
  static QFileIconProvider provider;
  const QString path = QString::fromStdU16String(local_path_);
  QFileInfo info(path);
  QIcon icon;
  if (info.exists()) {
    icon = provider.icon(info);
  } else if (folder_) {
    icon = provider.icon(QFileIconProvider::Folder);
  } else {
    // A file no longer there: the icon of its kind, by its name's extension.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(info.fileName(), QMimeDatabase::MatchExtension);
    icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
  }
  QImage image(32, 32, QImage::Format_ARGB32);
  // The image is filled with the list's background colour, so the transparent parts of an icon do
  // not show as a box.
  image.fill(QColor(0xFA, 0xFA, 0xFA));
  QPainter p(&image);
  if (!icon.isNull()) {
    icon.paint(&p, QRect(0, 0, 32, 32));
  } else if (!folder_) {
    // No icon theme knows the kind: a page with the extension on it.
    p.setPen(QColor(0x70, 0x80, 0x98));
    p.setBrush(Qt::white);
    p.drawRect(6, 2, 20, 27);
    // At most four letters fit on the label: "page.xhtml" shows XHTM. A name without an extension
    // gets the bare page.
    const QString ext = info.suffix().left(4).toUpper();
    if (!ext.isEmpty()) {
      QFont f = p.font();
      f.setPixelSize(8);
      f.setBold(true);
      p.setFont(f);
      p.fillRect(3, 17, 26, 10, QColor(0x3C, 0x78, 0xC8));
      p.setPen(Qt::white);
      p.drawText(QRect(3, 17, 26, 10), Qt::AlignCenter, ext);
    }
  }
  p.end();
  icon_->Picture.Assign(image);
  icon_->Hint = path;
  icon_->Invalidate();
}

void Tgui_imfilenode::set_bounds(int width, int top) {
  SetBounds(0, top, width, kHeight);
  paint_box_->SetBounds(0, 0, width, kHeight);
  // The buttons are placed from the node's own width and height, so this has to follow
  // SetBounds().
  layout_buttons();
  const int w = width;
  title_rect_ = TRect(50, 5, w - kMargin, 22);
  name_rect_ = TRect(50, 23, w - kMargin, 40);
  bar_rect_ = TRect(kMargin, 46, w - kMargin, 56);
  // The speed takes the left 35 percent of the row and the progress the rest: for a width of 283
  // the speed ends at 99 and the progress starts at 100.
  const int speed_right = static_cast<int>(w * 0.35);
  speed_rect_ = TRect(kMargin, 56, speed_right, 73);
  progress_rect_ = TRect(speed_right + 1, 56, w - kMargin, 73);
}

void Tgui_imfilenode::show_progress(const tag_file_progress& progress) {
  progress_text_ = size_text(progress.done) + (progress.flag ? u" | " : u" / ") + size_text(progress.total);
  // A total of 0 leaves the bar as it was instead of dividing by zero. The division is done in
  // double, and only the ratio is narrowed: 512 of 2048 bytes gives 0.25.
  if (progress.total != 0) ratio_ = static_cast<float>(static_cast<double>(progress.done) / progress.total);
  // A report without a speed keeps the last one on display.
  if (progress.speed != 0) {
    speed_value_ = progress.speed;
    speed_text_ = size_text(progress.speed) + u"/s";
  }
  paint_box_->Invalidate();
}

void Tgui_imfilenode::get_relay_address(uint16_t& port, std::string& host) {
  host.clear();
  // Port 0 and an empty host are the answers without a client or without settings; callers pass
  // them on as they are.
  port = g_run_base != nullptr ? static_cast<uint16_t>(g_run_base->p2pport) : 0;
  if (g_netsetting == nullptr) return;
  tag_server_addr_info* info = g_netsetting->get_server_info();
  // The cached address is preferred, and the configured one is used only while the cache is empty.
  host = info->cached_addr[0] != '\0' ? info->cached_addr : info->serveraddr;
}

// Called by the lane with the node as context. It touches no state of the node beyond its window
// handle: the bytes are copied and posted, and wnd_proc() later gives them to on_peer_packet() in
// the window's own message handling.
void Tgui_imfilenode::peer_packet_callback(const char* address, uint16_t port, const uint8_t* packet, uint32_t length,
                                           void* context) {
  auto* node = static_cast<Tgui_imfilenode*>(context);
  // Empty datagrams and those above 65536 bytes are dropped before anything is allocated.
  if (node == nullptr || packet == nullptr || length == 0 || length > 65536) return;
  auto d = std::make_unique<tag_lane_datagram>();
  d->address = address != nullptr ? address : "";
  d->port = port;
  d->bytes.assign(packet, packet + length);
  // The handle was made at construction; a post to a node that is gone is dropped.
  KVM_LANE_DATAGRAM.post(node->node_window(), std::move(d));
}

const QImage& Tgui_imfilenode::paint_now() { return paint_box_->paint_now(); }

void Tgui_imfilenode::paint(TObject*) {
  TCanvas* c = paint_box_->Canvas();
  c->Brush->Color = kBackground;
  c->Brush->Style = bsSolid;
  c->FillRect(TRect(0, 0, paint_box_->width(), paint_box_->height()));
  const uint32_t line = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX;
  c->Brush->Style = bsClear;
  QString title;
  if (is_sender_) {
    title = text_of(folder_ ? "transfile_ts_task_senddir" : "transfile_ts_task_sendfile");
  } else {
    title = text_of(folder_ ? "transfile_ts_task_recvdir" : "transfile_ts_task_recvfile");
  }
  if (offline_) title += text_of("transfile_ts_task_tt");
  c->Font->Color = kTitleColour;
  TRect r = title_rect_;
  c->DrawText(title, r, line);
  c->Font->Color = clBlack;
  r = name_rect_;
  // The local path, shortened in its middle when it is too long, so the name at its end stays.
  const QString path = QString::fromStdU16String(local_path_);
  const QFontMetrics metrics(c->Font->to_qfont());
  // The text is already shortened to the width of the rectangle, so the flag that would cut its
  // end is taken out.
  c->DrawText(metrics.elidedText(path, Qt::ElideMiddle, std::max(0, r.Width())), r, line & ~DT_END_ELLIPSIS);
  if (!speed_text_.empty()) {
    r = speed_rect_;
    c->DrawText(QString::fromStdU16String(speed_text_), r, line);
  }
  if (!progress_text_.empty()) {
    r = progress_rect_;
    c->DrawText(QString::fromStdU16String(progress_text_), r, line | DT_RIGHT);
  }
  const TColor bar = is_sender_ ? kSenderBar : kReceiverBar;
  c->Pen->Color = bar;
  c->Brush->Style = bsSolid;
  c->Brush->Color = clWhite;
  c->RoundRect(bar_rect_.Left, bar_rect_.Top, bar_rect_.Right, bar_rect_.Bottom, 5, 5);
  // The filled part is the ratio of the bar's width, rounded down: 0.25 of 200 pixels is 50. Below
  // one whole pixel nothing is filled.
  const int filled = static_cast<int>(ratio_ * (bar_rect_.Right - bar_rect_.Left));
  if (filled > 0) {
    c->Brush->Color = bar;
    c->RoundRect(bar_rect_.Left, bar_rect_.Top, bar_rect_.Left + filled, bar_rect_.Bottom, 5, 5);
  }
}

// ---- Tgui_imfilenode_sender ----

Tgui_imfilenode_sender::Tgui_imfilenode_sender(QWidget* parent, const QString& skin_folder, uint32_t key, HWND owner)
    : Tgui_imfilenode(parent, skin_folder, true, key, owner) {
  // The layout uses both buttons without a null test, so they are made in the constructor, before
  // set_bounds() can be called.
  create_buttons();
  create_transport();
}

Tgui_imfilenode_sender::~Tgui_imfilenode_sender() {
  stop_timer();
  // The direct sender is not owned here: its socket is closed but the object is not deleted.
  // KVM_DIRECT_SENDER_GONE clears the pointer when the object goes away earlier.
  if (direct_sender_ != nullptr) direct_sender_->close_socket();
  offline_transfer_.reset();
  end_lane(lane_, g_kvlane_loader != nullptr ? g_kvlane_loader->delete_sender : nullptr);
}

void Tgui_imfilenode_sender::create_transport() {
  // Without the library the node lives on with a null lane; offer() then returns at once, while an
  // upload through the server still works.
  if (g_kvlane_loader == nullptr || !g_kvlane_loader->loaded() || g_kvlane_loader->create_sender == nullptr) return;
  g_kvlane_loader->create_sender(&lane_);
  if (lane_ == nullptr) return;
  // The lane gets the node's window and the local address first, then its callback, and last the
  // relay as its first peer.
  lane_->init(static_cast<uint32_t>(node_window()), bind_address().c_str());
  lane_attach_to(lane_, this);
  uint16_t port = 0;
  std::string host;
  get_relay_address(port, host);
  lane_->set_peer(host.c_str(), port);
}

void Tgui_imfilenode_sender::create_buttons() {
  TSpeedButton* offline = make_button(kButtonOffline);
  offline->Caption = text_of("transfile_ts_node_offline");
  load_glyph(offline, "offfile.bmp");
  TSpeedButton* cancel_button = make_button(kButtonCancel);
  cancel_button->Caption = text_of("transfile_ts_node_cancel");
  load_glyph(cancel_button, "cancel.bmp");
}

// A button's width: its own, or wider when its text needs it (a text is never cut).
static int button_width(TSpeedButton* b, int width) {
  // Its text and glyph with a little air (the style's own size hint pads far more than a flat
  // button needs), measured with the style sheet's font, which applies once it is polished.
  b->ensurePolished();
  // A text 60 pixels wide with a 16-pixel icon needs 60 + 8 + 16 + 4 = 88 pixels, so a button
  // meant to be 48 wide becomes 88.
  int needed = b->fontMetrics().horizontalAdvance(b->text()) + 8;
  if (!b->icon().isNull()) needed += b->iconSize().width() + 4;
  return needed > width ? needed : width;
}

void Tgui_imfilenode_sender::layout_buttons() {
  const int top = height() - 20;
  const int cancel_width = button_width(buttons_[kButtonCancel], 48);
  const int offline_width = button_width(buttons_[kButtonOffline], 108);
  // Placed from the right: cancel ends at the margin, and offline ends 20 pixels before cancel, so
  // a wider cancel text pushes the offline button to the left.
  const int cancel_left = width() - cancel_width - kMargin;
  buttons_[kButtonCancel]->SetBounds(cancel_left, top, cancel_width, 20);
  buttons_[kButtonOffline]->SetBounds(cancel_left - 20 - offline_width, top, offline_width, 20);
}

// Builds the offer from fields its callers have filled before: the peer, the offer key and the
// size. The rendezvous gets this node as its Irendezvous_node, and on_timer() and on_peer_packet()
// drive it from then on.
void Tgui_imfilenode_sender::offer(bool is_folder, const std::string& name) {
  if (lane_ == nullptr) return;
  tag_lane_offer o;
  o.own_uid = own_uid();
  o.peer_uid = peer_uid_;
  o.key = offer_key_;
  o.folder = is_folder;
  o.name = name;
  o.size = file_size_;
  o.own_address = own_address_text(bind_address());
  o.lane_port = lane_->local_port();
  uint16_t port = 0;
  std::string host;
  get_relay_address(port, host);
  rendezvous_ = std::make_unique<Tlgc_offer_rendezvous>(static_cast<Irendezvous_node&>(*this), o, host, port);
  rendezvous_->offer();
}

void Tgui_imfilenode_sender::send_file(const std::u16string& path, uint32_t peer_uid, bool start_now, bool offline) {
  local_path_ = path;
  peer_uid_ = peer_uid;
  const std::string name = last_element(utf8(path));
  if (name.empty()) return;
  load_icon();
  bool failed = false;
  file_size_ = Tfun_commoncc::get_file_size(path, failed);
  // The key is made for an offline file too, because cancel_with_notice() names the offer by it in
  // either case.
  offer_key_ = new_offer_key();
  init_progress_text();
  // Three ways lead on. A direct file is offered at once, an offline file above the limit is
  // reported to the list, and one within it starts only with start_now; otherwise it waits for
  // start_offline_if_idle(). Until then offline_ stays false.
  if (!offline) {
    offer(false, name);
  } else if (!is_offline_allowed()) {
    post_owner(KVM_NODE_TOO_BIG, key_);
  } else if (start_now) {
    start_offline_if_idle();
  }
}

void Tgui_imfilenode_sender::send_folder(const std::u16string& path, uint32_t peer_uid, uint64_t total_size) {
  local_path_ = path;
  peer_uid_ = peer_uid;
  set_folder(true);
  load_icon();
  // Closing separators are removed first, since last_element() would give an empty name for them:
  // "C:\docs\" becomes "C:\docs" and the name "docs".
  std::string p = utf8(path);
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  const std::string name = last_element(p);
  if (name.empty() || name == p) return;  // a path without a separator names no folder
  // The size is the caller's figure; the folder is not measured here.
  file_size_ = total_size;
  offer_key_ = new_offer_key();
  init_progress_text();
  offer(true, name);
}

void Tgui_imfilenode_sender::start_send(Ttcp_sender* sender) {
  if (sender == nullptr || stopped_) return;
  direct_sender_ = sender;
  // Served directly: the offer's keep-alive has done its work, and the transfer has begun (a stop
  // from now on is a cancel, not a refusal, on either side).
  stop_timer();
  started_ = true;
  if (buttons_[kButtonOffline] != nullptr) buttons_[kButtonOffline]->Visible = false;
  const std::string path = utf8(local_path_);
  if (folder_) {
    sender->start_folder(path, node_window());
  } else {
    sender->start_file(path, node_window());
  }
}

bool Tgui_imfilenode_sender::is_offline_allowed() const {
  // The limit is given in units of 1048576 bytes and multiplied in 64 bits: 100 allows 104857600
  // bytes, that size included. Without a client the limit is 0 and only an empty file passes.
  // Folders are never taken.
  const uint64_t limit = uint64_t{g_run_base != nullptr ? g_run_base->offlinemaxsize : 0} * 1048576u;
  return !folder_ && file_size_ <= limit;
}

void Tgui_imfilenode_sender::start_offline_if_idle() {
  // This test makes the method harmless to repeat, for the offline button as well as for
  // start_pending_offline().
  if (started_ || stopped_) return;
  // Set before the upload begins: while it is true, KVM_FILE_PROGRESS does not finish the node,
  // which waits for KVM_UPLOAD_STORED instead.
  offline_ = true;
  start_offline();
  if (buttons_[kButtonOffline] != nullptr) buttons_[kButtonOffline]->Visible = false;
  paint_box_->Invalidate();
}

// The pointer leads into row_, so it is good only until start_offline() or write_row() puts a new
// row there.
const char* Tgui_imfilenode_sender::get_transfer_guid() const { return row_ ? row_->verify_guid : nullptr; }

void Tgui_imfilenode_sender::start_offline() {
  if (!offline_transfer_)
    // The login server takes an upload only from the user its session token names: the own id.
    offline_transfer_ = std::make_unique<Tfun_transferfile>(node_window(), kUploadKindValue, own_uid());
  // An upload that is connected keeps its row; a new one would carry another guid than the file
  // being stored.
  if (offline_transfer_->connected()) return;
  row_ = new_row();
  row_->user_id = peer_uid_;
  row_->file_size = file_size_;
  set_fixed_text(row_->begin_time, sizeof row_->begin_time, local_time_text());
  // One guid serves as the row's identity and, with ".trs", as the file's name on the server. The
  // receiver builds the same name from verify_guid in download_offline(), so the two must stay
  // alike.
  const std::string guid = make_guid_text();
  set_fixed_text(row_->verify_guid, sizeof row_->verify_guid, guid);
  set_fixed_text(row_->remote_filename, sizeof row_->remote_filename, guid + ".trs");
  // At most 511 characters are copied; the zeroed row supplies the end of the text.
  std::u16string local = local_path_.substr(0, 511);
  std::memcpy(row_->local_filename, local.data(), local.size() * sizeof(char16_t));
  row_->work_type = 1;
  row_->transfer_state = 0;
  if (owner_ != 0) KVM_NODE_OFFLINE_BEGAN.post(owner_, row_->verify_guid);
  if (offline_transfer_->prepare_upload(utf8(local_path_), guid + ".trs", kUploadOffline, 0))
    offline_transfer_->connect();
  started_ = true;
}

void Tgui_imfilenode_sender::send_to_kernel(const std::vector<uint8_t>& packet) { packet_sender().send(packet); }

void Tgui_imfilenode_sender::switch_to_offline() {
  // The direct way is ended before the receiver is told, so that both do not run beside the upload
  // that the caller starts next.
  if (lane_ != nullptr) lane_->stop();
  // The offer is over: no more keep-alive for it.
  stop_timer();
  // A group file (no peer) made no offer: there is nobody to tell.
  if (peer_uid_ != 0) send_to_kernel(build_offer_offline(peer_uid_, own_uid(), offer_key_));
}

void Tgui_imfilenode_sender::on_button(int index) {
  if (stopped_) return;
  if (index == kButtonOffline) {
    // After a failed upload there is no direct offer left to withdraw and the size was accepted
    // before, so it goes straight to a new upload. That works because the failure handler has set
    // started_ back to false.
    if (upload_failed_) {
      // Again through the server, as the failed upload went.
      upload_failed_ = false;
      init_progress_text();
      start_offline_if_idle();
      return;
    }
    if (!is_offline_allowed()) {
      post_owner(KVM_NODE_TOO_BIG, key_);
      return;
    }
    // The order counts: the offer is withdrawn first, then the upload starts and sets started_.
    switch_to_offline();
    start_offline_if_idle();
  } else if (index == kButtonCancel) {
    cancel_with_notice();
    stopped_ = true;
    // The last value tells the list whether the transfer had begun when it was cancelled.
    post_owner(KVM_NODE_CANCELLED, key_, started_);
  }
}

// Ends the transfer and tells the receiver, but does not set stopped_; both callers do that
// themselves afterwards.
void Tgui_imfilenode_sender::cancel_with_notice() {
  stop_timer();
  if (offline_transfer_) {
    // Once an upload exists the lane is left alone here, as switch_to_offline() has stopped it
    // already where a direct offer came first.
    offline_transfer_->stop();
  } else if (lane_ != nullptr) {
    lane_->stop();
  }
  // The receiver is told in every case, an offline upload included: its offer would stay open.
  send_to_kernel(build_offer_cancelled(peer_uid_, own_uid(), offer_key_, started_));
  if (direct_sender_ != nullptr) direct_sender_->close_socket();
  for (int i : {kButtonOffline, kButtonCancel})
    if (buttons_[i] != nullptr) buttons_[i]->Visible = false;
  progress_text_ = get_text_or_empty("transfile_ts_node_canceled");
  paint_box_->Invalidate();
}

void Tgui_imfilenode_sender::cancel(bool notify) {
  // A second cancel does nothing, so one stop writes one row.
  if (stopped_) return;
  // True means the stop comes from this side and the receiver must hear of it. False comes from
  // offer_signal(), where the receiver itself has answered.
  if (notify) cancel_with_notice();
  stopped_ = true;
  stop_timer();
  if (lane_ != nullptr) lane_->stop();
  // Stopped here: "sending cancelled". Stopped by the receiver: a refusal while nothing moved, a
  // cancelled receipt once the transfer had begun.
  write_row(notify ? 6 : started_ ? 3 : 2);
}

void Tgui_imfilenode_sender::write_row(int32_t state) {
  // A fresh row with a fresh guid replaces the one held before, so pointers into the old row end
  // here. Start of the method to the store is one unit: state, times and names are all set before
  // the row is written.
  row_ = new_row();
  row_->user_id = peer_uid_;
  row_->file_size = file_size_;
  const std::string now = local_time_text();
  set_fixed_text(row_->upload_time, sizeof row_->upload_time, now);
  const std::string guid = make_guid_text();
  set_fixed_text(row_->verify_guid, sizeof row_->verify_guid, guid);
  set_fixed_text(row_->remote_filename, sizeof row_->remote_filename, guid + ".trs");
  std::u16string local = local_path_.substr(0, 511);
  std::memcpy(row_->local_filename, local.data(), local.size() * sizeof(char16_t));
  row_->work_type = 1;
  row_->transfer_state = state;
  set_fixed_text(row_->end_time, sizeof row_->end_time, now);
  store_row(row_.get());
}

void Tgui_imfilenode_sender::finish() {
  stop_timer();
  // An upload through the server completes the row it began with, since its guid names the stored
  // file, and that row is also reported to the owner. A direct transfer has no such row and writes
  // a new one.
  if (offline_transfer_ && row_) {
    const std::string now = local_time_text();
    set_fixed_text(row_->upload_time, sizeof row_->upload_time, now);
    set_fixed_text(row_->end_time, sizeof row_->end_time, now);
    row_->transfer_state = 4;
    store_row(row_.get());
    if (owner_ != 0) KVM_OFFLINE_SENT.post(owner_, row_.get());
  } else {
    write_row(4);
  }
  if (buttons_[kButtonCancel] != nullptr) buttons_[kButtonCancel]->Visible = false;
  if (buttons_[kButtonOffline] != nullptr) buttons_[kButtonOffline]->Visible = false;
  // Set before the list is told, so that by the time it counts its nodes this one no longer counts
  // as running.
  stopped_ = true;
  post_owner(KVM_NODE_SENT, key_);
}

void Tgui_imfilenode_sender::send_offline_notice() {
  const std::string name = last_element(utf8(local_path_));
  // Without a peer there is nobody to tell, and without the row from start_offline() there is no
  // guid under which the file could be fetched.
  if (name.empty() || peer_uid_ == 0 || !row_) return;
  Tdll_zlib* zlib = g_dll_zlib;
  if (zlib == nullptr || zlib->compress == nullptr) return;
  const std::vector<uint8_t> body = write_offline_file_body(
      {own_uid(), peer_uid_, file_size_, name, std::string(row_->verify_guid), local_time_text()});
  // Room for a result larger than the input: a body of 200 bytes gets 200 * 3 / 2 + 64 = 364.
  // compress() receives the room in packed_length and leaves the real length there, to which the
  // buffer is then cut.
  std::vector<uint8_t> packed(body.size() * 3 / 2 + 64);
  unsigned long packed_length = packed.size();
  if (zlib->compress(packed.data(), &packed_length, body.data(), body.size()) != 0) return;
  packed.resize(packed_length);
  // Two layers: the inner document holds the packed body, and the outer one names the sender and
  // the receiver and carries the inner one.
  const std::vector<uint8_t> inner = write_document({kDocumentLive, 0, std::move(packed)});
  std::vector<uint8_t> outer = write_document_store({own_uid(), {peer_uid_}, inner});
  // A notice that could not be built or is above 8192 bytes is not sent.
  if (inner.empty() || outer.empty() || outer.size() > kOfflineNoticeMax) return;
  packet_sender().send(outer.data(), static_cast<uint32_t>(outer.size()));
}

void Tgui_imfilenode_sender::on_peer_packet(const std::string& address, uint16_t port, const uint8_t* packet,
                                            uint32_t length) {
  // The length is tested before the command is read from the packet. A refusal is handled even
  // when there is no rendezvous, so this comes before the next check.
  if (length >= 12 && packet_command(packet) == kCmdLaneRefusal) {
    tag_lane_refusal r;
    if (parse_lane_refusal(packet, length, r)) on_relay_refusal(r.text);
    return;
  }
  if (!rendezvous_ || stopped_) return;
  // The rendezvous looks at each datagram, and only the answer kStart makes the lane send. The
  // timer then stops, as the offer no longer needs to be kept alive.
  if (rendezvous_->on_datagram(address.c_str(), port, packet, length) == Trendezvous_outcome::kStart &&
      lane_ != nullptr) {
    started_ = true;
    stop_timer();
    const std::string path = utf8(local_path_);
    if (folder_) {
      lane_->send_folder(path.c_str());
    } else {
      lane_->send_file(path.c_str());
    }
  }
}

void Tgui_imfilenode_sender::on_relay_refusal(const std::string& text) {
  // Reached from a lane datagram and from the list's relay_refused(). Once the transfer has begun,
  // or the node has ended, a late refusal has no meaning.
  if (started_ || stopped_) return;
  stop_timer();
  // The copy goes with the message and belongs to whoever takes it. The node is not stopped, so
  // its offline button can still send the file through the server.
  auto copy = std::make_unique<std::string>(text.substr(0, 8191));
  if (owner_ != 0) KVM_NODE_UPLOAD_REFUSAL.post(owner_, std::move(copy), row_.get());
}

void Tgui_imfilenode_sender::on_timer() { tick_of(rendezvous_); }

void Tgui_imfilenode_sender::lane_set_peer(const std::string& host, uint16_t port) {
  lane_set_peer_of(lane_, host, port);
}
void Tgui_imfilenode_sender::lane_send(const std::vector<uint8_t>& datagram) { lane_send_of(lane_, datagram); }
void Tgui_imfilenode_sender::lane_set_same_lan(bool same) {
  if (lane_ != nullptr) lane_->set_same_lan(same);
}
void Tgui_imfilenode_sender::lane_detach() { lane_detach_of(lane_); }

void Tgui_imfilenode_sender::wnd_proc(TMessage& m) {
  switch (m.Msg) {
    case KVM_UPLOAD_STORED:
      if (offline_transfer_ && !stopped_) {
        show_progress(tag_file_progress{file_size_, file_size_, 0, 0});
        // The notice goes out only now, when the server has the file to fetch. finish() reads
        // offline_transfer_ to choose the row, so the upload is released after it and not before.
        send_offline_notice();
        finish();
      }
      offline_transfer_.reset();
      return;
    case KVM_UPLOAD_SIZE:
    case KVM_UPLOAD_RATE:
      // Taken here without effect, so that they do not reach the default handling.
      return;
    case kTcpError:
    case kTcpClosed:
    case kUploadBroken:
      // The upload's connection failed or closed before the file was stored: the node says so
      // instead of waiting for ever, and its offline button sends the file again.
      if (offline_transfer_ && !stopped_) {
        offline_transfer_->stop();
        offline_transfer_.reset();
        stop_timer();
        // Without this start_offline_if_idle() would refuse the next try. As the upload object is
        // gone too, start_offline() will make a new one with a new row and guid.
        started_ = false;
        upload_failed_ = true;
        progress_text_ = get_text_or_empty("transfile_ts_node_failed");
        if (progress_text_.empty()) progress_text_ = u"\u00D7";
        if (buttons_[kButtonOffline] != nullptr) buttons_[kButtonOffline]->Visible = true;
        paint_box_->Invalidate();
      }
      return;
    case KVM_UPLOAD_REFUSAL: {
      auto text = KVM_UPLOAD_REFUSAL.take_wparam(m);
      auto copy = std::make_unique<std::string>(text ? text->substr(0, 8191) : std::string());
      if (owner_ != 0) KVM_NODE_UPLOAD_REFUSAL.post(owner_, std::move(copy), row_.get());
      return;
    }
    case KVM_DIRECT_SENDER_GONE:
      // The object is about to be invalid for this node; with the pointer cleared, neither a
      // cancel nor the destructor touches it.
      direct_sender_ = nullptr;
      return;
    case KVM_FILE_PROGRESS: {
      auto progress = KVM_FILE_PROGRESS.take_wparam(m);
      // After finish() the node is stopped, so a repeated last report ends here and the transfer
      // is not recorded twice. The progress object is freed in either case.
      if (!progress || stopped_) return;
      // A transfer that moves can no longer be switched to offline.
      if (buttons_[kButtonOffline] != nullptr && buttons_[kButtonOffline]->Visible)
        buttons_[kButtonOffline]->Visible = false;
      stop_timer();
      last_seconds_ = KVM_FILE_PROGRESS.lparam(m);
      show_progress(*progress);
      // An empty file finishes too, since 0 of 0 counts as complete.
      if (progress->done == progress->total && !offline_) finish();
      return;
    }
    default:
      break;
  }
  Tgui_imfilenode::wnd_proc(m);
}

// ---- Tgui_imfilenode_recver ----

Tgui_imfilenode_recver::Tgui_imfilenode_recver(QWidget* parent, const QString& skin_folder, uint32_t key, HWND owner)
    : Tgui_imfilenode(parent, skin_folder, false, key, owner) {
  // Kept for start_relayed(), which hands it to the rendezvous when the direct way did not work.
  own_address_ = own_address_text(bind_address());
  create_buttons();
  create_transport();
}

Tgui_imfilenode_recver::~Tgui_imfilenode_recver() {
  stop_timer();
  if (direct_) {
    // The socket is closed before its object is freed, and both before the lane, while the node's
    // window still exists.
    direct_->close_socket();
    direct_.reset();
  }
  end_lane(lane_, g_kvlane_loader != nullptr ? g_kvlane_loader->delete_recver : nullptr);
}

void Tgui_imfilenode_recver::create_transport() {
  // The direct receiver is made in any case, the lane only when the library offers it. The lane is
  // just created here; start_relayed() initialises and starts it when it is needed.
  direct_ = std::make_unique<Ttcp_recver>(node_window());
  direct_->set_bind_address(bind_address());
  if (g_kvlane_loader != nullptr && g_kvlane_loader->loaded() && g_kvlane_loader->create_recver != nullptr)
    g_kvlane_loader->create_recver(&lane_);
}

void Tgui_imfilenode_recver::create_buttons() {
  TSpeedButton* recv = make_button(kButtonReceive);
  recv->Caption = text_of("transfile_ts_node_recv");
  load_glyph(recv, "recv.bmp");
  TSpeedButton* save = make_button(kButtonSaveAs);
  save->Caption = text_of("transfile_ts_node_saveas");
  load_glyph(save, "saveas.bmp");
  TSpeedButton* refuse = make_button(kButtonRefuse);
  refuse->Caption = text_of("transfile_ts_node_resu");
  load_glyph(refuse, "reject.bmp");
}

void Tgui_imfilenode_recver::layout_buttons() {
  const int top = height() - 20;
  const int receive_width = button_width(buttons_[kButtonReceive], 48);
  const int refuse_width = button_width(buttons_[kButtonRefuse], 48);
  const int save_width = button_width(buttons_[kButtonSaveAs], 62);
  const int refuse_left = width() - refuse_width - kMargin;
  // In a narrow list the gaps shrink so that the save-as button never runs into refuse.
  int gap = 20;
  const int room = refuse_left - (kMargin + receive_width + save_width);
  // With 30 pixels to spare the two gaps become 15 each; with 6 they would be 3, so the minimum of
  // 4 is used. From 40 pixels on the gap stays 20.
  if (room < 2 * gap) gap = room / 2 > 4 ? room / 2 : 4;
  buttons_[kButtonReceive]->SetBounds(kMargin, top, receive_width, 20);
  buttons_[kButtonSaveAs]->SetBounds(kMargin + receive_width + gap, top, save_width, 20);
  buttons_[kButtonRefuse]->SetBounds(refuse_left, top, refuse_width, 20);
}

void Tgui_imfilenode_recver::set_offer(std::unique_ptr<tag_file_offer> offer) {
  if (!offer) return;
  offer_ = std::move(offer);
  // The name comes from the peer's offer and is ended by force before it is read as text.
  offer_->name[sizeof offer_->name - 1] = '\0';
  // Only the last element of the offered name is used, so the file lands in the folder chosen
  // here. Until the transfer is complete this is a bare name and not a full path.
  local_path_ = utf8_to_utf16(last_element(offer_->name));
  peer_uid_ = offer_->sender_uid;
  file_size_ = offer_->size;
  set_folder(offer_->folder != 0);
  init_progress_text();
  load_icon();
  row_ = new_row();
  row_->user_id = peer_uid_;
  set_fixed_text(row_->remote_filename, sizeof row_->remote_filename, last_element(offer_->name));
  set_fixed_text(row_->verify_guid, sizeof row_->verify_guid, make_guid_text());
  row_->file_size = file_size_;
  const std::string now = local_time_text();
  set_fixed_text(row_->upload_time, sizeof row_->upload_time, now);
  set_fixed_text(row_->begin_time, sizeof row_->begin_time, now);
  // Stored on arrival with state 0; update_row_state() changes this same row when the receipt
  // ends, is cancelled or refused.
  store_row(row_.get());
}

void Tgui_imfilenode_recver::set_offline_row(std::unique_ptr<tag_file_data> row) {
  if (!row) return;
  // The row comes filled, and its verify_guid names the file on the server, so no new guid is made
  // as it is in set_offer(). An offline item is a file, never a folder.
  row_ = std::move(row);
  row_->remote_filename[sizeof row_->remote_filename - 1] = '\0';
  offline_ = true;
  local_path_ = utf8_to_utf16(last_element(row_->remote_filename));
  peer_uid_ = row_->user_id;
  file_size_ = row_->file_size;
  set_folder(false);
  init_progress_text();
  load_icon();
}

std::string Tgui_imfilenode_recver::get_receive_folder() {
  std::u16string folder;
  if (g_optiondata != nullptr) g_optiondata->read_string("transfer", "edt_recvfilepath", folder, 1040, nullptr);
  std::string path = utf8(folder);
  // The per-user received-files folder when the user chose none.
  if (path.empty() && g_run_base != nullptr) path = g_run_base->get_recvfiles_dir(false);
  if (path.empty()) return path;
  // A folder that cannot be made is logged and still returned; has_room() can measure a path that
  // does not exist yet.
  if (!make_dirs(path)) log_syscall_error("mkdir", errno, path);
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

bool Tgui_imfilenode_recver::has_room(const std::string& path) const {
  std::string probe = path;
  struct statvfs st {};
  // Climbs to the nearest folder that exists: for "/data/new/sub" with neither of the last two
  // present it asks "/data/new" and then "/data". When no parent is left it asks the root.
  while (!probe.empty() && ::statvfs(probe.c_str(), &st) != 0) {
    const size_t cut = probe.find_last_of('/');
    if (cut == std::string::npos || cut == 0) {
      probe = "/";
      if (::statvfs(probe.c_str(), &st) != 0) {
        log_syscall_error("statvfs", errno, path);
        return false;
      }
      break;
    }
    probe.resize(cut);
  }
  // Counts the blocks open to ordinary users. An empty path skips the loop and leaves these fields
  // zero, so it always answers that there is no room.
  const uint64_t free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  const uint64_t size = offline_ && row_ ? row_->file_size : (offer_ ? offer_->size : file_size_);
  // The space must be larger than the file; exactly equal is refused.
  return free_bytes > size;
}

void Tgui_imfilenode_recver::accept() {
  for (int i : {kButtonReceive, kButtonSaveAs})
    if (buttons_[i] != nullptr) buttons_[i]->Visible = false;
  // The refuse button stays and becomes the cancel button. Its click still arrives as
  // kButtonRefuse, and accepted_ tells the two meanings apart.
  if (buttons_[kButtonRefuse] != nullptr) buttons_[kButtonRefuse]->Caption = text_of("transfile_ts_node_cancel");
  accepted_ = true;
}

void Tgui_imfilenode_recver::on_button(int index) {
  if (stopped_) return;
  if (index == kButtonReceive) {
    const std::string folder = get_receive_folder();
    // Measured before accept(), so that the buttons remain for another try. An empty folder also
    // ends here.
    if (!has_room(folder)) {
      post_owner(KVM_NO_ROOM, 0, 0);
      return;
    }
    if (offline_) {
      // A failed download is taken again with the same button.
      accept();
      // The empty path stands for the received-files folder and a free name in it.
      download_offline({});
      return;
    }
    accept();
    save_path_ = folder;
    // Both ways take the file under its own name: a taken name gives "name(1).ext", and the
    // relayed object then names the file that landed, as the direct receiver does.
    if (offer_ && folder_) {
      // Both receivers get the target before connect(), because a direct attempt can still fail
      // later and the lane then goes on without asking again.
      direct_->prepare_folder(save_path_);
      if (lane_ != nullptr) lane_->set_save_folder(save_path_.c_str());
    } else if (offer_) {
      const std::string target = join_path(save_path_, last_element(offer_->name));
      direct_->prepare_file(target);
      if (lane_ != nullptr) lane_->set_save_file(target.c_str());
    }
    connect();
  } else if (index == kButtonSaveAs) {
    std::string proposed =
        offline_ && row_ ? last_element(row_->remote_filename) : (offer_ ? last_element(offer_->name) : std::string());
    const std::string chosen = save_chooser()(this, proposed, folder_);
    if (!chosen.empty() && g_optiondata != nullptr)
      g_optiondata->set_send_dir(utf8_to_utf16(folder_ ? chosen : dir_name(chosen) + "/"));
    // A dismissed dialog gives an empty path, and receive_to() returns on it, leaving the node
    // waiting.
    receive_to(chosen);
  } else if (index == kButtonRefuse) {
    send_cancel_notice();
    stopped_ = true;
    stop_timer();
    // The last value is true for a refusal and false for a cancel after accepting.
    post_owner(KVM_NODE_REFUSED, key_, !accepted_);
  }
}

void Tgui_imfilenode_recver::receive_to(const std::string& path) {
  if (stopped_ || path.empty()) return;
  // The chosen file need not exist, since has_room() looks at the folders above it.
  if (!has_room(path)) {
    post_owner(KVM_NO_ROOM, 0, 0);
    return;
  }
  saved_where_chosen_ = true;
  if (offline_) {
    accept();
    download_offline(path);
    return;
  }
  save_path_ = path;
  if (folder_) {
    // For a folder the path is the place to put it in; its own name is added when the transfer is
    // complete.
    direct_->prepare_folder(path);
    if (lane_ != nullptr) lane_->set_save_folder(path.c_str());
  } else {
    direct_->prepare_file(path);
    if (lane_ != nullptr) lane_->set_save_file(path.c_str());
  }
  accept();
  connect();
}

// Returns a reference to the function, so the dialog can be replaced by assignment. A replacement
// must keep the rule that an empty text means nothing was chosen.
std::function<std::string(QWidget*, const std::string&, bool)>& Tgui_imfilenode_recver::save_chooser() {
  static std::function<std::string(QWidget*, const std::string&, bool)> chooser =
      [](QWidget* parent, const std::string& proposed, bool folder) -> std::string {
    // The program's own dialogs, whose loops the end of the session waits for.
    std::u16string start;
    if (g_optiondata != nullptr) g_optiondata->get_send_dir(start);
    const QString dir = QString::fromStdU16String(start);
    QString chosen;
    if (folder) {
      if (!services().dialogs->select_folder(parent, text_of("transfile_ts_node_selectsave"), &chosen, true)) return {};
      return chosen.toStdString();
    }
    const QString suggested =
        dir.isEmpty() ? QString::fromStdString(proposed) : dir + "/" + QString::fromStdString(proposed);
    if (!services().dialogs->save_file(parent, QString(), QString(), suggested, &chosen)) return {};
    return chosen.toStdString();
  };
  return chooser;
}

uint16_t Tgui_imfilenode_recver::direct_port_of(uint32_t uid) {
  // Port 0 means that the colleague or the port is unknown, and try_direct() then leaves the
  // transfer to the relay.
  if (g_directory == nullptr) return 0;
  const tag_user_data* u = g_directory->users.find_user(uid);
  return u != nullptr ? u->p2p_port : 0;
}

void Tgui_imfilenode_recver::connect() {
  // The relay is used at once when no direct attempt could begin. An attempt that began and fails
  // later reports KVM_DIRECT_FAILED, and wnd_proc() calls start_relayed() then.
  if (!try_direct()) start_relayed();
}

bool Tgui_imfilenode_recver::try_direct() {
  if (!offer_ || !direct_) return false;
  // The request has to be in place before the connection is attempted, as the receiver needs it to
  // name the offer.
  direct_->set_request(*offer_);
  const uint16_t port = direct_port_of(peer_uid_);
  if (port == 0) return false;
  return direct_->connect(offer_->sender_seen, port);
}

void Tgui_imfilenode_recver::start_relayed() {
  // An existing rendezvous means the relayed way is already running, so a late KVM_DIRECT_FAILED
  // does not start it twice.
  if (!offer_ || lane_ == nullptr || stopped_ || rendezvous_) return;
  lane_->init(static_cast<uint32_t>(node_window()), bind_address().c_str(), 1400);
  lane_attach_to(lane_, this);
  // The lane is started before the rendezvous is made, which needs its local port.
  lane_->start();
  uint16_t port = 0;
  std::string host;
  get_relay_address(port, host);
  rendezvous_ = std::make_unique<Tlgc_accept_rendezvous>(static_cast<Irendezvous_node&>(*this), *offer_, own_address_,
                                                         lane_->local_port(), host, port);
  rendezvous_->start();
}

void Tgui_imfilenode_recver::update_row_state(int32_t state) {
  if (!row_) return;
  row_->transfer_state = state;
  set_fixed_text(row_->end_time, sizeof row_->end_time, local_time_text());
  // The row in memory changes even when the database is closed. The local name is written along
  // with the state, so callers set local_filename before they call this.
  if (g_dbx_imdb != nullptr && g_dbx_imdb->is_open()) {
    g_dbx_imdb->update_file_state(*row_);
    g_dbx_imdb->update_file_local_name(*row_);
  }
}

void Tgui_imfilenode_recver::send_cancel_notice() {
  // A direct offer is answered to the sender by its key. An offline file has no offer, and its
  // notice goes by notice_id, with 3 after accepting and 2 before; the row gets the same number
  // below.
  if (!offline_) {
    if (lane_ != nullptr) lane_->stop();
    // The receiving side stops, before or after accepting (the Refuse button, Cancel, the exit):
    // the flag tells the sender that its colleague stopped receiving.
    if (offer_) packet_sender().send(build_offer_refused(own_uid(), peer_uid_, offer_->key, true));
  } else if (row_ && row_->notice_id != 0) {
    packet_sender().send_file_notice(row_->notice_id, row_->user_id, row_->verify_guid, accepted_ ? 3 : 2);
  }
  if (direct_) direct_->close_socket();
  if (row_) {
    // No finished file exists, so the row's local name becomes the offered name.
    std::u16string local = utf8_to_utf16(row_->remote_filename).substr(0, 511);
    std::memset(row_->local_filename, 0, sizeof row_->local_filename);
    std::memcpy(row_->local_filename, local.data(), local.size() * sizeof(char16_t));
  }
  update_row_state(accepted_ ? 3 : 2);
}

void Tgui_imfilenode_recver::cancel(bool notify) {
  if (stopped_) return;
  // The Refuse button refuses an offline file; a close leaves it with the server, pending.
  if (notify && stops_on_close()) send_cancel_notice();
  stopped_ = true;
  stop_timer();
  if (lane_ != nullptr) lane_->stop();
}

void Tgui_imfilenode_recver::cancel_and_delete_row() {
  cancel(false);
  if (row_ && g_dbx_imdb != nullptr && g_dbx_imdb->is_open()) {
    // The database call gets a copy, so row_ stays as it is for whoever still reads it.
    tag_file_data copy = *row_;
    g_dbx_imdb->delete_by_id(&copy, kPartFiles);
  }
}

void Tgui_imfilenode_recver::download_offline(const std::string& path) {
  if (!row_ || g_net == nullptr || g_http_download_queue == nullptr) return;
  download_failed_ = false;
  const std::string server_name = std::string(row_->verify_guid) + ".trs";
  std::u16string target;
  if (path.empty()) {
    const std::string folder = get_receive_folder();
    const std::u16string wanted = utf8_to_utf16(join_path(folder, last_element(row_->remote_filename)));
    // The received-files folder gets a free name; if none can be found the wanted one is used. A
    // path chosen in the dialog is taken as it stands.
    if (!Tfun_commoncc::get_unique_file_name(wanted, target)) target = wanted;
  } else {
    target = utf8_to_utf16(path);
  }
  std::u16string local = target.substr(0, 511);
  std::memset(row_->local_filename, 0, sizeof row_->local_filename);
  std::memcpy(row_->local_filename, local.data(), local.size() * sizeof(char16_t));
  // Set before the download is queued, since the progress reports measure the file at this path
  // and complete() copies it into the row.
  local_path_ = target;
  const std::u16string url = g_net->make_download_url(u"transfer/", utf8_to_utf16(server_name));
  // Reports come back to the node's window as the kNotify messages, and the node removes the task
  // from the queue when the end is reported.
  g_http_download_queue->add(url, target, nullptr, node_window(), true);
}

void Tgui_imfilenode_recver::complete() {
  if (row_) {
    // The final path goes into the row first, because update_row_state() stores the local name
    // together with the state.
    std::u16string local = local_path_.substr(0, 511);
    std::memset(row_->local_filename, 0, sizeof row_->local_filename);
    std::memcpy(row_->local_filename, local.data(), local.size() * sizeof(char16_t));
  }
  update_row_state(4);
  if (offline_ && row_) {
    // The server's sender is told with the same number 4 that the row gets, and only when the file
    // came with a notice.
    if (row_->notice_id != 0) packet_sender().send_file_notice(row_->notice_id, row_->user_id, row_->verify_guid, 4);
    if (owner_ != 0) KVM_OFFLINE_RECEIVED.post(owner_, row_.get());
  }
  for (int i : {kButtonReceive, kButtonSaveAs, kButtonRefuse})
    if (buttons_[i] != nullptr) buttons_[i]->Visible = false;
  // Set before the message is posted, so the list no longer counts this node as running when it
  // handles it.
  stopped_ = true;
  stop_timer();
  post_owner(KVM_NODE_RECEIVED, key_);
}

void Tgui_imfilenode_recver::on_peer_packet(const std::string& address, uint16_t port, const uint8_t* packet,
                                            uint32_t length) {
  // Before start_relayed() there is no rendezvous, and datagrams are dropped.
  if (!rendezvous_ || stopped_) return;
  rendezvous_->on_datagram(address.c_str(), port, packet, length);
}

void Tgui_imfilenode_recver::on_timer() { tick_of(rendezvous_); }

void Tgui_imfilenode_recver::lane_set_peer(const std::string& host, uint16_t port) {
  lane_set_peer_of(lane_, host, port);
}
void Tgui_imfilenode_recver::lane_send(const std::vector<uint8_t>& datagram) { lane_send_of(lane_, datagram); }
void Tgui_imfilenode_recver::lane_set_file_size(uint64_t size) {
  if (lane_ != nullptr) lane_->set_file_size(size);
}
void Tgui_imfilenode_recver::lane_detach() { lane_detach_of(lane_); }

void Tgui_imfilenode_recver::wnd_proc(TMessage& m) {
  switch (m.Msg) {
    case kNotifyProgress:
      if (offline_) {
        // The library reports 32-bit counts: the total comes from the row, what is done from the
        // file as written, so files past 4 GiB show right.
        uint64_t done = static_cast<uint32_t>(m.WParam);
        bool failed = false;
        const uint64_t written = Tfun_commoncc::get_file_size(local_path_, failed);
        // At 5 GiB the 32-bit count reads 1073741824, while the file holds 5368709120 bytes; the
        // larger figure is taken.
        if (!failed && written > done) done = written;
        show_progress(tag_file_progress{done, row_ ? row_->file_size : static_cast<uint32_t>(m.LParam), 0, 0});
      }
      return;
    case kNotifyEnd: {
      Thttp_download* task = kNotifyEnd.lparam(m);
      // Only 1 means success. The icon is loaded again first, as the file now exists at
      // local_path_.
      if (kNotifyEnd.wparam(m) == 1) {
        if (!stopped_) {
          load_icon();
          complete();
        }
      } else if (!stopped_) {
        // Shown, and the receive button takes it again.
        download_failed_ = true;
        progress_text_ = get_text_or_empty("transfile_ts_node_failed");
        if (progress_text_.empty()) progress_text_ = u"\u00D7";
        // Taken back so that a refusal after the failure counts as one before accepting, with
        // state 2 and not 3.
        accepted_ = false;
        if (buttons_[kButtonReceive] != nullptr) buttons_[kButtonReceive]->Visible = true;
        paint_box_->Invalidate();
      }
      // The task is removed after success and failure alike, and also when the node was stopped
      // meanwhile.
      if (g_http_download_queue != nullptr && task != nullptr) g_http_download_queue->remove(task);
      return;
    }
    case kNotifyResume:
    case kNotifyAnswered:
      return;
    case KVM_SOCKET_NOTICE:
      if (direct_) direct_->on_socket_event(m.WParam, m.LParam);
      return;
    case KVM_DIRECT_FAILED:
      // The second half of connect(): the direct connection did not work out, so the relay takes
      // over. Without a lane, or once stopped, nothing happens.
      start_relayed();
      return;
    case KVM_FILE_PROGRESS: {
      auto progress = KVM_FILE_PROGRESS.take_wparam(m);
      if (!progress) return;
      last_seconds_ = KVM_FILE_PROGRESS.lparam(m);
      show_progress(*progress);
      // The stopped_ test lets the completion run once, even if the last report comes twice.
      if (progress->done == progress->total && !stopped_ && !offline_) {
        if (!folder_) {
          std::string got;
          // The rendezvous shows which way was taken: with one the lane is asked for the path,
          // otherwise the direct receiver. The answer may differ from the target when that name
          // was taken.
          if (lane_ != nullptr && rendezvous_) {
            char path[1040] = {};
            lane_->get_file_path(path, sizeof path);
            got = path;
          }
          if (got.empty() && direct_) got = direct_->get_local_path();
          if (!got.empty()) local_path_ = utf8_to_utf16(got);
        } else {
          std::string base = save_path_;
          char name[520] = {};
          if (lane_ != nullptr && rendezvous_) lane_->get_folder_name(name, sizeof name);
          // Without a name from the lane local_path_ keeps the offered folder name.
          if (name[0] != '\0') local_path_ = utf8_to_utf16(join_path(base, name));
        }
        // Both calls read local_path_, so they come after it has its final value.
        load_icon();
        complete();
      }
      return;
    }
    default:
      break;
  }
  Tgui_imfilenode::wnd_proc(m);
}

}  // namespace kv
