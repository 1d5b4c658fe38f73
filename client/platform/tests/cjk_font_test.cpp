// The Chinese interface draws Chinese: the UI font the Simplified-Chinese language file names is
// installed, and a label in it shows real glyphs, not the empty boxes of a missing font.
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QImage>
#include <QPainter>
#include <QRawFont>

#include <memory>
#include <string>

#include "client/platform/forms.h"
#include "client/platform/tests/test_app.h"
#include "platform/profile.h"

namespace kv {
namespace {

// One character drawn alone in black on white.
QImage glyph_image(const QFont& font, const QString& text) {
  QImage img(48, 48, QImage::Format_RGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  p.setFont(font);
  p.setPen(Qt::black);
  p.drawText(QRect(0, 0, 48, 48), Qt::AlignCenter, text);
  return img;
}

int ink(const QImage& img) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) n += qGray(img.pixel(x, y)) < 128;
  return n;
}

TEST(ChineseLabel, RendersRealGlyphsInTheLanguageFilesFont) {
  kv_test::core_app();
  const std::string lang_file = std::string(KORVU_LANG_DIR) + "/2052/base.ini";
  const std::string face = profile_get_string(lang_file, "info", "fontname");
  ASSERT_FALSE(face.empty());
  QFont font(QString::fromStdString(face));
  font.setPixelSize(28);
  // The face is installed (fonts-noto-cjk), not replaced by whatever fontconfig has.
  EXPECT_TRUE(QFontInfo(font).family().startsWith(QStringLiteral("Noto Sans CJK"))) << QFontInfo(font).family().toStdString();

  // The label of a form, as the sign-in window would show it.
  class Tfrm_label : public TForm {
   public:
    TLabel* lbl = nullptr;
    Tfrm_label() {
      lbl = make<TLabel>("lbl_title");
      lbl->SetBounds(0, 0, 200, 48);
    }
  };
  std::unique_ptr<Tfrm_label> form(create_form<Tfrm_label>());
  form->lbl->Font.Name = QString::fromStdString(face);
  form->lbl->Font.Height = -28;
  form->lbl->FontChanged();
  form->lbl->Caption = QStringLiteral("\u7B80\u4F53\u4E2D\u6587");  // 简体中文
  form->Show();
  QImage shown = form->lbl->grab().toImage();
  int dark = 0;
  for (int y = 0; y < shown.height(); ++y)
    for (int x = 0; x < shown.width(); ++x) dark += qGray(shown.pixel(x, y)) < 128;
  EXPECT_GT(dark, 200);

  // Each character has a glyph of its own: the raw font holds it, and the drawings differ from
  // each other and from what an unassigned character (the missing-glyph box) gives.
  QRawFont raw = QRawFont::fromFont(font);
  const QImage box = glyph_image(font, QString(QChar(0x0378)));
  const QString chars = QStringLiteral("\u7B80\u4F53\u4E2D\u6587");
  QImage previous;
  for (QChar ch : chars) {
    SCOPED_TRACE(QString(ch).toStdString());
    EXPECT_TRUE(raw.supportsCharacter(ch));
    QImage g = glyph_image(font, QString(ch));
    EXPECT_GT(ink(g), 30);
    EXPECT_NE(g, box);
    if (!previous.isNull()) {
      EXPECT_NE(g, previous);
    }
    previous = g;
  }
}

}  // namespace
}  // namespace kv
