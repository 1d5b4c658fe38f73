// The offscreen start of a benchmark of the client's windows: the application object on the
// offscreen platform, a temporary folder (removed at the end), fake screen and dialog services,
// and the window's world (World: a fixture class made from the build's program folder and an
// application-data folder, holding the user's message store as `store`), made after the
// services are in place and gone before the real ones come back.
//
// Header-only. Owner: the benchmark's main(); user interface thread only.
#pragma once
#include <QApplication>
#include <QDir>

#include <cstdio>
#include <memory>
#include <string>

#include "client/platform/services.h"
#include "testkit/temp_dir.h"

namespace kv_bench {

template <class World>
class ClientWindowBench {
  // Made first and gone last: the application object and the folder under everything else.
  const char* name_;
  QApplication app_;
  kvtest::TempDir dir_;

 public:
  // `name` names the benchmark in its messages and its temporary folder.
  ClientWindowBench(const char* name, int& argc, char** argv) : name_(name), app_(offscreen(argc), argv), dir_(name) {
    kv::set_services_for_test(kv::SystemServices{&screen, nullptr, nullptr, &dialogs, nullptr});
    world_ = std::make_unique<World>(program_folder(), dir_.file("appdata"));
  }
  ~ClientWindowBench() {
    world_.reset();
    kv::restore_real_services();
  }
  ClientWindowBench(const ClientWindowBench&) = delete;
  ClientWindowBench& operator=(const ClientWindowBench&) = delete;

  World& world() { return *world_; }
  const kvtest::TempDir& dir() const { return dir_; }
  // False, told on stderr, when the world's message store did not open.
  bool store_open() const {
    if (world_->store.is_open()) return true;
    std::fprintf(stderr, "%s: the store did not open\n", name_);
    return false;
  }

  kv::FakeScreen screen;
  kv::FakeDialogs dialogs;

 private:
  static int& offscreen(int& argc) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return argc;
  }
  // The build's program folder: the folder above the benchmark's own (bench/).
  static std::string program_folder() {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/..")).toStdString();
  }

  std::unique_ptr<World> world_;
};

}  // namespace kv_bench
