// The window of one colleague's file transfers (see transfer_host.h).
#include "client/transfer/transfer_host.h"

#include <QJsonArray>
#include <QJsonObject>

#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "client/foundation/langres.h"
#include "client/foundation/run_base.h"
#include "client/platform/controls.h"
#include "client/transfer/edisk_form.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/transfer/file_list.h"
#include "client/transfer/file_nodes.h"
#include "platform/codepage.h"
#include "platform/log.h"

namespace kv {

namespace {

// The open windows by colleague, at most one for each uid. The constructor enters a window and the
// destructor takes it out; a closing window may still be listed, so readers must check
// closing_free(). No lock guards this map or the one below, so both belong to a single thread.
std::map<uint32_t, Tfrm_transferhost*>& hosts() {
  static std::map<uint32_t, Tfrm_transferhost*> all;
  return all;
}

// The keys of nodes the colleague ended (their own cancel notice would say the user did).
std::map<const Tfrm_transferhost*, std::set<uint32_t>>& ended_by_peer() {
  static std::map<const Tfrm_transferhost*, std::set<uint32_t>> all;
  return all;
}

QString text_of(const char* key) { return QString::fromStdU16String(get_text_or_empty(key)); }

// A text of the language file with its "%s" and "%d" filled in.
QString filled(const char* key, const QString& name, long long number = 0) {
  QString t = text_of(key);
  t.replace(QStringLiteral("%s"), name);
  t.replace(QStringLiteral("%d"), QString::number(number));
  return t;
}

// A text of the language file naming a file: its first "%s" the name, its second the size.
QString filled_name_size(const char* key, const QString& name, uint64_t size) {
  QString t = text_of(key);
  // The second marker is searched for behind the inserted name, so a "%s" inside a file name is
  // left alone. With the text "%s (%s)" and the name "a%s.txt", the search goes on from index 7
  // and finds the marker for the size. A text without a marker gets the name appended and no size.
  const qsizetype at = t.indexOf(QStringLiteral("%s"));
  if (at < 0) return t + QStringLiteral(" ") + name;
  t.replace(at, 2, name);
  const qsizetype second = t.indexOf(QStringLiteral("%s"), at + name.size());
  if (second >= 0) t.replace(second, 2, edisk_size_text(size));
  return t;
}

// The last element of a path, without separators at its end.
QString last_element(std::u16string path) {
  while (path.size() > 1 && (path.back() == u'/' || path.back() == u'\\')) path.pop_back();
  // Both kinds of separator count, so "/home/u/docs/" gives "docs". The loop above keeps a lone
  // "/", for which the result is empty.
  const size_t cut = path.find_last_of(u"/\\");
  return QString::fromStdU16String(cut == std::u16string::npos ? path : path.substr(cut + 1));
}

// The bytes of every regular file under a folder; false when the folder cannot be read.
bool folder_size(const std::filesystem::path& folder, uint64_t& total) {
  std::error_code ec;
  total = 0;
  // The error_code forms do not throw. An error in opening or advancing ends the walk, is logged
  // below and makes the result false, with total holding only what was added until then.
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate code for each entry: a file that vanishes or cannot be measured is left out of
    // the sum without ending the walk.
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) {
      const uint64_t size = it->file_size(size_ec);
      if (!size_ec) total += size;
    }
  }
  if (ec) log_error("transfer window: cannot read the folder %s: %s", folder.c_str(), ec.message().c_str());
  return !ec;
}

}  // namespace

Tfrm_transferhost::Tfrm_transferhost(uint32_t peer_uid) : TForm(nullptr), peer_uid_(peer_uid) {
  setObjectName(QStringLiteral("frm_transferhost_%1").arg(peer_uid));
  Color = 0xFAFAFA;
  edt_path = make<TEdit>("edt_path");
  // The path box takes what the two 96-wide buttons leave. Counted from the right edge it ends at
  // 208, the first button spans 204 to 108 and the second 104 to 8, which leaves gaps of 4 and a
  // margin of 8.
  edt_path->SetBounds(8, 8, kClientWidth - 8 - 2 * 96 - 16, 24);
  but_send = make<TButton>("but_send");
  but_send->SetBounds(kClientWidth - 2 * 96 - 12, 8, 96, 24);
  but_send->OnClick = method(this, &Tfrm_transferhost::but_sendClick);
  but_sendoffline = make<TButton>("but_sendoffline");
  but_sendoffline->SetBounds(kClientWidth - 96 - 8, 8, 96, 24);
  but_sendoffline->OnClick = method(this, &Tfrm_transferhost::but_sendofflineClick);
  lbl_status = make<TLabel>("lbl_status");
  lbl_status->SetBounds(8, 34, kClientWidth - 16, 20);
  // The list gets this window's handle, and the node messages handled in WndProc arrive there.
  list_ = new Tgui_imfilelist(this, QString(), Handle(), true);
  list_->setObjectName(QStringLiteral("lst_files"));
  resize(kClientWidth, kClientHeight);
  list_->set_bounds(0, kListTop, kClientWidth, kClientHeight - kListTop);
  apply_texts();
  // This overwrites the entry of an earlier window for the same colleague that is still closing;
  // the destructor allows for that.
  hosts()[peer_uid] = this;
}

Tfrm_transferhost::~Tfrm_transferhost() {
  auto it = hosts().find(peer_uid_);
  // The entry may already belong to a newer window, opened while this one was closing. Only its
  // own entry is removed, or the newer window could no longer be found.
  if (it != hosts().end() && it->second == this) hosts().erase(it);
  // The marks are keyed by address, so they must go with the window: a later one at the same
  // address would otherwise inherit them and swallow its own notices.
  ended_by_peer().erase(this);
}

// A window that is closing counts as absent, so open() makes a new one instead of handing out one
// about to be freed.
Tfrm_transferhost* Tfrm_transferhost::find(uint32_t peer_uid) {
  auto it = hosts().find(peer_uid);
  return it == hosts().end() || it->second->closing_free() ? nullptr : it->second;
}

// Returns the colleague's window, made on first use and shown if hidden, or null for uid 0. The
// caller does not own it: FormClose asks for the window to be freed when it closes.
Tfrm_transferhost* Tfrm_transferhost::open(uint32_t peer_uid) {
  if (peer_uid == 0) return nullptr;
  Tfrm_transferhost* host = find(peer_uid);
  if (host == nullptr) {
    host = new Tfrm_transferhost(peer_uid);
    host->run_create();
  }
  if (!host->isVisible()) host->Show();
  return host;
}

void Tfrm_transferhost::close_all() {
  // The windows are collected first because closing one can lead to its destructor, which erases
  // from the map and would upset a loop running over it.
  std::vector<Tfrm_transferhost*> open;
  for (auto& [uid, host] : hosts())
    if (!host->closing_free()) open.push_back(host);
  for (Tfrm_transferhost* host : open) host->Close();
}

int Tfrm_transferhost::count() {
  int n = 0;
  for (auto& [uid, host] : hosts()) n += host->closing_free() ? 0 : 1;
  return n;
}

// Returns a reference so that other code can set the one callback shared by all windows. It is
// called with the offer key and the colleague's uid, and may stay empty.
std::function<void(uint32_t, uint32_t)>& Tfrm_transferhost::offer_registrar() {
  static std::function<void(uint32_t, uint32_t)> registrar;
  return registrar;
}

void Tfrm_transferhost::apply_texts() {
  std::u16string name;
  if (g_directory != nullptr) {
    // The directory is read under its lock and the name copied out; the lock is released before
    // the captions are set. Without a name the uid is shown.
    Tread_guard g(g_directory->lock);
    if (const tag_user_data* u = g_directory->users.find_user(peer_uid_)) name = u->name;
  }
  const QString who = name.empty() ? QString::number(peer_uid_) : QString::fromStdU16String(name);
  Caption = filled("transfile_ts_host_caption", who);
  but_send->Caption = text_of("transfile_ts_host_send");
  but_sendoffline->Caption = text_of("transfile_ts_host_offline");
}

void Tfrm_transferhost::show_status(const QString& text) { lbl_status->Caption = text; }

QString Tfrm_transferhost::status_text() const { return lbl_status->text(); }

QString Tfrm_transferhost::name_of_node(uint32_t key) const {
  const Tgui_imfilenode* n = list_->find_node(key);
  return n == nullptr ? QString() : last_element(n->local_path());
}

// Checks the path, then adds a node to the list. Each refusal here puts its reason in the status
// line and returns null. The offline choice is passed on for single files only; a folder is added
// without it.
Tgui_imfilenode_sender* Tfrm_transferhost::send_path(const std::u16string& path, bool offline) {
  std::error_code ec;
  const std::filesystem::path p(utf16_to_utf8(path));
  const QString name = last_element(path);
  if (path.empty() || !std::filesystem::exists(p, ec)) {
    show_status(filled("transfile_ts_host_nopath", QString::fromStdU16String(path)));
    return nullptr;
  }
  if (list_->is_file_in_transfer(path)) {
    show_status(text_of(std::filesystem::is_directory(p, ec) ? "transfile_ts_noresdir" : "transfile_ts_noresfile"));
    return nullptr;
  }
  Tgui_imfilenode_sender* node = nullptr;
  if (std::filesystem::is_directory(p, ec)) {
    // A whole file system is refused before folder_size would start walking it.
    if (p == p.root_path()) {
      show_status(text_of("transfile_ts_nosroot"));
      return nullptr;
    }
    uint64_t total = 0;
    // A total of 0 also covers folders holding nothing but empty files or empty subfolders. A
    // folder that cannot be read gets the same text.
    if (!folder_size(p, total) || total == 0) {
      show_status(filled("transfile_ts_dirisnull", name));
      return nullptr;
    }
    node = list_->add_send_folder(path, peer_uid_, total);
  } else {
    // On failure file_size sets ec and returns the largest value, not 0, so ec must be tested as
    // well, and after the call.
    if (std::filesystem::file_size(p, ec) == 0 || ec) {
      show_status(filled("transfile_ts_fileisnull", name));
      return nullptr;
    }
    node = list_->add_send_file(path, peer_uid_, true, offline);
  }
  // Only live offers with a key are registered. The callback is tested first because calling an
  // empty std::function throws.
  if (node != nullptr && !node->offline() && node->offer_key() != 0 && offer_registrar())
    offer_registrar()(node->offer_key(), peer_uid_);
  return node;
}

// Takes over the offer and passes it on to the list; a null offer adds nothing.
Tgui_imfilenode_recver* Tfrm_transferhost::add_file_offer(std::unique_ptr<tag_file_offer> offer) {
  if (!offer) return nullptr;
  return list_->add_recv_file(std::move(offer));
}

Tgui_imfilenode_recver* Tfrm_transferhost::add_offline_offer(std::unique_ptr<tag_file_data> row) {
  if (!row) return nullptr;
  return list_->add_recv_offline(std::move(row));
}

bool Tfrm_transferhost::start_sending_node(uint32_t offer_key, Ttcp_sender* sender) {
  return sender != nullptr && list_->start_send(offer_key, sender);
}

// Handles the colleague's notice about one offer: shows it, marks the node as ended by them unless
// they accepted, and then passes the signal to the list. A node that is unknown or already stopped
// is ignored, so a late or repeated notice changes nothing.
void Tfrm_transferhost::offer_signal(UINT msg, uint32_t offer_key) {
  const Tgui_imfilenode* node = nullptr;
  // Acceptance and refusal answer something this side sent; the other signals concern something it
  // is receiving. Looking on the wrong side could miss the node or hit another with the same key.
  if (msg == KVM_OFFER_ACCEPTED || msg == KVM_OFFER_REFUSED) {
    node = list_->find_send_node_by_offer(offer_key);
  } else {
    node = list_->find_recv_node_by_offer(offer_key);
  }
  if (node == nullptr || node->stopped()) return;
  const QString name = last_element(node->local_path());
  switch (msg) {
    case KVM_OFFER_REFUSED:
      show_status(text_of(node->folder() ? "transfile_ts_crecvdir" : "transfile_ts_crecvfile") + " " + name);
      break;
    case KVM_OFFER_CANCELLED:
    case KVM_OFFER_CANCELLED_FLAG:
      show_status(filled_name_size("transfile_ts_hssend", name, node->file_size()));
      break;
    case KVM_OFFER_FINISHED:
      show_status(filled_name_size("transfile_ts_hmsendt", name, node->file_size()));
      break;
    default:
      break;
  }
  // The mark must be set before the list acts, since the node's own notice can follow from that.
  // If node 12 is refused, 12 is entered here, and KVM_NODE_REFUSED for 12 then finds it and
  // leaves the text above standing.
  if (msg != KVM_OFFER_ACCEPTED) ended_by_peer()[this].insert(node->key());
  list_->offer_signal(msg, peer_uid_, offer_key);
}

void Tfrm_transferhost::relay_refused(const std::string& text) { list_->relay_refused(peer_uid_, text); }

// A snapshot of the window as JSON for the tests. Fields that apply only to senders or receivers
// appear only on those nodes, and button names and states only where the button or row exists, so
// a reader must allow for missing fields.
QJsonObject Tfrm_transferhost::test_facts() const {
  QJsonArray nodes;
  for (const auto& [key, n] : list_->nodes()) {
    // Widened to qint64 so that an unsigned key keeps its value: 4000000000 would turn negative as
    // a 32-bit int.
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
    }
    nodes.append(d);
  }
  return QJsonObject{{QStringLiteral("peer"), static_cast<qint64>(peer_uid_)},
                     {QStringLiteral("nodes"), nodes},
                     {QStringLiteral("status"), status_text()}};
}

void Tfrm_transferhost::but_sendClick(TObject*) { send_path(edt_path->Text.get().toStdU16String(), false); }

void Tfrm_transferhost::but_sendofflineClick(TObject*) { send_path(edt_path->Text.get().toStdU16String(), true); }

void Tfrm_transferhost::FormClose(TObject*, TCloseAction& Action) {
  // What still runs ends, and the colleague learns of it. The nodes go at once: a node serving a
  // connection must not outlive the listener that owns it.
  list_->cancel_all();
  // This comes after cancel_all, which needs the nodes still in the list to end them.
  list_->clear();
  Action = caFree;
}

void Tfrm_transferhost::FormResize(TObject*) {
  // The null check covers a resize that arrives before the constructor has made the list. Only the
  // list follows the window's size; the controls above it keep their places.
  if (list_ != nullptr) list_->set_bounds(0, kListTop, width(), height() - kListTop);
}

// Turns the nodes' messages into status texts. For messages about one node, WParam is the node's
// key. Cases that return are finished here; the rest goes to TForm.
void Tfrm_transferhost::WndProc(TMessage& m) {
  switch (m.Msg) {
    case KVM_NODE_SENT:
    case KVM_NODE_RECEIVED: {
      const Tgui_imfilenode* n = list_->find_node(static_cast<uint32_t>(m.WParam));
      // The node may already be gone when its message arrives, for instance after FormClose has
      // cleared the list. The text for a file is then used, with an empty name.
      const bool folder = n != nullptr && n->folder();
      const char* key = m.Msg == KVM_NODE_SENT ? (folder ? "transfile_ts_oksdir" : "transfile_ts_oksfile")
                                               : (folder ? "transfile_ts_okrdir" : "transfile_ts_okrfile");
      show_status(text_of(key) + " " + name_of_node(static_cast<uint32_t>(m.WParam)));
      return;
    }
    case KVM_NODE_REFUSED:
    case KVM_NODE_CANCELLED: {
      const uint32_t key = static_cast<uint32_t>(m.WParam);
      auto& ended = ended_by_peer()[this];
      // erase both tests and uses up the mark, so it silences one notice and no more.
      if (ended.erase(key) > 0) return;  // the colleague's notice already shows
      const Tgui_imfilenode* n = list_->find_node(key);
      const bool folder = n != nullptr && n->folder();
      const char* text = m.Msg == KVM_NODE_CANCELLED
                             ? (folder ? "transfile_ts_cmysdir" : "transfile_ts_cmysfile")
                             : (folder ? "transfile_ts_cmyrecvdir" : "transfile_ts_cmyrecvfile");
      show_status(text_of(text) + " " + name_of_node(key));
      return;
    }
    case KVM_NODE_TOO_BIG: {
      // The limit fills the text's "%d"; without the run base it shows as 0.
      const uint32_t limit = g_run_base != nullptr ? g_run_base->offlinemaxsize : 0;
      show_status(filled("transfile_ts_fileisbig", name_of_node(static_cast<uint32_t>(m.WParam)), limit));
      return;
    }
    case KVM_NO_ROOM:
      show_status(text_of("transfile_ts_diskissmall"));
      return;
    case KVM_UPLOAD_REFUSAL:
      // Without a payload the status stays as it was.
      if (auto text = take_payload<std::string>(m)) show_status(QString::fromStdString(*text));
      return;
    // These are taken without any change to the status line and are kept from TForm.
    case KVM_OFFLINE_SENT:
    case KVM_OFFLINE_RECEIVED:
    case KVM_NODE_OFFLINE_BEGAN:
    case KVM_TRANSFERS_NONE:
    case KVM_TRANSFERS_SHOWN:
      return;
    default:
      break;
  }
  TForm::WndProc(m);
}

}  // namespace kv
