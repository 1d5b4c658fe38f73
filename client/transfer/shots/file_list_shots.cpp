// Shots of the transfer list with the English texts: four nodes at 0, 50 and 100 percent and
// cancelled; and a list of five nodes scrolled to the last, with its scroll bar and text banner.
#include <QCoreApplication>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "client/foundation/langres.h"
#include "client/platform/shots.h"
#include "client/shell/shots/skin_and_texts.h"
#include "client/skin/ad_banners.h"
#include "client/skin/adverts.h"
#include "client/skin/kvpaintbox.h"
#include "client/skin/scroll_bar.h"
#include "client/transfer/file_list.h"
#include "client/transfer/file_nodes.h"
#include "framework/packet.h"
#include "platform/paths.h"

namespace kv {
namespace {

// Makes the record a receiving node is built from; the caller owns it and moves it into
// add_recv_file. set_fixed_text gets the size of the name array along with the text, so the two
// must stay paired if the field changes.
std::unique_ptr<tag_file_offer> offer_of(const std::string& name, uint64_t size, bool folder) {
  auto o = std::make_unique<tag_file_offer>();
  o->sender_uid = 5;
  o->key = 100;
  o->folder = folder ? 1 : 0;
  set_fixed_text(o->name, sizeof o->name, name);
  o->size = size;
  return o;
}

// Sending nodes are built from a path, so a real file of `size` bytes is put in the fixture folder
// first. The sizes match the totals later passed to progress. The path is widened byte by byte,
// which gives the right text for ASCII paths only.
std::u16string fixture_file(shots::Context& ctx, const std::string& name, size_t size) {
  const std::string path = join_path(ctx.fixture_dir.toStdString(), name);
  (void)write_file_atomic(path, std::string(size, 'x'));
  return std::u16string(path.begin(), path.end());
}

// The record's last field follows from the node itself, 0 for a sender and 1 for a receiver, so
// one helper serves both kinds.
void progress(Tgui_imfilenode* n, uint64_t done, uint64_t total, uint32_t speed) {
  n->show_progress(tag_file_progress{done, total, speed, static_cast<uint8_t>(n->is_sender() ? 0 : 1)});
}

// The order in which the nodes are added matters: check_nodes looks for the half-filled bar in the
// second row.
QImage render_nodes(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    QWidget host;
    // Four rows of 103 pixels and 8 more make 420, so all four nodes fit without scrolling.
    host.resize(420, 4 * 103 + 8);
    host.setStyleSheet("background: #FAFAFA;");
    Tgui_imfilelist list(&host, QString(), 0, true);
    list.set_bounds(0, 0, 420, 4 * 103 + 8);
    Tgui_imfilenode* waiting = list.add_recv_file(offer_of("quarterly report.pdf", 3u << 20, false));
    Tgui_imfilenode* half = list.add_send_file(fixture_file(ctx, "holiday photos.zip", 4096), 5, false, false);
    Tgui_imfilenode* done = list.add_recv_file(offer_of("design notes", 12u << 20, true));
    Tgui_imfilenode* cancelled = list.add_send_file(fixture_file(ctx, "budget.xlsx", 2048), 5, false, false);
    progress(waiting, 0, 3u << 20, 0);
    // 2048 of 4096 bytes gives the ratio 0.5, which puts the end of the filled part midway along
    // the bar.
    progress(half, 2048, 4096, 512u * 1024);
    progress(done, 12u << 20, 12u << 20, 2u << 20);
    // The user's cancel: the node stops, hides its buttons and says so.
    cancelled->on_button(Tgui_imfilenode_sender::kButtonCancel);
    ctx.facts["cancelled"] = QString::fromStdU16String(cancelled->progress_text());
    list.relayout();
    host.show();
    QCoreApplication::processEvents();
    // The facts below are read after the layout and the event pass, when the nodes have their
    // final places.
    ctx.facts["nodes"] = list.count_shown();
    ctx.facts["half"] = half->ratio();
    ctx.facts["speed_right"] = half->speed_rect().Right;
    return host.grab().toImage();
  });
}

QImage render_list(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    const std::string ads = join_path(ctx.fixture_dir.toStdString(), "txt.ini");
    (void)write_file_atomic(ads,
                            "[a]\npid=1002\ntxt=Files up to 1 GB go through the server while your contact is away\n");
    Tad_txtres texts;
    Tad_txt_showindex index;
    texts.set_folder(ctx.fixture_dir.toStdString());
    texts.load(ads);
    // The globals point at objects on this stack frame, so they must be cleared again before the
    // lambda returns.
    g_ad_txtres = &texts;
    g_ad_showindex = &index;
    QImage shot;
    {
      // The inner block destroys the list and its host while the two banner objects still exist
      // and the globals still point at them. The picture is declared outside so that it outlives
      // the block.
      QWidget host;
      // A list of 190 pixels shows two nodes a page, so five nodes scroll as far as the fourth.
      host.resize(300, 190);
      Tgui_imfilelist list(&host, QString(), 0, false);
      list.set_bounds(0, 0, 300, 190);
      const char* names[] = {"minutes.docx", "site map.png", "release notes.txt", "backup.tar", "logo.svg"};
      for (int i = 0; i < 5; ++i) {
        // Even rows receive and odd rows send. The cast gives both branches of the conditional the
        // common base pointer.
        Tgui_imfilenode* n =
            i % 2 == 0 ? static_cast<Tgui_imfilenode*>(list.add_recv_file(offer_of(names[i], 1000u * (i + 1), false)))
                       : list.add_send_file(fixture_file(ctx, names[i], 1000 * (i + 1)), 5, false, false);
        // The done count is i quarters of the total, so the rows stand at 0, 25, 50, 75 and 100
        // percent: for i = 2 it is 1500 of 3000 bytes.
        progress(n, 250u * (i + 1) * i, 1000u * (i + 1), 300u * 1024);
      }
      list.show_banner();
      host.show();
      QCoreApplication::processEvents();
      // Scrolled to the last node once the list has its size, as the user's drag on the bar does:
      // the banner shows under it.
      list.scrollbar()->scroll_step(4, false, false);
      // The bar has been moved; this message gives the list the same position. Positions count
      // from zero, so 4 is the fifth node.
      list.Perform(KVM_SCROLL_POSITION, 4, 0);
      QCoreApplication::processEvents();
      ctx.facts["first_shown"] = list.first_shown();
      ctx.facts["page"] = list.page();
      const TRect banner = list.banner()->get_rect();
      ctx.facts["banner_top"] = banner.Top;
      ctx.facts["banner_bottom"] = banner.Bottom;
      // isVisible is true only while the parents are shown too, so this has to be read before the
      // host goes away.
      ctx.facts["banner_shown"] = list.banner()->box()->isVisible();
      shot = host.grab().toImage();
    }
    g_ad_txtres = nullptr;
    g_ad_showindex = nullptr;
    return shot;
  });
}

std::string check_nodes(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["nodes"].toInt() != 4) wrong += "not four nodes shown\n";
  if (ctx.facts["cancelled"].toString() != QStringLiteral("Cancelled"))
    wrong += "the cancelled node does not say so\n";
  // The product is 141.05 and the cast cuts it to 141, the whole pixel expected as the right edge.
  if (ctx.facts["speed_right"].toInt() != static_cast<int>(403 * 0.35)) wrong += "speed area not at 35 percent\n";
  // The half node's bar: filled in the sender's blue on its left half, empty on its right.
  const QColor filled = shot.pixelColor(60, 103 + 8 + 51);
  if (filled.blue() < 0xB0 || filled.red() > 0x90)
    wrong += "the half bar is not filled: " + shots::rgb_text(shot, 60, 103 + 8 + 51) + "\n";
  const QColor empty = shot.pixelColor(340, 103 + 8 + 51);
  if (empty.red() < 0xF0 || empty.green() < 0xF0)
    wrong += "the half bar's right part is filled: " + shots::rgb_text(shot, 340, 103 + 8 + 51) + "\n";
  return wrong;
}

std::string check_list(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["first_shown"].toInt() != 4)
    wrong += "not scrolled to the last node: " + ctx.facts["first_shown"].toString().toStdString() + " page " +
             ctx.facts["page"].toString().toStdString() + "\n";
  if (ctx.facts["page"].toInt() != 2) wrong += "a 190-pixel list does not page by two\n";
  // The banner lies under the last node, inside the list, and shows its text.
  const int top = ctx.facts["banner_top"].toInt();
  const int bottom = ctx.facts["banner_bottom"].toInt();
  // With the last node scrolled to the top, it ends at 8 + 103 = 111, so the banner may not start
  // above that.
  if (!ctx.facts["banner_shown"].toBool() || top < 8 + 103 || bottom > shot.height())
    wrong +=
        "the banner does not show under the last node: " + std::to_string(top) + ".." + std::to_string(bottom) + "\n";
  // Counts dark pixels as a sign of text. The rightmost 20 columns are left out, since the scroll
  // bar would count as ink. The row limit is repeated in the loop because a banner reaching below
  // the picture is only noted above and does not end the check.
  int ink = 0;
  for (int y = top; y < bottom && y < shot.height(); ++y)
    for (int x = 8; x < shot.width() - 20; ++x) ink += shot.pixelColor(x, y).lightness() < 160 ? 1 : 0;
  if (ink < 20) wrong += "the banner shows no text\n";
  return wrong;
}

// The check reads the facts its render function stored, so the keys in such a pair must be changed
// together.
KV_SHOT("file_nodes", "transfer nodes: waiting at 0 percent, sending at half, received folder, cancelled", render_nodes,
        check_nodes);
KV_SHOT("transfer_list",
        "transfer list: five nodes scrolled to the last, with the scroll bar and the text banner under it", render_list,
        check_list);

}  // namespace
}  // namespace kv
