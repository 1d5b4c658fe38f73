// Shots of the skinned base form in the default skin.
#include <QCoreApplication>
#include <QIcon>
#include <QPixmap>

#include <memory>

#include "client/platform/shots.h"
#include "client/skin/kvpaintbox.h"
#include "client/skin/skinparent.h"
#include "client/skin/skinres.h"

namespace kv {
namespace {

// Builds a small settings dialog from the default theme, shows it and returns its picture, then
// tests that picture. A null picture comes back when the skin cannot be loaded. KV_SHOT ties the
// drawing and the check together under one shot name.
QImage render_skin_dialog(shots::Context& ctx) {
  Tres_skinres skin;
  skin.set_folder((ctx.program_folder + "/themes/default/").toStdString());
  if (!skin.load_skin()) return {};
  // Declared after the skin, so it is destroyed before it on return: the form holds frame_dc and
  // button_dc, which it got from the skin.
  std::unique_ptr<TFormSkinParent> f(create_form<TFormSkinParent>());
  f->frame_dc = skin.get_image_dc(std::string_view("image_formbg"));
  f->button_dc = skin.get_image_dc(std::string_view("image_formtitlebut"));
  f->Caption = QStringLiteral("Korvu - Settings");
  QPixmap icon(16, 16);
  icon.fill(QColor(255, 200, 40));
  f->setWindowIcon(QIcon(icon));
  f->setGeometry(100, 100, 360, 220);
  auto* ok = f->make<TkvFlatButton>("but_ok");
  ok->setText(QStringLiteral("OK"));
  ok->SetBKBmp(*skin.get_image("image_butimage"));
  ok->SetBounds(190, 180, 75, 26);
  auto* cancel = f->make<TkvFlatButton>("but_cancel");
  cancel->setText(QStringLiteral("Cancel"));
  cancel->SetBKBmp(*skin.get_image("image_butimage"));
  cancel->SetBounds(272, 180, 75, 26);
  f->show();
  f->layout_caption();
  // Pending events are handled before the grab, so layout and paint requests queued by show() are
  // done first.
  QCoreApplication::processEvents();
  ctx.facts["close_x"] = f->pbx_close->x();
  return f->grab().toImage();
}

std::string check_skin_dialog(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  // The caption band is drawn from the frame image: bluish, not the plain window grey.
  const QColor band = shot.pixelColor(100, 28);
  // In a plain grey the blue and red parts are equal, so an unskinned window fails this test too.
  if (band.blue() <= band.red()) wrong += "caption band at (100,28) is not the skin's blue: " + shots::rgb_text(shot, 100, 28) + "\n";
  if (shot.width() != 360 || shot.height() != 220) wrong += "picture is not 360x220\n";
  return wrong;
}

KV_SHOT("skin-dialog", "skinned dialog of the default skin: caption, title buttons, two flat buttons",
        render_skin_dialog, check_skin_dialog);

}  // namespace
}  // namespace kv
