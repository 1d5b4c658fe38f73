// Start-up of the client program korvu: the timing line, the application object set up so that
// nothing shows until the main window decides to show itself, the main window as the only form
// made at start, the test control when a test asked for it, and the message loop.
//
// Under the test control only, two more variables of a road test take effect:
// KORVU_TEST_REFUSE_DIRECT=1 makes the transfer listener refuse connections, and
// KORVU_TEST_FAKE_AUDIO=1 replaces the sound server's devices with fakes (a microphone giving a
// tone, a speaker that plays at real pace into memory). Without the test control neither is read,
// so a normal run always records and plays through the sound server.
//
// Ownership: run_client owns the application objects for the life of the program; the main
// window is owned by the application (the main form). User interface thread only.
#pragma once
#include <functional>

#include "client/platform/forms.h"

namespace kv {

// Writes the start-up timing line to the debug output ("&&&&& StartTime 3 : <ticks> ...").
void write_start_timing_line();
// Sets the application up: no task-bar entry of its own, hints off, the main form not shown by the
// message loop, the application window hidden, the title "Korvu".
void prepare_application(TApplication& app);
// Creates the main window through the application's form factory (it becomes the main form).
// The chat windows get their transfer list maker (the transfer list of client/transfer).
void install_chat_file_list();
TForm* create_main_window(TApplication& app);
// Runs `body` with the application object made (unless one exists already); a failure it throws
// is logged and shown in a message box while that object still stands. Returns 0 in every case.
int run_guarded(int argc, char** argv, const std::function<void()>& body);
// The whole start-up: returns 0 in every case.
int run_client(int argc, char** argv);

}  // namespace kv
