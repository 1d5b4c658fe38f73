// The client's own default skin, drawn by code: the frame and title-button images of the skinned
// forms, the four-face flat button, the sign-in view's buttons, edit frames and animation strip,
// the menu images, the presence icon strips, the tool-bar and paging-bar pictures, the scroll bar's
// sprite and the colours, with the skin.ini that names them; and the program's tray icons. The tool
// make_default_skin writes it into themes/default of the source tree; the build copies that folder
// into the program folder.
//
// Stateless; any thread (it draws into images it owns).
#pragma once
#include <string>

namespace kv {

// Writes skin.ini and the bitmaps into `folder` (created when missing). false when a file could
// not be written.
bool write_default_skin(const std::string& folder);
// Writes the program's icons X_ICO_TRAY0-4 and X_ICO_TRAY10-14 (PNG, 32 x 32) into `folder`; the
// build compiles them into the program as Qt resources.
bool write_program_icons(const std::string& folder);
// The default pictures of misc/default/: male.png and female.png (a user without a photo) and the
// four avatar masks mask.png, masks.png (selected row), maskrt.png, maskrts.png (round photos).
bool write_default_pictures(const std::string& folder);

}  // namespace kv
