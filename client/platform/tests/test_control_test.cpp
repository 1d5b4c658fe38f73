// The test control's drop command (local files dragged in reach the first widget up from the
// named control that takes drops, as file URLs; bad requests are refused) and its hover.
#include <gtest/gtest.h>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QJsonArray>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

#include "client/platform/test_control.h"
#include "client/platform/tests/test_app.h"

namespace kv {
namespace {

// A window that takes drops of URLs (unless refusing) and keeps what arrived; its label takes none.
class DropWindow : public QWidget {
 public:
  // Set before the drag arrives: dragEnterEvent then still counts the enter but leaves it
  // unaccepted.
  bool refuse = false;
  int enters = 0, leaves = 0;
  QStringList dropped;
  QLabel* label = nullptr;

  DropWindow() {
    setObjectName(QStringLiteral("DropWindow"));
    setAcceptDrops(true);
    label = new QLabel(QStringLiteral("here"), this);
    label->setObjectName(QStringLiteral("lbl_here"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    resize(200, 100);
  }

 protected:
  void dragEnterEvent(QDragEnterEvent* e) override {
    ++enters;
    if (!refuse && e->mimeData()->hasUrls()) e->acceptProposedAction();
  }
  void dragLeaveEvent(QDragLeaveEvent*) override { ++leaves; }
  void dropEvent(QDropEvent* e) override {
    // toLocalFile undoes the URL's escaping, so the names compare equal to the plain paths that
    // were sent.
    for (const QUrl& url : e->mimeData()->urls()) dropped << url.toLocalFile();
    e->acceptProposedAction();
  }
};

// An empty control leaves the key out altogether, so the request names only the window.
QJsonObject drop_request(const QString& control, const QStringList& files) {
  QJsonObject r{{QStringLiteral("cmd"), QStringLiteral("drop")},
                {QStringLiteral("window"), QStringLiteral("DropWindow")},
                {QStringLiteral("files"), QJsonArray::fromStringList(files)}};
  if (!control.isEmpty()) r[QStringLiteral("control")] = control;
  return r;
}

TEST(TestControlDrop, FilesDroppedOnAControlReachTheWidgetThatTakesDrops) {
  kv_test::core_app();
  TestControl control;
  // A blank and a '#' are what a careless path-to-URL step would spoil: read as the start of a
  // fragment, the '#' would cut the second path to "/tmp/c".
  const QStringList files{QStringLiteral("/tmp/a b.png"), QStringLiteral("/tmp/c#1.txt")};
  for (const QString& named : {QStringLiteral("lbl_here"), QString()}) {
    SCOPED_TRACE(named.toStdString());
    // A new window for each pass starts with empty counts, and the former one is destroyed first,
    // so only one window of this name exists when the request looks for it.
    auto window = std::make_unique<DropWindow>();
    window->show();
    EXPECT_TRUE(control.handle(drop_request(named, files)).value(QStringLiteral("ok")).toBool());
    // The events may arrive after handle() has answered, so the loop runs until the drop is there.
    ASSERT_TRUE(kv_test::pump_until([&] { return !window->dropped.isEmpty(); }));
    EXPECT_EQ(window->dropped, files);
    EXPECT_EQ(window->enters, 1);
  }
}

TEST(TestControlDrop, ARefusedDragDropsNothing) {
  kv_test::core_app();
  TestControl control;
  auto window = std::make_unique<DropWindow>();
  window->refuse = true;
  window->show();
  // The answer is ok although the window will refuse: it tells that the request was well formed,
  // not how the drag ended.
  EXPECT_TRUE(control.handle(drop_request(QStringLiteral("lbl_here"), {QStringLiteral("/tmp/x.png")}))
                  .value(QStringLiteral("ok"))
                  .toBool());
  ASSERT_TRUE(kv_test::pump_until([&] { return window->enters == 1; }));
  // One more round after the enter, so that a drop wrongly sent after the refusal would arrive
  // before the check.
  QCoreApplication::processEvents();
  EXPECT_TRUE(window->dropped.isEmpty());
}

TEST(TestControlDrop, BadRequestsAreRefused) {
  kv_test::core_app();
  TestControl control;
  auto window = std::make_unique<DropWindow>();
  window->show();
  struct Row {
    const char* what;
    QString control;
    QStringList files;
  };
  // Each row is wrong in one point only, so an error can come from nothing else in the request.
  const Row rows[] = {
      {"a relative path", QStringLiteral("lbl_here"), {QStringLiteral("x.png")}},
      {"no files", QStringLiteral("lbl_here"), {}},
      {"an unknown control", QStringLiteral("lbl_none"), {QStringLiteral("/tmp/x.png")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const QJsonObject answer = control.handle(drop_request(row.control, row.files));
    EXPECT_FALSE(answer.value(QStringLiteral("ok")).toBool());
    EXPECT_FALSE(answer.value(QStringLiteral("error")).toString().isEmpty());
  }
  // Handles waiting events first: a drag queued in spite of its error answer would show here as an
  // enter.
  QCoreApplication::processEvents();
  EXPECT_EQ(window->enters, 0);
}

// A control that counts the pointer's entering and moving, and clicks.
class HoverProbe : public QWidget {
 public:
  int enters = 0, moves = 0, presses = 0;
  QPoint last;
  HoverProbe() {
    setObjectName(QStringLiteral("HoverWindow"));
    // Without tracking, Qt delivers moves only while a button is held, and a hover holds none, so
    // moves would stay 0.
    setMouseTracking(true);  // as the program's hover-aware controls are
    resize(120, 60);
  }

 protected:
  void enterEvent(QEnterEvent*) override { ++enters; }
  void mouseMoveEvent(QMouseEvent* e) override {
    ++moves;
    last = e->position().toPoint();
  }
  void mousePressEvent(QMouseEvent*) override { ++presses; }
};

TEST(TestControlHover, TheHoverButtonRestsThePointerWithoutAClick) {
  kv_test::core_app();
  TestControl control;
  auto window = std::make_unique<HoverProbe>();
  auto* inner = new HoverProbe();
  // The parent owns the inner probe and deletes it. It is set before show(), so the child becomes
  // visible along with the window.
  inner->setParent(window.get());
  inner->setObjectName(QStringLiteral("pbx_inner"));
  inner->setGeometry(10, 10, 40, 20);
  window->show();
  const QJsonObject answer = control.handle(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("click")},
                                                        {QStringLiteral("window"), QStringLiteral("HoverWindow")},
                                                        {QStringLiteral("control"), QStringLiteral("pbx_inner")},
                                                        {QStringLiteral("button"), QStringLiteral("hover")}});
  EXPECT_TRUE(answer.value(QStringLiteral("ok")).toBool());
  ASSERT_TRUE(kv_test::pump_until([&] { return inner->moves == 1; }));
  EXPECT_EQ(inner->enters, 1);
  EXPECT_EQ(inner->presses, 0);
  // The pointer rests in the middle of the control, in the control's own coordinates: 40 x 20
  // gives (20, 10). In the window's coordinates the same point is (30, 20).
  EXPECT_EQ(inner->last, QPoint(20, 10));
}

}  // namespace
}  // namespace kv
