// The main window's pop-ups: the floating message picture, the system notice windows and the
// hover hints (the corner pop-up queue is made with the signed-in view).
#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QHelpEvent>
#include <QMenu>
#include <QWidget>

#include <cstring>

#include "client/people/sysmsg_form.h"
#include "client/session/msg_transceiver.h"
#include "client/shell/getmessage_form.h"
#include "client/shell/hint_form.h"
#include "client/shell/main_window.h"
#include "client/skin/menus.h"
#include "platform/codepage.h"

namespace kv {

namespace {

// Turns the widgets' hover hints into the application's hint: a widget's hint text when Qt would
// show its tool tip (which it then does not), an empty text when the pointer leaves it. In a menu
// that shows its items' hints, the hint is the item's under the pointer where it says more than
// the item's own text (the away replies: the item the reply's start, the hint the whole reply).
class HintFilter : public QObject {
 public:
  HintFilter(QObject* parent, std::function<void(const QString&)> on_hint)
      : QObject(parent), on_hint_(std::move(on_hint)) {}

 protected:
  bool eventFilter(QObject* target, QEvent* e) override {
    if (e->type() == QEvent::ToolTip) {
      auto* w = qobject_cast<QWidget*>(target);
      if (w == nullptr) return false;
      if (auto* menu = qobject_cast<QMenu*>(w); menu != nullptr && menu->toolTipsVisible()) {
        const QAction* item = menu->actionAt(static_cast<QHelpEvent*>(e)->pos());
        const QString hint = item != nullptr ? item->toolTip() : QString();
        on_hint_(item != nullptr && hint != item->iconText() ? hint : QString());
        return true;
      }
      on_hint_(w->toolTip());
      return true;
    }
    if (e->type() == QEvent::Leave) {
      auto* w = qobject_cast<QWidget*>(target);
      if (w != nullptr && !w->toolTip().isEmpty()) on_hint_(QString());
    }
    return false;
  }

 private:
  std::function<void(const QString&)> on_hint_;
};

std::u16string wide_of(const char* text, size_t capacity, size_t limit) {
  const std::u16string wide = utf8_to_utf16(std::string(text, strnlen(text, capacity)));
  return wide.size() > limit ? wide.substr(0, limit) : wide;
}

}  // namespace

void Tfrm_korvu_mainform::install_hint_filter() {
  if (hint_filter_ != nullptr || QCoreApplication::instance() == nullptr) return;
  hint_filter_ = new HintFilter(this, [this](const QString& hint) { on_application_hint(hint); });
  QCoreApplication::instance()->installEventFilter(hint_filter_);
}

// ---- the floating message picture --------------------------------------------------------------

void Tfrm_korvu_mainform::show_message_popup_form(const QPoint& at) {
  if (g_getmessageform == nullptr) {
    g_getmessageform = create_form<Tfrm_getmessageform>();
    g_getmessageform->main_window = Handle();
    g_getmessageform->on_open = [this] {
      bool one_to_one = false;
      if (phase() == kPhaseContacts && open_pending_conversation(pending_sender, pending_kind, &one_to_one)) {
        if (one_to_one && pending_kind == 0) refresh_user_nodes(pending_sender);
        return;
      }
      show_main_window();
    };
    g_getmessageform->on_menu = [this](int x, int y) {
      if (ppm_tray != nullptr) ppm_tray->Popup(x, y);
    };
  }
  g_getmessageform->move(at);
  g_getmessageform->show();
  g_getmessageform->show_sender(0);
  g_getmessageform->raise();
}

void Tfrm_korvu_mainform::hide_message_popup_form() {
  Tfrm_getmessageform* form = g_getmessageform;
  if (form == nullptr) return;
  form->hide();
  form->allow_close();
  form->Close();  // writes its place to "getmessagepos" and frees itself
}

// ---- system notices ----------------------------------------------------------------------------

void Tfrm_korvu_mainform::show_notice_window(const tag_notice_record& notice) {
  auto* form = create_form<Tfrm_showsystemmsgform>();
  const std::u16string title = wide_of(notice.title, sizeof notice.title, 512);
  const std::u16string body = wide_of(notice.body, sizeof notice.body, 4096);
  const std::u16string time = wide_of(notice.time_text, sizeof notice.time_text, 64);
  form->set_placement(static_cast<int>(notice.width), static_cast<int>(notice.height),
                      notice.placement <= 9 ? static_cast<int>(notice.placement) : 9);
  form->move(form->get_position());
  form->show();
  if (notice.kind == 2) {
    form->show_web_notice(notice.seconds, title, time, body);
  } else {
    form->show_text_notice(notice.seconds, title, time, body);
  }
  form->shake();
}

}  // namespace kv
