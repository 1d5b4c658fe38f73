// The club search and joining dialogs.
//
// Tfrm_findclubform: searches the kernel's clubs by keyword (in the session's code page, at most
// 255 bytes) or lists all of them (a list download of kind 17); the result lists the clubs whose
// creator the client knows, with member count and joining rule, a member icon on the clubs the
// user is in already. Joining an open club sends 310 at once (the kernel's 310 back marks the row
// and counts the user; a club the user is in is not offered again; the kernel's 311 says why it
// refused); a club that needs the owner's approval opens Tfrm_joinclubform; a hidden club is not
// joinable.
//
// Tfrm_joinclubform: the request text, sent to the club's creator as a chat record of kind 5.
//
// Tfrm_joinclubverifyform: for the owner, a request (kind 5) to accept or refuse: accepting sends
// 310 for the requester and waits, hidden, for the kernel's word (the main window hands it on):
// its 310 of the new member sends the answer of kind 6; its 311 tells the owner why the requester
// was not let in, and the requester is sent nothing. Refusing sends only the answer of kind 7,
// which carries the club's name. For the requester, the answer (kind 6 or 7) to read.
//
// Ownership: the search dialog is one instance (g_findclubform), made by show_findclub_form and
// freed when it closes, which clears the pointer and detaches its result table from the session so
// a late answer writes nowhere. The join and verify dialogs are made per use and free themselves
// when they close. User interface thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/session/directory_records.h"
#include "client/skin/skinparent.h"
#include "client/store/db_message.h"
#include "framework/club_packets.h"

namespace kv {

class Trun_findclubs;
class TTimer;

// Where the club dialogs' requests and records go: requests through the client's one sender
// (packet_sender.h); records to the message transceiver unless a test puts its own here (true when
// it took the record). Each send says whether anything went out: offline nothing does, and the
// dialog tells the user so instead of going on as if it had (club_offline_box).
struct Tclub_senders {
  std::function<bool(const tag_db_message&)> record;
  bool send(const std::vector<uint8_t>& p) const;
  bool send(const tag_db_message& rec) const;
};

// The box that tells the user a club dialog's request or answer did not go (the session is
// offline); the dialog stays as it was so that he may try again.
void club_offline_box(QWidget* owner);

class Tfrm_findclubform : public TFormSkinParent {
 public:
  static constexpr int kClientWidth = 535;
  static constexpr int kClientHeight = 391;
  static constexpr int kKeywordChars = 126;

  Tfrm_findclubform();
  ~Tfrm_findclubform() override;

  void apply_texts();
  // 0 the search page, 1 the result page.
  int page() const { return page_; }
  void show_page(int page);

  void but_findclubClick(TObject* Sender);
  void but_prevClick(TObject* Sender);
  void but_closeClick(TObject* Sender);
  void rbt_findallClick(TObject* Sender);
  void lvw_clublistChange(TObject* Sender);
  void spb_findclubClick(TObject* Sender);
  // The search's result arrived (2149).
  void fill_result_list();
  // The signed-in user joined the club (2150): its row gets the member icon and counts him; a box
  // says so for an open club of the list, which the join button joined at once.
  void mark_joined(uint32_t cid);
  // A club the user is in has `count` members now (2147): its row shows the count.
  void show_member_count(uint32_t cid, uint32_t count);
  // The kernel did not let the user into a club he joined with the join button (2211): a box says
  // why.
  void join_refused(const tag_club_refusal_fields& refusal);

  // The record of a result row, null for none.
  const tag_find_club* row_record(int row) const;
  Trun_findclubs* results() const { return results_.get(); }

  void FormCreate(TObject* Sender) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;

  TPanel* nbk_page0 = nullptr;
  TPanel* nbk_page1 = nullptr;
  TRadioButton* rbt_findbykeyword = nullptr;
  TRadioButton* rbt_findall = nullptr;
  TEdit* edt_keyword = nullptr;
  TLabel* lbl_remarks = nullptr;
  TLabel* lbl_clubcount = nullptr;
  TListView* lvw_clublist = nullptr;
  TkvFlatButton* spb_findclub = nullptr;
  TkvFlatButton* but_close = nullptr;
  TkvFlatButton* but_prev = nullptr;
  TkvFlatButton* but_findclub = nullptr;

  Tclub_senders senders;
  // Starts the search (the session's queued download unless a test puts its own here).
  std::function<void(const std::string& keyword, Trun_findclubs* results)> OnSearch;

 private:
  void detach_results();
  std::unique_ptr<Trun_findclubs> results_;
  std::vector<tag_find_club> rows_;
  int page_ = 0;
  bool by_keyword_ = true;
};

class Tfrm_joinclubform : public TFormSkinParent {
 public:
  static constexpr int kClientWidth = 353;
  static constexpr int kClientHeight = 260;

  Tfrm_joinclubform();
  ~Tfrm_joinclubform() override;
  void apply_texts();
  void show_club(const tag_find_club& club);
  void but_sendClick(TObject* Sender);
  void but_cancelClick(TObject* Sender);
  const tag_find_club& club() const { return club_; }

  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;

  TImage* Image1 = nullptr;
  TLabel* lbl_tips1 = nullptr;
  TLabel* lbl_tips2 = nullptr;
  TLabel* lbl_tips3 = nullptr;
  TMemo* mem_verifymsg = nullptr;
  TkvFlatButton* but_send = nullptr;
  TkvFlatButton* but_cancel = nullptr;
  Tclub_senders senders;

 private:
  tag_find_club club_;
};

class Tfrm_joinclubverifyform : public TFormSkinParent {
 public:
  static constexpr int kClientWidth = 353;
  static constexpr int kClientHeight = 296;

  Tfrm_joinclubverifyform();
  ~Tfrm_joinclubverifyform() override;
  void apply_texts();
  void show_request(const tag_db_message& record);
  void but_okClick(TObject* Sender);
  void but_cancelClick(TObject* Sender);
  // Whether the dialog waits for the kernel's word on the 310 it sent for `uid` into `cid`.
  bool awaits_join(uint32_t cid, uint32_t uid) const;
  // The kernel lets the requester in (its 310 of the member, 2151): the accepted answer goes to
  // him, and the dialog closes.
  void member_in(uint32_t cid, uint32_t uid);
  // The kernel did not let the requester in (its 311, 2211): a box tells the owner why; the
  // requester is sent no answer. The dialog closes. Refused as a member already, he is in: as
  // member_in.
  void join_refused(const tag_club_refusal_fields& refusal);

  uint32_t club_id() const { return cid_; }
  uint32_t requester() const { return requester_; }
  int32_t kind() const { return kind_; }

  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;

  TLabel* lbl_tips1 = nullptr;
  TLabel* lbl_tips2 = nullptr;
  TMemo* mem_verifymsg = nullptr;
  TRadioButton* rbt_yes = nullptr;
  TRadioButton* rbt_no = nullptr;
  TkvFlatButton* but_ok = nullptr;
  TkvFlatButton* but_cancel = nullptr;
  Tclub_senders senders;

 private:
  // Sends the answer to the requester; false when it did not go (offline).
  bool send_answer(bool accepted);
  bool awaiting_ = false;  // the 310 is sent; the kernel's word is awaited (the dialog hidden)
  uint32_t cid_ = 0;
  uint32_t requester_ = 0;
  int32_t kind_ = 0;
  bool known_club_ = false;
  std::u16string club_name_;
};

extern Tfrm_findclubform* g_findclubform;

// Opens the club search (one instance) and brings it to the front.
Tfrm_findclubform* show_findclub_form(QWidget* owner);
// Opens a verify dialog for a waiting request or answer (kinds 5 to 7). A request from the user
// whose request to the same club has a dialog open already goes to that dialog (shown with the
// newest words, or left hidden while it waits for the kernel's word), which is returned.
Tfrm_joinclubverifyform* show_joinclubverify_form(const tag_db_message& record);
// The open verify dialog that waits for the kernel's word on `uid` joining `cid`; null for none.
// Main thread; the pointer holds until the caller returns to the event loop.
Tfrm_joinclubverifyform* joinclubverify_form_awaiting(uint32_t cid, uint32_t uid);
// Why the kernel did not let `user` into the refusal's club ("The club is full: 3 of 3 members.",
// "This club no longer exists."); a reason this program does not know is said in general words.
QString club_refusal_reason(const tag_club_refusal_fields& refusal, const tag_club_refused_user& user);
// The refusal in full for the one who asked: each user not let in, by name where the user list
// has one, with the reason.
QString club_refusal_text(const tag_club_refusal_fields& refusal);

}  // namespace kv
