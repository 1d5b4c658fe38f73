// The chat window's transfer list over Tgui_imfilelist (see chat_file_list.h).
#include "client/conversation/chat/chat_file_list.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>

#include "client/transfer/core/transfer_records.h"
#include "client/transfer/file_list.h"
#include "client/transfer/file_nodes.h"

namespace kv {

namespace {

// The last element of a path, without separators at its end.
QString last_element(std::u16string path) {
  while (path.size() > 1 && (path.back() == u'/' || path.back() == u'\\')) path.pop_back();
  // The trailing separators are already gone, so the last one left stands before the name:
  // "/home/a/docs/" is cut to "/home/a/docs" and gives "docs". A path without a separator comes
  // back whole. The loop above keeps at least one character, so "/" alone reaches this line and
  // gives an empty name.
  const size_t cut = path.find_last_of(u"/\\");
  return QString::fromStdU16String(cut == std::u16string::npos ? path : path.substr(cut + 1));
}

// Adapter that passes the chat window's calls on to the list panel. The panel is also a Qt child,
// so Qt may delete it before this object goes; the QPointer then turns null. For that reason each
// method tests list_ first: without a panel, commands do nothing and questions answer false, 0 or
// empty. A new method needs the same test.
class Tchat_transfer_list : public IChatFileList {
 public:
  Tchat_transfer_list(QWidget* parent, const std::string& skin_folder, HWND owner, bool show_all)
      : list_(new Tgui_imfilelist(parent, QString::fromStdString(skin_folder), owner, show_all)) {
    // Hidden explicitly, because Qt would otherwise show the child together with its parent; it
    // appears only through set_visible(true).
    list_->hide();
  }
  // If the parent widget has already deleted the panel, data() is null and the delete does
  // nothing, so the panel is not freed twice.
  ~Tchat_transfer_list() override { delete list_.data(); }

  bool has_unfinished() const override { return list_ && list_->count_active_nodes() > 0; }
  void cancel_all() override {
    if (list_) list_->cancel_all();
  }
  void set_visible(bool visible) override {
    if (!list_) return;
    list_->setVisible(visible);
    // Brings the panel above its sibling widgets, which could otherwise cover it.
    if (visible) list_->raise();
  }
  bool visible() const override { return list_ && list_->isVisible(); }
  void set_bounds(int left, int top, int width, int height) override {
    // A layout with too little room can compute a negative size; it is raised to 0 here, so a
    // width of -12 arrives as 0, while left and top pass unchanged.
    if (list_) list_->set_bounds(left, top, std::max(0, width), std::max(0, height));
  }
  void update_scroll() override {
    if (list_) list_->update_scrollbar();
  }

  void add_send_file(const std::u16string& path, uint32_t peer_uid, bool forced, bool offline) override {
    if (list_) list_->add_send_file(path, peer_uid, forced, offline);
  }
  void add_send_folder(const std::u16string& path, uint32_t peer_uid, uint64_t total_size) override {
    if (list_) list_->add_send_folder(path, peer_uid, total_size);
  }
  void add_recv_file(std::unique_ptr<tag_file_offer> offer) override {
    // The offer is moved on to the list. With the panel gone it is destroyed with the parameter,
    // so the caller has given it up either way.
    if (list_) list_->add_recv_file(std::move(offer));
  }
  void add_recv_offline(std::unique_ptr<tag_file_data> row) override {
    if (list_) list_->add_recv_offline(std::move(row));
  }
  bool is_file_in_transfer(const std::u16string& path) const override {
    return list_ && list_->is_file_in_transfer(path);
  }
  // With a null `out` this only asks whether the node exists. When no node has the key, `out` is
  // left untouched.
  bool find_node(uint32_t key, TChatFileNode* out) const override {
    Tgui_imfilenode* n = list_ ? list_->find_node(key) : nullptr;
    if (n == nullptr) return false;
    if (out == nullptr) return true;
    out->key = n->key();
    out->sender = n->is_sender();
    out->folder = n->folder();
    out->stopped = n->stopped();
    out->path = n->local_path();
    out->size = n->file_size();
    out->elapsed_seconds = n->last_seconds();
    out->speed_text = n->speed_text();
    // Filled only for a folder being received whose node has stopped; in every other case it is
    // emptied, so an old value does not survive in a reused `out`.
    out->received_folder = !n->is_sender() && n->folder() && n->stopped() ? n->local_path() : std::u16string();
    // The guid is written only for a sending node, chosen_place only for a receiving one and the
    // icon only when there is one. Otherwise `out` keeps what it held, so callers should pass a
    // fresh struct.
    if (auto* s = dynamic_cast<Tgui_imfilenode_sender*>(n)) {
      const char* guid = s->get_transfer_guid();
      out->guid = guid != nullptr ? guid : "";
    }
    if (auto* r = dynamic_cast<Tgui_imfilenode_recver*>(n)) out->chosen_place = r->saved_where_chosen();
    if (n->icon() != nullptr) out->icon = n->icon()->Picture.image();
    return true;
  }
  // The record is compared by address alone and its contents are not read here. On a match the
  // node's key goes to find_node, so both lookups fill `out` alike.
  bool find_node_by_record(const void* record, TChatFileNode* out) const override {
    if (!list_ || record == nullptr) return false;
    for (const auto& [key, n] : list_->nodes()) {
      const void* row = nullptr;
      if (auto* s = dynamic_cast<Tgui_imfilenode_sender*>(n)) row = s->row();
      if (auto* r = dynamic_cast<Tgui_imfilenode_recver*>(n)) row = r->row();
      if (row != nullptr && row == record) return find_node(key, out);
    }
    return false;
  }
  // Translates an offer's key into the node's own key, the one find_node and cancel_node take. 0
  // stands for no such node.
  uint32_t find_recv_node_by_offer(uint32_t offer_key) const override {
    Tgui_imfilenode_recver* r = list_ ? list_->find_recv_node_by_offer(offer_key) : nullptr;
    return r != nullptr ? r->key() : 0;
  }
  uint32_t find_send_node_by_offer(uint32_t offer_key) const override {
    Tgui_imfilenode_sender* s = list_ ? list_->find_send_node_by_offer(offer_key) : nullptr;
    return s != nullptr ? s->key() : 0;
  }
  // delete_row counts only for a receiving node; a sending node gets the plain cancel whatever the
  // flag says. An unknown key is ignored.
  void cancel_node(uint32_t key, bool delete_row) override {
    Tgui_imfilenode* n = list_ ? list_->find_node(key) : nullptr;
    if (n == nullptr) return;
    auto* r = dynamic_cast<Tgui_imfilenode_recver*>(n);
    if (delete_row && r != nullptr)
      r->cancel_and_delete_row();
    else
      n->cancel(false);
  }
  bool start_send(uint32_t offer_key, Ttcp_sender* sender) override {
    return list_ && list_->start_send(offer_key, sender);
  }
  void advert_notice(uint32_t msg) override {
    if (list_) SendMessage(list_->list_window(), msg, 0, 0);
  }
  void relayout_and_notify() override {
    if (list_) list_->relayout_and_notify();
  }
  void relay_refused(uint32_t receiver_uid, const std::string& text) override {
    if (list_) list_->relay_refused(receiver_uid, text);
  }
  void end_all() override {
    if (!list_) return;
    // Cancelling comes before clearing, while the nodes are still in the list to be reached.
    list_->cancel_all();
    list_->clear();
  }
  int count_send_nodes() const override { return list_ ? list_->count_send_nodes() : 0; }
  void start_pending_offline() override {
    if (list_) list_->start_pending_offline();
  }
  // Matches the pointer itself, not the characters: an equal guid stored elsewhere finds nothing.
  // The result is a copy, independent of the node's buffer.
  std::string sender_guid(const void* text) const override {
    if (!list_ || text == nullptr) return {};
    for (const auto& [key, n] : list_->nodes()) {
      const auto* s = dynamic_cast<const Tgui_imfilenode_sender*>(n);
      const char* guid = s != nullptr ? s->get_transfer_guid() : nullptr;
      if (guid != nullptr && static_cast<const void*>(guid) == text) return guid;
    }
    return {};
  }
  QJsonArray test_nodes() const override {
    QJsonArray nodes;
    if (!list_) return nodes;
    for (const auto& [key, n] : list_->nodes()) {
      // JSON has no unsigned 32-bit type, so the key is widened to 64 bits: 4000000000 stays
      // positive instead of wrapping below zero.
      QJsonObject d{{QStringLiteral("key"), static_cast<qint64>(key)},
                    {QStringLiteral("sender"), n->is_sender()},
                    {QStringLiteral("name"), last_element(n->local_path())},
                    {QStringLiteral("folder"), n->folder()},
                    {QStringLiteral("offline"), n->offline()},
                    {QStringLiteral("stopped"), n->stopped()},
                    {QStringLiteral("ratio"), static_cast<double>(n->ratio())},
                    {QStringLiteral("progress"), QString::fromStdU16String(n->progress_text())},
                    {QStringLiteral("visible"), n->isVisible()}};
      if (const auto* s = dynamic_cast<const Tgui_imfilenode_sender*>(n)) {
        d[QStringLiteral("offer_key")] = static_cast<qint64>(s->offer_key());
        d[QStringLiteral("started")] = s->started();
        // A button or row that the node lacks leaves its entry out of the object, so a reader must
        // test for the entry's presence.
        if (TSpeedButton* b = n->button(Tgui_imfilenode_sender::kButtonCancel))
          d[QStringLiteral("cancel_button")] = b->objectName();
        if (TSpeedButton* b = n->button(Tgui_imfilenode_sender::kButtonOffline))
          d[QStringLiteral("offline_button")] = b->objectName();
        if (const tag_file_data* row = s->row()) d[QStringLiteral("state")] = row->transfer_state;
      } else if (const auto* r = dynamic_cast<const Tgui_imfilenode_recver*>(n)) {
        d[QStringLiteral("accepted")] = r->accepted();
        d[QStringLiteral("relayed")] = r->relayed();
        d[QStringLiteral("download_failed")] = r->download_failed();
        if (const tag_file_data* row = r->row()) d[QStringLiteral("state")] = row->transfer_state;
        // The node's buttons by name (the test control clicks them by it).
        if (TSpeedButton* b = n->button(Tgui_imfilenode_recver::kButtonReceive))
          d[QStringLiteral("receive_button")] = b->objectName();
        if (TSpeedButton* b = n->button(Tgui_imfilenode_recver::kButtonRefuse))
          d[QStringLiteral("refuse_button")] = b->objectName();
        if (TSpeedButton* b = n->button(Tgui_imfilenode_recver::kButtonSaveAs))
          d[QStringLiteral("save_as_button")] = b->objectName();
      }
      nodes.append(d);
    }
    return nodes;
  }

 private:
  QPointer<Tgui_imfilelist> list_;  // a Qt child of the side panel; deleted here when still there
};

}  // namespace

// The caller owns the adapter; the panel is created at once, still hidden, under `parent`.
std::unique_ptr<IChatFileList> make_chat_transfer_list(QWidget* parent, const std::string& skin_folder, HWND owner,
                                                       bool show_all) {
  return std::make_unique<Tchat_transfer_list>(parent, skin_folder, owner, show_all);
}

}  // namespace kv
