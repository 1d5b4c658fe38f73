/*
 * Keeps one 32 x 32 colour and grey pair per user id and hands out a sex-based default where a
 * user has none. The constructor loads the defaults, masks and frames from the program folder
 * once; reload() then fills the table from the user list and the photo folder. Table entries are
 * made even for users without a photo, because the entry carries the sex that picks the default.
 * Decoding and the grey copy are left to a temporary Tgui_avatar, whose bitmaps are copied into
 * the entry. Bitmap pointers handed out for a user's own picture last until that picture is
 * reloaded or the table is cleared.
 */
#include "client/skin/avatar_cache.h"

#include <QFileInfo>
#include <QImageReader>
#include <QPainter>

#include <dirent.h>

#include <cerrno>
#include <set>

#include "client/session/run_userlist.h"
#include "platform/paths.h"

namespace kv {

namespace {
QString qpath(const std::string& path) { return QString::fromStdString(path); }
}  // namespace

void draw_picture(TCanvas* canvas, int x, int y, const QImage& picture) {
  if (canvas == nullptr || canvas->image() == nullptr || picture.isNull()) return;
  QPainter p(canvas->image());
  p.drawImage(x, y, picture);
}

Tgui_avatarcache::Tgui_avatarcache(const std::string& program_folder, const QImage& marks)
    : program_folder_(program_folder) {
  // Both forms of a default come from the same colour file. The grey one is turned grey in place
  // afterwards, so make_grey() has to follow the loading.
  load_default_bitmap(male_colour, "misc/default/male.png");
  load_default_bitmap(male_grey, "misc/default/male.png");
  load_default_bitmap(female_colour, "misc/default/female.png");
  load_default_bitmap(female_grey, "misc/default/female.png");
  make_grey(male_grey);
  make_grey(female_grey);
  mask = load_png("misc/default/mask.png");
  masks = load_png("misc/default/masks.png");
  maskrt = load_png("misc/default/maskrt.png");
  maskrts = load_png("misc/default/maskrts.png");
  frame_main = load_png("misc/default/64main.png");
  frame_msg = load_png("misc/default/64msg.png");
  frame_info = load_png("misc/default/64info.png");
  frame_main_rt = load_png("misc/default/64mainrt.png");
  frame_msg_rt = load_png("misc/default/64msgrt.png");
  frame_info_rt = load_png("misc/default/64infort.png");
  if (!marks.isNull()) state_marks.Assign(marks);
}

Tgui_avatarcache::~Tgui_avatarcache() { clear(); }

// The bitmap gets its size before the file is read, so a missing file still leaves a full 32 x 32
// picture to blit.
void Tgui_avatarcache::load_default_bitmap(TBitmap& target, const char* relative) {
  target.SetSize(Tgui_avatar::kSize, Tgui_avatar::kSize);
  const QImage picture(qpath(join_path(program_folder_, relative)));
  if (picture.isNull()) return;
  QPainter p(&target.image());
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  p.drawImage(QRect(0, 0, Tgui_avatar::kSize, Tgui_avatar::kSize), picture);
}

QImage Tgui_avatarcache::load_png(const char* relative) const {
  QImage picture(qpath(join_path(program_folder_, relative)));
  if (picture.isNull()) return {};
  return picture.convertToFormat(QImage::Format_ARGB32);
}

// Rows are read as 32-bit pixels, so the bitmap's image must have such a format. Pure red (255, 0,
// 0) becomes 30 * 255 / 100 = 76 in each channel, and qRgb makes the pixel opaque.
void Tgui_avatarcache::make_grey(TBitmap& bitmap) {
  QImage& img = bitmap.image();
  for (int y = 0; y < img.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < img.width(); ++x) {
      const int g = Tgui_avatar::grey_of(qRed(row[x]), qGreen(row[x]), qBlue(row[x]));
      row[x] = qRgb(g, g, g);
    }
  }
}

void Tgui_avatarcache::clear() { avatars_.clear(); }

void Tgui_avatarcache::add_avatar(uint32_t uid, uint8_t sex, const std::string& path) {
  if (avatars_.count(uid) != 0) return;
  // The entry is made before the picture is read because reload_avatar() ignores ids without one.
  // If the file gives no picture, the entry stays with its sex and no bitmaps.
  Entry& e = avatars_[uid];
  e.sex = sex;
  reload_avatar(uid, path);
}

void Tgui_avatarcache::reload_avatar(uint32_t uid, const std::string& path) {
  auto it = avatars_.find(uid);
  if (it == avatars_.end()) return;
  Tgui_avatar avatar(0, uid);
  avatar.load_file(qpath(path));
  // A file that does not load leaves the bitmaps held so far in place, so a failed reload does not
  // fall back to the default picture.
  if (avatar.get_bitmap(true).isNull()) return;
  it->second.colour = std::make_unique<TBitmap>();
  it->second.colour->Assign(avatar.get_bitmap(true));
  it->second.grey = std::make_unique<TBitmap>();
  it->second.grey->Assign(avatar.get_bitmap(false));
}

void Tgui_avatarcache::reload(const Trun_userlist& users, const std::string& photo_folder) {
  clear();
  std::string folder = photo_folder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // The folder is read once: a company of tens of thousands has a photo for few of them, and a
  // look-up of each user's file was most of the view's making.
  std::set<std::string> names;
  // True when the folder's contents are known. If opening fails for a reason other than a missing
  // folder, it stays false and each user's file is tried by name.
  bool listed = false;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d)) names.insert(e->d_name);
    ::closedir(d);
    listed = true;
  } else if (errno == ENOENT) {
    listed = true;  // no photo folder, no photos
  }
  // The shared lock is held until the end, so the photos are decoded under it as well.
  Tread_guard g(users.lock());
  for (const auto& [uid, user] : users.users) {
    std::string name = std::to_string(uid) + "s.png";
    if (listed && names.count(name) == 0) {
      // The hint at the end saves a search when ids arrive in ascending order; a wrong hint costs
      // time but does not misplace the entry.
      if (avatars_.count(uid) == 0) avatars_.emplace_hint(avatars_.end(), uid, Entry{})->second.sex = user->sex;
      continue;
    }
    add_avatar(uid, user->sex, folder + "/" + name);
  }
}

const TBitmap* Tgui_avatarcache::get_avatar_bitmap(uint32_t uid, bool colour) const {
  auto it = avatars_.find(uid);
  uint8_t sex = 0;
  // An entry without its own bitmap still supplies the sex, while an id without an entry keeps 0
  // and so gets the female default.
  if (it != avatars_.end()) {
    sex = it->second.sex;
    const TBitmap* own = colour ? it->second.colour.get() : it->second.grey.get();
    if (own != nullptr) return own;
  }
  if (sex != 0) return colour ? &male_colour : &male_grey;
  return colour ? &female_colour : &female_grey;
}

void Tgui_avatarcache::get_picture_size(const std::string& path, int* width, int* height) {
  // The reader takes the size from the picture's header where the format allows it, so the pixels
  // need not be decoded.
  QImageReader reader(qpath(path));
  const QSize size = reader.size();
  if (!size.isValid()) return;
  if (width != nullptr) *width = size.width();
  if (height != nullptr) *height = size.height();
}

}  // namespace kv
