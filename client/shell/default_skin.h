// The client's own default skin, drawn by code: the frame and title-button images of the skinned
// forms, the four-face flat button, the presence icon strips, the tool-bar and paging-bar pictures,
// the scroll bar's sprite and the colours, with the skin.ini that names them. The tool
// make_default_skin writes it into themes/default of the source tree; the build copies that
// folder into the program folder.
//
// Stateless; any thread (it draws into images it owns).
#pragma once
#include <string>

namespace kv {

// Writes skin.ini and the bitmaps into `folder` (created when missing). false when a file could
// not be written.
bool write_default_skin(const std::string& folder);

}  // namespace kv
