// A web-view library for tests: installs a binder whose entries make recording views, so windows
// with web areas run offscreen without a browser. Every call of every view is written to one log
// as "<view number> <operation> <arguments>", in call order, and a view's widget is a plain panel
// of one colour so shots show where the page would be.
//
// Ownership: a test creates one FakeKvview on its stack; it sets g_dll_kvview for its life and puts
// the earlier binder back when it goes. User interface thread only.
#pragma once
#include <QString>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "client/foundation/dll_kvview.h"

namespace kv_test {

class FakeKvview {
 public:
  FakeKvview() : previous_(kv::g_dll_kvview) {
    instance() = this;
    binder_.CreateKvviewObj = &create_entry;
    binder_.DeleteKvviewObj = &delete_entry;
    kv::g_dll_kvview = &binder_;
  }
  ~FakeKvview() {
    kv::g_dll_kvview = previous_;
    binder_.CreateKvviewObj = nullptr;
    binder_.DeleteKvviewObj = nullptr;
    instance() = nullptr;
  }
  FakeKvview(const FakeKvview&) = delete;
  FakeKvview& operator=(const FakeKvview&) = delete;

  std::vector<std::string> calls;  // every call of every view, in order
  int created = 0;
  int live = 0;

  // The calls of view `number` (1 for the first made), without the number.
  std::vector<std::string> calls_of(int number) const {
    std::vector<std::string> out;
    const std::string head = std::to_string(number) + " ";
    for (const auto& c : calls)
      if (c.rfind(head, 0) == 0) out.push_back(c.substr(head.size()));
    return out;
  }

 private:
  class View : public kv::Ikvview {
   public:
    View(FakeKvview* owner, int number) : owner_(owner), number_(number) {}
    ~View() override { delete widget_; }
    void initialise(QWidget* parent, int scrollbars, const char16_t* address) override {
      record("initialise " + std::to_string(scrollbars) + " " + text(address));
      delete widget_;
      widget_ = new QWidget(parent);
      widget_->setObjectName(QStringLiteral("fake_kvview_%1").arg(number_));
      widget_->setAutoFillBackground(true);
      QPalette p = widget_->palette();
      p.setColor(QPalette::Window, QColor(0xE0, 0xE8, 0xF0));
      widget_->setPalette(p);
      widget_->hide();
    }
    void navigate(const char16_t* address) override { record("navigate " + text(address)); }
    void set_bounds(int left, int top, int width, int height) override {
      record("set_bounds " + std::to_string(left) + " " + std::to_string(top) + " " + std::to_string(width) + " " +
             std::to_string(height));
      if (widget_ != nullptr) widget_->setGeometry(left, top, width, height);
    }
    void show(int flag) override {
      record("show " + std::to_string(flag));
      if (widget_ != nullptr) widget_->setVisible(flag != 0);
    }
    void allow_context_menu(int flag) override {
      record("allow_context_menu " + std::to_string(flag));
      // As the library does: without the page's menu a right click goes to the host.
      if (widget_ != nullptr) widget_->setContextMenuPolicy(flag != 0 ? Qt::DefaultContextMenu : Qt::CustomContextMenu);
    }
    QWidget* window_handle() override { return widget_; }
    void reload() override { record("reload"); }
    void back() override { record("back"); }
    void forward() override { record("forward"); }
    void stop() override { record("stop"); }

   private:
    static std::string text(const char16_t* s) {
      return s == nullptr ? std::string("(null)") : QString::fromUtf16(s).toStdString();
    }
    void record(const std::string& what) {
      if (owner_ != nullptr) owner_->calls.push_back(std::to_string(number_) + " " + what);
    }
    FakeKvview* owner_;
    int number_;
    QWidget* widget_ = nullptr;
  };

  static FakeKvview*& instance() {
    static FakeKvview* current = nullptr;
    return current;
  }
  static void create_entry(kv::Ikvview** slot) {
    FakeKvview* self = instance();
    if (slot == nullptr || self == nullptr) return;
    *slot = new View(self, ++self->created);
    ++self->live;
    self->calls.push_back(std::to_string(self->created) + " created");
  }
  static void delete_entry(kv::Ikvview** slot) {
    FakeKvview* self = instance();
    if (slot == nullptr || *slot == nullptr) return;
    delete static_cast<View*>(*slot);
    *slot = nullptr;
    if (self != nullptr) --self->live;
  }

  kv::Tdll_kvview binder_;
  kv::Tdll_kvview* previous_;
};

}  // namespace kv_test
