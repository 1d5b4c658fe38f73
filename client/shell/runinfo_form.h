// Tfrm_runinfoform: five lines about the running client: the departments, colleagues and online
// colleagues the directory shows, the clubs it knows, and this computer's IPv4 address. Each line
// is a text of the language table used as a pattern with one value (format_text: a pattern never
// reads more than it is given; a missing text gives an empty line). Refresh empties the lines and
// fills them again 200 ms later from a timer, so nothing waits on the user interface thread.
//
// Ownership: at most one instance (g_runinfoform), made by show_runinfo_form and freed when it
// closes, which clears the pointer. User interface thread only.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "client/skin/skinparent.h"

namespace kv {

class Tdirectory;

class Tfrm_runinfoform : public TFormSkinParent {
 public:
  static constexpr int kClientWidth = 349;
  static constexpr int kClientHeight = 245;
  static constexpr int kRefreshDelayMs = 200;
  static constexpr size_t kLineChars = 511;

  Tfrm_runinfoform();
  ~Tfrm_runinfoform() override;

  void apply_texts();
  void load_skin();
  // Counts and fills the five lines now.
  void show_info();
  // The five lines for these values.
  static std::array<QString, 5> info_lines(uint32_t depts, uint32_t users, uint32_t online, uint32_t clubs,
                                           const std::u16string& address);

  void but_refreshClick(TObject* Sender);
  void but_closeClick(TObject* Sender);
  void tmr_refreshTimer(TObject* Sender);

  void FormCreate(TObject* Sender) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;

  std::array<TLabel*, 5> lbl_info{};
  TLabel*& lbl_info1 = lbl_info[0];
  TLabel*& lbl_info2 = lbl_info[1];
  TLabel*& lbl_info3 = lbl_info[2];
  TLabel*& lbl_info4 = lbl_info[3];
  TLabel*& lbl_info5 = lbl_info[4];
  TPanel* Bevel1 = nullptr;
  TkvFlatButton* but_refresh = nullptr;
  TkvFlatButton* but_close = nullptr;
  TTimer* tmr_refresh = nullptr;

  // Seams: the directory (null: g_directory) and the address text (null: the host name's first
  // IPv4 address, empty when there is none).
  Tdirectory* directory = nullptr;
  std::function<std::string()> local_address;
};

extern Tfrm_runinfoform* g_runinfoform;
// Opens the dialog (or brings the open one to the front), fills it and returns it.
Tfrm_runinfoform* show_runinfo_form();

}  // namespace kv
