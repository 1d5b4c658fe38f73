// Tfrm_systemmsgform: the system-notice composer. A user holding right 10 writes a notice (a
// formatted text, or a web page address), chooses how long it shows (until closed, or a number of
// seconds), where on the screen (one of nine places with a size, or the whole screen) and to whom
// (the company directory as a tree with tri-state check boxes), previews it locally in the notice
// pop-up (nothing is sent) and sends it as one chat message of type 4 through the message
// transceiver (a message above the session's packet limit goes as a broadcast package). A copy
// ("title|||text") is stored in the local message table.
//
// Recipients: every checked user but the signed-in one, each once in tree order, however many
// departments list them. The title is cut to 511 bytes and the notice text to 8191 bytes of UTF-8
// (whole characters); a width or height that is not a whole number stops preview and sending
// with a message (not read for the whole screen).
//
// A broadcast package's upload of kind 21 that reports its end to the composer
// (KVM_BROADCAST_UPLOADED) takes that package out of the broadcast list.
//
// Ownership: at most one composer (g_systemmsgform), made by show_notice_composer, registered
// in the window list as kind 7, freed when it closes (which clears the pointer and frees the
// tree's node records). It owns its tool bar. User interface thread only.
#pragma once
#include <QGroupBox>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/conversation/rich/rhv_edit.h"
#include "client/skin/skinparent.h"
#include "client/skin/treeview.h"

namespace kv {

class Tgui_messagefrm_toolbar_for_edit;
class Tfrm_showsystemmsgform;

// What a notice says and how it shows.
struct tag_notice_choice {
  uint16_t kind = 1;      // 1 text, 2 web page address
  uint16_t seconds = 0;   // 0 until closed
  uint16_t position = 9;  // 1-9, 0 the whole screen
  uint16_t width = 438;   // 0 for the whole screen
  uint16_t height = 300;
  std::string title;  // UTF-8
  std::string text;   // UTF-8: the font spec followed by the message text or address
  std::string time;   // "%d-%02d-%02d %02d:%02d:%02d"
};

// The editor of the composer: the client's message editor whose paste inserts nothing when the
// clipboard text names an existing file after a ':' (a path copied from a file manager), while a
// web address ("://" after the ':') is pasted.
class Tnotice_editor : public Tgui_richedit {
 public:
  explicit Tnotice_editor(QWidget* parent) : Tgui_richedit(parent) {}
  bool paste() override;
  // The paste rule: true when the text is to be dropped.
  static bool names_existing_file(const QString& text);

 protected:
  void insertFromMimeData(const QMimeData* source) override;
};

class Tfrm_systemmsgform : public TFormSkinParent {
 public:
  static constexpr int kClientWidth = 664;
  static constexpr int kClientHeight = 548;
  static constexpr int kTitleBytes = 512;    // with the terminator
  static constexpr int kTextBytes = 8192;    // with the terminator
  static constexpr int kEditorChars = 8190;  // message text taken from the editor
  static constexpr uint16_t kBadSeconds = 36000;

  Tfrm_systemmsgform();
  ~Tfrm_systemmsgform() override;

  void load_texts();
  void layout();
  // Clears and refills the tree with every department and its users, then sorts it.
  void fill_tree();
  void clear_tree();
  // Sorts the tree again and repaints it (presence changed).
  void refresh_userlist();
  // A user left the directory: his rows leave the recipient tree.
  void drop_user(uint32_t uid);
  // An organisation reload: the rows of users and departments it retired leave the tree.
  void drop_gone_rows();
  // Toggles the first department node of that id (optionally clearing every check first); -1
  // and unknown ids do nothing.
  void check_department(int64_t did, bool clear_first);

  // ---- the tri-state checks ----
  static int check_of(const TTreeNode* node);
  void toggle_node(TTreeNode* node);
  void set_all(int state);
  void lbl_selectallClick(TObject* Sender);
  void lbl_onlineClick(TObject* Sender);
  // The recipients: checked users but the own one, each once, in tree order.
  std::vector<uint32_t> recipients() const;

  // ---- the notice ----
  // Validation of preview and send; false (with the message shown) when something is missing.
  bool validate();
  // Width and height as whole numbers; false (with the message shown) when one is not.
  bool read_size(uint16_t& width, uint16_t& height);
  // The choice as the controls stand (after validation), with the time text given.
  bool make_choice(tag_notice_choice& out, const std::string& time_text);
  // The inner body of the chat message: head, own id, kind, time, position, size, three texts.
  static std::vector<uint8_t> build_payload(const tag_notice_choice& c, uint32_t own_uid, uint32_t own_status);
  // The local copy's message text "title|||text", at most 8191 bytes.
  static std::string local_copy_text(const tag_notice_choice& c);

  void but_previewClick(TObject* Sender);
  void but_sendmsgClick(TObject* Sender);
  void but_closeClick(TObject* Sender);
  void rbt_msgtype1Click(TObject* Sender);
  void rbt_time1Click(TObject* Sender);
  void pbx_pos1Click(TObject* Sender);
  void tvw_userlistMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
  void draw_tree_item(TkvTreeView* tree, TTreeNode* node, TCustomDrawState state, bool& default_draw);
  QString position_text() const;

  void FormCreate(TObject* Sender) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;
  bool hit_test_client(int x, int y) override;
  void on_skin_paint(TkvPaintBox* box) override {}

  TLabel* lbl_title = nullptr;  // the caption of ledt_title
  TEdit* ledt_title = nullptr;
  TkvFlatButton* but_close = nullptr;
  TkvFlatButton* but_sendmsg = nullptr;
  TLabel* lbl_msgtxt = nullptr;
  TLabel* lbl_listtitle = nullptr;
  QGroupBox* gbx_showtime = nullptr;
  TRadioButton* rbt_time2 = nullptr;
  TRadioButton* rbt_time1 = nullptr;
  TComboBox* cbb_showtime = nullptr;
  TkvFlatButton* but_preview = nullptr;
  TLabel* lbl_timesize = nullptr;
  TImageList* igl_treestate = nullptr;
  TkvTreeView* tvw_userlist = nullptr;
  TLabel* lbl_selectall = nullptr;
  TLabel* lbl_online = nullptr;
  TkvPaintBox* pbx_drawtalkbg = nullptr;
  TkvPaintBox* pbx_treebg = nullptr;
  QGroupBox* gbx_showtype = nullptr;
  TRadioButton* rbt_msgtype2 = nullptr;
  TRadioButton* rbt_msgtype1 = nullptr;
  Tnotice_editor* rhv_edit = nullptr;
  QGroupBox* gbx_formsize = nullptr;
  TkvPaintBox* pbx_screenbg = nullptr;
  TkvPaintBox* pbx_pos[9] = {};
  TLabel* lbl_urlwidth = nullptr;
  TLabel* lbl_urlheight = nullptr;
  TLabel* lbl_urlremarks = nullptr;
  TRadioButton* rbt_fullscreen = nullptr;
  TRadioButton* rbt_customsize = nullptr;
  TEdit* edt_width = nullptr;
  TEdit* edt_height = nullptr;

  std::unique_ptr<Tgui_messagefrm_toolbar_for_edit> toolbar;
  bool select_all = false;
  uint32_t position = 9;
  // The last preview window (null once it closed).
  Tfrm_showsystemmsgform* last_preview() const;

  // Seams: where the payload goes (default: the message transceiver) and where the local copy
  // goes (default: the local message table). The sender's answer is whether it went out.
  std::function<bool(const std::vector<uint8_t>& payload, const std::vector<uint32_t>& recipients)> send_payload;
  std::function<void(const tag_notice_choice& c)> store_copy;
  // The image lists the rows draw from (the contact tree's status and department pictures and
  // its small phone marks, drawn over a user's status picture for a phone terminal).
  TImageList* state_icons = nullptr;
  TImageList* dept_icons = nullptr;
  TImageList* phone_icons = nullptr;

 private:
  const Trhv_edit& ops() const { return g_rhv_edit != nullptr ? *g_rhv_edit : own_ops_; }
  void paint_screen(TObject* Sender);
  void paint_position(TObject* Sender);
  void set_subtree(TTreeNode* node, int state);
  void draw_check_images();
  void link_look(TLabel* label);
  void show_box(const char* key, uint32_t icon);

  Trhv_edit own_ops_;
  QPointer<QWidget> preview_;
};

extern Tfrm_systemmsgform* g_systemmsgform;
// Opens the composer (brings the open one forward), clears every check and checks the department.
Tfrm_systemmsgform* show_notice_composer(uint32_t did);

}  // namespace kv
