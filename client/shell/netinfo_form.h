// Tfrm_netinfoform: the network details another user's client reported about itself (its LAN
// address, the address the kernel saw it at, and the MAC addresses of its adapters), with a copy
// to the clipboard. show_user takes the user's id, never the record: the record is looked up
// and read under the directory's lock each time the text is made, so a record the user list
// drops in the meantime is never touched. While the record has no LAN address, each show_user
// asks that user's client once (command 34); its answer (35) fills the record and message 2247
// makes the dialog read it again.
//
// Ownership: at most one instance (g_netinfoform), made by show_netinfo_form and freed when it
// closes, which clears the pointer. User interface thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/platform/test_control.h"
#include "client/skin/skinparent.h"

namespace kv {

class Tdirectory;
struct tag_user_data;

class Tfrm_netinfoform : public TFormSkinParent, public TestFactSource {
 public:
  static constexpr int kClientWidth = 328;
  static constexpr int kClientHeight = 275;
  static constexpr size_t kCaptionChars = 255;

  Tfrm_netinfoform();
  ~Tfrm_netinfoform() override;

  // Shows the user's details; asks the user's client for them while they are missing.
  void show_user(uint32_t uid);
  uint32_t user_id() const { return uid_; }
  // How many questions (34) this dialog has sent.
  uint32_t questions_sent() const { return questions_; }
  // For a test: the shown user and the questions sent.
  QJsonObject test_facts() const override;
  void apply_texts();
  void load_skin();
  // The memo made again from the record of the shown user.
  void fill_memo();
  // The memo's lines for a record (no record: the captions with empty values).
  static std::vector<QString> memo_lines(const tag_user_data* user);

  void but_copycpClick(TObject* Sender);
  void but_okClick(TObject* Sender);

  void FormCreate(TObject* Sender) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;

  TImage* Image1 = nullptr;
  TMemo* mem_netinfo = nullptr;
  TkvFlatButton* but_copycp = nullptr;
  TkvFlatButton* but_ok = nullptr;

  // Seam: the directory (null: the running client's g_directory). Requests leave through the
  // client's one sender (packet_sender.h).
  Tdirectory* directory = nullptr;

 private:
  Tdirectory* dir() const;
  uint32_t uid_ = 0;
  uint32_t questions_ = 0;
};

extern Tfrm_netinfoform* g_netinfoform;
// Opens the dialog on the user (the open one takes the new user) and returns it.
Tfrm_netinfoform* show_netinfo_form(uint32_t uid);

}  // namespace kv
