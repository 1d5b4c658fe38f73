// Tgui_avatarcache: the ready-drawn 32 x 32 avatars of every user in colour and in grey, the
// default pictures of users without a photo (by sex), the four overlay masks the lists draw over
// an avatar, the photo frames of the photo views and the strip of 16 x 16 status marks (the mark
// of status n at x = 16 n, magenta transparent).
//
// Pictures come from the program folder's misc/default/ (male.png, female.png, mask.png,
// masks.png, maskrt.png, maskrts.png, 64main.png, 64msg.png, 64info.png and their "rt" forms);
// a missing file leaves an empty picture (a default bitmap stays white).
//
// Ownership: the main window makes one after sign-in (g_avatarcache) and frees it at sign-out
// and close; the cache owns its bitmaps. User interface thread only; reload() reads the user list
// under the directory's shared lock.
#pragma once
#include <QImage>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "client/platform/canvas.h"
#include "client/skin/avatar.h"

namespace kv {

class Trun_userlist;

class Tgui_avatarcache {
 public:
  // program_folder: where misc/default/ lies; state_marks: the skin's status strip (may be null).
  Tgui_avatarcache(const std::string& program_folder, const QImage& state_marks);
  ~Tgui_avatarcache();
  Tgui_avatarcache(const Tgui_avatarcache&) = delete;
  Tgui_avatarcache& operator=(const Tgui_avatarcache&) = delete;

  // Rebuilds the table: one entry per user of the list, from "<photo folder>/<uid>s.png".
  void reload(const Trun_userlist& users, const std::string& photo_folder);
  void clear();
  // An id already present keeps its entry.
  void add_avatar(uint32_t uid, uint8_t sex, const std::string& path);
  // Never null: the user's own picture, else the default of the user's sex (female for an
  // unknown user), in colour or grey.
  const TBitmap* get_avatar_bitmap(uint32_t uid, bool colour) const;
  // The entry of a user, null when the table has none; reload_avatar reloads its picture.
  bool has_avatar(uint32_t uid) const { return avatars_.count(uid) != 0; }
  void reload_avatar(uint32_t uid, const std::string& path);
  // Width and height of a picture file; unchanged when it cannot be read.
  static void get_picture_size(const std::string& path, int* width, int* height);

  // Overlay masks (ARGB pictures of 32 x 32, transparent where the avatar shows).
  QImage mask, masks, maskrt, maskrts;
  QImage frame_main, frame_msg, frame_info, frame_main_rt, frame_msg_rt, frame_info_rt;
  TBitmap state_marks;  // the status strip
  TBitmap male_colour, male_grey, female_colour, female_grey;

 private:
  struct Entry {
    uint8_t sex = 0;
    std::unique_ptr<TBitmap> colour, grey;  // null while the user has no picture file
  };
  void load_default_bitmap(TBitmap& target, const char* relative);
  QImage load_png(const char* relative) const;
  static void make_grey(TBitmap& bitmap);

  std::string program_folder_;
  std::map<uint32_t, Entry> avatars_;
};

// Draws an ARGB picture with its alpha at (x, y) of a canvas.
void draw_picture(TCanvas* canvas, int x, int y, const QImage& picture);

}  // namespace kv
