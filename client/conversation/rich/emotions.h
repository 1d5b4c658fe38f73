// Tres_emotions: the emoticons of one emoticon set, read from the set's "emotions.ini":
//
//   [emotions]
//   count=98
//   caption=Default
//   0=smile /sm        (the name, one space, the code)
//
// Entry n has number n; its picture is the file named n in the set's folder with the first of
// ".gif", ".png", ".jpg", ".bmp" that exists, loaded by its content (BMP, GIF, JPEG or PNG).
// Codes are written in message texts: "/" and letters; a code is found at a "/" of a text by
// find_code, which compares the code from its second character on and lets the lowest number
// win. An entry without a code never matches; names and codes are cut at 63 characters.
//
// The default set (the program folder's misc/emotions/default/) is one table for the whole
// client, g_emotions, created by the main window with its form and deleted when it closes; every
// code lookup of the message text format goes there. Numbers 0-90 are still emoticons, 91-95
// animated ones, 96 ("/tt") the picture marker and 97 ("/au") the voice-clip marker. The
// emoticon picker makes tables of the other sets and the favourites.
//
// Ownership: the creator owns a table; a table owns its entries and their pictures. User
// interface thread only.
#pragma once
#include <QImage>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class Tfun_config_file;

// One emoticon.
struct tag_emotions_data {
  int32_t type = -1;         // picture type: 0 BMP, 1 GIF, 2 JPEG, 3 PNG; -1 without picture
  QImage picture;            // the picture loaded for drawing (a GIF's first frame)
  bool animated = false;     // a GIF of more than one frame
  std::u16string name;       // at most 63 characters
  std::u16string code;       // at most 63 characters; empty: the entry matches no text
  std::string file;          // the picture file, empty without picture
};

class Tres_emotions {
 public:
  // The numbers of the entries the message format relies on.
  static constexpr int kLastStill = 90;      // 0-90 still emoticons
  static constexpr int kLastAnimated = 95;   // 91-95 animated emoticons
  static constexpr int kObjectMarker = 96;   // "/tt": an object of the message (a picture)
  // A set file may announce at most this many entries.
  static constexpr int kMaxEntries = 10000;

  // Opens the set file (a folder path with "/" separators and the file name) and loads it.
  explicit Tres_emotions(std::string ini_path);
  ~Tres_emotions();
  Tres_emotions(const Tres_emotions&) = delete;
  Tres_emotions& operator=(const Tres_emotions&) = delete;

  // (Re)reads the entries; with reopen the file is read again from disk first. Returns the count.
  int load(bool reopen);
  // Finds the picture of an entry from its base path (folder and number) and loads it; false when
  // no file of the four extensions exists or it holds no picture of the four types.
  static bool find_picture_file(tag_emotions_data& entry, const std::string& base_path);
  // The number of the entry whose code matches the text at a "/" (see above), or -1.
  int find_code(std::u16string_view text) const;
  // The entry of a number; null for a negative number or one past the last entry.
  const tag_emotions_data* get_entry(int number) const;
  // The set's folder with a trailing "/".
  const std::string& get_folder() const { return folder_; }
  int count() const { return static_cast<int>(entries_.size()); }
  // The set's display name ("emotions"/"caption").
  std::u16string caption() const;
  void clear();

 private:
  std::string folder_;
  std::string path_;
  std::unique_ptr<Tfun_config_file> ini_;
  std::vector<std::unique_ptr<tag_emotions_data>> entries_;
};

// The default set of the running client (created and deleted by the main window).
extern Tres_emotions* g_emotions;

// The picture of entry n of the default set: the program folder and
// "misc/emotions/default/<n>.gif" (the file is read by its content, whatever its name says).
std::string default_emoticon_file(const std::string& program_folder, int number);
// The picture of a mobile emoticon code "^x000": the program folder and
// "misc/emotions/ios/x/x000.png"; empty when the text is no mobile code.
std::string mobile_emoticon_file(const std::string& program_folder, std::u16string_view code);

}  // namespace kv
