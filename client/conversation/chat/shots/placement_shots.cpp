// Shots of where chat windows go, in the default skin with the English texts: ten one-to-one
// windows opened one after the other on a 1600 x 1000 screen (each 24 pixels right and down of
// the one before, every one on the screen), and a one-to-one window after a file was received
// (the transfer list gone, the window as wide as before the offer came).
#include <QCoreApplication>
#include <QPainter>

#include <memory>
#include <string>
#include <vector>

#include "client/conversation/chat/chat_file_list.h"
#include "client/conversation/chat/shots/chat_world.h"
#include "client/conversation/chat/skin_painter.h"
#include "client/conversation/chat/toolbars.h"
#include "client/conversation/rich/rhv_view.h"
#include "client/foundation/langres.h"
#include "client/platform/message_numbers.h"
#include "client/platform/messages.h"
#include "client/platform/services.h"
#include "client/platform/shots.h"
#include "client/session/tests/packet_recorder.h"
#include "client/shell/shots/skin_and_texts.h"
#include "client/skin/skinres.h"
#include "client/transfer/core/transfer_records.h"
#include "client/transfer/file_nodes.h"
#include "framework/packet.h"

namespace kv {
namespace {

// Builds chat windows inside a staged chat environment, grabs them as pictures and then checks the
// pictures and recorded measurements. Both renderers run through with_chat_skin, which points the
// painter, text and screen globals at its own locals for the length of one body call. A renderer
// therefore has to take its picture and delete its windows before it returns. It leaves positions,
// widths and texts in ctx.facts, and the matching check function reads them back under the same
// keys and returns one line per failure, or an empty string.
constexpr int kScreenW = 1600, kScreenH = 1000;
constexpr int kWindows = 10;

// Runs `body` with the chat windows' painter, texts and a 1600 x 1000 screen in place.
QImage with_chat_skin(shots::Context& ctx, const std::function<QImage(ChatWorld&)>& body) {
  return with_skin_and_texts(ctx, [&](Tres_skinres& skin) -> QImage {
    ChatWorld world(ctx.program_folder.toStdString(), (ctx.fixture_dir + "/appdata").toStdString());
    Tgui_draw_messageform painter;
    painter.set_skin_dc(skin.get_image_dc(std::string_view("image_messageform")));
    // The globals point at locals of this function, so they are valid only while body runs and are
    // cleared before the locals go out of scope.
    g_draw_messageform = &painter;
    Tfun_messagefrm_initres texts;
    g_messagefrm_initres = &texts;
    FakeScreen screen;
    screen.screen = RECT{0, 0, kScreenW, kScreenH};
    // The work area stops 40 pixels above the screen's bottom edge, so it ends at y = 960.
    screen.work = RECT{0, 0, kScreenW, kScreenH - 40};
    // Only the screen service is supplied; the other four are null. The real services come back
    // before the local screen object is destroyed.
    set_services_for_test(SystemServices{&screen, nullptr, nullptr, nullptr, nullptr});
    QImage image = body(world);
    restore_real_services();
    g_draw_messageform = nullptr;
    g_messagefrm_initres = nullptr;
    return image;
  });
}

// Opens the windows for users 20 to 29 and keeps all of them alive until the last is placed, then
// composes them into one picture.
QImage render_ten_chats(shots::Context& ctx) {
  return with_chat_skin(ctx, [&](ChatWorld& world) {
    static const char16_t* const names[kWindows] = {u"Ann", u"Bea", u"Carl", u"Dora", u"Emil",
                                                    u"Fay", u"Gus", u"Hana", u"Ivo",  u"Jill"};
    std::vector<Tfrm_messageform*> windows;
    for (int i = 0; i < kWindows; ++i) {
      const uint32_t uid = 20 + static_cast<uint32_t>(i);
      world.add_user(uid, names[i], 0, u"", u"");
      world.dir.depts.add_membership(10, uid, uid);
      auto* w = create_form<Tfrm_messageform>(nullptr);
      w->init_user_chat(uid);
      w->show_in_view_notice(
          QStringLiteral("%1: the figures for week %2 are in.").arg(QString::fromStdU16String(names[i])).arg(i + 1));
      w->Show();
      w->layout();
      QCoreApplication::processEvents();
      // The background is painted right after the layout, while this window is still the newest,
      // so the later grab finds it drawn at its final size.
      w->pbx_skinbg->paint_now();
      windows.push_back(w);
    }
    // The screen as a desktop shows it: the windows in the order they opened, the last on top.
    QImage screen(kScreenW, kScreenH, QImage::Format_RGB32);
    screen.fill(QColor(0x4a, 0x6b, 0x8a));
    QPainter p(&screen);
    QStringList places;
    // Drawing in opening order puts each later window over the earlier ones, as a cascade looks on
    // a desktop.
    for (Tfrm_messageform* w : windows) {
      p.drawImage(w->pos(), w->grab().toImage());
      // Each place is written as x,y,width,height, and the places are joined with semicolons;
      // check_ten_chats depends on this exact layout.
      places << QStringLiteral("%1,%2,%3,%4").arg(w->x()).arg(w->y()).arg(w->width()).arg(w->height());
    }
    // The painter has to finish with the image before the image is returned.
    p.end();
    ctx.facts["places"] = places.join(QLatin1Char(';'));
    // The windows have no parent to delete them, and they must go while the painter and text
    // globals are still set.
    for (Tfrm_messageform* w : windows) delete w;
    return screen;
  });
}

std::string check_ten_chats(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  const QStringList places = ctx.facts["places"].toString().split(QLatin1Char(';'));
  // Splitting an empty fact still gives one empty entry, so this test also stops a run that
  // recorded nothing before its fields are indexed.
  if (places.size() != kWindows) return "not ten windows\n";
  QRect before;
  for (int i = 0; i < places.size(); ++i) {
    const QStringList v = places[i].split(QLatin1Char(','));
    const QRect r(v[0].toInt(), v[1].toInt(), v[2].toInt(), v[3].toInt());
    if (!QRect(0, 0, kScreenW, kScreenH).contains(r))
      wrong += "window " + std::to_string(i + 1) + " leaves the screen\n";
    // Each window is compared with its predecessor, so the first has no test here. Over ten
    // windows the steps add up to 9 * 24 = 216 pixels each way.
    if (i > 0 && (r.x() - before.x() != 24 || r.y() - before.y() != 24))
      wrong += "window " + std::to_string(i + 1) + " is not 24 pixels right and down of the one before\n";
    before = r;
  }
  return wrong;
}

// Builds an offer from user 2, the same user the window is opened for, and hands ownership to the
// caller. The name goes into a fixed-size field, so the field's size is passed along with it.
std::unique_ptr<tag_file_offer> offer_of(const std::string& name, uint64_t size) {
  auto o = std::make_unique<tag_file_offer>();
  o->sender_uid = 2;
  o->key = 100;
  set_fixed_text(o->name, sizeof o->name, name);
  o->size = size;
  return o;
}

QImage render_after_transfer(shots::Context& ctx) {
  return with_chat_skin(ctx, [&](ChatWorld& world) {
    world.dir.permission.set_from_text("111111111111111111111111");
    g_make_chat_file_list = make_chat_transfer_list;
    kvtest::PacketRecorder quiet;  // the window's requests go nowhere here
    // The stored chat size is set before the window is created, so the starting width does not
    // depend on an earlier run.
    g_run_base->chat_width[0] = 600;
    g_run_base->chat_height[0] = 560;
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_user_chat(2);
    w->Show();
    QCoreApplication::processEvents();
    // This is the reference width. It is measured after the window is shown and its events have
    // run, but before the offer is added.
    ctx.facts["width_before"] = w->width();
    w->show_in_view_notice(QStringLiteral("Ann: here is the report."));
    w->add_file_offer(offer_of("report.txt", 31));
    QCoreApplication::processEvents();
    // Taken while the transfer list is still there; without this reading, a list that never
    // appeared would pass the later width test.
    ctx.facts["width_with_list"] = w->width();
    w->notice_received(1);
    // The list tells the window it holds no transfer any more, as it does when the last one ends.
    SendMessage(w->Handle(), KVM_TRANSFERS_NONE, 0, 0);
    w->layout();
    QCoreApplication::processEvents();
    w->pbx_skinbg->paint_now();
    ctx.facts["width_after"] = w->width();
    ctx.facts["side_shown"] = w->pbx_rightbg->isVisible();
    ctx.facts["text"] = w->rhv_view->toPlainText();
    // The index stays at -1 unless the search finds the item, so zero or more means the card is in
    // the text.
    int card = -1;
    Trhv_view().find_picture_item(w->rhv_view, QStringLiteral("file:1"), card);
    ctx.facts["card"] = card >= 0;
    QImage image = w->grab().toImage();
    delete w;
    // Cleared after the window is deleted, so the list factory stays set for the window's whole
    // life.
    g_make_chat_file_list = nullptr;
    return image;
  });
}

std::string check_after_transfer(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  const int before = ctx.facts["width_before"].toInt();
  // The limit is a fixed 650, not an offset: from a starting width of 600 the list must add at
  // least 50 pixels.
  if (ctx.facts["width_with_list"].toInt() < 650) wrong += "the transfer list did not widen the window\n";
  if (ctx.facts["width_after"].toInt() != before)
    wrong += "the window is " + std::to_string(ctx.facts["width_after"].toInt()) + " wide after the transfer, not " +
             std::to_string(before) + "\n";
  // Compares the picture itself as well as the recorded width, so the grab has to show the
  // restored size too.
  if (shot.width() != before) wrong += "the picture is not as wide as the window was\n";
  if (ctx.facts["side_shown"].toBool()) wrong += "the transfer list's side panel still shows\n";
  if (!ctx.facts["text"].toString().contains(QStringLiteral("File received"))) wrong += "no \"File received\" line\n";
  if (!ctx.facts["card"].toBool()) wrong += "no card of the received file\n";
  return wrong;
}

}  // namespace

KV_SHOT("chat_ten_cascaded", "chat windows: ten opened one after the other cascade down the screen", render_ten_chats,
        check_ten_chats);
KV_SHOT("chat_after_transfer", "chat window: a received file's card, the window as wide as before the offer",
        render_after_transfer, check_after_transfer);

}  // namespace kv
