// bin/libkvview.so as the client binds it: both entries bind, a view lives inside the window it is
// given, follows its bounds and visibility, and opens http and https addresses only.
#include <gtest/gtest.h>

#include <QOpenGLContext>
#include <QUrl>
#include <QWidget>

#include <cstdlib>
#include <string>

#include "client/foundation/dll_kvview.h"
#include "client/platform/tests/test_app.h"

namespace kv {
namespace {

std::string library() {
  const char* build = std::getenv("KORVU_BUILD_DIR");
  return std::string(build != nullptr ? build : ".") + "/bin/libkvview.so";
}

TEST(KvviewLibrary, BindsAndMakesAViewInsideItsWindow) {
  // As the client does, before its application object exists.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  kv_test::core_app();
  Tdll_kvview binder;
  ASSERT_TRUE(binder.load(library())) << binder.error();
  ASSERT_TRUE(binder.loaded());

  QWidget parent;
  parent.resize(320, 200);
  Ikvview* view = binder.create();
  if (QOpenGLContext::globalShareContext() == nullptr) {
    // This display gives no drawing context (offscreen without a GL display): no view, no crash.
    EXPECT_EQ(view, nullptr);
    return;  // the view's own checks need a display with a drawing context
  }
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->window_handle(), nullptr) << "no widget before initialise";
  view->navigate(u"http://127.0.0.1:9/");  // before initialise: nothing to do, no crash

  view->initialise(&parent, 0, nullptr);
  QWidget* widget = view->window_handle();
  ASSERT_NE(widget, nullptr);
  EXPECT_EQ(widget->parentWidget(), &parent);
  // Without the page's own menu a right click is offered to the program, which opens its own.
  view->allow_context_menu(0);
  EXPECT_EQ(widget->contextMenuPolicy(), Qt::CustomContextMenu);
  view->set_bounds(2, 3, 100, 50);
  EXPECT_EQ(widget->geometry(), QRect(2, 3, 100, 50));
  view->show(0);
  EXPECT_TRUE(widget->isHidden());
  view->show(1);
  EXPECT_FALSE(widget->isHidden());

  // Other schemes are refused: the view keeps no address.
  const char* const refused[] = {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,<b>x</b>", "ftp://h/",
                                 "not an address"};
  for (const char* address : refused) {
    SCOPED_TRACE(address);
    const std::u16string a = QString::fromUtf8(address).toStdU16String();
    view->navigate(a.c_str());
    QCoreApplication::processEvents();
    EXPECT_TRUE(widget->property("url").toUrl().isEmpty());
  }
  view->navigate(u"http://127.0.0.1:9/notice");
  EXPECT_TRUE(kv_test::pump_until(
      [&] { return widget->property("url").toUrl() == QUrl(QStringLiteral("http://127.0.0.1:9/notice")); }, 2000));
  view->stop();

  binder.destroy(view);
  EXPECT_EQ(view, nullptr);
  // A parent that goes first takes the widget; deleting the view afterwards is safe.
  auto* other_parent = new QWidget();
  Ikvview* second = binder.create();
  ASSERT_NE(second, nullptr);
  second->initialise(other_parent, 1, nullptr);
  delete other_parent;
  EXPECT_EQ(second->window_handle(), nullptr);
  binder.destroy(second);
}

}  // namespace
}  // namespace kv
