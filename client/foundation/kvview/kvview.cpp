// bin/libkvview.so: the web view behind the client's web-view interface (client/foundation/
// dll_kvview.h), one web engine view per object.
//
// Pages open only over http and https: an address of any other scheme, typed by a caller or
// reached by a link, a redirect or page script, is refused. No object of the client is exposed to
// page script, pages open no new windows and have no access to local files. A program without a
// shared drawing context (made before its application object) gets no view, never a crash.
//
// Ownership: CreateKvviewObj makes a view object, DeleteKvviewObj destroys it and clears the slot.
// The object owns its widget until initialise gives it to a parent; a parent that goes first takes
// the widget with it, and the object then only forgets it. Threads: the user interface thread only.
#include <QCoreApplication>
#include <QOpenGLContext>
#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <unistd.h>
#include <cstdlib>

#include "client/foundation/dll_kvview.h"

#define KVVIEW_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

bool web_scheme(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

QUrl url_of(const char16_t* address) {
  if (address == nullptr) return {};
  return QUrl(QString::fromUtf16(address).trimmed(), QUrl::StrictMode);
}

// A page that follows http and https only and opens no other windows.
class WebPage : public QWebEnginePage {
 public:
  explicit WebPage(QObject* parent) : QWebEnginePage(parent) {
    QWebEngineSettings* s = settings();
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override { return web_scheme(url); }
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

class WebView final : public kv::Ikvview {
 public:
  ~WebView() override { delete view_.data(); }

  void initialise(QWidget* parent, int scrollbars, const char16_t* address) override {
    delete view_.data();
    view_ = new QWebEngineView(parent);
    view_->setPage(new WebPage(view_));
    view_->page()->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, scrollbars != 0);
    view_->setContextMenuPolicy(menu_policy());
    view_->show();
    if (address != nullptr) navigate(address);
  }
  void navigate(const char16_t* address) override {
    const QUrl url = url_of(address);
    if (view_ == nullptr || !web_scheme(url)) return;
    view_->setUrl(url);
  }
  void set_bounds(int left, int top, int width, int height) override {
    if (view_ != nullptr) view_->setGeometry(left, top, width < 0 ? 0 : width, height < 0 ? 0 : height);
  }
  void show(int flag) override {
    if (view_ != nullptr) view_->setVisible(flag != 0);
  }
  void allow_context_menu(int flag) override {
    context_menu_ = flag != 0;
    if (view_ != nullptr) view_->setContextMenuPolicy(menu_policy());
  }
  QWidget* window_handle() override { return view_.data(); }
  void reload() override {
    if (view_ != nullptr) view_->reload();
  }
  void back() override {
    if (view_ != nullptr) view_->back();
  }
  void forward() override {
    if (view_ != nullptr) view_->forward();
  }
  void stop() override {
    if (view_ != nullptr) view_->stop();
  }

 private:
  // Without the page's own menu a right click is offered to the host (customContextMenuRequested).
  Qt::ContextMenuPolicy menu_policy() const { return context_menu_ ? Qt::DefaultContextMenu : Qt::CustomContextMenu; }

  QPointer<QWebEngineView> view_;
  bool context_menu_ = true;
};

// The engine's own sandbox cannot start for the superuser; it then runs without it.
void prepare_engine() {
  static const bool done = [] {
    if (::geteuid() == 0 && std::getenv("QTWEBENGINE_DISABLE_SANDBOX") == nullptr)
      ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    return true;
  }();
  (void)done;
}

}  // namespace

// The engine draws through the program's shared drawing context, which exists only when the
// program asked for it before its application object was made and the display could give one.
bool engine_can_start() {
  if (QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts) && QOpenGLContext::globalShareContext() != nullptr)
    return true;
  qWarning("kvview: no shared drawing context: web views cannot start in this program");
  return false;
}

KVVIEW_EXPORT void CreateKvviewObj(kv::Ikvview** slot) {
  if (slot == nullptr) return;
  *slot = nullptr;
  if (!engine_can_start()) return;  // no view: the caller leaves its web area empty
  prepare_engine();
  *slot = new WebView();
}

KVVIEW_EXPORT void DeleteKvviewObj(kv::Ikvview** slot) {
  if (slot == nullptr || *slot == nullptr) return;
  delete static_cast<WebView*>(*slot);
  *slot = nullptr;
}
