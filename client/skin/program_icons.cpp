#include "client/skin/program_icons.h"

#include <QFile>
#include <QPixmap>
#include <QString>

// The icons live in the program (Qt resources of this library).
static void init_program_icons() { Q_INIT_RESOURCE(program_icons); }

namespace kv {

QIcon program_icon(int number) {
  static const bool ready = [] {
    init_program_icons();
    return true;
  }();
  (void)ready;
  const QString path = QStringLiteral(":/icons/X_ICO_TRAY%1.png").arg(number);
  if (!QFile::exists(path)) return QIcon();
  // The small size first: the skinned caption draws a window's icon at its first size.
  const QPixmap full(path);
  QIcon icon;
  icon.addPixmap(full.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  icon.addPixmap(full);
  return icon;
}

}  // namespace kv
