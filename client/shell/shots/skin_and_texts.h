// What the windows' shots share: a skin (the default one unless told) and the English texts, set as the client's tables
// for the time of one drawing.
#pragma once
#include <QImage>

#include <functional>

#include "client/foundation/langres.h"
#include "client/platform/shots.h"
#include "client/skin/skinres.h"

namespace kv {

// Runs draw with g_skinres and g_langres set from the build's program folder (the skin of the
// themes/ folder named, the default one unless told); a null picture when either cannot be loaded.
inline QImage with_skin_and_texts(shots::Context& ctx, const std::function<QImage(Tres_skinres&)>& draw,
                                  const char* skin_name = "default") {
  Tres_skinres skin;
  skin.set_folder((ctx.program_folder + "/themes/" + QString::fromUtf8(skin_name) + "/").toStdString());
  if (!skin.load_skin()) return {};
  Tres_langres lang;
  lang.set_lang_dir((ctx.program_folder + "/i18n/1033/").toStdString());
  if (!lang.load_language_file()) return {};
  g_skinres = &skin;
  g_langres = &lang;
  QImage image = draw(skin);
  g_skinres = nullptr;
  g_langres = nullptr;
  return image;
}

}  // namespace kv
