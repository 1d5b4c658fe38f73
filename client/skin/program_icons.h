// The program's icons "X_ICO_TRAY<n>" (0-4 and 10-14, drawn by the shell's make_default_skin),
// compiled into the program as resources of this library. Any thread that may make a QPixmap.
#pragma once
#include <QIcon>

namespace kv {

// Icon n at 16 pixels and its own size; a null icon when the program has no icon n.
QIcon program_icon(int number);

}  // namespace kv
