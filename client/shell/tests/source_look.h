// The default skin and the English texts of the source tree as the program's tables, for the
// fixtures of dialog tests: load() reads both and makes them g_skinres and g_langres; release()
// sets those back to null, and so does the destructor while they are still this object's. User
// interface thread; one object at a time.
#pragma once
#include <string>

#include "client/foundation/langres.h"
#include "client/skin/skinres.h"

namespace kv_test {

class SourceLook {
 public:
  SourceLook() = default;
  SourceLook(const SourceLook&) = delete;
  SourceLook& operator=(const SourceLook&) = delete;
  ~SourceLook() {
    if (kv::g_skinres == &skin) kv::g_skinres = nullptr;
    if (kv::g_langres == &lang) kv::g_langres = nullptr;
  }

  // The skin of `skin_dir` and the texts of `lang_dir` + "/1033/"; false (nothing installed)
  // when either does not load.
  bool load(const char* skin_dir, const char* lang_dir) {
    skin.set_folder(skin_dir);
    lang.set_lang_dir(std::string(lang_dir) + "/1033/");
    if (!skin.load_skin() || !lang.load_language_file()) return false;
    kv::g_skinres = &skin;
    kv::g_langres = &lang;
    return true;
  }

  void release() {
    kv::g_skinres = nullptr;
    kv::g_langres = nullptr;
  }

  kv::Tres_skinres skin;
  kv::Tres_langres lang;
};

}  // namespace kv_test
