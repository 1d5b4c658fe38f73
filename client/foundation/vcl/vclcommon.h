// Tfun_vclcommon: the client's service object for windows and the desktop. Its one piece of
// shared state is the registry of open dialogs: every dialog registers with a numeric kind when it
// is made and unregisters when it goes, and the main window and the message dispatcher find, reuse,
// hide and close dialogs through it. The other operations are thin services over the platform:
// stay-on-top, flashing, window regions, waiting, picture files, screen capture, the start-up
// entry, the theme flag, file versions and the work area.
//
// Ownership: one instance, created by the main window and held in the global g_vclcommon; deleted
// when the main window closes. The registry holds form pointers it does not own.
// Thread-safety: user interface thread. The registry's lock guards the list against re-entry while
// forms close (a closing form unregisters itself); activate_form and get_form_list read the list
// without it.
#pragma once
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

#include "client/platform/forms.h"
#include "platform/sync.h"

namespace kv {

// Registry kinds.
enum : uint32_t {
  kFormKindOther = 0,
  kFormKindChat = 1,
  kFormKindInformation = 2,
  kFormKindDiskProgress = 5,
  kFormKindClubMembers = 6,
  kFormKindNoticeComposer = 7,
  kFormKindNoticePopup = 8,
  kFormKindHistory = 10,
};

struct tag_form_entry {
  uint32_t kind;
  TForm* form;
};

// Gives a window or control a rounded-rectangle shape with corner ellipses `corner` pixels wide
// and high; 0 gives a plain rectangle one pixel larger than it. Nothing while it is minimised.
void set_widget_round_region(QWidget* widget, int corner);

class Tfun_vclcommon {
 public:
  Tfun_vclcommon();
  ~Tfun_vclcommon();  // frees the entries, not the forms
  Tfun_vclcommon(const Tfun_vclcommon&) = delete;
  Tfun_vclcommon& operator=(const Tfun_vclcommon&) = delete;

  // ---- form registry ----
  void register_form(uint32_t kind, TForm* form, bool at_front);
  // Removes the first entry whose kind and form both match.
  void unregister_form(uint32_t kind, TForm* form);
  // Brings forward, shows and restores every form of the kind whose class name matches; true
  // when at least one matched. An empty class name matches nothing.
  bool activate_form(uint32_t kind, const QString& class_name);
  // Hides every form of the kind and closes the first; false when that one is still visible
  // after its close; true when no form had the kind.
  bool close_forms_by_id(uint32_t kind);
  // Hides every registered form, then closes each in list order.
  void close_all_forms();
  std::vector<tag_form_entry*>& get_form_list() { return forms_; }

  // ---- window services ----
  // Puts the window into the stay-on-top band or out of it, keeping its place and size and not
  // activating it.
  void set_stay_on_top(QWidget* window, bool on);
  // Draws the user's attention to the window's task-bar entry (three flashes, 500 ms apart).
  void flash_window(QWidget* window);
  // Gives the form a rounded-rectangle shape with corner ellipses `corner` pixels wide and high;
  // 0 gives a plain rectangle one pixel larger than the client area. Nothing for a minimised form.
  void set_round_region(TForm* form, int corner);  // set_widget_round_region
  // Handles the waiting messages once, then waits without handling messages until `ms` (at
  // least 1) have passed since the call began.
  void delay(uint32_t ms);
  void set_number_only(TEdit* edit);
  // False when the text holds one of * ~ ` | " , '.
  bool is_valid_name(const QString& text) const;
  // Reads the whole file and loads the picture from it; false when either fails.
  bool load_object_from_file(TBitmap* picture, const QString& path);
  // Saves the picture (format by the file name's ending) and writes the file; false on failure.
  bool save_object_to_file(const TBitmap* picture, const QString& path);
  // A copy of the screen area, clipped to the screen; null for an empty area. The caller owns it.
  TBitmap* capture_screen_rect(RECT rect);
  // Writes (on) or removes (off) the desktop's start-up entry `name`.desktop in the user's
  // autostart folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart) that starts this
  // program with `arguments` as one argument, in `working_dir`. Removing always succeeds; false
  // when the name is not a plain file name or the entry cannot be written.
  bool set_startup_shortcut(const QString& name, bool on, const QString& description,
                            const QString& arguments, const QString& working_dir);
  // The path of that entry (empty for a name that is not a plain file name).
  static QString startup_entry_path(const QString& name);
  // True while the desktop's visual theme is in use (the widget style is not the plain one);
  // kept in the theme flag.
  bool is_theme_active();
  bool theme_flag() const { return theme_active_; }
  // The file's stamped version as "major.minor" or, with four_parts, "a.b.c.d", into each output
  // that is given; false when the file has no version.
  bool get_file_version(const std::string& path, bool four_parts, std::string* ansi_text,
                        std::u16string* wide_text);
  // The screen less the desktop's panels.
  RECT get_work_area();

  // Attention requests made so far (for tests).
  int flash_count() const { return flash_count_; }

 private:
  std::u16string forbidden_;
  std::vector<tag_form_entry*> forms_;
  CriticalSection lock_;
  bool theme_active_ = false;
  int flash_count_ = 0;
};

extern Tfun_vclcommon* g_vclcommon;

}  // namespace kv
