// The transfer list (see file_list.h).
#include "client/transfer/file_list.h"

#include <cstring>

#include "client/foundation/run_base.h"
#include "client/skin/ad_banners.h"
#include "client/skin/scroll_bar.h"
#include "platform/paths.h"

namespace kv {

namespace {

// The list's own bitmap wins when it exists. The general one is returned without a check, so a
// theme folder with neither still yields a path.
QString scrollbar_sprite() {
  const std::string program = program_folder();
  const std::string own = join_path(program, "themes/default/imlist/scrollbar.bmp");
  return QString::fromStdString(file_exists(own) ? own : join_path(program, "themes/default/scrollbar.png"));
}

}  // namespace

Tgui_imfilelist::Tgui_imfilelist(QWidget* parent, const QString& skin_folder, HWND owner, bool show_all)
    : TPanel(parent), owner_(owner), show_all_(show_all), skin_folder_(skin_folder) {
  setObjectName("file_list");
  Color = 0xFAFAFA;
  // The old procedure is kept before it is replaced because wnd_proc() ends by calling it.
  // Messages come in two ways, through the widget and through the handle of window_, and both run
  // the same wnd_proc().
  old_proc_ = WindowProc;
  WindowProc = [this](TMessage& m) { wnd_proc(m); };
  window_ = std::make_unique<Ttransfer_window>([this](TMessage& m) { wnd_proc(m); });
  scrollbar_ = std::make_unique<Tgui_scrollbar>(this, scrollbar_sprite(), false, nullptr, nullptr);
  // The bar reports to the handle made just above, so window_ has to exist before the scroll bar
  // is set up.
  scrollbar_->notify_window = list_window();
  scrollbar_->set_visible(true);
  banner_ = std::make_unique<Tad_gui_textlink>(this, kAdSlot);
  timer_ = new TTimer(this);
  timer_->Interval = 800;
  // The timer starts off; relayout_and_notify() turns it on when the list runs empty. A tick that
  // finds nothing shown, or no owner, posts nothing.
  timer_->Enabled = false;
  timer_->OnTimer = [this](TObject*) {
    if (count_shown() > 0 && owner_ != 0) PostMessage(owner_, KVM_TRANSFERS_SHOWN, 0, 0);
  };
  Visible = true;
}

Tgui_imfilelist::~Tgui_imfilelist() {
  // The handle goes first, since its callback captures this list and would otherwise run on
  // half-destroyed members. From here on list_window() would go through a null pointer, so nothing
  // below may call it. The nodes are deleted by clear() before the base class gets to its
  // children.
  window_.reset();
  timer_->Enabled = false;
  if (banner_) banner_->close();
  clear();
  if (scrollbar_) scrollbar_->set_visible(false);
  scrollbar_.reset();
  banner_.reset();
  detach();
}

void Tgui_imfilelist::set_bounds(int left, int top, int width, int height) {
  SetBounds(left, top, width, height);
  // The bar takes the right edge and relayout() gives the nodes the rest: a list 300 wide puts the
  // bar at 283 and makes each placed node 283 wide.
  scrollbar_->set_bounds(width - kBarWidth, 0, kBarWidth, height);
  relayout();
}

// Without a client the first key is 1, because the counter is raised before it is returned.
uint32_t Tgui_imfilelist::next_key() {
  // The client's sequence counter keeps keys unique across lists; a list without a signed-in
  // client counts on its own.
  return g_run_base != nullptr ? g_run_base->next_sequence() : ++local_keys_;
}

std::function<void(uint32_t, uint32_t)>& Tgui_imfilelist::offer_registrar() {
  // One function shared by all lists of the process, empty until somebody assigns it through the
  // returned reference; register_offer() tests for that.
  static std::function<void(uint32_t, uint32_t)> registrar;
  return registrar;
}

void Tgui_imfilelist::register_offer(const Tgui_imfilenode_sender* node) {
  // Key 0 counts as no offer, as it does in find_send_node_by_offer().
  if (node->offer_key() != 0 && offer_registrar()) offer_registrar()(node->offer_key(), node->peer_uid());
}

void Tgui_imfilelist::added() {
  relayout();
  update_scrollbar();
  show_banner();
}

Tgui_imfilenode_sender* Tgui_imfilelist::add_send_file(const std::u16string& path, uint32_t peer_uid, bool start_now,
                                                       bool offline) {
  const uint32_t key = next_key();
  auto* node = new Tgui_imfilenode_sender(this, skin_folder_, key, list_window());
  nodes_[key] = node;
  // send_file() makes the offer key, so it has to run before register_offer() reads it. What it
  // reports to the list is posted, not called, and so is handled after this method has finished.
  node->send_file(path, peer_uid, start_now, offline);
  if (!offline) register_offer(node);
  added();
  return node;
}

Tgui_imfilenode_sender* Tgui_imfilelist::add_send_folder(const std::u16string& path, uint32_t peer_uid,
                                                         uint64_t total_size) {
  const uint32_t key = next_key();
  auto* node = new Tgui_imfilenode_sender(this, skin_folder_, key, list_window());
  nodes_[key] = node;
  node->send_folder(path, peer_uid, total_size);
  register_offer(node);
  added();
  return node;
}

Tgui_imfilenode_recver* Tgui_imfilelist::add_recv_file(std::unique_ptr<tag_file_offer> offer) {
  const uint32_t key = next_key();
  auto* node = new Tgui_imfilenode_recver(this, skin_folder_, key, list_window());
  // The offer now belongs to the node; find_recv_node_by_offer() later looks for the sender's key
  // inside it, which is not the key of nodes_.
  node->set_offer(std::move(offer));
  nodes_[key] = node;
  added();
  return node;
}

Tgui_imfilenode_recver* Tgui_imfilelist::add_recv_offline(std::unique_ptr<tag_file_data> row) {
  if (!row) return nullptr;
  // An offer shown again (a new sign-in replays an unanswered one) while its node still waits here.
  for (auto& [key, n] : nodes_) {
    auto* r = dynamic_cast<Tgui_imfilenode_recver*>(n);
    // The verify_guid identifies the file. A stopped node does not match, so a file offered again
    // after its node ended gets a new node; on a match the row passed in is freed on return.
    if (r != nullptr && r->offline() && !r->stopped() && r->row() != nullptr &&
        std::strncmp(r->row()->verify_guid, row->verify_guid, sizeof row->verify_guid) == 0)
      return r;
  }
  const uint32_t key = next_key();
  auto* node = new Tgui_imfilenode_recver(this, skin_folder_, key, list_window());
  node->set_offline_row(std::move(row));
  nodes_[key] = node;
  added();
  return node;
}

void Tgui_imfilelist::start_pending_offline() {
  // Each sending node is asked, and start_offline_if_idle() itself returns for one that has
  // started or stopped.
  for (auto& [key, n] : nodes_)
    if (auto* s = dynamic_cast<Tgui_imfilenode_sender*>(n)) s->start_offline_if_idle();
}

int Tgui_imfilelist::count_send_nodes() const {
  int count = 0;
  for (auto& [key, n] : nodes_) count += n->is_sender() ? 1 : 0;
  return count;
}

Tgui_imfilenode* Tgui_imfilelist::find_node(uint32_t key) const {
  auto it = nodes_.find(key);
  return it == nodes_.end() ? nullptr : it->second;
}

Tgui_imfilenode_recver* Tgui_imfilelist::find_recv_node_by_offer(uint32_t offer_key) const {
  for (auto& [key, n] : nodes_) {
    auto* r = dynamic_cast<Tgui_imfilenode_recver*>(n);
    // Nodes of offline files have no offer and are passed over here.
    if (r != nullptr && r->offer() != nullptr && r->offer()->key == offer_key) return r;
  }
  return nullptr;
}

Tgui_imfilenode_sender* Tgui_imfilelist::find_send_node_by_offer(uint32_t offer_key) const {
  for (auto& [key, n] : nodes_) {
    auto* s = dynamic_cast<Tgui_imfilenode_sender*>(n);
    if (s != nullptr && s->offer_key() == offer_key && offer_key != 0) return s;
  }
  return nullptr;
}

bool Tgui_imfilelist::is_file_in_transfer(const std::u16string& path) const {
  // Only nodes still running count, so a file whose transfer has ended can be sent again. The
  // paths are compared exactly, letter case and separators included.
  for (auto& [key, n] : nodes_)
    if (!n->stopped() && n->local_path() == path) return true;
  return false;
}

int Tgui_imfilelist::count_shown() const {
  int count = 0;
  for (auto& [key, n] : nodes_) count += counts_as_shown(n) ? 1 : 0;
  return count;
}

int Tgui_imfilelist::count_active_nodes() const {
  int count = 0;
  for (auto& [key, n] : nodes_) count += n->stops_on_close() ? 1 : 0;
  return count;
}

void Tgui_imfilelist::cancel_all() {
  if (count_shown() <= 0) return;
  // cancel(true) tells the other side but posts nothing to this list, and the nodes stay in the
  // map, so no relayout follows from here.
  for (auto& [key, n] : nodes_)
    if (!n->stopped()) n->cancel(true);
}

void Tgui_imfilelist::clear() {
  for (auto& [key, n] : nodes_) delete n;
  nodes_.clear();
}

void Tgui_imfilelist::update_scrollbar() {
  page_ = height() / Tgui_imfilenode::kHeight;
  // The range is one more than the nodes shown: three nodes give 4. The page ignores the gaps
  // between nodes.
  scrollbar_->set_range(count_shown() + 1, page_);
}

void Tgui_imfilelist::show_banner() {
  // The flag lets the banner load once, however many nodes are added; the advert messages in
  // wnd_proc() clear it to load again.
  if (banner_ && !banner_shown_) {
    banner_->refresh();
    banner_shown_ = true;
  }
}

int Tgui_imfilelist::relayout() {
  int y = kGap;
  int index = 0;
  for (auto& [key, n] : nodes_) {
    if (!counts_as_shown(n)) {
      n->Visible = false;
      continue;
    }
    // The index counts only nodes that count as shown, so scrolling skips over stopped ones. With
    // first_shown_ 1 and nodes A, B (stopped), C in a list that hides stopped nodes, A has index 0
    // and is hidden, B is left out, and C has index 1 and is placed at the top, y = 8.
    if (index < first_shown_) {
      n->Visible = false;
    } else {
      n->Visible = true;
      n->set_bounds(width() - kBarWidth, y);
      y += n->height() + kGap;
    }
    ++index;
  }
  if (banner_) banner_->set_bounds(kGap, y + 19, width() - 16, 21);
  return y + 5;
}

void Tgui_imfilelist::relayout_and_notify() {
  relayout();
  if (count_shown() <= 0) {
    if (owner_ != 0) PostMessage(owner_, KVM_TRANSFERS_NONE, 0, 0);
    timer_->Enabled = true;
  } else if (owner_ != 0) {
    PostMessage(owner_, KVM_TRANSFERS_SHOWN, 0, 0);
  }
}

void Tgui_imfilelist::keep_scroll_in_range() {
  const int shown = count_shown();
  if (shown <= first_shown_) {
    // When nodes go away the first shown index may lie past the end. With two left and
    // first_shown_ 2 it becomes 1, the last node; with none left it becomes 0.
    first_shown_ = shown - 1 < 0 ? 0 : shown - 1;
    scrollbar_->scroll_step(first_shown_, false, false);
  }
  relayout();
  update_scrollbar();
}

bool Tgui_imfilelist::start_send(uint32_t offer_key, Ttcp_sender* sender) {
  Tgui_imfilenode_sender* node = find_send_node_by_offer(offer_key);
  // A stopped node also answers false, although its key was found.
  if (node == nullptr || node->stopped()) return false;
  node->start_send(sender);
  return true;
}

void Tgui_imfilelist::relay_refused(uint32_t receiver_uid, const std::string& text) {
  for (auto& [key, n] : nodes_) {
    auto* s = dynamic_cast<Tgui_imfilenode_sender*>(n);
    // The refusal names only the receiver and no offer, so it goes to each waiting node for that
    // colleague; those already started or stopped are left alone.
    if (s != nullptr && s->peer_uid() == receiver_uid && !s->started() && !s->stopped()) s->on_relay_refusal(text);
  }
}

void Tgui_imfilelist::offer_signal(UINT msg, uint32_t peer_uid, uint32_t offer_key) {
  if (msg == KVM_OFFER_ACCEPTED || msg == KVM_OFFER_REFUSED) {
    // The receiver answered one of the own offers.
    Tgui_imfilenode_sender* s = find_send_node_by_offer(offer_key);
    // The key alone is not enough: the message must also come from the colleague the offer was
    // made to. An acceptance changes nothing here, since the transfer begins with start_send().
    if (s == nullptr || s->peer_uid() != peer_uid || s->stopped()) return;
    if (msg == KVM_OFFER_REFUSED) {
      s->cancel(false);
      KVM_NODE_CANCELLED.post(list_window(), s->key(), false);
    }
    return;
  }
  // The sender cancelled (2234, 2235) or switched to offline (2236) an offer received here.
  Tgui_imfilenode_recver* r = find_recv_node_by_offer(offer_key);
  if (r == nullptr || r->peer_uid() != peer_uid || r->stopped()) return;
  // False means the peer already knows, so no notice goes back. The posted message then comes
  // through wnd_proc() like a node's own, which forwards it and lays the list out again.
  r->cancel(false);
  KVM_NODE_REFUSED.post(list_window(), r->key(), false);
}

void Tgui_imfilelist::wnd_proc(TMessage& m) {
  switch (m.Msg) {
    case KVM_TEXT_ADS_RELOAD:
    case KVM_TEXT_ADS_REFRESH:
      banner_shown_ = false;
      show_banner();
      Invalidate();
      return;
    case KVM_ADS_FAILED:
      if (banner_) banner_->close();
      Invalidate();
      return;
    case KVM_SCROLL_POSITION: {
      // The position is read as signed, so a negative one becomes 0.
      const int p = static_cast<int>(m.WParam) < 1 ? 0 : static_cast<int>(m.WParam);
      if (p != first_shown_) first_shown_ = p;
      relayout();
      return;
    }
    case WM_LBUTTONDOWN:
      setFocus();
      break;
    case WM_MOUSEWHEEL: {
      const int delta = static_cast<int16_t>(HIWORD(m.WParam));
      const int last = count_shown() - 1;
      // A turn downwards moves three nodes on, at most to the last one: with four shown, 2 becomes
      // 5 and then 3. In an empty list last is -1, which the check below turns into 0.
      if (delta < 1) {
        first_shown_ += 3;
        if (first_shown_ > last) first_shown_ = last;
      } else {
        first_shown_ -= 3;
      }
      if (first_shown_ < 0) first_shown_ = 0;
      scrollbar_->scroll_step(first_shown_, false, false);
      relayout();
      Invalidate();
      return;
    }
    case KVM_NODE_RECEIVED:
    case KVM_NODE_SENT:
      static_assert(same_shape(KVM_NODE_RECEIVED, KVM_NODE_SENT));
      if (owner_ != 0) forward(owner_, m);
      // In a list that shows all nodes a finished one stays visible; otherwise it disappears here
      // and its place is closed by the relayout.
      if (Tgui_imfilenode* n = find_node(KVM_NODE_RECEIVED.wparam(m)); n != nullptr && !show_all_) n->Visible = false;
      relayout();
      update_scrollbar();
      relayout_and_notify();
      return;
    case KVM_NODE_UPLOAD_REFUSAL:
      // A node's refusal (the text and the node's row), as it goes on to the chat window.
      if (owner_ != 0) forward(owner_, m);
      keep_scroll_in_range();
      return;
    case KVM_OFFLINE_SENT:
      if (owner_ != 0) forward(owner_, m);
      keep_scroll_in_range();
      return;
    case KVM_OFFLINE_RECEIVED:
      if (owner_ != 0) forward(owner_, m);
      keep_scroll_in_range();
      return;
    case KVM_NODE_OFFLINE_BEGAN:
      if (owner_ != 0) forward(owner_, m);
      keep_scroll_in_range();
      return;
    case KVM_NO_ROOM:
    case KVM_NODE_REFUSED:
    case KVM_NODE_CANCELLED:
    case KVM_NODE_TOO_BIG:
      // KVM_NO_ROOM comes with key 0, so these messages are only forwarded and no node is looked
      // up.
      if (owner_ != 0) forward(owner_, m);
      keep_scroll_in_range();
      return;
    default:
      break;
  }
  old_proc_(m);
}

}  // namespace kv
