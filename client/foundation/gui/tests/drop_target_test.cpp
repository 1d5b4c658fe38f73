// The drop target with drag events made by hand: files are taken (a screen point per move, one
// drop with the client point), text is refused unless the check handler takes it, leaving is
// reported, and deleting the target (or the owner) ends it cleanly.
#include <gtest/gtest.h>

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include <memory>
#include <vector>

#include "client/foundation/gui/drop_target.h"
#include "client/platform/tests/test_app.h"

namespace kv {
namespace {

// Sends hand-made Qt drag events to an owner widget and compares what the target's handlers
// recorded with a table of expectations. The data builders make the payload, Drag plays the enter,
// the moves and the drop or leave, and the handlers fill a Seen while each event is delivered.
// Delivery through sendEvent is synchronous, so the records can be read as soon as the run
// returns. The events only borrow the payload, which therefore has to outlive the drag. A second
// test covers lifetimes, with the target deleted before its owner and the owner before its target.
struct Seen {
  std::vector<POINT> over;  // screen points
  // Filled by both on_drop and on_drop_text, while drop_keys grows in on_drop alone; the size of
  // drop_keys is therefore the number of file drops.
  std::vector<POINT> drops;
  std::vector<uint32_t> drop_keys;
  QStringList dropped_files;
  QStringList texts;
  int leaves = 0;
  int checks = 0;
};

// The caller keeps the ownership, as drag events hold a plain pointer to their data.
std::unique_ptr<QMimeData> files_data() {
  auto data = std::make_unique<QMimeData>();
  data->setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/report.txt")),
                 QUrl::fromLocalFile(QStringLiteral("/tmp/photo.png"))});
  return data;
}

std::unique_ptr<QMimeData> text_data() {
  auto data = std::make_unique<QMimeData>();
  data->setText(QStringLiteral("dragged words"));
  return data;
}

// Carries a URL just as the files do, but not a local one, so a target that only asked whether
// there are URLs would wrongly take it.
std::unique_ptr<QMimeData> web_link_data() {
  auto data = std::make_unique<QMimeData>();
  data->setUrls({QUrl(QStringLiteral("https://example.org/page"))});
  return data;
}

// One drag over the owner: enter at (5, 5), moves to each point, then a drop at `drop` or a leave.
struct Drag {
  // Both pointers are borrowed and must stay valid until run returns.
  Drag(QWidget* o, const QMimeData* d) : owner(o), data(d) {}
  QWidget* owner;
  const QMimeData* data;
  bool enter_accepted = false;
  std::vector<bool> moves_accepted;
  // Stays false, and the action below stays ignore, when the drag ends with a leave.
  bool drop_accepted = false;
  Qt::DropAction drop_action = Qt::IgnoreAction;

  // A null drop means the drag leaves. The moves are sent whatever the enter's answer, so a
  // refused drag also shows that nothing further reaches the handlers.
  void run(const std::vector<QPoint>& moves, const QPoint* drop) {
    // With copy and move both on offer, the later check for a copy is not met merely because
    // nothing else was possible.
    const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction;
    QDragEnterEvent enter(QPoint(5, 5), offered, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(owner, &enter);
    enter_accepted = enter.isAccepted();
    for (const QPoint& p : moves) {
      QDragMoveEvent move(p, offered, data, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(owner, &move);
      moves_accepted.push_back(move.isAccepted());
    }
    if (drop != nullptr) {
      // Control is held at the drop only; with the left button it gives the MK_LBUTTON |
      // MK_CONTROL that on_drop is expected to receive.
      QDropEvent ev(QPointF(*drop), offered, data, Qt::LeftButton, Qt::ControlModifier);
      QCoreApplication::sendEvent(owner, &ev);
      drop_accepted = ev.isAccepted();
      drop_action = ev.dropAction();
    } else {
      QDragLeaveEvent leave;
      QCoreApplication::sendEvent(owner, &leave);
    }
  }
};

TEST(DropTarget, HandlersSeeWhatEachDragOffers) {
  kv_test::core_app();
  enum Data { kFiles, kText, kWebLink };
  enum Check { kNoCheck, kCheckTakesText, kCheckRefusesAll };
  struct Row {
    const char* what;
    Data data;
    Check check;
    bool with_on_drop;  // otherwise only on_drop_text is assigned
    bool drops;         // the drag ends with a drop (else it leaves)
    // Two for a taken drag, one per move: the enter does not call on_drag_over.
    size_t over;        // on_drag_over calls
    size_t drops_seen;  // on_drop calls
    size_t texts_seen;  // on_drop_text calls
    int leaves;
  } rows[] = {
      {"files: a point per move, one drop", kFiles, kNoCheck, true, true, 2, 1, 0, 0},
      {"files that leave", kFiles, kNoCheck, true, false, 2, 0, 0, 1},
      {"text is refused: neither over nor drop", kText, kNoCheck, true, true, 0, 0, 0, 0},
      {"a web link is no file", kWebLink, kNoCheck, true, true, 0, 0, 0, 0},
      {"text the check takes reaches on_drop_text", kText, kCheckTakesText, false, true, 2, 0, 1, 0},
      {"files the check refuses", kFiles, kCheckRefusesAll, true, true, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    QWidget owner;
    // Away from the corner, so client and screen points differ: with the window at (200, 100), the
    // move to (10, 20) is reported as (210, 120).
    owner.setGeometry(200, 100, 300, 200);
    owner.show();
    Seen seen;
    // Declared after owner and seen, so it is destroyed before the objects its handlers capture by
    // reference.
    auto target = std::make_unique<Tfun_droptarget>(&owner);
    EXPECT_TRUE(owner.acceptDrops());
    if (r.with_on_drop) {
      target->on_drop = [&](TObject* sender, const QMimeData* data, uint32_t keys, POINT pt) {
        EXPECT_EQ(sender, target.get());
        seen.drops.push_back(pt);
        seen.drop_keys.push_back(keys);
        // Read inside the handler, because the target holds no data once the drag has ended.
        seen.dropped_files = Tfun_droptarget::local_files(data);
      };
    }
    // Assigned for every row, so files or a refused drag that ended up here would show in the
    // counts.
    target->on_drop_text = [&](TObject*, const QString& text, uint32_t, POINT pt) {
      seen.texts.push_back(text);
      seen.drops.push_back(pt);
    };
    target->on_drag_over = [&](POINT screen) { seen.over.push_back(screen); };
    target->on_drag_leave = [&] { ++seen.leaves; };
    if (r.check != kNoCheck) {
      target->on_drag_check = [&, check = r.check](TObject*, const QMimeData* data, uint32_t, POINT, uint32_t& effect,
                                                  bool& accept) {
        // Counted before the decision, so that refusals are counted as well.
        ++seen.checks;
        if (check == kCheckTakesText && data->hasText()) {
          accept = true;
          effect = DROPEFFECT_COPY;
        }
        if (check == kCheckRefusesAll) {
          accept = false;
          effect = DROPEFFECT_NONE;
        }
      };
    }
    const std::unique_ptr<QMimeData> data =
        r.data == kFiles ? files_data() : r.data == kText ? text_data() : web_link_data();
    Drag drag(&owner, data.get());
    const QPoint drop_at(50, 60);
    drag.run({QPoint(10, 20), QPoint(30, 40)}, r.drops ? &drop_at : nullptr);

    // Fatal on a mismatch, since the lines below index into the vector.
    ASSERT_EQ(seen.over.size(), r.over);
    if (r.over == 2) {
      const QPoint first = owner.mapToGlobal(QPoint(10, 20)), second = owner.mapToGlobal(QPoint(30, 40));
      EXPECT_EQ(seen.over[0].x, first.x());
      EXPECT_EQ(seen.over[0].y, first.y());
      EXPECT_EQ(seen.over[1].x, second.x());
      EXPECT_EQ(seen.over[1].y, second.y());
      EXPECT_NE(first, QPoint(10, 20)) << "the owner stands away from the screen's corner";
    }
    EXPECT_EQ(seen.drop_keys.size(), r.drops_seen);
    EXPECT_EQ(static_cast<size_t>(seen.texts.size()), r.texts_seen);
    EXPECT_EQ(seen.leaves, r.leaves);
    // The enter must be accepted in just those rows where moves are expected to be reported.
    EXPECT_EQ(drag.enter_accepted, r.over > 0);
    if (r.over > 0) {
      for (bool accepted : drag.moves_accepted) EXPECT_TRUE(accepted) << "a taken drag is taken at every move";
    }
    if (r.drops_seen + r.texts_seen > 0) {
      // One point in total, whichever of the two drop handlers ran.
      ASSERT_EQ(seen.drops.size(), 1u);
      EXPECT_EQ(seen.drops[0].x, 50) << "client coordinates";
      EXPECT_EQ(seen.drops[0].y, 60);
      EXPECT_TRUE(drag.drop_accepted);
      EXPECT_EQ(drag.drop_action, Qt::CopyAction);
    } else if (r.drops) {
      EXPECT_FALSE(drag.drop_accepted);
    }
    if (r.drops_seen > 0) {
      EXPECT_EQ(seen.drop_keys[0], MK_LBUTTON | MK_CONTROL);
      EXPECT_EQ(seen.dropped_files,
                QStringList({QStringLiteral("/tmp/report.txt"), QStringLiteral("/tmp/photo.png")}));
    }
    if (r.texts_seen > 0) {
      EXPECT_EQ(seen.texts[0], QStringLiteral("dragged words"));
    }
    // The check runs on the enter, each move and the drop of a drag it took at the enter; a drag
    // refused at the enter is not heard of again.
    if (r.check != kNoCheck) {
      // Text that the check takes gives one enter, two moves and one drop, so 4; files refused at
      // the enter give 1.
      EXPECT_EQ(seen.checks, drag.enter_accepted ? 3 + (r.drops ? 1 : 0) : 1);
    }
    EXPECT_EQ(target->data_object(), nullptr) << "the drag's data is not kept after it ends";
  }
}

TEST(DropTarget, DeletingTheTargetOrTheOwnerEndsIt) {
  kv_test::core_app();
  QWidget owner;
  int drops = 0;
  {
    // The inner scope ends the target while the owner lives on.
    Tfun_droptarget target(&owner);
    target.on_drop = [&](TObject*, const QMimeData*, uint32_t, POINT) { ++drops; };
  }
  EXPECT_FALSE(owner.acceptDrops()) << "deleting the target withdraws the owner from drops";
  const std::unique_ptr<QMimeData> data = files_data();
  // Sent straight to the owner although it no longer accepts drops; a handler still attached would
  // raise the count.
  QDropEvent ev(QPointF(1, 1), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&owner, &ev);
  EXPECT_EQ(drops, 0);

  // An owner that goes first leaves a target that can still be deleted.
  auto* early = new QWidget;
  // The target outlives its owner here, so its destructor must not touch the widget it was made
  // for.
  auto target = std::make_unique<Tfun_droptarget>(early);
  delete early;
  target.reset();
}

}  // namespace
}  // namespace kv
