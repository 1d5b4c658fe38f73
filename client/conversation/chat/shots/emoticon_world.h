// What the emoticon picker's tests and shots stand on: a signed-in user's folders and settings
// (g_run_base, g_optiondata), the default table (g_emotions) and the pool (g_emotions_pool) of a
// program folder, set up for the life of one object and taken down after it.
#pragma once
#include <QDir>
#include <QFile>

#include <cstdlib>
#include <memory>
#include <string>

#include "client/conversation/chat/emotions_pool.h"
#include "client/conversation/rich/emotions.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"

namespace kv {

// The build's program folder (KORVU_BUILD_DIR, else the working folder), where the shipped misc/
// is copied.
inline std::string build_program_folder() {
  const char* build = std::getenv("KORVU_BUILD_DIR");
  return QDir(QString::fromLocal8Bit(build != nullptr ? build : ".")).absolutePath().toStdString();
}

class EmoticonWorld {
 public:
  // program: a folder with misc/emotions/ (the build folder); appdata: an empty folder of the test.
  EmoticonWorld(const std::string& program, const std::string& appdata) : program_(program) {
    QDir().mkpath(QString::fromStdString(appdata));
    run_base_ = std::make_unique<Trun_base>(program, appdata);
    options_ = std::make_unique<Tfun_optiondata>(program, appdata);
    g_run_base = run_base_.get();
    g_optiondata = options_.get();
    g_run_base->my_uid = 7;
    g_run_base->make_user_folders(7);
    QDir().mkpath(QString::fromStdString(g_optiondata->data_dir() + "7"));
    g_optiondata->open_user_config(7);
    table_ = std::make_unique<Tres_emotions>(program + "/misc/emotions/default/emotions.ini");
    g_emotions = table_.get();
    reload_pool(false);
  }
  ~EmoticonWorld() {
    delete g_emotions_pool;
    g_emotions_pool = nullptr;
    g_emotions = nullptr;
    g_optiondata = nullptr;
    g_run_base = nullptr;
  }
  EmoticonWorld(const EmoticonWorld&) = delete;
  EmoticonWorld& operator=(const EmoticonWorld&) = delete;

  void reload_pool(bool default_only) {
    delete g_emotions_pool;
    g_emotions_pool = new Tgui_emotions_pool(0);
    g_emotions_pool->load(program_ + "/misc/emotions/", "emotions.ini", default_only);
    g_emotions_pool->add_favorites(favorites(), program_);
  }
  std::string favorites() const { return g_run_base->get_user_dir(true) + "favorite/"; }
  // Copies default emoticon `from` into the favourites as file `name` ("3.gif").
  void add_favorite(int from, const std::string& name) const {
    QFile::copy(QString::fromStdString(default_emoticon_file(program_, from)), QString::fromStdString(favorites() + name));
  }

 private:
  std::string program_;
  std::unique_ptr<Trun_base> run_base_;
  std::unique_ptr<Tfun_optiondata> options_;
  std::unique_ptr<Tres_emotions> table_;
};

}  // namespace kv
