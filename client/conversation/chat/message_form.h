// Tfrm_messageform: the conversation window. One class serves three kinds, fixed once per window
// by its init operation: 0 a one-to-one chat with one user (one window per peer), 1 a club chat
// (one per club) and 2 the multi-party message (at most one). The message dispatcher creates,
// finds and brings these windows forward through the form registry (kind 1 entries); the main
// window and the workers reach an open window only through numbered window messages, which the
// window procedure routes through one table of rows alone (kRows in message_form.cpp).
//
// The window is a skinned top-level window with its own task-bar entry: the caption bar is 84
// pixels high and drawn by the window itself (photo and subtitle line for a one-to-one chat, the
// caption in white for the others); below it the body holds the conversation view, the input area
// with its tool bars and page buttons, and the side panel (member tree, advert page or transfer
// list). Sizes: 540 x 510 (one-to-one), 600 x 510 (club), 600 x 460 (multi-party), replaced by the
// size stored for the kind when both stored values are at least 1; never below 470 x 400.
//
// Parts that other areas bring are reached through small seams: the transfer list (IChatFileList,
// made by g_make_chat_file_list; without one the window keeps a list that holds no transfers) and
// the main window's host interface (main_host(), client/skin/main_host.h: the history window, the
// hover card, the file history, the virus check, the capture, the option pages, the register of
// received pictures). The advert banners are the kit's (ad_banners.h): text adverts of slot 1002
// in the bottom strip left of the buttons, picture adverts of slot 2001 in the caption area.
//
// Directory records are never kept across messages: the window holds the peer's or club's id and
// looks the record up (under the directory's read lock) each time it needs it, so a user or club
// the lists dropped reads as "none".
//
// Ownership: made by the dispatcher (or a test) with the main form as owner; frees itself when it
// closes (caFree) and leaves the form registry then. It owns its controls, timers, tool bars, the
// transfer list and the advert web view. User interface thread only.
#pragma once
#include <QImage>
#include <QJsonArray>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/conversation/rich/rhv_edit.h"
#include "client/conversation/rich/rhv_view.h"
#include "client/conversation/voice/record_object.h"
#include "client/platform/number_rows.h"
#include "client/platform/test_control.h"
#include "client/skin/kvpaintbox.h"
#include "client/skin/main_host.h"
#include "client/skin/skinparent.h"

class QMovie;

namespace kv {

struct tag_user_data;
struct tag_ui_clubdata;
class Ikvview;
class Tad_gui_imagelink;
class Tad_gui_textlink;
class Tgui_recordobject;
class Tgui_photoview;
class Tgui_messagefrm_toolbar_for_edit;
class Tgui_messagefrm_toolbar_for_paint;
class Tgui_velpaint;
class Tfrm_progressform;
class Tfun_temp_custom;
class Tfun_droptarget;
class TWave_Record;
struct tag_db_message;
struct tag_http_task;
struct tag_file_offer;
struct tag_file_data;
class Ttcp_sender;

// Window messages the chat window handles that have no name elsewhere (the rest share the names
// of client/platform/message_numbers.h and client/session/directory_messages.h).
inline constexpr auto KVM_CHAT_BROADCAST_TASK = KVM_BROADCAST_UPLOADED;  // from the transfer tasks
inline constexpr auto KVM_CHAT_SECOND_SOURCE = KVM_NODE_UPLOAD_REFUSAL;
// (peer or club id, const std::u16string* package path valid during the send) a downloaded package
inline constexpr TMessageOf<2031, uint32_t, const std::u16string*, TMessageWay::kSendOnly> KVM_CHAT_OBJECT_PACKAGE;
inline constexpr TMessageOf<2054, uint32_t> KVM_CHAT_CLUB_RELAY;  // (club id, 0)
inline constexpr auto KVM_CHAT_MULTI_FILE = KVM_OFFLINE_SENT;  // from the transfer list
inline constexpr auto KVM_CHAT_VIRUS_CHECK = KVM_OFFLINE_RECEIVED;
inline constexpr uint32_t KVM_CHAT_DISK_FULL = 2063;       // (0, 0)
inline constexpr uint32_t KVM_CHAT_NUDGE = 2078;           // (0, 0) a nudge arrived
inline constexpr uint32_t KVM_CHAT_IGNORED = 2090;
inline constexpr uint32_t KVM_CHAT_RECORDS = 2110;          // (0, 0) look the records up again
inline constexpr uint32_t KVM_CHAT_RESTORE = 2119;          // (0, 0) restore a minimised window
inline constexpr uint32_t KVM_CHAT_TYPING = 2172;           // (0, 0) the peer types
inline constexpr uint32_t KVM_CHAT_DEPT_TREE = 2184;        // (0, 0) multi-party: the directory again
inline constexpr uint32_t KVM_CHAT_FILE_FIRST = 8030;       // 8030-8036 from the transfer nodes
inline constexpr uint32_t KVM_CHAT_FILE_GROUP = 8031;
inline constexpr uint32_t KVM_CHAT_FILE_SHOW = 8033;
inline constexpr uint32_t KVM_CHAT_FILE_LAST = 8036;
inline constexpr auto KVM_CHAT_BROADCAST_FILE = KVM_NODE_OFFLINE_BEGAN;
// (department id, 0) from the main window: the conversation was opened from the colleague's row
// under that department, which its title names while he is in it.
inline constexpr TMessageOf<9070, uint32_t> KVM_CHAT_TITLE_DEPT;

// What the chat window reads of one node of its transfer list.
struct TChatFileNode {
  uint32_t key = 0;
  bool sender = false;
  bool folder = false;
  bool stopped = false;
  std::u16string path;  // the local path (a received folder: where it went)
  uint64_t size = 0;
  uint32_t elapsed_seconds = 0;
  std::u16string speed_text;
  std::u16string received_folder;  // a received folder's path once known, else empty
  bool chosen_place = false;       // received where the user chose ("Save as"), not the received-files folder
  std::string guid;                // a sending node's transfer GUID, else empty
  QImage icon;                     // the node's file icon (may be null)
};

// What the chat window asks of its transfer list. The node operations default to a list that
// holds nothing (message_form_files.cpp), so a list made only for showing needs none of them.
class IChatFileList {
 public:
  virtual ~IChatFileList() = default;
  // True while a transfer of the list has not finished.
  virtual bool has_unfinished() const = 0;
  // Cancels every unfinished transfer, telling the peers.
  virtual void cancel_all() = 0;
  virtual void set_visible(bool visible) = 0;
  virtual bool visible() const = 0;
  virtual void set_bounds(int left, int top, int width, int height) = 0;
  virtual void update_scroll() = 0;

  // A sending node for a file (peer 0: a group file; offline: through the server) or a folder.
  virtual void add_send_file(const std::u16string& path, uint32_t peer_uid, bool forced, bool offline);
  virtual void add_send_folder(const std::u16string& path, uint32_t peer_uid, uint64_t total_size);
  // A receiving node for an offer of the peer, or for a file that waits on the server.
  virtual void add_recv_file(std::unique_ptr<tag_file_offer> offer);
  virtual void add_recv_offline(std::unique_ptr<tag_file_data> row);
  // True when a node that has not stopped has this path.
  virtual bool is_file_in_transfer(const std::u16string& path) const;
  // The node of a key; false when the list holds none.
  virtual bool find_node(uint32_t key, TChatFileNode* out) const;
  // The sending node whose transfer record has this address (compared, never read).
  virtual bool find_node_by_record(const void* record, TChatFileNode* out) const;
  // The key of the receiving node of a peer's offer key; 0 when none.
  virtual uint32_t find_recv_node_by_offer(uint32_t offer_key) const;
  // The key of the sending node of one of the own offers; 0 when none.
  virtual uint32_t find_send_node_by_offer(uint32_t offer_key) const;
  // Ends a node without telling the peer; with delete_row its stored transfer row goes too.
  virtual void cancel_node(uint32_t key, bool delete_row);
  // The sending node of that offer key starts on the connection the listener accepted.
  virtual bool start_send(uint32_t offer_key, Ttcp_sender* sender);
  // Lays the nodes out again and tells the window whether any still shows (8032 / 8033).
  virtual void relayout_and_notify();
  // An advert notice for the list's own text banner (7525 and 7531 refresh it, 7534 closes it).
  virtual void advert_notice(uint32_t /*msg*/) {}
  // The relay refused to reach that receiver (2014): the offers to him not yet started say so.
  virtual void relay_refused(uint32_t receiver_uid, const std::string& text);
  // Cancels what still runs (telling the peers) and removes every node at once.
  virtual void end_all();
  // The sending nodes, and the start of every upload that waits for the Send button (group files).
  virtual int count_send_nodes() const;
  virtual void start_pending_offline();
  // The GUID of the sending node whose record holds the GUID text at `text` (as a node reports its
  // upload's start); empty when no node of the list holds it.
  virtual std::string sender_guid(const void* text) const;
  // The nodes as the test control reads them (name, kind, state, the buttons' names).
  virtual QJsonArray test_nodes() const;
};

// Makes a window's transfer list: parent panel, skin folder of the list, the owning window and the
// show-all flag (1 for the multi-party window). Null: the window keeps an empty list of its own.
using TChatFileListFactory = std::function<std::unique_ptr<IChatFileList>(
    QWidget* parent, const std::string& skin_folder, HWND owner, bool show_all)>;
extern TChatFileListFactory g_make_chat_file_list;

class Tfrm_messageform : public TFormSkinParent, public TestFactSource {
 public:
  enum Kind : int32_t { kNone = -1, kUser = 0, kClub = 1, kMulti = 2 };
  enum Page : int32_t { kPageVoice = 0, kPageFile = 1, kPagePaint = 2, kPageText = 3 };
  // Member tree nodes: the user id (or department / group id) under Qt::UserRole, the node's kind
  // and its check state (0 unchecked, 1 partly, 2 checked) under these roles.
  enum NodeKind : int32_t { kNodeDept = 0, kNodeUser = 1, kNodeGroup = 2, kNodeRoot = 3 };
  static constexpr int kNodeKindRole = Qt::UserRole + 1, kCheckRole = Qt::UserRole + 2;
  static constexpr int kCaptionHeight = 84;
  static constexpr int kMinWidth = 470, kMinHeight = 400;
  static constexpr int kDefaultWidth[3] = {540, 600, 600};
  static constexpr int kDefaultHeight[3] = {510, 510, 460};
  static constexpr int kFileListWidth = 650, kFileListSide = 248;
  static constexpr int kCascadeStep = 24;  // a new window's offset from the one before
  static constexpr int kCascadeCycleShift = 8;  // each new round of the cascade starts this much further right
  static constexpr int kDefaultTalkHeight = 150;
  // Link tags of the view above this are club members' names (the base plus the user id); tags
  // between its negative and it are transfer entries.
  static constexpr int kSenderTagBase = 50000;

  explicit Tfrm_messageform(QWidget* owner);
  ~Tfrm_messageform() override;

  // ---- operations other parts use ----
  void init_user_chat(uint32_t uid);
  void init_club_chat(uint32_t cid);
  void init_multi_chat();
  void set_kind(int32_t new_kind);
  uint32_t peer_user_id() const { return kind == kUser && peer_present_ ? target_id : 0; }
  uint32_t club_id() const { return kind == kClub ? target_id : 0; }
  void cancel_transfers();
  void refresh_member_list();
  void refresh_records();
  void on_user_deleted(uint32_t uid);
  void show_file_list();
  void show_in_view_notice(const QString& text);
  // Shows a received record in the view once: a record whose id was shown before is ignored.
  // On the text page it ends the typing indication.
  void show_incoming_message(const tag_db_message& record);

  // ---- the conversation (message_form_talk.cpp) ----
  // Writes one record into a view: its sender line (the name a link in a club window), then its
  // text in the style of its font spec (a spec counts only when its "^|" starts below 128; an
  // incoming spec equal to the last one reuses its style, with own_font set every record makes
  // its own), objects as clip controls or placeholder pictures; its package is unpacked for
  // this window. name_colour: the sender line's colour (0x00BBGGRR).
  void render_message(Tgui_richview* view, const tag_db_message& record, bool own_font, TColor name_colour);
  // Clears the view and shows the last `count` stored messages of the party, then a line; the
  // number of rows shown (0: the "no history" notice).
  int show_recent_history(int count);
  // A window that opens shows the party's last `count` stored messages already seen, greyed as the
  // recent history shows them, above a line; the rows still waiting to be shown follow as new.
  // Nothing (no notice either) without such rows. Returns how many it showed.
  int show_opening_history(int count);
  // The send button and the send keys: the refusals in order, the own echo, the record stored
  // and sent, then the clean-up (editor cleared, the send delay armed).
  void send_from_editor();
  // Builds the record of the window's kind and stores then sends it (kinds 0 and 1) or sends it
  // once to every recipient and stores a copy per recipient (kind 2). False when nothing went.
  bool send_message(const std::u16string& text, const std::string& package_name,
                    const std::vector<uint32_t>& recipients);
  // The checked user nodes of the member tree (not the own user; with only_online not those at
  // state 3 or more), each user once; the count.
  int collect_multi_recipients(bool only_online, std::vector<uint32_t>& out);
  // Send is enabled only while a message can go (online, the peer still in the directory) and there
  // is something to send: text on the text page, the drawing, clip or files on the others.
  void update_send_button();
  void rhv_editChange(TObject* Sender);
  void on_editor_changed();
  // Command 33 to the peer (the typing notice).
  void send_typing_notice();
  void hide_typing();
  // Tool-bar command 7: command 27 to the peer, within its cool-down and rights.
  void nudge();
  // The history menu's items by their tags (2 last 15, 3 ask for a count, 4 clear, 5 history window).
  void history_menu_click(int tag);
  // Seam: the record to the message transceiver (push text, recipients of kind 2); null: the
  // client's own. Fixed packets leave through the client's one sender (packet_sender.h).
  std::function<bool(const tag_db_message&, std::string_view, const std::vector<uint32_t>*)> send_record;
  // Asks for a text (title, prompt, answer); false when cancelled. Null: an input dialog.
  std::function<bool(const QString&, const QString&, QString*)> ask_text;
  // Message 2068: an object of a shown message has been unpacked (file and object number): a
  // clip goes to its control, a picture replaces its placeholder. False when nothing took it.
  bool show_downloaded_object(const std::string& path, uint32_t number);
  // ---- pictures, drops, the clipboard and uploads (message_form_pictures.cpp) ----
  // Inserts a picture file at the editor's caret under the next object number and records it in
  // the conversation's object store (delete_after: a temporary copy, deleted once packed). False,
  // nothing inserted, when the file is missing, no picture, or the editor is disabled.
  bool insert_picture(const std::string& path, bool delete_after);
  // Files dropped on the window or pasted as a file list: pictures go into the editor (unless the
  // option sends every file as a file), the rest are handed on as files by their kind.
  void drop_files(const QStringList& files);
  // Ctrl+V in the editor: a file list (copied, not cut), a picture (saved as a PNG in the
  // temporary folder) or text (a text naming a picture of the user's own folders or the program's
  // misc folder after its first ":" inserts that picture; any other text is inserted as text).
  void paste_from_clipboard();
  // True for a pasted file name that may become a picture: an existing file inside the user's
  // data folder or the program's misc folder.
  static bool may_paste_as_picture(const std::string& path);
  // The picture tool-bar button: a file dialog in the stored picture folder.
  void choose_picture();
  // A quick reply chosen from the main window's menu: the phrase file's font becomes the
  // editor's and its text goes in at the caret, emoticon codes as pictures. A missing or empty
  // file inserts nothing.
  void insert_quick_reply(const std::string& path);
  // Queues the upload of a sent message's object package (kinds 0-2); the queue owns the task.
  void upload_package(const std::string& package_name, const std::string& package_path);
  // The upload seam: (local path, form text, task). Null: the client's upload queue, reporting to
  // the main window.
  std::function<void(const std::u16string&, const std::u16string&, std::unique_ptr<tag_http_task>)> queue_upload;
  // Picture fitting: wide pictures of the view narrowed to the view, tall ones of the editor
  // lowered to the editor (while the view option is on).
  void fit_view_pictures();
  void fit_editor_pictures();
  bool zoom_pictures() const;
  void set_zoom_pictures(bool on);
  // The view's clicks: a tagged link (a sender's name in a club window opens a chat with that
  // user), a double click on a picture saves a copy in the temporary folder and opens it.
  void rhv_viewJump(Tgui_richview* view, int tag);
  void rhv_viewDblClick();
  // A click on the view (after the view handled it): while the one picture selected is a
  // transfer's card ("file:N"), every second such click opens entry N's file (action 1).
  void rhv_viewClick();
  // Selects the picture under a point of the view's viewport alone (a left click on a picture,
  // a right click before the menu); false when the point is on no picture.
  bool select_picture_at(QPoint viewport_point);
  void install_view_events();
  // An object of the own echo: a clip control for a recorded clip, else the picture "view:N".
  void show_own_object(Tgui_richview* view, uint32_t number);
  // A new file name in the temporary folder with the extension (".png", ".snd").
  static std::string new_temp_file(const char* extension);
  // Opens the copy of a double-clicked picture; null: the desktop's opener. True when opened.
  std::function<bool(const std::string&)> open_picture_copy;
  // The copies double clicks made, in order.
  const std::vector<std::string>& opened_pictures() const { return opened_pictures_; }
  // Another user's state changed (the main window calls every open chat window): the notice and
  // the offline tip in the peer's window, the member trees sorted again.
  void on_user_state_changed(uint32_t uid, uint32_t terminal, uint32_t online);
  void show_offline_tip();
  // Shows the phone mark for the peer's terminal value (hidden unless 2, 3 or 4).
  void show_phone_icon(uint32_t terminal);
  bool select_pressed_ = false;  // lbl_selecttype held down (drawn one pixel down and right)
  // The photo-shape view option ("capture"/"ckb_photoshape", on unless set off).
  bool photo_shape_option() const;
  // The conversation's objects (pictures inserted, clips recorded); made at first use.
  std::unique_ptr<Tfun_temp_custom> temp_objects;

  // ---- top buttons, capture, pages and progress (message_form_actions.cpp) ----
  void tbt_clubClick(TkvFlatButton* button);
  void start_capture();
  void select_page(int new_page);
  void spb_recordClick();
  void paint_record_progress(TObject* Sender);
  void begin_progress();
  void set_progress(int position, int count);
  void end_progress();
  // Message 2061: a multi-party file sent through the server is recorded once per recipient.
  void record_multi_file(const tag_file_data* row);
  std::unique_ptr<Tgui_velpaint> velpaint;
  std::unique_ptr<TWave_Record> recorder;
  // The animated recording mark shown in img_mic (misc/default/record.gif; null without it).
  QMovie* record_mark = nullptr;
  // The record button's picture and hint and the recording mark for `recording`.
  void show_record_look();
  Tfrm_progressform* progress = nullptr;
  int progress_shown = 0;  // how many progress steps were shown (tests)

  // The last font specs and their view styles (own echoes and incoming messages).
  std::u16string own_font_spec, peer_font_spec;
  int own_style = 3, peer_style = 3;

  // ---- files (message_form_files.cpp) ----
  // The send-file command by kind: one-to-one chooses a file, a club opens the multi-party window
  // on its members at the file page, the multi-party window turns to its file page.
  void send_file_command();
  // The open dialog, then send_chosen_file.
  void choose_file();
  // The folder picker, then the folder checks and the list.
  void send_folder();
  void send_dropped_folder(const std::u16string& path);
  // Direct to the peer unless the force-server flag is set or the window is multi-party.
  void send_chosen_file(const std::u16string& path);
  void send_file_direct(const std::u16string& path);
  void send_file_through_server(const std::u16string& path, bool forced);
  void send_group_file_click();
  void send_dropped_group_file(const std::u16string& path);
  // Incoming offers and files waiting on the server (the main window's handlers).
  void add_file_offer(std::unique_ptr<tag_file_offer> offer);
  void add_offline_offer(std::unique_ptr<tag_file_data> record);
  // True when the transfer list has a node that has not stopped.
  bool has_active_transfers() const;
  // The sending node of that offer key starts on the listener's connection (2251).
  bool start_sending_node(uint32_t offer_key, Ttcp_sender* sender);
  // The peer's answer to one of the own offers (2232 cancelled after accepting, 2233 refused):
  // the notice of the sending node of that offer key.
  void offer_answered(bool refused, uint32_t offer_key);
  // The relay refused to reach the peer (2014): the offers not yet started show its text.
  void relay_refused(const std::string& text);
  // Ends every transfer of the window at once (the listener that serves them goes away).
  void end_transfers();
  // Action 1 opens the node's file or folder, action 2 the folder that holds it.
  void open_transfer_link(uint32_t key, int action);
  // A link of the view: a positive tag is action 1 on that key, a negative one action 2.
  void open_transfer_link_tag(int tag);
  // A picture item of the view clicked (every second click, rhv_viewClick): a file card ("file:"
  // and the key) is action 1 on that key; other names do nothing.
  void file_card_clicked(const QString& item_name);
  // The group-file notice 1006 to the ticked recipients once the group file reached the server.
  void send_group_file_notice(uint32_t key);
  // The notices written into the view.
  void notice_sent(uint32_t key);
  void notice_received(uint32_t key);
  void notice_own_send_cancelled(uint32_t key, bool flag);
  void notice_own_receive_cancelled(uint32_t key, bool flag);
  // receiving: the peer cancelled the sending (2232) or the receiving side (2233).
  void notice_peer_cancelled(uint32_t key, bool receiving);
  // second: the second text (2235).
  void notice_offer_withdrawn(uint32_t offer_key, bool second);
  void notice_offer_moved_offline(uint32_t offer_key);
  void notice_offline_transfer(const tag_file_data& record, int notice_kind);
  void notice_too_big(uint32_t key);
  // The server's refusal text and the local path of the refused node.
  void notice_blocked(const std::string& reply, const std::u16string& path);
  void notice_open_failed(bool folder);
  // The file or folder is there, but no program of the desktop could be started to open it.
  void notice_no_opener(bool folder);
  // "time used" and speed texts of a node.
  void format_transfer_times(const TChatFileNode& node, std::u16string& used, std::u16string& speed) const;
  // The node's card as a "file:" picture (tag 100000) on a new paragraph.
  void add_file_card(const TChatFileNode& node);
  void on_transfer_list_empty();
  void layout_file_panel();
  // The file menu's items and the group-file button (made once by the constructor).
  void install_file_handlers();
  // The group-file notice's body before compression: own id, three zero words, the 64-bit size,
  // the UTF-8 name, the GUID and the time, each text zero-terminated.
  static std::vector<uint8_t> group_file_body(uint32_t own, uint64_t size, const std::u16string& name,
                                              const std::string& guid, const std::u16string& time);
  // The folder opener of received files (action 2 and folders) and the file opener, by the
  // client's one rule for received files. Null: open_file_target.
  std::function<bool(const QString& path, const QString& inside, bool folder)> open_target;

  // ---- texts, skin and layout ----
  void apply_texts();
  void apply_skin();
  void apply_fonts();
  void update_title();
  void set_peer_title();
  void layout();
  void layout_voice_page();
  // Where the offline notice of the talk area ends (left of the page buttons).
  int notice_right() const;
  void place_top_buttons();
  // The input follows the session: greyed while offline or the peer is gone, enabled again when the
  // session returns. The control that had the keyboard focus when the input was greyed gets it back
  // then, unless the user put the focus elsewhere meanwhile.
  void on_session_state();
  // True while the window may send: signed in, and a one-to-one peer still in the directory.
  bool may_send() const;
  // The window's notice that a picture chosen or pasted as picture data cannot be read (cut short,
  // empty, or past the pixel bound); nothing is inserted.
  void tell_unreadable_picture();
  bool has_chat_ad() const;
  void show_chat_ad();
  bool open_chat_ad();
  void close_chat_ad();
  void create_ad_banners();
  // True while the banner shows an advert.
  bool text_banner_shows() const;
  bool image_banner_shows() const;
  void paint_subtitle(TkvPaintBox* box);
  void on_skin_paint(TkvPaintBox* box) override;
  bool hit_test_client(int x, int y) override;
  void on_title_click(TObject* sender) override;
  void on_icon_click(TObject* sender) override;

  // ---- member tree (message_form_members.cpp) ----
  // Club: the owner under one root, the other members under another. Multi-party: the fills
  // below replace the tree and check every node.
  void fill_club_member_tree();
  void show_dept_tree();
  // The multi-party tree after a colleague still listed joined or left a department: he has one
  // row under each department row of his, and none under the others. False when he is no longer
  // listed (his rows are the caller's to drop).
  bool sync_member_rows(uint32_t uid);
  void show_dept_members(uint32_t did);
  void show_group_members(uint32_t gid);
  void show_club_members(uint32_t cid);
  // Users of each node in order: online before offline, then by the directory's sort index.
  void sort_member_tree();
  void clear_member_tree();
  // A check box click: the node and its descendants change, its ancestors follow (checked when
  // every child is, unchecked when none is, partly otherwise).
  void toggle_member_check(QTreeWidgetItem* node);
  void set_member_check(QTreeWidgetItem* node, int state);
  void set_all_checks(int state);
  // The number of user nodes in the tree.
  int member_count() const;
  // The user id of the selected user node, 0 when none.
  uint32_t selected_member() const;
  // The member menu's items by their tags (1 chat, 2 send files, 4 information, 5 history).
  void member_menu_click(int tag);

  // ---- state ----
  void refresh_peer();
  void disable_input();
  void shake();
  void shake_step();
  void stop_other_clips();
  void on_view_clip_started(uint32_t clip_id);
  void stop_recording();
  void set_typing(bool visible);
  void install_editor_keys();
  void install_member_tree();
  void copy_to_user_folder(const std::string& path);

  // ---- form events and the window procedure ----
  void FormCreate(TObject* Sender) override;
  void FormShow(TObject* Sender) override;
  void FormCloseQuery(TObject* Sender, bool& CanClose) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void FormResize(TObject* Sender) override;
  void FormShortCut(TWMKey& Msg, bool& Handled) override;
  void WndProc(TMessage& Message) override;
  void CreateParams(TCreateParams& Params) override;

  // ---- published handlers ----
  void pbx_cancel_butClick(TObject* Sender);
  void pbx_send_butClick(TObject* Sender);
  void pbx_send_option_butClick(TObject* Sender);
  void pbx_subbutClick(TObject* Sender);
  void tmr_delay_refresh_uiTimer(TObject* Sender);
  void tmr_flashscreenTimer(TObject* Sender);
  void tmr_ad_refintTimer(TObject* Sender);
  void tmr_refresh_inputingIconTimer(TObject* Sender);

  // ---- controls (declaration order) ----
  TPopupMenu* ppm_typemenu = nullptr;
  TMenuItem *mmu_type01 = nullptr, *mmu_type02 = nullptr;
  TPopupMenu* ppm_capturemenu = nullptr;
  TMenuItem *mmu_minform = nullptr, *mmu_hotkey = nullptr;
  TPanel* pnl_workarea = nullptr;
  TkvPaintBox* pbx_drawhistorybg = nullptr;
  TkvPaintBox* pbx_drawtalkbg = nullptr;
  TPanel* spl_bottom = nullptr;
  TkvPaintBox* pbx_subbut_record = nullptr;
  TkvPaintBox* pbx_subbut_file = nullptr;
  TkvPaintBox* pbx_subbut_paint = nullptr;
  TkvPaintBox* pbx_subbut_message = nullptr;
  TPanel* pnl_velpaint = nullptr;
  TPopupMenu* ppm_erasemenu = nullptr;
  TMenuItem* mmu_paintclearall = nullptr;
  TTimer* tmr_delay_send = nullptr;
  TTimer* tmr_delay_refresh_ui = nullptr;
  TTimer* tmr_refresh_inputingIcon = nullptr;
  TTimer* tmr_delay_send_inputing_cmd = nullptr;
  TTimer* tmr_flashscreen = nullptr;
  TTimer* tmr_ad_refint = nullptr;
  TPopupMenu* ppm_historymenu = nullptr;
  TMenuItem *mmu_his_today = nullptr, *mmu_his_yestoday = nullptr, *mmu_his_last15 = nullptr,
            *mmu_his_custom_last = nullptr, *mmu_viewhistory = nullptr, *mmu_hisclear = nullptr;
  TPanel* pnl_accessories = nullptr;
  TLabel* lbl_filesremark = nullptr;
  TkvFlatButton* but_sendgroupfile = nullptr;
  TCheckBox* ckb_shownotify = nullptr;
  TPopupMenu* ppm_clubuser = nullptr;
  TMenuItem *mmu_adduser = nullptr, *mmu_sendmsgx = nullptr, *mmu_sendfilesx = nullptr, *mmu_viewinfox = nullptr,
            *mmu_viewtalkhisx = nullptr, *mmu_deluser = nullptr, *mmu_disbandclub = nullptr, *mmu_exitclub = nullptr;
  TPanel* pnl_bg = nullptr;
  TPanel* spl_right = nullptr;
  TkvPaintBox* pbx_rightbg = nullptr;
  TPopupMenu* ppm_photomenu = nullptr;
  TMenuItem *mmu_viewinformation = nullptr, *mmu_ontop = nullptr, *mmu_close1 = nullptr;
  TCheckBox* ckb_onlyonline = nullptr;
  TLabel* lbl_selecttype = nullptr;
  TPopupMenu* ppm_filemenu = nullptr;
  TMenuItem *mmu_sendfile = nullptr, *mmu_senddir = nullptr, *mmu_sendofflinefile = nullptr, *mmu_filesetting = nullptr,
            *mmu_filehistory = nullptr;
  TTreeView* tvw_msgformlist = nullptr;
  TImageList* igl_treestate = nullptr;
  Tgui_richview* rhv_view = nullptr;
  Tgui_richedit* rhv_edit = nullptr;
  TkvFlatButton* tbt_sendfile = nullptr;
  TkvFlatButton* tbt_club = nullptr;
  TkvFlatButton* tbt_messagegroup = nullptr;
  TkvFlatButton* but_sendmsg = nullptr;
  TkvFlatButton* but_close = nullptr;
  TkvFlatButton* but_sendoption = nullptr;
  TPanel* pnl_record = nullptr;
  TImage* img_mic = nullptr;
  TSpeedButton* spb_record = nullptr;
  TkvPaintBox* pbx_recordprogress = nullptr;
  TPanel* pnl_phoneicon = nullptr;
  TImage* img_phoneicon = nullptr;
  // The advert banners: text adverts in the bottom strip left of the buttons, image adverts in
  // the caption area (made by create_ad_banners).
  static constexpr uint32_t kTextBannerSlot = 1002, kImageBannerSlot = 2001;
  std::unique_ptr<Tad_gui_textlink> ad_text_banner;
  std::unique_ptr<Tad_gui_imagelink> ad_image_banner;

  // ---- fields ----
  int32_t page = kPageText;
  int32_t kind = kNone;
  uint32_t target_id = 0;
  // The department the conversation was opened under (a colleague's row of it), 0 for the
  // colleague's first one; the title names it while he is in it.
  uint32_t title_dept = 0;
  HWND owner_window = 0;
  int32_t nudge_cooldown = 0;
  bool select_all = false;
  std::set<uint32_t> shown_ids;
  bool file_list_shown = false;
  // How much wider the window became to show the transfer list; given back when the list empties.
  int widened_for_files_ = 0;
  int32_t send_delay = 0;
  int32_t typing_frames[4] = {472, 488, 504, 520};
  int32_t typing_frame = 0;
  int32_t typing_cycles = 0;
  bool typing_down = false;
  bool change_handled = false;
  bool closing_flag = false;
  bool typing_visible = false;
  bool recording = false;
  bool offline = false;  // the input area's offline look is on
  HDC state_icons = nullptr;  // the skin's state-icon strip while loaded (borrowed)
  Ikvview* ad_view = nullptr;
  Tgui_photoview* photo = nullptr;
  std::unique_ptr<Tgui_messagefrm_toolbar_for_edit> edit_toolbar;
  std::unique_ptr<Tgui_messagefrm_toolbar_for_paint> paint_toolbar;
  std::unique_ptr<IChatFileList> file_list;

  // The peer's record (kind 0) or the club's (kind 1) as the directory holds it now; null when
  // there is none. Valid until the directory changes: callers hold the directory's read lock.
  const tag_user_data* peer() const;
  const tag_ui_clubdata* club() const;
  // True while the window has a peer (it was not deleted).
  bool has_peer() const { return kind == kUser && peer_present_; }

  // Test and diagnostic views.
  // The ids show_incoming_message wrote, in order.
  const std::vector<uint32_t>& received_records() const { return received_; }
  const std::vector<QString>& notices() const { return notices_; }
  // The files of received pictures that replaced their placeholders, in order.
  const std::vector<std::string>& shown_pictures() const { return shown_pictures_; }
  int shakes() const { return shakes_; }
  // The shake moves made so far.
  int shake_steps() const { return shake_steps_; }
  // The subtitle line's text as last painted, and whether the typing icon was drawn.
  const QString& subtitle_text() const { return subtitle_; }
  // The caption text drawn into the caption bar (club and multi-party windows).
  const QString& painted_caption() const { return painted_caption_; }
  // What a road test reads of the window: its kind and target, the subtitle line as painted, the
  // records it was given to show, the notices written into its view and the files of the received
  // pictures it shows.
  QJsonObject test_facts() const override;

  // The client's geometry store for the kind's size (null: g_run_base).
  static void store_geometry(Tfrm_messageform* form);

 private:
  // A window-message row: its handler alone (kOwn), or its handler and then the base procedure
  // (kThenBase). One row per number; the window procedure looks nothing up beside the table.
  enum class RowStep : uint8_t { kOwn, kThenBase };
  using Row = tag_number_row<RowStep, void (Tfrm_messageform::*)(TMessage&)>;
  static const Row* find_row(uint32_t msg);
  void ask_club_notice(uint32_t cid);
  void finish_multi_fill();
  void make_file_list(bool show_all);
  void place_side_panel(int width);
  void drop_ad_view();
  void paint_talk_background(TObject* Sender);
  void paint_history_background(TObject* Sender);
  void paint_right_background(TObject* Sender);
  void set_button_glyph(TkvFlatButton* button, const char* image);
  void splitter_drag(TPanel* splitter, bool vertical);

  // Handlers of the window-message table.
  void on_min_max(TMessage& m);
  void on_syscommand(TMessage& m);
  void on_swallow(TMessage& m);
  void on_drop_files(TMessage& m);
  void on_language(TMessage& m);
  void on_broadcast_task(TMessage& m);
  void on_object_package(TMessage& m);
  void on_emoticon(TMessage& m);
  void on_club_relay(TMessage& m);
  void on_peer_changed(TMessage& m);
  void on_insert_picture(TMessage& m);
  void on_emoticon_file(TMessage& m);
  void on_title_dept(TMessage& m);
  void on_multi_file(TMessage& m);
  void on_virus_check(TMessage& m);
  void on_disk_full(TMessage& m);
  void on_object_shown(TMessage& m);
  void on_nudge(TMessage& m);
  void on_canvas(TMessage& m);
  void on_ignored(TMessage& m);
  void on_skin(TMessage& m);
  void on_view_options(TMessage& m);
  // The send-key menu's check from the options ("Enter sends" or "Ctrl+Enter sends").
  void show_send_key();
  void on_object_packed(TMessage& m);
  void on_records(TMessage& m);
  void on_capture(TMessage& m);
  void on_restore(TMessage& m);
  void on_photo(TMessage& m);
  void on_club_text(TMessage& m);
  void on_club_members(TMessage& m);
  void on_member_joined(TMessage& m);
  void on_typing(TMessage& m);
  void on_texts_changed(TMessage& m);
  void on_caption_again(TMessage& m);
  void on_dept_tree(TMessage& m);
  void on_user_removed(TMessage& m);
  void on_member_gone(TMessage& m);
  void on_signed_in(TMessage& m);
  void on_ad_settings(TMessage& m);
  void on_session(TMessage& m);
  void on_hover(TMessage& m);
  void on_toolbar(TMessage& m);
  void on_text_banner(TMessage& m);
  void on_image_banner(TMessage& m);
  void on_banner_closed(TMessage& m);
  void on_file_node(TMessage& m);
  void on_broadcast_file(TMessage& m);
  void on_voice_frames(TMessage& m);
  void on_clip_started(TMessage& m);
  void on_recording_started(TMessage& m);
  void on_upload_failed(TMessage& m);
  void on_board_cursor(TMessage& m);
  void on_fast_reply(TMessage& m);
  void on_upload_refusal(TMessage& m);
  void on_offer_signal(TMessage& m);
  void on_offer_record(TMessage& m);
  // Files (message_form_files.cpp).
  void write_notice_line(const std::u16string& line);
  bool check_file_to_send(const std::u16string& path, bool full_path_when_empty, uint64_t& size);
  void send_checked_folder(const std::u16string& path, bool from_menu);
  bool group_file_allowed();

  bool peer_present_ = false;
  bool closing_ = false;
  // While the input is greyed: the control that had the keyboard focus before, and where the focus
  // went when it was greyed.
  QPointer<QWidget> focus_before_grey_;
  QPointer<QWidget> focus_while_grey_;
  int shakes_ = 0;
  std::deque<QPoint> shake_moves_;  // the moves of the shakes under way
  QTimer* tmr_shake_ = nullptr;
  int shake_steps_ = 0;
  std::vector<uint32_t> received_;
  std::vector<std::string> opened_pictures_;
  int file_card_clicks_ = 0;  // clicks on transfer cards of the view so far
  std::unique_ptr<Tfun_droptarget> drop_target_;
  Tclip_table clips_;  // object number -> clip control of the view that waits for its file
  std::vector<QString> notices_;
  std::vector<std::string> shown_pictures_;
  QString subtitle_;
  QString painted_caption_;
  std::vector<std::unique_ptr<uint32_t>> tree_records_;
  QPoint drag_origin_;
  int drag_start_ = 0;
  TWndMethod view_proc_;  // the view's window procedure before the clip hook
};

// Gives the input area (editor or drawing panel) its background colour in every state.
void set_input_colour(QWidget* editor, TColor colour);

// The push text of a one-to-one message as UTF-8: the own display name, " : " and the summary,
// which is the message text without its font prefix cut to 64 characters, replaced by
// photo_text or voice_text when it is at least 8 characters long and starts "/tt:2" or "/au:2",
// else with every "#" made a blank. Never more than 511 bytes, cut between characters.
std::string make_push_text(std::u16string_view own_name, std::u16string_view text, std::u16string_view photo_text,
                           std::u16string_view voice_text);

// The chat windows open now, in registry order.
std::vector<Tfrm_messageform*> open_chat_windows();

}  // namespace kv
