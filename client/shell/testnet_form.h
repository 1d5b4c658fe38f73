// Tfrm_testnetform: checks whether the client reaches its login server. Each test opens a
// connection of its own (a Ttcp_socket) to the server of the network settings (the cached
// resolved address when there is one, else the host name), sends the status request (command 11)
// once connected and writes a dated report into the memo; the state light turns green when the
// server and its database answered, blue when the server answered without its database, and
// stays grey otherwise. No valid answer within ten ticks of tmr_waitrestore ends the test. The
// first test starts half a second after the dialog is made; Test starts over with an empty report
// and a new connection.
//
// Threads: the socket's events come on its own thread; the event procedure only posts them
// (KVM_TESTNET_EVENT, a copy of the event's data as the payload, the test's number) to the
// dialog, which handles them on the user interface thread and drops those of an earlier test.
// Everything else runs on the user interface thread.
//
// Ownership: at most one instance (g_testnetform), made by show_testnet_form and freed when it
// closes, which closes and deletes the test connection and clears the pointer.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "client/skin/skinparent.h"

namespace kv {

class Ttcp_socket;

// One event of a test connection, handed to the user interface thread.
struct tag_testnet_event {
  uint32_t event = 0;
  uint32_t test = 0;  // the test it belongs to
  std::string data;   // the event's bytes (a packet, a resolved address)
};

class Tfrm_testnetform : public TFormSkinParent {
 public:
  static constexpr int kClientWidth = 385;
  static constexpr int kClientHeight = 438;
  static constexpr int kWaitTicks = 10;
  static constexpr const char* kRule = "-------------------------------";

  Tfrm_testnetform();
  ~Tfrm_testnetform() override;

  void apply_texts();
  void load_skin();
  // Adds the text of the key (and an empty-looking line); with header the date and time and a
  // rule go first. Nothing for the text when the key has none.
  void add_report_line(const char* key, bool header = false);
  // Both timers off; the test connection closed and deleted.
  void stop_test();
  // A new test connection; the test's state cleared; tmr_timer on when restart is set.
  void reset_test(bool restart);
  void create_test_socket();
  // Reports the start and opens the test connection.
  void start_test();
  // Ends a failed test: the wait off, the buttons enabled, the connection closed.
  void abort_test();
  // One event of the test connection (user interface thread).
  void on_socket_event(uint32_t event, const std::string& data);

  void but_testClick(TObject* Sender);
  void but_okClick(TObject* Sender);
  void but_cancelClick(TObject* Sender);
  void tmr_timerTimer(TObject* Sender);
  void tmr_waitrestoreTimer(TObject* Sender);
  void pbx_viewstatePaint(TObject* Sender);
  // The light's colour now (0x00BBGGRR).
  TColor light_color() const;

  void FormCreate(TObject* Sender) override;
  void FormShortCut(TWMKey& Msg, bool& Handled) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;

  TLabel* lbl_info = nullptr;
  TTimer* tmr_timer = nullptr;
  TTimer* tmr_waitrestore = nullptr;
  TMemo* mem_edit = nullptr;
  TkvPaintBox* pbx_viewstate = nullptr;
  TkvFlatButton* but_cancel = nullptr;
  TkvFlatButton* but_ok = nullptr;
  TkvFlatButton* but_test = nullptr;

  std::unique_ptr<Ttcp_socket> test_socket;
  uint8_t state = 0;        // connected: the test's first connected event came
  int attempts = 0;         // answered tests since the last start
  int wait_ticks = 0;       // seconds waited for the answer
  bool outcome_flags[2]{};  // [0] the server's database answered, [1] a test was answered
  char host[128]{};         // where the current test connects
  uint32_t test_number = 0;

 private:
  struct SocketContext {
    HWND window = 0;
    uint32_t test = 0;
  };
  static void event_proc(uint32_t event, const void* data, uint32_t length, void* context);
  void add_line(const QString& line);

  std::unique_ptr<SocketContext> context_;
};

extern Tfrm_testnetform* g_testnetform;
// Opens the network test (brings the open one to the front) and returns it.
Tfrm_testnetform* show_testnet_form();

}  // namespace kv
