/*
 * Filters the owner widget's drag events and turns them into handler calls. Enter, move and drop
 * each run the same check, which sets the event's action and acceptance; only an accepted move or
 * drop goes on to its handler. The pointer to the dragged data is borrowed from the event and is
 * cleared on refusal at entry, on leave and after a drop.
 */
#include "client/foundation/gui/drop_target.h"

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include "client/platform/controls.h"

namespace kv {

namespace {

// The MK_ bits of the buttons and keys held during a drag.
uint32_t key_state_of(const QDropEvent* e) {
  static const struct {
    TShiftState shift;
    uint32_t key;
  } kBits[] = {{ssLeft, MK_LBUTTON}, {ssRight, MK_RBUTTON}, {ssMiddle, MK_MBUTTON},
               {ssShift, MK_SHIFT},  {ssCtrl, MK_CONTROL},  {ssAlt, MK_ALT}};
  const TShiftState held = shift_of(e->modifiers(), e->buttons());
  uint32_t s = 0;
  // The bits add up: the left button held with Ctrl gives 0x01 | 0x08 = 0x09.
  for (const auto& b : kBits) s |= (held & b.shift) != 0 ? b.key : 0;
  return s;
}

POINT client_point(const QDropEvent* e) {
  const QPoint p = e->position().toPoint();
  return POINT{p.x(), p.y()};
}

}  // namespace

Tfun_droptarget::Tfun_droptarget(QWidget* owner) : owner_(owner) {
  if (owner_ == nullptr) return;
  owner_->setAcceptDrops(true);
  owner_->installEventFilter(this);
}

Tfun_droptarget::~Tfun_droptarget() {
  // The guarded pointer turns null when the widget is destroyed first, and then there is nothing
  // to undo.
  if (owner_ == nullptr) return;
  owner_->removeEventFilter(this);
  owner_->setAcceptDrops(false);
}

QStringList Tfun_droptarget::local_files(const QMimeData* data) {
  QStringList files;
  if (data == nullptr || !data->hasUrls()) return files;
  for (const QUrl& url : data->urls()) {
    if (url.isLocalFile()) files.push_back(url.toLocalFile());
  }
  return files;
}

bool Tfun_droptarget::check(QDropEvent* event, uint32_t& effect) {
  bool accept = !local_files(event->mimeData()).isEmpty();
  // Effect and accept flag are preset before the handler runs, so a handler that changes neither
  // leaves the default in force.
  effect = accept ? DROPEFFECT_COPY : DROPEFFECT_NONE;
  if (on_drag_check) on_drag_check(this, event->mimeData(), key_state_of(event), client_point(event), effect, accept);
  if (accept) {
    // The cast relies on the DROPEFFECT_ values matching Qt's. The action is set before a plain
    // accept(), which keeps it; accepting the proposed action would replace the handler's choice.
    event->setDropAction(static_cast<Qt::DropAction>(effect));
    event->accept();
  } else {
    event->setDropAction(Qt::IgnoreAction);
    event->ignore();
  }
  return accept;
}

void Tfun_droptarget::deliver(QDropEvent* event) {
  const uint32_t keys = key_state_of(event);
  if (on_drop) {
    on_drop(this, event->mimeData(), keys, client_point(event));
  } else if (on_drop_text && event->mimeData() != nullptr && event->mimeData()->hasText()) {
    on_drop_text(this, event->mimeData()->text(), keys, client_point(event));
  }
}

bool Tfun_droptarget::eventFilter(QObject* watched, QEvent* event) {
  if (watched != owner_) return false;
  uint32_t effect = DROPEFFECT_NONE;
  switch (event->type()) {
    case QEvent::DragEnter: {
      auto* e = static_cast<QDragEnterEvent*>(event);
      data_object_ = e->mimeData();
      // A refused drag is not seen again (no moves, no drop, no leave): forget its data now.
      if (!check(e, effect)) data_object_ = nullptr;
      // Returning true ends the event here, so the owner's own drag handlers do not see it.
      return true;
    }
    case QEvent::DragMove: {
      auto* e = static_cast<QDragMoveEvent*>(event);
      if (check(e, effect) && on_drag_over) {
        // The event position is relative to the owner and has to be converted for this handler.
        const QPoint screen = owner_->mapToGlobal(e->position().toPoint());
        on_drag_over(POINT{screen.x(), screen.y()});
      }
      return true;
    }
    case QEvent::DragLeave:
      data_object_ = nullptr;
      if (on_drag_leave) on_drag_leave();
      return true;
    case QEvent::Drop: {
      auto* e = static_cast<QDropEvent*>(event);
      data_object_ = e->mimeData();
      // The check runs again at the drop, so an accepted entry does not guarantee delivery. The
      // data pointer is set beforehand so that handlers can use data_object().
      if (check(e, effect)) deliver(e);
      // The data belongs to the drag, which ends here.
      data_object_ = nullptr;
      return true;
    }
    default: return false;
  }
}

}  // namespace kv
