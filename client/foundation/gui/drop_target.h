// Tfun_droptarget: lets one window of the client take files dragged from the desktop. It watches
// the drag events of its owner widget (which it marks as accepting drops), accepts a drag that
// offers local files with the copy effect and refuses any other, and hands the events to the
// handlers the owner assigns right after construction:
//
//   on_drag_check  every enter, move and drop, after the default decision; it may change the
//                  effect and the accept flag, and its answer is final
//   on_drop        an accepted drop, with the dragged data (the owner reads the files from it)
//   on_drop_text   an accepted drop when on_drop is not assigned, with the dragged text
//   on_drag_over   every accepted move, with the cursor in screen coordinates
//   on_drag_leave  the drag left the owner
//
// Points given to the check and drop handlers are in the owner's client coordinates; key states
// are MK_ bits. An unassigned handler is not called.
//
// Ownership: the owner's creator makes the target and deletes it when the owner closes (the main
// window, the cloud-disk window); deleting it stops the owner accepting drops. It never outlives
// its owner's events: a deleted owner simply sends no more. User interface thread only.
#pragma once
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

#include "client/platform/message_numbers.h"
#include "client/platform/property.h"

class QMimeData;
class QWidget;
class QDropEvent;

namespace kv {

// Key-state bits of the drag handlers.
inline constexpr uint32_t MK_LBUTTON = 0x01;
inline constexpr uint32_t MK_RBUTTON = 0x02;
inline constexpr uint32_t MK_SHIFT = 0x04;
inline constexpr uint32_t MK_CONTROL = 0x08;
inline constexpr uint32_t MK_MBUTTON = 0x10;
inline constexpr uint32_t MK_ALT = 0x20;

// Drop effects (the same values as Qt's drop actions).
inline constexpr uint32_t DROPEFFECT_NONE = 0;
inline constexpr uint32_t DROPEFFECT_COPY = 1;
inline constexpr uint32_t DROPEFFECT_MOVE = 2;
inline constexpr uint32_t DROPEFFECT_LINK = 4;

using TDragCheckEvent = std::function<void(TObject* Sender, const QMimeData* Data, uint32_t KeyState, POINT Pt,
                                           uint32_t& Effect, bool& Accept)>;
using TDropEvent = std::function<void(TObject* Sender, const QMimeData* Data, uint32_t KeyState, POINT Pt)>;
using TDropTextEvent = std::function<void(TObject* Sender, const QString& Text, uint32_t KeyState, POINT Pt)>;
using TDragOverEvent = std::function<void(POINT ScreenPt)>;
using TDragLeaveEvent = std::function<void()>;

class Tfun_droptarget : public QObject {
 public:
  explicit Tfun_droptarget(QWidget* owner);
  ~Tfun_droptarget() override;
  Tfun_droptarget(const Tfun_droptarget&) = delete;
  Tfun_droptarget& operator=(const Tfun_droptarget&) = delete;

  TDragCheckEvent on_drag_check;
  TDropEvent on_drop;
  TDropTextEvent on_drop_text;
  TDragOverEvent on_drag_over;
  TDragLeaveEvent on_drag_leave;

  // The local files a drag offers (empty when it offers none).
  static QStringList local_files(const QMimeData* data);
  // The data of the drag under way (null between drags).
  const QMimeData* data_object() const { return data_object_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The default decision and the check handler; sets the event's drop action and acceptance.
  bool check(QDropEvent* event, uint32_t& effect);
  void deliver(QDropEvent* event);

  QPointer<QWidget> owner_;
  const QMimeData* data_object_ = nullptr;
};

}  // namespace kv
