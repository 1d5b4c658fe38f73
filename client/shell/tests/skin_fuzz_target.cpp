// Fuzz target of the skin reader: the input is a skin folder's skin.ini, read by the skin table
// as the main window reads it, in a folder that holds two small pictures (one a broken file) so
// that image entries can name real, broken and missing files. The dialogs are stand-ins (a missing
// picture shows a message box). Nothing may read or write outside its buffers.
#include <QImage>
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "client/skin/skinres.h"
#include "platform/paths.h"
#include "tests/fuzz/fuzz_wire.h"
#include "tests/fuzz/fuzz_world.h"

namespace {

struct SkinWorld {
  std::string folder;
  kv::FakeDialogs dialogs;
  SkinWorld() {
    kv_test::core_app();
    kv::SystemServices fakes{nullptr, nullptr, nullptr, &dialogs, nullptr};
    kv::set_services_for_test(fakes);
    char tmpl[] = "/tmp/kvskin-fuzz-XXXXXX";
    char* p = mkdtemp(tmpl);
    if (!p) kvfuzz::fail("mkdtemp");
    folder = std::string(p) + "/";
    QImage a(4, 3, QImage::Format_RGB32);
    a.fill(Qt::red);
    a.save(QString::fromStdString(folder + "a.png"));
    if (!kv::write_file_atomic(folder + "b.bmp", "BM\x10\0\0\0garbage")) kvfuzz::fail("write b.bmp");
  }
  ~SkinWorld() {
    kv::restore_real_services();
    kvfuzz::remove_tree(folder);
  }
};


}  // namespace

KV_FUZZ_WORLD(SkinWorld)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  SkinWorld& world = kvfuzz::world<SkinWorld>();
  kvfuzz::write_plain(world.folder + "skin.ini", std::string(reinterpret_cast<const char*>(data), size));
  kv::Tres_skinres skin;
  skin.set_folder(world.folder);
  skin.load_skin();
  int32_t w = 0, h = 0;
  for (const char* name : {"image_back", "image_broken", "main_back", "x"}) {
    (void)skin.get_image_dc(std::string_view(name), &w, &h);
    (void)skin.get_color(std::string_view(name));
  }
  return 0;
}
