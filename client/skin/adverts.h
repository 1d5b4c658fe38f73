// The advert lists: image adverts (a 142 x 42 picture with a hint and an address, shown by the
// image banners of the chat windows) and text adverts (a line of text with an optional icon,
// colours and an address, shown by the text banners), each read from the ini file of its folder
// in the per-user folder: misc/ad/img/img.ini and misc/ad/txt/txt.ini, one section per advert,
// keys compared without regard to case. Picture and icon names must be plain file names of the
// list's folder; any other name loads nothing. Every value is cut to its field.
//
// Tad_resparent is the common reader: load() drops every record and reads the file again, so
// records handed out earlier are gone; banners fetch theirs again on their next step.
// Tad_imgres hands its records round: successive banners start at successive adverts.
// Tad_txt_showindex keeps, per banner slot, the text advert last shown, so banners of one slot
// continue one rotation.
//
// Ownership: the main window owns one of each (g_ad_imgres, g_ad_txtres, g_ad_showindex).
// User interface thread only.
#pragma once
#include <QMovie>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/canvas.h"

namespace kv {

class Tfun_config_file;

// Longest texts kept (characters).
inline constexpr size_t kAdSectionChars = 255;
inline constexpr size_t kAdHintChars = 254;
inline constexpr size_t kAdImageUrlChars = 2048;
inline constexpr size_t kAdTextUrlChars = 2047;
inline constexpr size_t kAdTextChars = 127;
inline constexpr size_t kAdValueChars = 199;  // a key or a value of a line

// Where the advert and channel material lies: the per-user folder's "misc" (empty without a
// settings object).
std::string advert_root();
// The colour of "r,g,b" (each modulo 256) as 0x00BBGGRR; a value without two commas gives black.
TColor advert_colour(std::u16string_view value);

enum : uint32_t { kAdPictureBitmap = 0, kAdPictureGif = 1, kAdPicturePng = 2 };

struct tag_img_ad_item {
  std::u16string section;
  uint32_t id = 0;
  uint32_t pid = 0;
  uint32_t picture_kind = 0;
  std::unique_ptr<QImage> picture;  // null when not loaded
  std::string picture_path;         // the file it came from (a GIF animates from it)
  uint32_t width = 0, height = 0;
  std::u16string hint;
  std::u16string url;
  uint32_t showtime = 0;
};

struct tag_txt_ad_item {
  std::u16string section;
  uint32_t id = 0;
  uint32_t pid = 0;
  std::unique_ptr<TBitmap> icon;  // null when not loaded
  uint32_t icon_width = 0, icon_height = 0;
  bool iconinright = false;
  std::u16string txt;
  std::u16string hint;
  std::u16string url;
  uint32_t display_width = 0;  // computed by the text banner
  TColor color = 0;
  TColor htcolor = 0;
  uint32_t showtime = 0;
};

class Tad_resparent {
 public:
  Tad_resparent();
  virtual ~Tad_resparent();
  Tad_resparent(const Tad_resparent&) = delete;
  Tad_resparent& operator=(const Tad_resparent&) = delete;

  // Drops every record and reads the file (empty: the path read last); a missing file reads empty.
  void load(const std::string& path = {});
  const std::string& ini_path() const { return ini_path_; }

  virtual void clear() = 0;
  virtual void add_section(const std::u16string& name, const std::vector<std::u16string>& lines) = 0;

 protected:
  // Splits a line at its first "=": the key (lower-cased) and the value, each cut to 199.
  static bool split_line(const std::u16string& line, std::u16string& key, std::u16string& value);
  // Hands each "key=value" line of a section to `field` (split as split_line splits); false when
  // no line has an "=" (the section holds no advert).
  static bool read_fields(const std::vector<std::u16string>& lines,
                          const std::function<void(const std::u16string& key, const std::u16string& value)>& field);
  // The picture or icon file of a name, empty when the name is not a plain file name.
  static std::string file_in(const std::string& folder, const std::u16string& name);

 private:
  std::string ini_path_;
  std::unique_ptr<Tfun_config_file> ini_;
};

class Tad_imgres : public Tad_resparent {
 public:
  ~Tad_imgres() override;
  void set_folder(const std::string& folder) { folder_ = folder; }
  void clear() override;
  void add_section(const std::u16string& name, const std::vector<std::u16string>& lines) override;
  // The record at the position (from 0 again past the end), the position moved on; null when empty.
  tag_img_ad_item* next_for(uint32_t& position);
  uint32_t get_next_index() const { return next_index_; }
  // Stores the value when it names a record, else 0.
  void set_next_index(uint32_t value);
  const std::vector<std::unique_ptr<tag_img_ad_item>>& items() const { return items_; }

 private:
  std::vector<std::unique_ptr<tag_img_ad_item>> items_;
  std::string folder_;
  uint32_t next_index_ = 0;
};

class Tad_txtres : public Tad_resparent {
 public:
  ~Tad_txtres() override;
  void set_folder(const std::string& folder) { folder_ = folder; }
  void clear() override;
  void add_section(const std::u16string& name, const std::vector<std::u16string>& lines) override;
  std::vector<std::unique_ptr<tag_txt_ad_item>>& items() { return items_; }

 private:
  std::vector<std::unique_ptr<tag_txt_ad_item>> items_;
  std::string folder_;
};

class Tad_txt_showindex {
 public:
  // The index stored for the slot, 0xFFFFFFFF when none.
  uint32_t get(uint32_t key) const;
  void set(uint32_t key, uint32_t index);

 private:
  std::vector<std::pair<uint32_t, uint32_t>> pairs_;
};

extern Tad_imgres* g_ad_imgres;
extern Tad_txtres* g_ad_txtres;
extern Tad_txt_showindex* g_ad_showindex;

}  // namespace kv
