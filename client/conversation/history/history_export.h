// Writing a conversation of the history window to an HTML file: the names (the file's extension,
// the folder for the pictures beside it) and the writer that turns the items of a message view
// into HTML, copying each picture into that folder and pointing its source there.
//
// The writer is fed the view a batch at a time (the window draws a batch of messages into a view
// of its own, hands it over and clears it), so a long conversation never lies in memory whole.
// It writes into "<file>.part" and renames it over the file when finished; a failed write leaves
// the chosen file as it was.
//
// Ownership: the caller owns the writer for one export. User interface thread only.
#pragma once
#include <QString>

#include <cstdio>
#include <map>
#include <string>

namespace kv {

class Tgui_richview;

// The file name the export writes: the chosen path as it is when it ends in "html" or "HTML",
// else with ".html" appended.
QString export_file_name(const QString& chosen);
// The title made into a folder name: every character a file name may not hold (separators,
// : * ? " < > |, control characters) becomes "_"; "", "." and ".." become "_"; at most 120
// characters.
QString export_folder_name(const QString& title);

class Thistory_html_writer {
 public:
  Thistory_html_writer() = default;
  ~Thistory_html_writer();
  Thistory_html_writer(const Thistory_html_writer&) = delete;
  Thistory_html_writer& operator=(const Thistory_html_writer&) = delete;

  // Starts the file (UTF-8 path) with the title; the pictures go into the folder `folder_name`
  // beside it (made 0700 when missing). False (logged) when the folder or the file cannot be made.
  bool begin(const std::string& path, const QString& title, const QString& folder_name);
  // Appends the view's items.
  bool add_view(Tgui_richview* view);
  // Ends the document and puts it in place; false when any write failed (nothing replaced).
  bool finish();
  // The picture files copied (a file shown many times is copied once).
  int pictures() const { return pictures_; }

 private:
  bool write(const QString& text);
  QString picture_source(const std::string& file);

  std::FILE* out_ = nullptr;
  std::string path_, part_, folder_;
  QString folder_name_;
  std::map<std::string, QString> copied_;  // source file -> its src in the page
  bool failed_ = false;
  int pictures_ = 0;
};

}  // namespace kv
