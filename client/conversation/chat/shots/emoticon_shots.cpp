// Shots of the emoticon picker in the default skin with the English texts, over the shipped sets
// and three favourites: the full layout on the default set with one face held down, the compact
// layout with its favourites button, the favourites chosen in the list, and the second shipped
// set on its second page.
#include <QCoreApplication>

#include <memory>

#include "client/conversation/chat/emotions_form.h"
#include "client/conversation/chat/shots/emoticon_world.h"
#include "client/foundation/config_file.h"
#include "client/platform/services.h"
#include "client/platform/shots.h"
#include "client/shell/shots/skin_and_texts.h"

namespace kv {
namespace {

constexpr int kHeldCell = 1;

// Chooses a set in the picker's list, as a click on its row does.
void choose(Tfrm_emotionsform* f, std::u16string_view key) {
  for (TTreeNode* n = f->tvw_emotionlist->Items()->GetFirstNode(); n != nullptr; n = n->getNextSibling()) {
    if (static_cast<tag_emotions_pack*>(n->Data)->key != key) continue;
    f->tvw_emotionlist->SetSelected(n);
    f->select_set(n, f->tvw_emotionlist);
  }
}

QImage render_picker(shots::Context& ctx, bool compact, std::u16string_view key, int page, bool hold) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    EmoticonWorld world(ctx.program_folder.toStdString(), (ctx.fixture_dir + "/appdata").toStdString());
    world.add_favorite(8, "0.gif");
    world.add_favorite(64, "1.gif");
    world.add_favorite(76, "2.gif");
    Tfun_config_file(world.favorites() + "emotions.ini", true).write_int(u"emotions", u"count", 3);
    world.reload_pool(false);
    std::unique_ptr<Tfrm_emotionsform> f(create_form<Tfrm_emotionsform>(nullptr, 0, compact, 100, 100, 24, 24));
    if (!compact) choose(f.get(), key);
    f->set_page(page);
    if (hold) {
      TkvPaintBox* cell = f->cells[kHeldCell];
      cell->OnPaint = [&f, cell](TObject*) { f->paint_cell(cell, 2); };
    }
    f->show();
    QCoreApplication::processEvents();
    ctx.facts["set"] = QString::fromStdU16String(f->current_set != nullptr ? f->current_set->key : u"");
    ctx.facts["pages"] = f->page_count;
    ctx.facts["sets"] = f->tvw_emotionlist->Items()->Count();
    ctx.facts["bar_left"] = f->pbx_pageturn->isVisibleTo(f.get()) ? f->pbx_pageturn->x() : -1;
    ctx.facts["favorite_caption"] = static_cast<QString>(f->pbx_favorite->Caption);
    return f->grab().toImage();
  });
}

// The top-left corner of a cell in the picture.
QPoint cell_origin(int index) {
  return QPoint(Tfrm_emotionsform::kGridLeft + 2 + Tfrm_emotionsform::kCellStep * (index % 10),
                Tfrm_emotionsform::kGridTop + 2 + Tfrm_emotionsform::kCellStep * (index / 10));
}

// Empty when the middle of a cell shows something else than its white ground.
std::string expect_picture(const QImage& shot, int index) {
  const QPoint c = cell_origin(index) + QPoint(23, 23);
  const QRgb px = shot.pixel(c);
  if (qRed(px) == 255 && qGreen(px) == 255 && qBlue(px) == 255)
    return "cell " + std::to_string(index) + " shows no picture\n";
  return {};
}

std::string check_full(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (shot.width() != Tfrm_emotionsform::kFullWidth || shot.height() != Tfrm_emotionsform::kHeight)
    wrong += "picture is not 658x318\n";
  if (ctx.facts["set"].toString() != QStringLiteral("default")) wrong += "the default set is not shown\n";
  if (ctx.facts["sets"].toInt() != 3) wrong += "the list does not hold default, favourites and moods\n";
  if (ctx.facts["pages"].toInt() != 2 || ctx.facts["bar_left"].toInt() < 0) wrong += "no bar of two pages\n";
  // The held-down face: its ground is 0xDCDCDC, its picture drawn over it.
  const QPoint held = cell_origin(kHeldCell);
  wrong += shots::expect_rgb(shot, held.x() + 1, held.y() + 1, 0xDC, 0xDC, 0xDC);
  wrong += expect_picture(shot, kHeldCell);
  // A cell at rest: white ground, its picture in the middle.
  const QPoint rest = cell_origin(0);
  wrong += shots::expect_rgb(shot, rest.x() + 1, rest.y() + 1, 255, 255, 255);
  wrong += expect_picture(shot, 0);
  // The set list's white panel and the selected row's highlight 0xFAD7B9 (as red 0xB9).
  wrong += shots::expect_rgb(shot, 600, 300, 255, 255, 255);
  wrong += shots::expect_rgb(shot, 483, 5 + 2, 0xB9, 0xD7, 0xFA);
  return wrong;
}

std::string check_compact(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (shot.width() != Tfrm_emotionsform::kCompactWidth) wrong += "the compact picker is not 481 wide\n";
  if (ctx.facts["favorite_caption"].toString().isEmpty()) wrong += "the favourites button has no caption\n";
  wrong += expect_picture(shot, 59);
  return wrong;
}

std::string check_favourites(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["set"].toString() != QStringLiteral("favorite")) wrong += "the favourites are not shown\n";
  if (ctx.facts["bar_left"].toInt() != -1) wrong += "three favourites show a page bar\n";
  for (int i = 0; i < 3; ++i) wrong += expect_picture(shot, i);
  const QPoint empty = cell_origin(3) + QPoint(23, 23);
  wrong += shots::expect_rgb(shot, empty.x(), empty.y(), 255, 255, 255);
  return wrong;
}

std::string check_moods(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["set"].toString() != QStringLiteral("moods")) wrong += "the second set is not shown\n";
  // 64 moods: page 2 holds four.
  for (int i = 0; i < 4; ++i) wrong += expect_picture(shot, i);
  const QPoint empty = cell_origin(4) + QPoint(23, 23);
  wrong += shots::expect_rgb(shot, empty.x(), empty.y(), 255, 255, 255);
  return wrong;
}

KV_SHOT("emoticons", "emoticon picker: the default set, one face held down, the list of sets",
        [](shots::Context& ctx) { return render_picker(ctx, false, u"default", 0, true); }, check_full);
KV_SHOT("emoticons-compact", "emoticon picker, compact: the default set and the favourites button",
        [](shots::Context& ctx) { return render_picker(ctx, true, u"default", 0, false); }, check_compact);
KV_SHOT("emoticons-favourites", "emoticon picker: three favourites chosen in the list",
        [](shots::Context& ctx) { return render_picker(ctx, false, u"favorite", 0, false); }, check_favourites);
KV_SHOT("emoticons-moods", "emoticon picker: the second shipped set on its second page",
        [](shots::Context& ctx) { return render_picker(ctx, false, u"moods", 1, false); }, check_moods);

}  // namespace
}  // namespace kv
