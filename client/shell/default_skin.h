// The client's own default skin, drawn by code: the frame and title-button images of the skinned
// forms, the four-face flat button, the sign-in view's buttons, edit frames and animation strip,
// the menu images, the presence icon strips, the tool-bar and paging-bar pictures, the scroll bar's
// sprite and the colours, with the skin.ini that names them; and the program's tray icons. The tool
// make_default_skin writes it into themes/default of the source tree; the build copies that folder
// into the program folder.
//
// A second skin of other colours ("Green", themes/green) is drawn by the same code, so switching
// skins can be seen and tested.
//
// User interface thread only (write_skin keeps the palette it draws with while it runs).
#pragma once
#include <QColor>

#include <QImage>

#include <string>
#include <vector>

namespace kv {

// The colours a skin is drawn with; its name goes into skin.ini's [skininfo].
struct SkinPalette {
  std::string name = "Default";
  QColor title_top{52, 120, 196}, title_bottom{28, 88, 160};
  QColor border{22, 70, 130}, fill{236, 242, 250};
  QColor panel{130, 190, 210};  // the contact panel's ground
  QColor button{52, 140, 220}, button_right{40, 118, 196}, dialog_button{70, 130, 200};
};
SkinPalette default_skin_palette();
SkinPalette second_skin_palette();

// Writes skin.ini and the bitmaps into `folder` (created when missing). false when a file could
// not be written.
bool write_skin(const std::string& folder, const SkinPalette& palette);
bool write_default_skin(const std::string& folder);
// Writes the program's icons X_ICO_TRAY0-4 and X_ICO_TRAY10-14 (PNG, 32 x 32) into `folder`; the
// build compiles them into the program as Qt resources.
bool write_program_icons(const std::string& folder);
// The sixteen 32 x 32 frames of the tray icon while the client signs in (drawn when asked).
std::vector<QImage> tray_animation_frames();
// The default pictures of misc/default/: male.png and female.png (a user without a photo) and the
// four avatar masks mask.png, masks.png (selected row), maskrt.png, maskrts.png (round photos), and
// the photo chooser's selection frames 64slt.png, 64sltrt.png, 128slt.png, 128sltrt.png.
bool write_default_pictures(const std::string& folder);

}  // namespace kv
