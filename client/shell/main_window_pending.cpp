// Operations of the main window whose areas are not built yet. Each notes its call (the rows that
// reach them are tested through pending_calls()) and otherwise does nothing; a record handed over
// is freed, so nothing leaks while its real handler is missing. Timers whose handlers are here
// switch themselves off. As each area is built, its operations move to the file of that area.
#include <memory>

#include "client/conversation/sqlite_tables.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/services.h"
#include "client/conversation/db_message.h"
#include "client/session/msg_transceiver.h"
#include "client/shell/main_window.h"
#include "client/transfer/simpledownloadform.h"
#include "client/transfer/transfer_records.h"
#include "platform/codepage.h"

namespace kv {

void Tfrm_korvu_mainform::reload_language() {
  note_pending("reload_language");
}

void Tfrm_korvu_mainform::mmu_selectallClick(TObject* Sender) {
  note_pending("mmu_selectallClick");
}

void Tfrm_korvu_mainform::mmu_ie_gobackClick(TObject* Sender) {
  note_pending("mmu_ie_gobackClick");
}

void Tfrm_korvu_mainform::mmu_ie_forwardClick(TObject* Sender) {
  note_pending("mmu_ie_forwardClick");
}

void Tfrm_korvu_mainform::mmu_ie_stopClick(TObject* Sender) {
  note_pending("mmu_ie_stopClick");
}

void Tfrm_korvu_mainform::mmu_ie_refreshClick(TObject* Sender) {
  note_pending("mmu_ie_refreshClick");
}

void Tfrm_korvu_mainform::mmu_changeuserMeasureItem(TObject* Sender) {
  note_pending("mmu_changeuserMeasureItem");
}

HWND Tfrm_korvu_mainform::dialog_window(MainDialog which) { return account_dialog(which); }

// ---- windows of areas not in this build: each notes its call (with what it would be given) ----

namespace {
std::string with_id(const char* operation, long long id) { return std::string(operation) + " " + std::to_string(id); }
}  // namespace







void Tfrm_korvu_mainform::start_remote_desktop(uint32_t value) { note_pending(with_id("start_remote_desktop", value)); }

}  // namespace kv
