// Shot of a one-to-one chat window with its transfers, in the default skin with the English
// texts: a sent-file notice, a received file with its card and its two links, a cancelled send,
// and the transfer list in the side panel with the colleague's offers (one straight, one waiting
// on the server) as the main window passes them on.
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QTextBlock>
#include <QTextCursor>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/conversation/chat/chat_file_list.h"
#include "client/conversation/chat/chat_parts.h"
#include "client/conversation/chat/shots/chat_world.h"
#include "client/conversation/chat/skin_painter.h"
#include "client/conversation/chat/toolbars.h"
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
#include "client/transfer/tcp_sender.h"
#include "framework/packet.h"
#include "platform/paths.h"

namespace kv {
namespace {

std::unique_ptr<tag_file_offer> offer_of(const std::string& name, uint64_t size, uint32_t key = 100) {
  auto o = std::make_unique<tag_file_offer>();
  o->sender_uid = 2;
  o->key = key;
  set_fixed_text(o->name, sizeof o->name, name);
  o->size = size;
  return o;
}

// A one-to-one chat window of colleague 2 at 820 x 600 with the transfer list, its offers going
// nowhere: `fill` gives it its transfers and notices before it is laid out and painted, `read` puts
// what the check needs into the facts; the picture is the window's.
QImage render_transfer_chat(shots::Context& ctx, const std::function<void(Tfrm_messageform*)>& fill,
                            const std::function<void(Tfrm_messageform*)>& read) {
  return with_skin_and_texts(ctx, [&](Tres_skinres& skin) -> QImage {
    ChatWorld world(ctx.program_folder.toStdString(), (ctx.fixture_dir + "/appdata").toStdString());
    world.dir.permission.set_from_text("111111111111111111111111");
    Tgui_draw_messageform painter;
    painter.set_skin_dc(skin.get_image_dc(std::string_view("image_messageform")));
    g_draw_messageform = &painter;
    Tfun_messagefrm_initres texts;
    g_messagefrm_initres = &texts;
    g_make_chat_file_list = make_chat_transfer_list;
    kvtest::PacketRecorder quiet;
    g_run_base->chat_width[0] = 820;
    g_run_base->chat_height[0] = 600;
    g_run_base->chat_editheight[0] = 110;
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_user_chat(2);
    fill(w);
    w->show();
    w->layout();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    w->pbx_skinbg->paint_now();
    read(w);
    QImage image = w->grab().toImage();
    delete w;
    g_make_chat_file_list = nullptr;
    g_draw_messageform = nullptr;
    g_messagefrm_initres = nullptr;
    return image;
  });
}

QImage render_transfers(shots::Context& ctx) {
  return render_transfer_chat(
      ctx,
      [&](Tfrm_messageform* w) {
        const std::string photos = join_path(ctx.fixture_dir.toStdString(), "holiday photos.zip");
        (void)write_file_atomic(photos, std::string(6000, 'x'));
        const std::string budget = join_path(ctx.fixture_dir.toStdString(), "budget.xlsx");
        (void)write_file_atomic(budget, std::string(2048, 'x'));
        w->add_file_offer(offer_of("quarterly report.pdf", 3u << 20));  // node 1
        w->send_file_direct(utf8_to_utf16(photos));                     // node 2
        w->send_file_direct(utf8_to_utf16(budget));                     // node 3
        w->show_in_view_notice(QStringLiteral("Ann: here is the report, and the photos are on their way."));
        w->notice_received(1);
        w->notice_sent(2);
        w->notice_own_send_cancelled(3, false);
        // Offers as the main window passes them on: straight, and a file waiting on the server.
        KVM_FILE_OFFER.post(w->Handle(), offer_of("site plan.dwg", 14u << 20, 101));
        auto waiting = std::make_unique<tag_file_data>();
        std::memset(waiting.get(), 0, sizeof *waiting);
        waiting->user_id = 2;
        waiting->file_size = 820u << 10;
        set_fixed_text(waiting->remote_filename, sizeof waiting->remote_filename, "minutes.docx");
        set_fixed_text(waiting->verify_guid, sizeof waiting->verify_guid, "{5E1D6C2A-0B7F-4F3E-9A21-3C4D5E6F7A8B}");
        KVM_DOCUMENT_NEW.post(w->Handle(), std::move(waiting));
      },
      [&](Tfrm_messageform* w) {
        int offers = 0;
        for (const QJsonValue& n : w->test_facts().value(QStringLiteral("nodes")).toArray())
          offers += n.toObject().contains(QStringLiteral("receive_button")) ? 1 : 0;
        ctx.facts["offers"] = offers;

        // Where the card is: the picture item named "file:1".
        int card_item = -1;
        const int card_pos = Trhv_view().find_picture_item(w->rhv_view, QStringLiteral("file:1"), card_item);
        ctx.facts["card"] = card_item >= 0;
        if (card_item >= 0) {
          QTextCursor c(w->rhv_view->document());
          c.setPosition(card_pos);
          const QRect r = w->rhv_view->cursorRect(c);
          const QPoint at = w->rhv_view->viewport()->mapTo(w, r.topLeft());
          ctx.facts["card_x"] = at.x();
          ctx.facts["card_y"] = at.y();
          ctx.facts["card_h"] = r.height();
        }
        QStringList links;
        for (const tag_rich_item& i : w->rhv_view->content.items())
          if (!i.href.isEmpty()) links << i.text + QLatin1Char('=') + i.tag;
        ctx.facts["links"] = links.join(QLatin1Char(','));
        ctx.facts["text"] = w->rhv_view->toPlainText();
        const QPoint side = w->pbx_rightbg->mapTo(w, QPoint(0, 0));
        ctx.facts["side_x"] = side.x();
        ctx.facts["side_y"] = side.y();
        ctx.facts["side_shown"] = w->pbx_rightbg->isVisible();
      });
}

std::string check_transfers(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  const QString text = ctx.facts["text"].toString();
  for (const char* part : {"File received", "File sent", "holiday photos.zip", "You cancelled sending the file"})
    if (!text.contains(QString::fromUtf8(part))) wrong += std::string("the view lacks \"") + part + "\"\n";
  if (text.contains(QStringLiteral("/xx")) || text.contains(QStringLiteral("/cw")))
    wrong += "a notice's picture code shows as text\n";
  if (ctx.facts["links"].toString() != QStringLiteral("Open the file=1,Open the containing folder=-1"))
    wrong += "the links are " + ctx.facts["links"].toString().toStdString() + "\n";
  if (!ctx.facts["side_shown"].toBool()) wrong += "the transfer list's side panel is hidden\n";
  if (ctx.facts["offers"].toInt() != 3)
    wrong += "the list holds " + std::to_string(ctx.facts["offers"].toInt()) + " offers, not 3\n";
  if (!ctx.facts["card"].toBool()) return wrong + "no file card in the view\n";
  // The card's name in blue.
  int blue = 0;
  const int x0 = ctx.facts["card_x"].toInt(), y0 = ctx.facts["card_y"].toInt();
  for (int y = y0; y < y0 + 40 && y < shot.height(); ++y)
    for (int x = x0; x < x0 + 300 && x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (c.blue() > 180 && c.red() < 90 && c.green() < 90) ++blue;
    }
  if (blue < 30) wrong += "the card's blue name is missing (" + std::to_string(blue) + " pixels)\n";
  // The first node of the list: its light background near the panel's top left.
  wrong += shots::expect_rgb(shot, ctx.facts["side_x"].toInt() + 6, ctx.facts["side_y"].toInt() + 12, 250, 250, 250, 6);
  return wrong;
}

// The sender's window when the receiving side stops: one offer refused before it began, one
// transfer stopped by the receiver after it began (as his exit or his Cancel does). Each notice
// says that the colleague stopped receiving; the log keeps "Refused" for the first and
// "Receiving cancelled" for the second.
QImage render_receiver_stopped(shots::Context& ctx) {
  // The colleague's listener that takes the second offer; it outlives the window.
  Ttcp_sender connection(0, 0);
  return render_transfer_chat(
      ctx,
      [&](Tfrm_messageform* w) {
        const std::string plan = join_path(ctx.fixture_dir.toStdString(), "floor plan.pdf");
        (void)write_file_atomic(plan, std::string(5000, 'x'));
        const std::string image = join_path(ctx.fixture_dir.toStdString(), "site survey.iso");
        (void)write_file_atomic(image, std::string(9000, 'x'));
        w->send_file_direct(utf8_to_utf16(plan));
        w->send_file_direct(utf8_to_utf16(image));
        std::vector<uint32_t> offers;
        for (const QJsonValue& n : w->test_facts().value(QStringLiteral("nodes")).toArray())
          offers.push_back(static_cast<uint32_t>(n.toObject().value(QStringLiteral("offer_key")).toInteger()));
        // The second began: the colleague's listener took it.
        if (offers.size() == 2) w->start_sending_node(offers[1], &connection);
        // The receiver's stops, as the main window passes them on (the receiving flag set).
        for (uint32_t key : offers) KVM_OFFER_REFUSED.post(w->Handle(), 2, key);
      },
      [&](Tfrm_messageform* w) {
        QStringList states;
        for (const QJsonValue& n : w->test_facts().value(QStringLiteral("nodes")).toArray())
          states << QString::number(n.toObject().value(QStringLiteral("state")).toInt(-1));
        ctx.facts["states"] = states.join(QLatin1Char(','));
        ctx.facts["text"] = w->rhv_view->toPlainText();
      });
}

std::string check_receiver_stopped(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  const QString text = ctx.facts["text"].toString();
  if (text.count(QStringLiteral("Your colleague cancelled receiving the file")) != 2)
    wrong += "the view does not say twice that the colleague stopped receiving\n";
  if (text.contains(QStringLiteral("cancelled sending"))) wrong += "the view says the colleague cancelled sending\n";
  if (ctx.facts["states"].toString() != QStringLiteral("2,3"))
    wrong += "the log's states are " + ctx.facts["states"].toString().toStdString() + ", not refused and cancelled\n";
  return wrong;
}

// A transfer list holding one received file, saved where the user chose.
class SavedFileList : public IChatFileList {
 public:
  explicit SavedFileList(const std::u16string& path) {
    node_.key = 1;
    node_.stopped = true;
    node_.chosen_place = true;
    node_.path = path;
    node_.size = 3596288;
  }
  bool has_unfinished() const override { return false; }
  void cancel_all() override {}
  void set_visible(bool) override {}
  bool visible() const override { return false; }
  void set_bounds(int, int, int, int) override {}
  void update_scroll() override {}
  bool find_node(uint32_t key, TChatFileNode* out) const override {
    if (key != node_.key) return false;
    *out = node_;
    return true;
  }

 private:
  TChatFileNode node_;
};

// A received file saved with "Save as": its two links clicked, the desktop opened the file and
// its folder; the conversation says nothing of a failure.
QImage render_file_opened(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres& skin) -> QImage {
    ChatWorld world(ctx.program_folder.toStdString(), (ctx.fixture_dir + "/appdata").toStdString());
    Tgui_draw_messageform painter;
    painter.set_skin_dc(skin.get_image_dc(std::string_view("image_messageform")));
    g_draw_messageform = &painter;
    Tfun_messagefrm_initres texts;
    g_messagefrm_initres = &texts;
    const std::string saved = join_path(ctx.fixture_dir.toStdString(), "saved");
    (void)make_dirs(saved);
    const std::string file = join_path(saved, "bigreport.txt");
    (void)write_file_atomic(file, std::string(4096, 'x'));
    g_make_chat_file_list = [&file](QWidget*, const std::string&, HWND, bool) -> std::unique_ptr<IChatFileList> {
      return std::make_unique<SavedFileList>(utf8_to_utf16(file));
    };
    FakeShell desktop;
    set_services_for_test(SystemServices{nullptr, nullptr, nullptr, nullptr, &desktop});
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_user_chat(2);
    w->show_file_list();
    w->show_in_view_notice(QStringLiteral("Ann: the report, as promised."));
    w->notice_received(1);
    w->show();
    w->layout();
    QCoreApplication::processEvents();
    // The two links, as a click on each reaches the window.
    w->rhv_view->OnJump(w->rhv_view, 1);
    w->rhv_view->OnJump(w->rhv_view, -1);
    QCoreApplication::processEvents();
    w->pbx_skinbg->paint_now();
    ctx.facts["opened"] = static_cast<int>(desktop.started.size());
    ctx.facts["text"] = w->rhv_view->toPlainText();
    ctx.facts["no_opener"] = chat_form::text_of("transfile_ts_opfilenoapp");
    ctx.facts["no_folder_opener"] = chat_form::text_of("transfile_ts_opdirnoapp");
    QImage image = w->grab().toImage();
    delete w;
    restore_real_services();
    g_make_chat_file_list = nullptr;
    g_draw_messageform = nullptr;
    g_messagefrm_initres = nullptr;
    return image;
  });
}

std::string check_file_opened(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["opened"].toInt() != 2) wrong += "the desktop was not asked to open the file and its folder\n";
  const QString text = ctx.facts["text"].toString();
  if (!text.contains(QStringLiteral("Open the file"))) wrong += "the file's links do not show\n";
  if (text.contains(ctx.facts["no_opener"].toString()) || text.contains(ctx.facts["no_folder_opener"].toString()))
    wrong += "the view says no program could open what the desktop opened\n";
  return wrong;
}

}  // namespace

KV_SHOT("chat_file_opened", "chat window: a received file's links clicked, the desktop opened the file and its folder",
        render_file_opened, check_file_opened);
KV_SHOT("chat_receiver_stopped",
        "chat window: the sender told that the colleague stopped receiving, before and after it began",
        render_receiver_stopped, check_receiver_stopped);
KV_SHOT("chat_user_transfers", "chat window: transfer notices, a file card, links and the transfer list",
        render_transfers, check_transfers);

}  // namespace kv
