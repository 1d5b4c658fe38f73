// The chat window's files: choosing a file or folder and checking it against the rights and the
// size limits, handing it to the transfer list (direct to the peer or through the server), the
// group-file notice of the multi-party window, the transfer notices written into the view, the
// links that open received files and folders, the list emptied and the file page's layout.
#include <QDateTime>
#include <QFileInfo>
#include <QImage>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "client/conversation/chat/chat_parts.h"
#include "client/conversation/chat/message_dispatcher.h"
#include "client/conversation/chat/message_form.h"
#include "client/conversation/chat/toolbars.h"
#include "client/foundation/dll_zlib.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/text_format.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/session/broadcast_list.h"
#include "client/session/directory.h"
#include "client/session/packet_io.h"
#include "client/session/packet_sender.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/store/sqlite_tables.h"
#include "client/transfer/core/rendezvous.h"
#include "client/transfer/core/transfer_records.h"
#include "client/transfer/file_nodes.h"
#include "client/transfer/file_thumb.h"
#include "framework/commands.h"
#include "framework/document_packets.h"
#include "platform/codepage.h"
#include "platform/log.h"

namespace kv {

using namespace chat_form;

// ---- a transfer list that holds nothing ---------------------------------------------------------

void IChatFileList::add_send_file(const std::u16string&, uint32_t, bool, bool) {}
void IChatFileList::add_send_folder(const std::u16string&, uint32_t, uint64_t) {}
// The offer arrives by value, so this empty body destroys it on return; a list that means to keep
// it must move it out.
void IChatFileList::add_recv_file(std::unique_ptr<tag_file_offer>) {}
void IChatFileList::add_recv_offline(std::unique_ptr<tag_file_data>) {}
bool IChatFileList::is_file_in_transfer(const std::u16string&) const { return false; }
bool IChatFileList::find_node(uint32_t, TChatFileNode*) const { return false; }
bool IChatFileList::find_node_by_record(const void*, TChatFileNode*) const { return false; }
// Zero is the answer for "no node": offer_answered, notice_offer_withdrawn and
// notice_offer_moved_offline test for it before they look a node up, so a real node must not use
// key 0.
uint32_t IChatFileList::find_recv_node_by_offer(uint32_t) const { return 0; }
uint32_t IChatFileList::find_send_node_by_offer(uint32_t) const { return 0; }
void IChatFileList::cancel_node(uint32_t, bool) {}
// False means that no node took the sender; on_offer_record then logs the request.
bool IChatFileList::start_send(uint32_t, Ttcp_sender*) { return false; }
void IChatFileList::relayout_and_notify() {}
void IChatFileList::relay_refused(uint32_t, const std::string&) {}
void IChatFileList::end_all() {}
int IChatFileList::count_send_nodes() const { return 0; }
void IChatFileList::start_pending_offline() {}
std::string IChatFileList::sender_guid(const void*) const { return {}; }
QJsonArray IChatFileList::test_nodes() const { return {}; }

namespace {

// The configured size limits count in this unit, 1,048,576 bytes; limit_bytes turns them into
// bytes.
constexpr uint64_t kMiB = 1024ull * 1024ull;
// The test is "greater than", so a folder of exactly 10000 files still goes and one of 10001 is
// refused.
constexpr uint32_t kMaxFolderFiles = 10000;
constexpr uint32_t kSessionPacketLimit = 7168;  // larger group notices travel as a package
constexpr uint32_t kUploadKindPackage = 19;
constexpr size_t kMaxRecipients = 0xFFFF;  // the notice counts its recipients in a u16
constexpr TColor kCardBackground = 0xFFFFFF;

// format_text works on UTF-16 strings while text_of yields a QString, so texts used as formats or
// arguments pass through here.
std::u16string tx(std::string_view key) { return text_of(key).toStdU16String(); }

// The last element of a path ('/' or '\' separated).
std::u16string name_of(std::u16string_view path) {
  while (path.size() > 1 && (path.back() == u'/' || path.back() == u'\\')) path.remove_suffix(1);
  // Trailing separators are gone by now, so "/a/b/" gives "b" and not an empty name. A lone "/"
  // keeps its one character in the loop and comes out empty here; a path without a separator is
  // returned whole.
  const size_t cut = path.find_last_of(u"/\\");
  return std::u16string(cut == std::u16string_view::npos ? path : path.substr(cut + 1));
}

// format_size takes a signed number, so a size above INT64_MAX is capped first instead of turning
// negative in the cast.
std::u16string size_text(uint64_t size) {
  std::u16string out;
  Tfun_commoncc::format_size(static_cast<int64_t>(std::min<uint64_t>(size, INT64_MAX)), out);
  return out;
}

// Opens the file for reading; false with errno set when the system refuses.
bool can_open(std::u16string_view path) {
  // Only the attempt to open matters: the handle is closed at once and nothing is read. A failure
  // leaves its reason in errno for last_error_text.
  std::FILE* f = std::fopen(to_system_path(path).c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// Call this straight after the call that failed, since any system call in between may overwrite
// the error it reports.
std::u16string last_error_text() {
  std::u16string out;
  Tfun_commoncc::get_last_error_text(out);
  return out;
}

// A file system's root: "/" itself or the top folder of a mounted volume.
bool is_volume_root(std::u16string_view path) {
  // The path is made canonical first, so a symbolic link or a path with ".." that leads to a root
  // is recognised too. A path that cannot be resolved counts as no root and is left to the later
  // checks.
  const std::string p = to_system_path(path);
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(p, ec);
  if (ec) return false;
  // The root must be tested by itself: its parent is "/" again, so the device comparison below
  // would find no difference and miss it.
  if (canonical == canonical.root_path()) return true;
  struct stat own {
  }, parent{};
  if (::stat(canonical.c_str(), &own) != 0 || ::stat(canonical.parent_path().c_str(), &parent) != 0) return false;
  // A mounted volume has a device number of its own, so its top folder differs from its parent.
  // With a disk mounted at /mnt/disk, /mnt/disk is a root here while /mnt/disk/photos shares its
  // parent's device and is not.
  return own.st_dev != parent.st_dev;
}

// The number is widened before the multiplication: 4096 MiB is 2^32 bytes, which 32 bits would
// wrap to 0.
uint64_t limit_bytes(uint32_t mib) { return static_cast<uint64_t>(mib) * kMiB; }

}  // namespace

// Both send-file entries run the same command; whether the file goes direct or through the server
// is settled later, in send_chosen_file. The handlers capture this window, so they must not be
// called after it is gone.
void Tfrm_messageform::install_file_handlers() {
  mmu_sendfile->OnClick = [this](TObject*) { send_file_command(); };
  mmu_sendofflinefile->OnClick = [this](TObject*) { send_file_command(); };
  mmu_senddir->OnClick = [this](TObject*) { send_folder(); };
  mmu_filehistory->OnClick = [this](TObject*) {
    // The two arguments are the user and the club, and the one that does not apply is 0. Other
    // window kinds open no history.
    if (kind == kUser || kind == kClub)
      main_host().open_file_history(kind == kUser ? target_id : 0, kind == kClub ? target_id : 0);
  };
  mmu_filesetting->OnClick = [](TObject*) { main_host().show_options(0); };
  but_sendgroupfile->OnClick = [this](TObject*) { send_group_file_click(); };
}

void Tfrm_messageform::write_notice_line(const std::u16string& line) {
  // The raw line is stored next to the view, with its leading "/xx" or "/cw" still in it;
  // test_facts reports this list.
  notices_.push_back(QString::fromStdU16String(line));
  Trhv_view writer;
  writer.add_line_with_emoticons(rhv_view, line, kNoticeStyle);
  writer.scroll_to_end(rhv_view);
}

// ---- sending --------------------------------------------------------------------------------------

void Tfrm_messageform::send_file_command() {
  // Only a user window goes straight to the file dialog. A club window passes the job to the
  // multi-party window with its own members shown, and the multi-party window just turns to its
  // file page, where send_group_file_click starts the choice.
  switch (kind) {
    case kUser:
      if (has_peer()) choose_file();
      break;
    case kClub: {
      if (!has_right(Trun_permission::group_file)) {
        info_box_text(this, text_of("purviewinfo_pur_box11"));
        return;
      }
      Tfrm_messageform* multi = nullptr;
      if (g_message_dispatcher != nullptr) {
        multi = g_message_dispatcher->open_chat_window(0, kMulti, true);
      } else {
        // Without a dispatcher no window can be requested, so an already open multi-party window
        // is looked for; if there were several, the last one in the list would be taken.
        for (Tfrm_messageform* f : open_chat_windows())
          if (f->kind == kMulti) multi = f;
      }
      // With no multi-party window to hand over to, the command ends without a message.
      if (multi == nullptr) return;
      // A minimized window has to be restored first, because raising and activating alone do not
      // bring it back to its normal state.
      if (multi->isMinimized()) multi->showNormal();
      multi->raise();
      multi->activateWindow();
      multi->update();
      // target_id is this club window's own id; the other window uses it to show the members the
      // file is meant for.
      multi->show_club_members(target_id);
      // The click is sent with the other window's own button, and only when its file page is not
      // already the current one.
      if (multi->page != kPageFile) multi->pbx_subbutClick(multi->pbx_subbut_file);
      break;
    }
    case kMulti:
      if (page != kPageFile) pbx_subbutClick(pbx_subbut_file);
      break;
    default:
      break;
  }
}

void Tfrm_messageform::choose_file() {
  std::u16string folder;
  // Without stored options the folder stays empty and the dialog gets no starting place from here.
  if (g_optiondata != nullptr) g_optiondata->get_send_dir(folder);
  // The language file's filter is "name|pattern"; the dialog takes "name".
  QString filter = text_of("common_aafilefilter1");
  // For example "All files|*.*" is cut to "All files"; a text without a bar is passed on whole.
  if (const int bar = filter.indexOf(QLatin1Char('|')); bar >= 0) filter.truncate(bar);
  QString path;
  // A false return, such as a cancelled dialog, ends the command before the stored folder or the
  // transfer list is touched.
  if (!services().dialogs->open_file_in(this, QString(), QString::fromStdU16String(folder), filter, &path)) return;
  send_chosen_file(path.toStdU16String());
}

void Tfrm_messageform::send_chosen_file(const std::u16string& path) {
  // The folder is remembered for the next dialog only when the path names an existing file, so a
  // mistyped or vanished path does not replace the last good one.
  if (Tfun_commoncc::file_exists(path) && g_optiondata != nullptr) {
    std::u16string folder;
    Tfun_commoncc::extract_file_dir(path, folder, false);
    if (!folder.empty()) g_optiondata->set_send_dir(folder);
  }
  // The direct route needs both conditions: forcett is off and this is not a multi-party window. A
  // user window with forcett on goes through the server as forced; a multi-party window goes
  // through the server either way and passes false, even with forcett on.
  const bool force = g_run_base != nullptr && g_run_base->forcett;
  if (!force && kind != kMulti)
    send_file_direct(path);
  else
    send_file_through_server(path, kind == kMulti ? false : force);
}

// On false the user has already been told why, so callers simply return. size is meaningful only
// on true, and is then above zero.
bool Tfrm_messageform::check_file_to_send(const std::u16string& path, bool full_path_when_empty, uint64_t& size) {
  // A file the system will not open is refused with the system's own words, whatever its size.
  if (!can_open(path)) {
    // The error text is fetched before anything is shown, since drawing the notice may itself make
    // calls that change errno.
    const std::u16string error = last_error_text();
    show_in_view_notice(QString::fromStdU16String(error));
    return false;
  }
  bool failed = false;
  size = Tfun_commoncc::get_file_size(path, failed);
  if (failed) {
    show_in_view_notice(QString::fromStdU16String(last_error_text()));
    return false;
  }
  if (size != 0) return true;
  // The same empty file is named in full or by its last element, as the caller asks: the direct
  // route passes true, the server route false.
  const std::u16string text = format_text(tx("transfile_ts_fileisnull"), {full_path_when_empty ? path : name_of(path)});
  if (kind == kMulti)
    info_box_text(this, QString::fromStdU16String(text));
  else
    show_in_view_notice(QString::fromStdU16String(text));
  return false;
}

// The right is checked before the file is touched, and the file before the peer and the limit. The
// list is brought up only once nothing but a duplicate can still stop the send, so a refused file
// does not open the panel.
void Tfrm_messageform::send_file_direct(const std::u16string& path) {
  if (!has_right(Trun_permission::send_file)) {
    info_box_text(this, text_of("purviewinfo_pur_box6"));
    return;
  }
  uint64_t size = 0;
  if (!check_file_to_send(path, true, size)) return;
  if (kind != kUser || !has_peer()) return;
  // This start value falls on the offline side of the test below, so a missing directory or a
  // missing peer entry leads to offlinemaxsize.
  int status = 4;
  if (g_directory != nullptr) {
    // The pointer from peer() is used only under this read lock. The status is copied out and the
    // lock released at the end of the block, before any notice is drawn.
    Tread_guard g(g_directory->lock);
    if (const tag_user_data* u = peer()) status = u->status;
  }
  // A status of 3 or more selects the limit for offline files and a lower one the limit for direct
  // transfers; without run data the limit is 1000 MiB.
  const uint32_t limit =
      g_run_base == nullptr ? 1000 : (status >= 3 ? g_run_base->offlinemaxsize : g_run_base->maxsize);
  // A file of exactly the limit passes: with 1000 MiB, 1,048,576,000 bytes go and one byte more is
  // refused.
  if (size > limit_bytes(limit)) {
    show_in_view_notice(QString::fromStdU16String(format_text(tx("transfile_ts_fileisbig"), {name_of(path), limit})));
    return;
  }
  // From here file_list is used without a null test, though it may be null elsewhere in this
  // class, so show_file_list has to come first and must leave the list in place.
  show_file_list();
  if (file_list->is_file_in_transfer(path)) {
    show_in_view_notice(text_of("transfile_ts_noresfile"));
    return;
  }
  // The last argument tells the routes apart: false here, true for the calls in
  // send_file_through_server.
  file_list->add_send_file(path, target_id, false, false);
  main_host().add_recent_contact(target_id);
}

void Tfrm_messageform::send_file_through_server(const std::u16string& path, bool forced) {
  if (!has_right(Trun_permission::send_file)) {
    info_box_text(this, text_of("purviewinfo_pur_box6"));
    return;
  }
  // This sets the remembered folder without asking whether the file exists, unlike
  // send_chosen_file, because callers may come here directly.
  if (g_optiondata != nullptr) {
    std::u16string folder;
    Tfun_commoncc::extract_file_dir(path, folder, false);
    if (!folder.empty()) g_optiondata->set_send_dir(folder);
  }
  uint64_t size = 0;
  if (!check_file_to_send(path, false, size)) return;
  if (kind == kUser) {
    if (!has_peer()) return;
    // The offline limit applies here whatever the peer's status is, since the file goes by way of
    // the server.
    const uint32_t limit = g_run_base != nullptr ? g_run_base->offlinemaxsize : 1000;
    if (size > limit_bytes(limit)) {
      show_in_view_notice(QString::fromStdU16String(format_text(tx("transfile_ts_fileisbig"), {name_of(path), limit})));
      return;
    }
    show_file_list();
    if (file_list->is_file_in_transfer(path)) {
      show_in_view_notice(text_of("transfile_ts_noresfile"));
      return;
    }
    file_list->add_send_file(path, target_id, forced, true);
    main_host().add_recent_contact(target_id);
  } else if (kind == kMulti) {
    // Group files have a limit of their own; without run data it is 10 MiB, that is 10,485,760
    // bytes.
    const uint32_t limit = g_run_base != nullptr ? g_run_base->groupmaxsize : 10;
    if (size > limit_bytes(limit)) {
      // A multi-party window reports an oversized file in a message box and a user window in the
      // view; check_file_to_send makes the same distinction for an empty file.
      info_box_text(this,
                    QString::fromStdU16String(format_text(tx("transfile_ts_fileisbigbd"), {name_of(path), limit})));
      return;
    }
    show_file_list();
    if (file_list->is_file_in_transfer(path)) {
      show_in_view_notice(text_of("transfile_ts_noresfile"));
      return;
    }
    // Receiver 0 stands for no single user. The recipients are told once the node reports itself
    // sent, through send_group_file_notice.
    file_list->add_send_file(path, 0, forced, true);
  }
}

void Tfrm_messageform::send_folder() {
  if (!has_right(Trun_permission::send_file)) {
    info_box_text(this, text_of("purviewinfo_pur_box6"));
    return;
  }
  QString chosen;
  if (!services().dialogs->select_folder(this, text_of("transfile_ts_selectdir"), &chosen, false)) return;
  // The flag marks a folder picked from the menu; its one effect is that the notice for an empty
  // folder shows the full path instead of the name.
  send_checked_folder(chosen.toStdU16String(), true);
}

void Tfrm_messageform::send_dropped_folder(const std::u16string& path) {
  if (!has_right(Trun_permission::send_file)) {
    info_box_text(this, text_of("purviewinfo_pur_box6"));
    return;
  }
  send_checked_folder(path, false);
}

void Tfrm_messageform::send_checked_folder(const std::u16string& path, bool from_menu) {
  // The root test comes before the folder is counted, so that choosing a whole volume does not
  // start a walk through all of its files.
  if (is_volume_root(path)) {
    show_in_view_notice(text_of("transfile_ts_nosroot"));
    return;
  }
  uint64_t total = 0;
  // One walk delivers both numbers: the file count as the result and the bytes in total.
  const int count = Tfun_commoncc::get_folder_size(path, total);
  if (count > static_cast<int>(kMaxFolderFiles)) {
    show_in_view_notice(QString::fromStdU16String(format_text(tx("transfile_ts_fcountmax"), {name_of(path)})));
    return;
  }
  // The test is on bytes, not on files, so a folder that holds nothing but empty files is refused
  // as empty too.
  if (total == 0) {
    show_in_view_notice(
        QString::fromStdU16String(format_text(tx("transfile_ts_dirisnull"), {from_menu ? path : name_of(path)})));
    return;
  }
  // Folders are measured against maxsize, the direct limit, without a look at the peer's status.
  const uint32_t limit = g_run_base != nullptr ? g_run_base->maxsize : 1000;
  if (total > limit_bytes(limit)) {
    show_in_view_notice(QString::fromStdU16String(format_text(tx("transfile_ts_dirisbig"), {path, limit})));
    return;
  }
  show_file_list();
  if (file_list->is_file_in_transfer(path)) {
    show_in_view_notice(text_of("transfile_ts_noresdir"));
    return;
  }
  // The total already counted is handed on with the path, so the list learns the folder's size
  // along with it.
  file_list->add_send_folder(path, peer_user_id(), total);
}

bool Tfrm_messageform::group_file_allowed() {
  if (!has_right(Trun_permission::group_file)) {
    info_box_text(this, text_of("purviewinfo_pur_box11"));
    return false;
  }
  // The list collected here only proves that somebody would receive the file, and is then dropped.
  // send_group_file_notice collects it again after the upload, so a selection changed in the
  // meantime decides who is told.
  std::vector<uint32_t> recipients;
  if (collect_multi_recipients(ckb_onlyonline->isChecked(), recipients) == 0) {
    info_box_text(this, text_of("messageform_msgusernull"));
    return false;
  }
  return true;
}

void Tfrm_messageform::send_group_file_click() {
  // Once signed out the click does nothing, not even show a message; a missing g_net does not
  // block it.
  if (g_net != nullptr && g_net->signed_out.load() != 0) return;
  if (group_file_allowed()) choose_file();
}

void Tfrm_messageform::send_dropped_group_file(const std::u16string& path) {
  if (group_file_allowed()) send_chosen_file(path);
}

// ---- receiving ------------------------------------------------------------------------------------

void Tfrm_messageform::add_file_offer(std::unique_ptr<tag_file_offer> offer) {
  if (!offer) return;
  // The sender is read before the offer is moved into the list below; after the move the pointer
  // is null.
  main_host().add_recent_contact(offer->sender_uid);
  show_file_list();
  file_list->add_recv_file(std::move(offer));
}

void Tfrm_messageform::add_offline_offer(std::unique_ptr<tag_file_data> record) {
  // The same order holds as in add_file_offer: read the record first, then move it, with the list
  // made ready in between.
  if (!record) return;
  main_host().add_recent_contact(record->user_id);
  show_file_list();
  file_list->add_recv_offline(std::move(record));
}

bool Tfrm_messageform::has_active_transfers() const { return file_list && file_list->has_unfinished(); }

bool Tfrm_messageform::start_sending_node(uint32_t offer_key, Ttcp_sender* sender) {
  // False covers both a missing list and a list that did not start the send; the caller logs the
  // two alike.
  return file_list && file_list->start_send(offer_key, sender);
}

void Tfrm_messageform::offer_answered(bool refused, uint32_t offer_key) {
  if (!file_list) return;
  // The peer speaks of offer keys while the list works with node keys, so the key is translated
  // first. A node that is already stopped is skipped, which keeps a late answer from writing a
  // second notice.
  const uint32_t key = file_list->find_send_node_by_offer(offer_key);
  TChatFileNode node;
  if (key == 0 || !file_list->find_node(key, &node) || node.stopped) return;
  // Both answers lead to the same end, the notice and the cancelled node; refused selects the
  // wording.
  notice_peer_cancelled(key, refused);
}

void Tfrm_messageform::relay_refused(const std::string& text) {
  // The refusal carries text but no node key, so the list is given the peer's id instead, which
  // only a user window can supply.
  if (file_list && kind == kUser) file_list->relay_refused(target_id, text);
}

void Tfrm_messageform::end_transfers() {
  if (file_list) file_list->end_all();
}

// ---- messages the main window passes on -----------------------------------------------------------

void Tfrm_messageform::on_offer_signal(TMessage& m) {
  // The five numbers share one shape (TOfferNotice).
  const uint32_t offer_key = KVM_OFFER_ACCEPTED.lparam(m);
  switch (m.Msg) {
    case KVM_OFFER_ACCEPTED:
    case KVM_OFFER_REFUSED:
      offer_answered(m.Msg == KVM_OFFER_REFUSED, offer_key);
      break;
    // Both forms withdraw a received offer in the same way; the flag only picks one of two texts.
    case KVM_OFFER_CANCELLED:
    case KVM_OFFER_CANCELLED_FLAG:
      notice_offer_withdrawn(offer_key, m.Msg == KVM_OFFER_CANCELLED_FLAG);
      break;
    case KVM_OFFER_FINISHED:
      notice_offer_moved_offline(offer_key);
      break;
    default:
      break;
  }
}

// Records travel as pointers inside the message and take_wparam hands their ownership over, so
// each is taken in one case only and is freed there unless it is moved on.
void Tfrm_messageform::on_offer_record(TMessage& m) {
  switch (m.Msg) {
    case KVM_FILE_OFFER:
      add_file_offer(KVM_FILE_OFFER.take_wparam(m));
      break;
    case KVM_DOCUMENT_NEW:
    case KVM_DOCUMENT_STORED:
      // Both messages are read through KVM_DOCUMENT_NEW below; the assertion stops the build if
      // their shapes ever come apart.
      static_assert(same_shape(KVM_DOCUMENT_NEW, KVM_DOCUMENT_STORED));
      add_offline_offer(KVM_DOCUMENT_NEW.take_wparam(m));
      break;
    case KVM_FILE_NOTICE:
      // The record lives until the end of this statement, so notice_offline_transfer may use it
      // only during the call.
      if (auto record = KVM_FILE_NOTICE.take_wparam(m))
        notice_offline_transfer(*record, static_cast<int>(KVM_FILE_NOTICE.lparam(m)));
      break;
    case KVM_LANE_REFUSAL:
      if (auto refusal = KVM_LANE_REFUSAL.take_wparam(m)) relay_refused(refusal->text);
      break;
    case KVM_DIRECT_REQUEST: {
      // The listener's sender is asked for now: the connection may have gone since the post.
      auto request = KVM_DIRECT_REQUEST.take_wparam(m);
      if (!request) break;
      Ttcp_sender* sender = main_host().direct_sender(request->connection_id);
      // The start is attempted only with a sender at hand; a vanished connection and an unknown
      // offer key end in the same log line.
      if (sender == nullptr || !start_sending_node(request->key, sender))
        log_warn("chat window: a direct request for offer %u that no node serves", request->key);
      break;
    }
    default:
      break;
  }
}

// ---- the group-file notice ------------------------------------------------------------------------

std::vector<uint8_t> Tfrm_messageform::group_file_body(uint32_t own, uint64_t size, const std::u16string& name,
                                                       const std::string& guid, const std::u16string& time) {
  // A notice to a group names no single receiver.
  return write_offline_file_body({own, 0, size, utf16_to_utf8(name), guid, utf16_to_utf8(time)});
}

void Tfrm_messageform::send_group_file_notice(uint32_t key) {
  TChatFileNode node;
  // A node removed before this message arrived leaves nothing to announce, and the method ends
  // quietly.
  if (!file_list || !file_list->find_node(key, &node)) return;
  std::vector<uint32_t> recipients;
  if (collect_multi_recipients(ckb_onlyonline->isChecked(), recipients) == 0) return;
  if (recipients.size() > kMaxRecipients) {
    // The notice counts its recipients in 16 bits: more would name the wrong users.
    info_box_text(
        this, QString::fromStdU16String(format_text(tx("messageform_msgusermax"), {static_cast<int>(kMaxRecipients)})));
    return;
  }
  Tdll_zlib* zlib = g_dll_zlib;
  // The library and its function are reached through pointers that may be null; in that case the
  // notice is dropped with a log line, although the file itself has been sent.
  if (zlib == nullptr || zlib->compress == nullptr) {
    log_warn("chat window: no zlib for the group-file notice of %s", utf16_to_utf8(node.path).c_str());
    return;
  }
  const std::vector<uint8_t> body =
      group_file_body(own_uid(), node.size, name_of(node.path), node.guid, now_text_wide());
  // Compression can make a short body longer, so the buffer has room to spare: a body of 100 bytes
  // gets 164, one of 1000 gets 1500, and from 128 bytes on the half added on top is the larger
  // margin.
  std::vector<uint8_t> packed(std::max<size_t>(body.size() * 3 / 2, body.size() + 64));
  // This goes in as the room available and comes back as the bytes written, which is why the
  // buffer is cut to it afterwards.
  unsigned long packed_length = packed.size();
  if (zlib->compress(packed.data(), &packed_length, body.data(), body.size()) != 0) {
    log_warn("chat window: compress of the group-file notice failed");
    return;
  }
  packed.resize(packed_length);
  const std::vector<uint8_t> inner = write_document({kDocumentLive, 0, std::move(packed)});
  // An empty result means that the writer could not build the packet. An empty inner document is
  // passed through as the outer one, so the single test below catches both failures.
  const std::vector<uint8_t> outer = inner.empty() ? inner : write_document_store({own_uid(), recipients, inner});
  if (outer.empty()) {
    log_warn("chat window: the group-file notice outgrows its packet");
    return;
  }
  // The route is chosen by the room the notice may take, as the window always has.
  const uint32_t capacity = static_cast<uint32_t>(4 * recipients.size() + body.size() + 512);
  // The estimate takes the uncompressed body, four bytes for each recipient and 512 to spare. With
  // a body of 200 bytes, 1000 recipients give 4712 and the notice goes as a packet; 2000 give 8712
  // and it goes as a package.
  if (capacity <= kSessionPacketLimit) {
    packet_sender().send(outer.data(), static_cast<uint32_t>(outer.size()));
    return;
  }
  if (g_broadcast == nullptr) return;
  // The package is requested at exactly the size of the notice, so the copy below fills it; its
  // length must be set before the upload.
  tag_broadcast_package* package = g_broadcast->new_package(static_cast<uint32_t>(outer.size()));
  std::copy(outer.begin(), outer.end(), package->data.begin());
  package->length = static_cast<uint32_t>(outer.size());
  if (!g_broadcast->upload_package(package, kUploadKindPackage, static_cast<uintptr_t>(Handle())))
    log_warn("chat window: the group-file notice's package was not uploaded");
}

// ---- notices --------------------------------------------------------------------------------------

void Tfrm_messageform::format_transfer_times(const TChatFileNode& node, std::u16string& used,
                                             std::u16string& speed) const {
  std::u16string duration;
  Tfun_commoncc::format_duration_text(node.elapsed_seconds, tx("transferfileform_lbl_hour"),
                                      tx("transferfileform_lbl_minute"), tx("transferfileform_lbl_second"), &duration,
                                      nullptr);
  // The used time is filled in every case, while speed may stay empty; callers must allow for
  // that.
  used = format_text(u"%s %s", {tx("transferfileform_lbl_usetime"), duration});
  speed.clear();
  // A transfer of one second or less gets no speed, and notice_sent then leaves out the separating
  // space as well.
  if (node.elapsed_seconds <= 1) return;
  // A label text without a field ("Speed") is followed by the value.
  const std::u16string label = tx("transferfileform_lbl_speed");
  // A label such as "Rate: %s" takes the value in its field, while a bare "Speed" gives "Speed 2
  // MB/s".
  speed = label.find(u"%s") != std::u16string::npos ? format_text(label, {node.speed_text})
                                                    : label + u" " + node.speed_text;
}

void Tfrm_messageform::add_file_card(const TChatFileNode& node) {
  if (g_run_base == nullptr) return;
  std::u16string used, speed;
  format_transfer_times(node, used, speed);
  Tgdi_filethumb card(kCardBackground);
  card.make_bitmap();
  // A received folder shows where it was put; everything else, including a folder without a known
  // place, shows its size.
  const QString detail1 = QString::fromStdU16String(
      node.folder && !node.received_folder.empty() ? node.received_folder : size_text(node.size));
  card.draw_file_card(node.icon, QString::fromStdU16String(name_of(node.path)), detail1,
                      QString::fromStdU16String(used), QString::fromStdU16String(speed));
  std::u16string unique;
  // Each card gets a new file name, so cards written one after another do not overwrite each other
  // in the temporary folder.
  Tfun_commoncc::new_unique_name(unique);
  const std::string folder = g_run_base->get_temp_dir(false);
  Tfun_commoncc::create_directory_path(utf8_to_utf16(folder));
  const std::string file = folder + "/" + utf16_to_utf8(unique) + ".bmp";
  if (!card.save_as_bmp(file)) {
    log_warn("chat window: the file card %s was not written", file.c_str());
    return;
  }
  Trhv_view writer;
  writer.new_line(rhv_view);
  writer.add_file_icon(rhv_view, file, node.key);
  std::error_code ec;
  // The picture file is deleted as soon as the icon has been added, so nothing may count on
  // reading it from disk later. A failed removal is logged and the card stays in the view.
  std::filesystem::remove(file, ec);
  if (ec) log_warn("chat window: remove %s failed: %s", file.c_str(), ec.message().c_str());
}

void Tfrm_messageform::notice_sent(uint32_t key) {
  TChatFileNode node;
  if (!file_list || !file_list->find_node(key, &node)) return;
  std::u16string used, speed;
  format_transfer_times(node, used, speed);
  const std::u16string time = now_text_wide();
  // The line's punctuation is the language's own ("File sent "a.txt" (31 bytes, Time taken: 1 s).").
  const std::u16string times = speed.empty() ? used : used + u" " + speed;
  // The translated sentence is joined to the format before the values are filled in. It therefore
  // has to take its four fields in this order after the time: kind, name, size and times. U+3000
  // is a full-width space that indents the second line.
  write_notice_line(format_text(u"/xx %s \n\u3000" + tx("transfile_ts_oksline") + u"\n\n",
                                {time, tx(node.folder ? "transfile_ts_oksdir" : "transfile_ts_oksfile"),
                                 name_of(node.path), size_text(node.size), times}));
}

void Tfrm_messageform::notice_received(uint32_t key) {
  TChatFileNode node;
  if (!file_list || !file_list->find_node(key, &node)) return;
  // The sign of a link's tag carries the action: for key 7 the tag 7 opens the item itself and -7
  // the folder around it. open_transfer_link_tag undoes this.
  const int tag = static_cast<int>(key);
  write_notice_line(format_text(u"/xx%s ( %s )\n\u3000",
                                {tx(node.folder ? "transfile_ts_okrdir" : "transfile_ts_okrfile"), now_text_wide()}));
  // The order of calls is the order on screen: the headline, the card, then the links below it.
  add_file_card(node);
  Trhv_view writer;
  if (node.folder) {
    // A folder needs just one link, as opening it already shows its place; a file gets a second
    // one for the folder that holds it.
    writer.append_link(rhv_view, tx("transfile_ts_opdir"), true, tag);
  } else {
    writer.append_link(rhv_view, tx("transfile_ts_opfile"), true, tag);
    writer.append_text(rhv_view, u"\u3000");
    writer.append_link(rhv_view, tx("transfile_ts_opindir"), false, -tag);
  }
  writer.scroll_to_end(rhv_view);
}

void Tfrm_messageform::notice_own_send_cancelled(uint32_t key, bool flag) {
  TChatFileNode node;
  if (!file_list || !file_list->find_node(key, &node)) return;
  // A set flag overrides the file or folder distinction and gives one common text.
  const char* text = flag ? "transfile_ts_cmysend" : (node.folder ? "transfile_ts_cmysdir" : "transfile_ts_cmysfile");
  write_notice_line(
      format_text(u"/cw %s\n\u3000" + tx(text) + u"\n\n", {now_text_wide(), name_of(node.path), size_text(node.size)}));
  // The node is not cancelled here, unlike in notice_peer_cancelled; the list only lays itself out
  // again and reports its state.
  file_list->relayout_and_notify();
}

void Tfrm_messageform::notice_own_receive_cancelled(uint32_t key, bool flag) {
  TChatFileNode node;
  if (!file_list || !file_list->find_node(key, &node)) return;
  // The flag works the other way round than in notice_own_send_cancelled: here the common text
  // belongs to false, and true leads to the file or folder wording.
  const char* text =
      !flag ? "transfile_ts_cmyrecv" : (node.folder ? "transfile_ts_cmyrecvdir" : "transfile_ts_cmyrecvfile");
  write_notice_line(
      format_text(u"/cw %s\n\u3000" + tx(text) + u"\n\n", {now_text_wide(), name_of(node.path), size_text(node.size)}));
  file_list->relayout_and_notify();
}

void Tfrm_messageform::notice_peer_cancelled(uint32_t key, bool receiving) {
  TChatFileNode node;
  if (!file_list || !file_list->find_node(key, &node)) return;
  const char* text =
      !receiving ? "transfile_ts_csend" : (node.folder ? "transfile_ts_crecvdir" : "transfile_ts_crecvfile");
  write_notice_line(
      format_text(u"/cw %s\n\u3000" + tx(text) + u"\n\n", {now_text_wide(), name_of(node.path), size_text(node.size)}));
  // The cancellation started on the other side, so the own node has to be ended here as well
  // before the list is laid out again.
  file_list->cancel_node(key, false);
  file_list->relayout_and_notify();
}

void Tfrm_messageform::notice_offer_withdrawn(uint32_t offer_key, bool second) {
  if (!file_list) return;
  const uint32_t key = file_list->find_recv_node_by_offer(offer_key);
  TChatFileNode node;
  if (key == 0 || !file_list->find_node(key, &node)) return;
  // The flag changes nothing but the text; the node is cancelled in the same way for both.
  const char* text = second ? "transfile_ts_hssend" : "transfile_ts_hcsend";
  write_notice_line(
      format_text(u"/cw %s\n\u3000" + tx(text) + u"\n\n", {now_text_wide(), name_of(node.path), size_text(node.size)}));
  file_list->cancel_node(key, false);
  file_list->relayout_and_notify();
}

void Tfrm_messageform::notice_offer_moved_offline(uint32_t offer_key) {
  if (!file_list) return;
  const uint32_t key = file_list->find_recv_node_by_offer(offer_key);
  TChatFileNode node;
  if (key == 0 || !file_list->find_node(key, &node)) return;
  // This passes true where the other notices pass false. The line below can still be written after
  // the cancellation because node is a local copy.
  file_list->cancel_node(key, true);
  file_list->relayout_and_notify();
  write_notice_line(format_text(u"/xx %s\n\u3000" + tx("transfile_ts_hmsendt") + u"\n\n",
                                {now_text_wide(), name_of(node.path), size_text(node.size)}));
}

void Tfrm_messageform::notice_offline_transfer(const tag_file_data& record, int notice_kind) {
  const std::u16string local(record.local_filename, std::char_traits<char16_t>::length(record.local_filename) <
                                                            std::size(record.local_filename)
                                                        ? std::char_traits<char16_t>::length(record.local_filename)
                                                        : std::size(record.local_filename));
  // The time field is a fixed array that may be full to its last byte without a terminator, so the
  // length is searched within the array only.
  const std::u16string time =
      utf8_to_utf16(std::string(record.end_time, strnlen(record.end_time, sizeof record.end_time)));
  const char* text = nullptr;
  const char16_t* head = u"/cw %s\n\u3000";
  // Only kinds 2, 3 and 4 write a line. Any other kind merely scrolls the view to its end, and
  // text is therefore set whenever the line below is reached.
  switch (notice_kind) {
    case 2:  // refused before the download began
    case 3:  // the download began and was stopped: the colleague stopped receiving either way
      text = "transfile_ts_crecvfile";
      break;
    case 4:
      text = "transfile_ts_crecvfinish";
      head = u"/xx %s\n\u3000";
      break;
    default:
      Trhv_view().scroll_to_end(rhv_view);
      return;
  }
  // The time shown is the record's own end time, not the present moment, as the transfer may have
  // ended well before this notice arrives.
  write_notice_line(format_text(head + tx(text) + u"\n\n", {time, name_of(local), size_text(record.file_size)}));
}

void Tfrm_messageform::notice_too_big(uint32_t key) {
  TChatFileNode node;
  if (!file_list || !file_list->find_node(key, &node)) return;
  // The limit named is the offline one, also for a folder, although send_checked_folder measures
  // folders against maxsize.
  const uint32_t limit = g_run_base != nullptr ? g_run_base->offlinemaxsize : 1000;
  show_in_view_notice(QString::fromStdU16String(
      format_text(tx(node.folder ? "transfile_ts_dirisbig" : "transfile_ts_fileisbig"), {node.path, limit})));
}

void Tfrm_messageform::notice_blocked(const std::string& reply, const std::u16string& path) {
  // The reply comes as UTF-8 and is widened for the view. The path may be empty when
  // on_upload_refusal finds no node, and the line is written all the same.
  show_in_view_notice(
      QString::fromStdU16String(format_text(u"%s %s [ %s ]", {tx("transfile_ts_block"), path, utf8_to_utf16(reply)})));
}

void Tfrm_messageform::notice_open_failed(bool folder) {
  write_notice_line(format_text(u"/cw %s\n\n", {tx(folder ? "transfile_ts_opdirnull" : "transfile_ts_opfilenull")}));
}

void Tfrm_messageform::notice_no_opener(bool folder) {
  write_notice_line(format_text(u"/cw %s\n\n", {tx(folder ? "transfile_ts_opdirnoapp" : "transfile_ts_opfilenoapp")}));
}

// ---- links ----------------------------------------------------------------------------------------

void Tfrm_messageform::open_transfer_link_tag(int tag) {
  // Tag 0 belongs to no node and does nothing. INT32_MIN is left out because its positive
  // counterpart does not fit an int, so negating it would overflow.
  if (tag > 0)
    open_transfer_link(static_cast<uint32_t>(tag), 1);
  else if (tag < 0 && tag != INT32_MIN)
    open_transfer_link(static_cast<uint32_t>(-tag), 2);
}

void Tfrm_messageform::file_card_clicked(const QString& item_name) {
  static const QString kCard = QStringLiteral("file:");
  if (!item_name.startsWith(kCard)) return;
  bool ok = false;
  // "file:7" gives key 7; "file:" and "file:x" fail the conversion and are ignored, as is key 0.
  const uint32_t key = item_name.mid(kCard.size()).toUInt(&ok);
  if (ok && key != 0) open_transfer_link(key, 1);
}

void Tfrm_messageform::open_transfer_link(uint32_t key, int action) {
  TChatFileNode node;
  // Links and cards stay in the view after their node has left the list, so a click on an old one
  // finds nothing and ends here.
  if (!file_list || !file_list->find_node(key, &node)) return;
  // Received files open only from the received-files folder, or from the place the user chose for
  // them with "Save as"; the own sent files where they are. A file that could run is never run.
  const QString inside = node.sender || node.chosen_place
                             ? QString()
                             : QString::fromStdString(Tgui_imfilenode_recver::get_receive_folder());
  // What is there to open is told apart from the desktop having no program that opens it.
  enum Opened { kOpened, kNotThere, kNoOpener };
  // An empty target from file_open_target is reported as not there, before any program is tried.
  // When the open_target hook is set it replaces open_file_target, but it does not skip this first
  // check.
  auto open = [this, &inside](const std::u16string& path, bool folder) {
    const QString p = QString::fromStdU16String(path);
    if (file_open_target(p, inside, folder).isEmpty()) return kNotThere;
    return (open_target ? open_target(p, inside, folder) : open_file_target(p, inside, folder)) ? kOpened : kNoOpener;
  };
  // A successful opening writes nothing; only the two failures leave a line in the view.
  auto tell = [this](Opened result, bool folder) {
    if (result == kNotThere) notice_open_failed(folder);
    if (result == kNoOpener) notice_no_opener(folder);
  };
  if (action == 1) {
    // The test matches the kind of node, so a file standing where a folder was received does not
    // count as that folder.
    const bool exists =
        node.folder ? Tfun_commoncc::directory_exists(node.path) : Tfun_commoncc::file_exists(node.path);
    tell(exists ? open(node.path, false) : kNotThere, node.folder);
    return;
  }
  if (action != 2) return;
  if (!node.folder) {
    std::u16string folder;
    Tfun_commoncc::extract_file_dir(node.path, folder, false);
    // The directory serves only for the existence test. What is opened is the file's own path with
    // the folder flag set, and a failure is reported in the folder wording.
    tell(folder.empty() || !Tfun_commoncc::directory_exists(folder) ? kNotThere : open(node.path, true), true);
    return;
  }
  // The place where the folder was received is preferred; a node without one falls back to its
  // path.
  const std::u16string target = node.received_folder.empty() ? node.path : node.received_folder;
  tell(Tfun_commoncc::directory_exists(target) ? open(target, false) : kNotThere, true);
}

// ---- the list emptied and the file page ------------------------------------------------------------

void Tfrm_messageform::on_transfer_list_empty() {
  file_list_shown = false;
  // The multi-party window keeps its list visible even when it is empty.
  if (kind != kMulti && file_list) file_list->set_visible(false);
  // When open_chat_ad returns true, the right side and the width are left as they are.
  if (kind == kUser && !open_chat_ad()) {
    // The window goes back to the width it had before the list widened it (the list's panel was
    // inside that width), so a transfer leaves the chat window as large as it found it.
    const int narrower = width() - widened_for_files_;
    // The widening is cleared once it has been taken off, so a second empty message does not
    // shrink the window again: 900 wide and widened by 260 becomes 640, and stays 640 the next
    // time.
    widened_for_files_ = 0;
    pbx_rightbg->Hide();
    spl_right->Hide();
    // If the user has made the window smaller in the meantime, the subtraction could go below the
    // minimum, so kMinWidth bounds it.
    resize(std::max(kMinWidth, narrower), height());
  }
  layout();
  update();
}

void Tfrm_messageform::layout_file_panel() {
  lbl_filesremark->move(12, 24);
  // The row is placed from left to right, each item starting from the edge of the one before, so a
  // longer translation pushes the rest along. The button is at least 80 wide: a text of 70 gives
  // 94, one of 40 gives 80.
  const int button_width =
      std::max(80, but_sendgroupfile->fontMetrics().horizontalAdvance(but_sendgroupfile->text()) + 24);
  but_sendgroupfile->SetBounds(lbl_filesremark->x() + lbl_filesremark->width() + 10, 17, button_width,
                               but_close->height());
  const QSize check = ckb_shownotify->sizeHint();
  // The check box is centred on the button and set 2 lower: with a button 25 high and a box 17
  // high it starts at 17 + 4 + 2 = 23.
  ckb_shownotify->SetBounds(but_sendgroupfile->x() + but_sendgroupfile->width() + 30,
                            but_sendgroupfile->y() + (but_sendgroupfile->height() - check.height()) / 2 + 2,
                            check.width(), check.height());
}

// ---- window messages ------------------------------------------------------------------------------

void Tfrm_messageform::on_file_node(TMessage& m) {
  switch (m.Msg) {
    case KVM_NODE_RECEIVED:
      notice_received(KVM_NODE_RECEIVED.wparam(m));
      break;
    case KVM_NODE_SENT:
      // In the multi-party window a sent node means that the upload is done but nobody has heard
      // of it yet, so the recipients are notified now instead of a line being written.
      if (kind == kMulti)
        send_group_file_notice(KVM_NODE_SENT.wparam(m));
      else
        notice_sent(KVM_NODE_SENT.wparam(m));
      break;
    case KVM_TRANSFERS_NONE:
      on_transfer_list_empty();
      break;
    case KVM_TRANSFERS_SHOWN:
      // A list that is already shown is left alone, so repeated messages do not run show_file_list
      // again.
      if (!file_list_shown) show_file_list();
      break;
    case KVM_NODE_REFUSED:
      notice_own_receive_cancelled(KVM_NODE_REFUSED.wparam(m), KVM_NODE_REFUSED.lparam(m));
      break;
    case KVM_NODE_CANCELLED:
      notice_own_send_cancelled(KVM_NODE_CANCELLED.wparam(m), KVM_NODE_CANCELLED.lparam(m));
      break;
    case KVM_NODE_TOO_BIG:
      notice_too_big(KVM_NODE_TOO_BIG.wparam(m));
      break;
    default:
      break;
  }
}

void Tfrm_messageform::on_upload_refusal(TMessage& m) {
  // The text is the message's own; the record only names which node (it is never read here).
  auto text = KVM_CHAT_SECOND_SOURCE.take_wparam(m);
  std::u16string path;
  TChatFileNode node;
  const tag_file_data* row = KVM_CHAT_SECOND_SOURCE.lparam(m);
  // The record's address serves as a search key only. If no node matches it, path stays empty and
  // the refusal is still shown.
  if (file_list && row != nullptr && file_list->find_node_by_record(row, &node)) path = node.path;
  notice_blocked(text ? *text : std::string(), path);
}

}  // namespace kv
