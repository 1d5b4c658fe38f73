// Shots of the chat window in the default skin with the English texts: a one-to-one chat online,
// offline and with the advert page beside it, a club chat with its members and notice, and the
// multi-party window.
#include <QCoreApplication>
#include <QLabel>

#include <memory>

#include "client/conversation/chat/shots/chat_world.h"
#include "client/conversation/chat/skin_painter.h"
#include "client/conversation/chat/toolbars.h"
#include "client/foundation/dll_kvview.h"
#include "client/foundation/langres.h"
#include "client/platform/shots.h"
#include "client/session/directory_messages.h"
#include "client/shell/shots/skin_and_texts.h"
#include "client/shell/skinres.h"

namespace kv {
namespace {

// The advert page's place: a web view that shows a plain panel with the page's address.
class ShotView : public Ikvview {
 public:
  void initialise(QWidget* parent, int, const char16_t*) override {
    panel_ = new QLabel(parent);
    panel_->setAlignment(Qt::AlignCenter);
    panel_->setWordWrap(true);
    panel_->setStyleSheet(QStringLiteral("background: #f4e8c8; color: #6b5a2a;"));
  }
  void navigate(const char16_t* address) override { panel_->setText(QString::fromUtf16(address)); }
  void set_bounds(int left, int top, int width, int height) override { panel_->setGeometry(left, top, width, height); }
  void show(int flag) override { panel_->setVisible(flag != 0); }
  void allow_context_menu(int) override {}
  QWidget* window_handle() override { return panel_; }
  void reload() override {}
  void back() override {}
  void forward() override {}
  void stop() override {}
  ~ShotView() override { delete panel_; }

 private:
  QLabel* panel_ = nullptr;
};

void create_shot_view(Ikvview** slot) { *slot = new ShotView(); }
void delete_shot_view(Ikvview** slot) {
  delete static_cast<ShotView*>(*slot);
  *slot = nullptr;
}

// Renders one window of the world: `setup` makes and fills it.
QImage render_chat(shots::Context& ctx, const std::function<Tfrm_messageform*(ChatWorld&)>& setup) {
  return with_skin_and_texts(ctx, [&](Tres_skinres& skin) -> QImage {
    ChatWorld world(ctx.program_folder.toStdString(), (ctx.fixture_dir + "/appdata").toStdString());
    Tgui_draw_messageform painter;
    painter.set_skin_dc(skin.get_image_dc(std::string_view("image_messageform")));
    g_draw_messageform = &painter;
    Tfun_messagefrm_initres texts;
    g_messagefrm_initres = &texts;
    Tfrm_messageform* w = setup(world);
    w->show();
    w->layout();
    QCoreApplication::processEvents();
    w->pbx_skinbg->paint_now();
    ctx.facts["caption"] = w->Caption.get();
    ctx.facts["subtitle"] = w->subtitle_text();
    ctx.facts["painted_caption"] = w->painted_caption();
    ctx.facts["width"] = w->width();
    ctx.facts["height"] = w->height();
    ctx.facts["editor_enabled"] = w->rhv_edit->isEnabled();
    ctx.facts["side_panel"] = w->pbx_rightbg->isVisible();
    ctx.facts["members"] = w->tvw_msgformlist->topLevelItemCount();
    const QPoint talk = w->pbx_drawtalkbg->mapTo(w, QPoint(0, 0));
    ctx.facts["talk_x"] = talk.x();
    ctx.facts["talk_y"] = talk.y();
    ctx.facts["talk_h"] = w->pbx_drawtalkbg->height();
    const QPoint side = w->pbx_rightbg->mapTo(w, QPoint(0, 0));
    ctx.facts["side_x"] = side.x();
    ctx.facts["side_y"] = side.y();
    QImage image = w->grab().toImage();
    delete w;
    g_draw_messageform = nullptr;
    g_messagefrm_initres = nullptr;
    return image;
  });
}

void write_conversation(Tfrm_messageform* w) {
  w->show_in_view_notice(QStringLiteral("Ann sent the catalogue draft."));
  w->show_in_view_notice(QStringLiteral("Ann: Could you look at pages 4 to 9 before noon?"));
}

QImage render_user(shots::Context& ctx) {
  return render_chat(ctx, [](ChatWorld&) {
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_user_chat(2);
    write_conversation(w);
    return w;
  });
}

std::string check_user(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["caption"].toString() != QStringLiteral("Ann ( Design )"))
    wrong += "the caption is not Ann ( Design )\n";
  if (ctx.facts["subtitle"].toString() != QStringLiteral("Reviewing the spring catalogue"))
    wrong += "the subtitle does not show Ann's signature\n";
  if (ctx.facts["width"].toInt() != 540 || ctx.facts["height"].toInt() != 510) wrong += "the window is not 540 x 510\n";
  if (!ctx.facts["editor_enabled"].toBool()) wrong += "the editor is disabled while online\n";
  if (ctx.facts["side_panel"].toBool()) wrong += "a side panel shows without an advert\n";
  // The editor's white inside the talk area.
  wrong +=
      shots::expect_rgb(shot, ctx.facts["talk_x"].toInt() + 40, ctx.facts["talk_y"].toInt() + 40, 255, 255, 255, 8);
  return wrong;
}

QImage render_user_offline(shots::Context& ctx) {
  return render_chat(ctx, [](ChatWorld&) {
    g_run_base->main_phase = 1;
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_user_chat(3);
    w->Perform(KVM_OFFLINE_NOTICE, 0, 0);
    w->show_in_view_notice(QStringLiteral("Bob: see you tomorrow"));
    return w;
  });
}

std::string check_user_offline(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["editor_enabled"].toBool()) wrong += "the editor is enabled while offline\n";
  // The editor's grey inside the talk area.
  wrong +=
      shots::expect_rgb(shot, ctx.facts["talk_x"].toInt() + 40, ctx.facts["talk_y"].toInt() + 40, 240, 240, 240, 8);
  return wrong;
}

QImage render_user_advert(shots::Context& ctx) {
  Tdll_kvview binder;
  binder.CreateKvviewObj = &create_shot_view;
  binder.DeleteKvviewObj = &delete_shot_view;
  g_dll_kvview = &binder;
  QImage image = render_chat(ctx, [](ChatWorld&) {
    g_run_base->set_chat_ad("https://ads.example.com/chat", true, 180, 0, 0);
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_user_chat(2);
    write_conversation(w);
    return w;
  });
  g_dll_kvview = nullptr;
  binder.CreateKvviewObj = nullptr;
  binder.DeleteKvviewObj = nullptr;
  return image;
}

std::string check_user_advert(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (!ctx.facts["side_panel"].toBool()) wrong += "the advert side panel does not show\n";
  return wrong;
}

QImage render_club(shots::Context& ctx) {
  return render_chat(ctx, [](ChatWorld&) {
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_club_chat(50);
    w->show_in_view_notice(QStringLiteral("Bob: the cover is ready for review"));
    return w;
  });
}

std::string check_club(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["painted_caption"].toString() != QStringLiteral("Layout"))
    wrong += "the caption bar does not say Layout\n";
  if (ctx.facts["subtitle"].toString() != QStringLiteral("Proofs due Friday"))
    wrong += "the notice is not under the caption\n";
  if (ctx.facts["members"].toInt() != 4) wrong += "the member tree does not hold the four members\n";
  if (ctx.facts["width"].toInt() != 600 || ctx.facts["height"].toInt() != 510) wrong += "the window is not 600 x 510\n";
  return wrong;
}

QImage render_multi(shots::Context& ctx) {
  return render_chat(ctx, [](ChatWorld&) {
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_multi_chat();
    return w;
  });
}

std::string check_multi(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["width"].toInt() != 600 || ctx.facts["height"].toInt() != 460) wrong += "the window is not 600 x 460\n";
  if (ctx.facts["painted_caption"].toString().isEmpty()) wrong += "the caption bar is empty\n";
  if (!ctx.facts["side_panel"].toBool()) wrong += "the member panel does not show\n";
  return wrong;
}

KV_SHOT("chat_user", "chat window: one-to-one with an online colleague", render_user, check_user);
KV_SHOT("chat_user_offline", "chat window: one-to-one while the session is offline", render_user_offline,
        check_user_offline);
KV_SHOT("chat_user_advert", "chat window: one-to-one with the advert page beside it", render_user_advert,
        check_user_advert);
KV_SHOT("chat_club", "chat window: a club with its members and notice", render_club, check_club);
KV_SHOT("chat_multi", "chat window: the multi-party message", render_multi, check_multi);

}  // namespace
}  // namespace kv
