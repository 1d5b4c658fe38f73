// Shots of the chat window in the default skin with the English texts: a one-to-one chat online,
// offline and with the advert page beside it, a club chat with its members and notice, and the
// multi-party window.
#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QEnterEvent>
#include <QFile>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QTreeWidgetItemIterator>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/conversation/chat/chat_parts.h"
#include "client/conversation/chat/pickers.h"
#include "client/conversation/chat/shots/chat_world.h"
#include "client/conversation/chat/skin_painter.h"
#include "client/conversation/chat/toolbars.h"
#include "client/foundation/dll_kvview.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/platform/message_numbers.h"
#include "client/platform/shots.h"
#include "client/session/directory_messages.h"
#include "client/shell/shots/skin_and_texts.h"
#include "client/skin/ad_banners.h"
#include "client/skin/adverts.h"
#include "client/skin/drawing_board.h"
#include "client/skin/photoview.h"
#include "client/skin/skinres.h"
#include "client/store/db_message.h"

namespace kv {
namespace {

// The advert page's place: a web view that shows a plain panel with the page's address.
class ShotView : public Ikvview {
 public:
  // Makes the label as a child of the given parent. The other methods use panel_ without testing
  // it, so this must run before navigate, set_bounds or show; the second and third arguments are
  // ignored.
  void initialise(QWidget* parent, int, const char16_t*) override {
    panel_ = new QLabel(parent);
    panel_->setAlignment(Qt::AlignCenter);
    panel_->setWordWrap(true);
    panel_->setStyleSheet(QStringLiteral("background: #f4e8c8; color: #6b5a2a;"));
  }
  // Writes the address into the label instead of loading a page, so the picture is the same
  // without a network. The text must end in a zero character, as fromUtf16 is given no length.
  void navigate(const char16_t* address) override { panel_->setText(QString::fromUtf16(address)); }
  void set_bounds(int left, int top, int width, int height) override { panel_->setGeometry(left, top, width, height); }
  // Zero hides the panel and another value shows it, so 1 and 5 mean the same here.
  void show(int flag) override { panel_->setVisible(flag != 0); }
  void allow_context_menu(int) override {}
  QWidget* window_handle() override { return panel_; }
  void reload() override {}
  void back() override {}
  void forward() override {}
  void stop() override {}
  // The view deletes its label itself, and Qt then takes the label off its parent's list of
  // children. The view must therefore go before the parent widget does; otherwise the parent has
  // already deleted the label and panel_ points at freed memory. A view that was not initialised
  // deletes a null pointer, which does nothing.
  ~ShotView() override { delete panel_; }

 private:
  // Null until initialise has run; from then on window_handle returns this label as the view's
  // widget.
  QLabel* panel_ = nullptr;
};

// Hands out a view through the slot. The holder owns it and gives it back through
// delete_shot_view, the other half of the pair that render_user_advert puts into the binder.
void create_shot_view(Ikvview** slot) { *slot = new ShotView(); }
void delete_shot_view(Ikvview** slot) {
  // The cast names the concrete type, so the slot must hold a view that create_shot_view made, or
  // null. The slot is cleared afterwards, so a second call with the same slot deletes nothing.
  delete static_cast<ShotView*>(*slot);
  *slot = nullptr;
}

// Renders one window of the world: `setup` makes and fills it.
QImage render_chat(shots::Context& ctx, const std::function<Tfrm_messageform*(ChatWorld&)>& setup) {
  // The globals point at locals of this lambda, so order matters: world, painter and texts are set
  // up before the setup makes its window, and the window is deleted before the globals are cleared
  // and the locals go. Facts gathered below are written after the setup has run, so a setup's fact
  // under the same key, such as "send_enabled", is overwritten here.
  return with_skin_and_texts(ctx, [&](Tres_skinres& skin) -> QImage {
    ChatWorld world(ctx.program_folder.toStdString(), (ctx.fixture_dir + "/appdata").toStdString());
    Tgui_draw_messageform painter;
    painter.set_skin_dc(skin.get_image_dc(std::string_view("image_messageform")));
    g_draw_messageform = &painter;
    Tfun_messagefrm_initres texts;
    g_messagefrm_initres = &texts;
    Tfrm_messageform* w = setup(world);
    // Some setups have already shown and laid out their window; doing it again here brings the
    // others to the same state. Layout comes before the events and the direct paint, so that what
    // is painted and measured below has its final sizes.
    w->show();
    w->layout();
    QCoreApplication::processEvents();
    w->pbx_skinbg->paint_now();
    // The talk area's notice as drawn, and whether the record button stands inside its page.
    w->pbx_drawtalkbg->paint_now();
    // The painter reports the text it last drew, which is why the talk area is painted just above.
    // The offline checks compare it with the whole text of the language table, so a shortened
    // notice does not pass.
    ctx.facts["drawn_notice"] = painter.drawn_notice();
    ctx.facts["offline_notice"] = chat_form::text_of("messageform_offlinetips");
    {
      // Three things must hold: the button lies between the panel's left and right edges, it is at
      // least as wide as its picture and caption ask for, and the progress bar ends at or before
      // its left edge. A bar at x 10 and 300 wide ends at 310, so a button at 310 passes and one
      // at 309 fails.
      TSpeedButton* b = w->spb_record;
      ctx.facts["record_inside"] = b->x() >= 0 && b->x() + b->width() <= w->pnl_record->width() &&
                                   b->width() >= b->sizeHint().width() &&
                                   w->pbx_recordprogress->x() + w->pbx_recordprogress->width() <= b->x();
    }
    ctx.facts["caption"] = w->Caption.get();
    ctx.facts["subtitle"] = w->subtitle_text();
    ctx.facts["painted_caption"] = w->painted_caption();
    ctx.facts["width"] = w->width();
    ctx.facts["height"] = w->height();
    ctx.facts["editor_enabled"] = w->rhv_edit->isEnabled();
    // This asks for the focus widget within the window, not within the whole application, so the
    // answer does not depend on the desktop having made the window active.
    ctx.facts["editor_focus"] = w->focusWidget() == w->rhv_edit;
    ctx.facts["send_enabled"] = w->but_sendmsg->isEnabled();
    // back() on an empty list is undefined, so a window without notices yields an empty string
    // instead.
    ctx.facts["last_notice"] = w->notices().empty() ? QString() : w->notices().back();
    ctx.facts["side_panel"] = w->pbx_rightbg->isVisible();
    ctx.facts["members"] = w->member_count();
    // mapTo turns a child's corner into window coordinates. The picture is grabbed from the same
    // window, so a check can add an offset to these facts and use the sum as a pixel position, as
    // check_user does with talk_x + 40.
    const QPoint talk = w->pbx_drawtalkbg->mapTo(w, QPoint(0, 0));
    ctx.facts["talk_x"] = talk.x();
    ctx.facts["talk_y"] = talk.y();
    ctx.facts["talk_h"] = w->pbx_drawtalkbg->height();
    const QPoint side = w->pbx_rightbg->mapTo(w, QPoint(0, 0));
    ctx.facts["side_x"] = side.x();
    ctx.facts["side_y"] = side.y();
    ctx.facts["text_banner"] = w->text_banner_shows();
    ctx.facts["image_banner"] = w->image_banner_shows();
    // The banners exist in some windows only. Where one is missing its position facts are not
    // written, so a check should look at "text_banner" or "image_banner" before it trusts a
    // position.
    if (w->ad_text_banner) {
      const QRect r = w->ad_text_banner->box()->geometry();
      ctx.facts["text_banner_x"] = r.x();
      ctx.facts["text_banner_y"] = r.y();
    }
    if (w->ad_image_banner) {
      const QRect r = w->ad_image_banner->image()->geometry();
      ctx.facts["image_banner_x"] = r.x();
      ctx.facts["image_banner_y"] = r.y();
    }
    // The grab must come before the delete. The QImage holds its own pixels, so it can be returned
    // after the window, the painter and the world are gone.
    QImage image = w->grab().toImage();
    delete w;
    g_draw_messageform = nullptr;
    g_messagefrm_initres = nullptr;
    return image;
  });
}

// Two lines of conversation shared by several shots, so that the view is not empty. They go in as
// notices and need no message record or sender lookup here.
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
  // The expected text puts the department in brackets after the name, with a space inside each
  // bracket. The comparison is exact, so a change to the spacing of that caption must be made here
  // as well.
  if (ctx.facts["caption"].toString() != QStringLiteral("Ann ( Design )"))
    wrong += "the caption is not Ann ( Design )\n";
  if (ctx.facts["subtitle"].toString() != QStringLiteral("Reviewing the spring catalogue"))
    wrong += "the subtitle does not show Ann's signature\n";
  // No size is set by render_user, so this pins the size a one-to-one window opens with.
  // check_user_banners counts on the same 540 and 510 for its positions.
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
    // The phase is set before the window is made, and the notice is sent once it exists. The
    // message carries two zeros and no state of its own, so the window has to find the phase
    // already changed when it handles it.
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
  // Compares what was drawn with the full text rather than looking at pixels, so a notice that was
  // cut or elided fails and the message shows the part that was drawn.
  if (ctx.facts["drawn_notice"].toString() != ctx.facts["offline_notice"].toString())
    wrong += "the offline notice is not whole: " + ctx.facts["drawn_notice"].toString().toStdString() + "\n";
  // The editor's grey inside the talk area.
  wrong +=
      shots::expect_rgb(shot, ctx.facts["talk_x"].toInt() + 40, ctx.facts["talk_y"].toInt() + 40, 240, 240, 240, 8);
  return wrong;
}

// Offline with a line typed before the session went: the line stays, Send is greyed with the
// editor.
QImage render_user_offline_draft(shots::Context& ctx) {
  return render_chat(ctx, [](ChatWorld&) {
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_user_chat(2);
    write_conversation(w);
    // The line goes in while the session still counts as online, and update_send_button then sets
    // Send for it. That gives the offline notice below an enabled button to turn off; with an
    // empty editor the check on Send could pass for the wrong reason.
    w->rhv_edit->insertPlainText(QStringLiteral("Pages 4 to 9 look good; one question on page 7."));
    w->update_send_button();
    g_run_base->main_phase = 1;
    w->Perform(KVM_OFFLINE_NOTICE, 0, 0);
    return w;
  });
}

std::string check_user_offline_draft(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["editor_enabled"].toBool()) wrong += "the editor is enabled while offline\n";
  if (ctx.facts["send_enabled"].toBool()) wrong += "Send is enabled while offline\n";
  return wrong;
}

// The connection went and came back while the user typed: the editor, enabled again, has the
// keyboard focus (its caret) and Send is enabled for the line.
QImage render_user_reconnected(shots::Context& ctx) {
  return render_chat(ctx, [](ChatWorld&) {
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_user_chat(2);
    write_conversation(w);
    // The window is shown and activated before the focus is set, and the events are handled before
    // the phase drops, so the editor really holds the focus when it is disabled. Qt takes the
    // focus from a widget that is disabled, and the shot is about its return.
    w->show();
    w->activateWindow();
    w->rhv_edit->setFocus();
    w->rhv_edit->insertPlainText(QStringLiteral("before"));
    w->update_send_button();
    QCoreApplication::processEvents();
    g_run_base->main_phase = 1;
    w->Perform(KVM_OFFLINE_NOTICE, 0, 0);
    // The same empty message is performed again with phase 5 in place of 1, so the difference
    // between going offline and coming back lies wholly in main_phase. Setting it after Perform
    // would leave the editor disabled.
    g_run_base->main_phase = 5;
    w->Perform(KVM_OFFLINE_NOTICE, 0, 0);
    w->show_in_view_notice(QStringLiteral("Ann came online ( 10:22 )"));
    return w;
  });
}

std::string check_user_reconnected(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (!ctx.facts["editor_enabled"].toBool()) wrong += "the editor is disabled once online again\n";
  // Being enabled and having the focus are tested apart: an editor that is enabled again but has
  // lost its focus would pass the first test and still swallow no keys.
  if (!ctx.facts["editor_focus"].toBool()) wrong += "the editor has not the keyboard focus again\n";
  if (!ctx.facts["send_enabled"].toBool()) wrong += "Send is not enabled for the typed line\n";
  return wrong;
}

// A cut-short picture chosen for the editor (as the Picture button's choice goes in): the window
// says it cannot be read; nothing is put in.
QImage render_picture_unreadable(shots::Context& ctx) {
  const QString broken = ctx.fixture_dir + QStringLiteral("/broken.png");
  {
    // The picture is encoded into memory and half of its bytes, rounded down, go to the file. It
    // keeps its .png name and its beginning but ends too early to decode. The inner braces close
    // the file before the window tries to read it, so the bytes are on disk by then.
    QImage whole(64, 48, QImage::Format_RGB32);
    whole.fill(QColor(40, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    whole.save(&buffer, "PNG");
    QFile out(broken);
    if (out.open(QIODevice::WriteOnly)) out.write(bytes.left(bytes.size() / 2));
  }
  return render_chat(ctx, [&](ChatWorld&) {
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_user_chat(2);
    write_conversation(w);
    // insert_picture answers false when nothing was put in, and the caller then has to tell the
    // user. Were the broken file accepted, the notice would not be written and the check on the
    // last notice would fail.
    if (!w->insert_picture(broken.toStdString(), false)) w->tell_unreadable_picture();
    return w;
  });
}

std::string check_picture_unreadable(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  // The text is compared whole, in English, so this check depends on the language that the shot is
  // rendered with. Send must also stay off, which shows that no half-read picture reached the
  // editor.
  if (ctx.facts["last_notice"].toString() != QStringLiteral("This picture cannot be read."))
    wrong +=
        "the window does not tell the unreadable picture: " + ctx.facts["last_notice"].toString().toStdString() + "\n";
  if (ctx.facts["send_enabled"].toBool()) wrong += "Send is enabled with nothing put in\n";
  return wrong;
}

// Offline with the transfer list beside the conversation (the window widened for it, the talk
// area as narrow as with a transfer under way): the notice takes two lines before the page
// buttons, whole.
QImage render_user_offline_transfers(shots::Context& ctx) {
  return render_chat(ctx, [](ChatWorld&) {
    // The list is opened before the notice is performed and before render_chat lays the window
    // out, so the notice is drawn in the narrowed talk area. Opening it later would test the wide
    // case that chat_user_offline already covers.
    g_run_base->main_phase = 1;
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_user_chat(3);
    w->show_file_list();
    w->Perform(KVM_OFFLINE_NOTICE, 0, 0);
    w->show_in_view_notice(QStringLiteral("Bob: see you tomorrow"));
    return w;
  });
}

std::string check_user_offline_transfers(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (!ctx.facts["side_panel"].toBool()) wrong += "the transfer list's panel does not show\n";
  if (ctx.facts["drawn_notice"].toString() != ctx.facts["offline_notice"].toString())
    wrong += "the offline notice is not whole: " + ctx.facts["drawn_notice"].toString().toStdString() + "\n";
  return wrong;
}

QImage render_user_advert(shots::Context& ctx) {
  // The binder is declared outside render_chat and so outlives the window made in there. Both
  // functions are filled in before g_dll_kvview points at it, so a window that finds the binder
  // also finds a way to make and to delete its view.
  Tdll_kvview binder;
  binder.CreateKvviewObj = &create_shot_view;
  binder.DeleteKvviewObj = &delete_shot_view;
  g_dll_kvview = &binder;
  QImage image = render_chat(ctx, [](ChatWorld&) {
    // The advert is set inside the setup because g_run_base belongs to the world of this render,
    // and before init_user_chat so that the window finds it when it is initialised.
    g_run_base->set_chat_ad("https://ads.example.com/chat", true, 180, 0, 0);
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_user_chat(2);
    write_conversation(w);
    return w;
  });
  // render_chat has deleted the window by now, so a view it held could still be released through
  // DeleteKvviewObj. Clearing these before the call returned would leave the window without that
  // function.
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

// The advert lists of the shot: a text advert of the chat windows' slot and a picture advert.
void write_shot_adverts(const std::string& folder) {
  // The fixture is written as real files, so the shot goes through the loading of the lists as
  // well as the drawing. mkpath comes first, because saving a picture does not make its folder.
  QDir().mkpath(QString::fromStdString(folder));
  QImage picture(142, 42, QImage::Format_RGB32);
  QPainter p(&picture);
  QLinearGradient fill(0, 0, 142, 0);
  // The gradient starts with the colour that check_user_banners looks for. Four pixels in, at
  // 4/142 of the way, green has risen from 120 to about 122 and the other channels by less than
  // one, well within the tolerance of 12.
  fill.setColorAt(0, QColor(236, 120, 40));
  fill.setColorAt(1, QColor(246, 180, 60));
  p.fillRect(picture.rect(), fill);
  p.setPen(Qt::white);
  QFont font = p.font();
  font.setPixelSize(15);
  font.setBold(true);
  p.setFont(font);
  p.drawText(picture.rect(), Qt::AlignCenter, QStringLiteral("Spring offers"));
  // The painter must let go of the image before it is saved, since the picture is not finished
  // while a painter is still active on it.
  p.end();
  picture.save(QString::fromStdString(folder + "/spring.png"), "PNG");
  // A file that cannot be opened is skipped without a word; the list then has no entry and the
  // banner's check reports that it does not show.
  auto write = [&](const char* name, const char* text) {
    QFile f(QString::fromStdString(folder + "/" + name));
    if (f.open(QIODevice::WriteOnly)) f.write(text);
  };
  write("txt.ini",
        "[hall]\ntxt=Town hall on Thursday at ten: all welcome\ncolor=0,90,180\nhtcolor=220,60,0\npid=1002\n"
        "url=http://intranet.example/hall\n");
  // The entry names the picture without a path, and the picture was saved in this same folder.
  // set_folder is called before load below, so the folder is known when the entries are read.
  write("img.ini", "[spring]\nimg=spring.png\nshowtime=8\nhint=Spring offers\n");
  // These three globals are plain owning pointers. render_user_banners deletes them, so a further
  // caller of this function would have to do the same or they would leak into later shots.
  g_ad_txtres = new Tad_txtres();
  g_ad_txtres->set_folder(folder);
  g_ad_txtres->load(folder + "/txt.ini");
  g_ad_imgres = new Tad_imgres();
  g_ad_imgres->set_folder(folder);
  g_ad_imgres->load(folder + "/img.ini");
  g_ad_showindex = new Tad_txt_showindex();
}

QImage render_user_banners(shots::Context& ctx) {
  // The lists must exist before the window is made and are deleted after render_chat has deleted
  // it, so the window's banners do not outlive the adverts they show. The globals are then nulled
  // so that the next shot runs without adverts.
  write_shot_adverts((ctx.fixture_dir + QStringLiteral("/ads")).toStdString());
  QImage image = render_chat(ctx, [](ChatWorld&) {
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_user_chat(2);
    write_conversation(w);
    return w;
  });
  delete g_ad_txtres;
  delete g_ad_imgres;
  delete g_ad_showindex;
  g_ad_txtres = nullptr;
  g_ad_imgres = nullptr;
  g_ad_showindex = nullptr;
  return image;
}

std::string check_user_banners(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (!ctx.facts["text_banner"].toBool()) wrong += "the text banner does not show\n";
  if (!ctx.facts["image_banner"].toBool()) wrong += "the picture banner does not show\n";
  // With the window at 540 x 510 the text banner is expected at (8, 479) and the picture banner,
  // below, at (396, 40). The sizes are written as numbers, so a new default window size must be
  // carried over here.
  if (ctx.facts["text_banner_x"].toInt() != 8 || ctx.facts["text_banner_y"].toInt() != 510 - 31)
    wrong += "the text banner is not at (8, height - 31)\n";
  if (ctx.facts["image_banner_x"].toInt() != 540 - 144 || ctx.facts["image_banner_y"].toInt() != 40)
    wrong += "the picture banner is not at (width - 144, 40)\n";
  // The picture's orange at its left end, in the caption area.
  wrong += shots::expect_rgb(shot, ctx.facts["image_banner_x"].toInt() + 4, ctx.facts["image_banner_y"].toInt() + 4,
                             236, 120, 40, 12);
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
  // The painted caption is read here, not the window's Caption, because the test is about what the
  // bar shows. The name, the notice and the member count come from club 50 of the world, so a
  // change to that club changes this check.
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

// A club window's top buttons in the skin: the club button under the pointer (its hover face),
// the multi-party and file buttons idle with their glyphs.
QImage render_top_buttons(shots::Context& ctx) {
  // This setup shows and lays out the window itself because the positions and widths below are
  // read before render_chat does so. Measured on a window not yet laid out, they would not match
  // the picture.
  return render_chat(ctx, [&ctx](ChatWorld&) {
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_club_chat(50);
    w->show();
    w->layout();
    // The event is sent straight to the button, so the hover face does not depend on where the
    // real pointer is. No leave event follows, and the button is still hovered when the picture is
    // taken.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(w->tbt_club, &enter);
    const QPoint club = w->tbt_club->mapTo(w, QPoint(0, 0));
    const QPoint file = w->tbt_sendfile->mapTo(w, QPoint(0, 0));
    ctx.facts["club_x"] = club.x();
    ctx.facts["club_y"] = club.y();
    ctx.facts["button_h"] = w->tbt_club->height();
    // The caption's right end as the button lays it out: margin, glyph, spacing, text.
    const int glyph = w->tbt_club->GetGlyph().Width();
    const int text = w->tbt_club->fontMetrics().horizontalAdvance(w->tbt_club->text());
    // This is the right end in window coordinates. With the button at x 10, a glyph of 20, a
    // spacing of 4 and a text 40 wide it is 74; the check passes while that is not beyond the
    // button's right edge, and equality is allowed.
    ctx.facts["club_caption_right"] = club.x() + glyph + w->tbt_club->Spacing + text;
    ctx.facts["club_right"] = club.x() + w->tbt_club->width();
    ctx.facts["file_x"] = file.x();
    ctx.facts["file_w"] = w->tbt_sendfile->width();
    ctx.facts["file_glyph"] = w->tbt_sendfile->GetGlyph().Width();
    return w;
  });
}

std::string check_top_buttons(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  // The club button's middle row also serves for the file button, whose own y is not recorded, so
  // the two buttons have to stand in one row.
  const int y = ctx.facts["club_y"].toInt() + ctx.facts["button_h"].toInt() / 2;
  // The hover face's left edge, above the glyph.
  wrong += shots::expect_rgb(shot, ctx.facts["club_x"].toInt(), ctx.facts["club_y"].toInt() + 3, 120, 170, 230, 8);
  if (ctx.facts["club_caption_right"].toInt() > ctx.facts["club_right"].toInt())
    wrong += "the club button's caption runs past the button\n";
  if (ctx.facts["file_glyph"].toInt() != 20) wrong += "the file button has no glyph of the skin\n";
  // The file glyph's green arrow about the button's middle row.
  bool green = false;
  // Looks at the full width of the button in 13 rows, from six above the middle to six below. One
  // pixel with strong green and weak red and blue is enough, so the glyph may shift a little
  // without breaking the check.
  for (int x = ctx.facts["file_x"].toInt(); x < ctx.facts["file_x"].toInt() + ctx.facts["file_w"].toInt(); ++x)
    for (int dy = -6; dy <= 6; ++dy) {
      const QColor c = shot.pixelColor(x, y + dy);
      green = green || (c.green() > 120 && c.red() < 90 && c.blue() < 110);
    }
  if (!green) wrong += "no file glyph on the file button\n";
  return wrong;
}

// ---- the input pages -------------------------------------------------------------------------------

// The voice page of a one-to-one chat before anything is recorded.
QImage render_page_voice(shots::Context& ctx) {
  return render_chat(ctx, [&ctx](ChatWorld&) {
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_user_chat(2);
    // isVisible is false for a child of a hidden window, whatever its own state, so the window is
    // shown before the page is chosen and the two visibility facts are read.
    w->show();
    w->select_page(Tfrm_messageform::kPageVoice);
    ctx.facts["record_visible"] = w->pnl_record->isVisible();
    ctx.facts["editor_visible"] = w->rhv_edit->isVisible();
    // The bar's place is taken before render_chat lays the window out once more. The check's
    // sample point is right only while that second layout leaves the bar where it is.
    const QPoint bar = w->pbx_recordprogress->mapTo(w, QPoint(0, 0));
    ctx.facts["bar_x"] = bar.x();
    ctx.facts["bar_y"] = bar.y();
    return w;
  });
}

std::string check_page_voice(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (!ctx.facts["record_visible"].toBool()) wrong += "the voice panel does not show\n";
  if (ctx.facts["editor_visible"].toBool()) wrong += "the editor still shows on the voice page\n";
  // The empty progress bar's grey track.
  wrong += shots::expect_rgb(shot, ctx.facts["bar_x"].toInt() + 100, ctx.facts["bar_y"].toInt() + 18, 224, 224, 224, 6);
  return wrong;
}

// The drawing page with a blue stroke and a red rectangle drawn.
QImage render_page_paint(shots::Context& ctx) {
  return render_chat(ctx, [&ctx](ChatWorld&) {
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_user_chat(2);
    w->show();
    w->select_page(Tfrm_messageform::kPagePaint);
    Tgui_velpaint* board = w->velpaint.get();
    // Without a board nothing is drawn and its position is not recorded; the check then samples
    // from the window's corner and fails on the rectangle's colour.
    if (board != nullptr) {
      board->set_pen(5, RGB(30, 90, 220));
      // The mouse handlers are called directly: down, moves with the left button held, up. The
      // stroke falls by one for four pixels to the right, in whole numbers: x 20 gives y 25, x 30
      // gives 27 and x 160 gives 60, which is where the button is let go.
      board->board_mouse_down(nullptr, mbLeft, TShiftState(), 20, 20);
      for (int x = 20; x <= 160; x += 10) board->board_mouse_move(nullptr, TShiftState(ssLeft), x, 20 + x / 4);
      board->board_mouse_up(nullptr, mbLeft, TShiftState(), 160, 60);
      // The tool is changed between two finished strokes, so the first keeps the board's starting
      // tool. The rectangle spans x 200 to 280 and y 15 to 60, clear of the blue stroke, which
      // ends at 160.
      board->set_tool(Tgui_velpaint::kRectangle);
      board->set_pen(3, RGB(220, 40, 40));
      board->board_mouse_down(nullptr, mbLeft, TShiftState(), 200, 15);
      board->board_mouse_move(nullptr, TShiftState(ssLeft), 280, 60);
      board->board_mouse_up(nullptr, mbLeft, TShiftState(), 280, 60);
      const QPoint at = w->pnl_velpaint->mapTo(w, QPoint(0, 0));
      ctx.facts["board_x"] = at.x();
      ctx.facts["board_y"] = at.y();
    }
    // render_chat writes this key again after its layout, so the check sees the later value: Send
    // must still be on once the window has been laid out again.
    ctx.facts["send_enabled"] = w->but_sendmsg->isEnabled();
    return w;
  });
}

std::string check_page_paint(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (!ctx.facts["send_enabled"].toBool()) wrong += "the send button is off on the drawing page\n";
  const int x = ctx.facts["board_x"].toInt(), y = ctx.facts["board_y"].toInt();
  // Board point (200, 35) lies on the left edge between top 15 and bottom 60, and (240, 35) is
  // halfway across. Together they show that the outline was drawn and that the shape was not
  // filled.
  wrong += shots::expect_rgb(shot, x + 200, y + 35, 220, 40, 40, 30);   // the rectangle's left edge
  wrong += shots::expect_rgb(shot, x + 240, y + 35, 255, 255, 255, 6);  // inside it, still white
  return wrong;
}

// The multi-party window's file page.
QImage render_page_file(shots::Context& ctx) {
  return render_chat(ctx, [&ctx](ChatWorld&) {
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_multi_chat();
    // As a club window's file button opens it: the club's members, the sender left out.
    w->show_club_members(50);
    w->show();
    w->select_page(Tfrm_messageform::kPageFile);
    ctx.facts["files_visible"] = w->pnl_accessories->isVisible();
    ctx.facts["group_button"] = w->but_sendgroupfile->isVisible();
    ctx.facts["files_label"] = w->lbl_filesremark->text();
    ctx.facts["ticks_label"] = w->lbl_selecttype->text();
    QStringList names;
    // The iterator walks the tree depth first and takes in rows at all levels, so a group row
    // would be listed among the names too. The check's count of three therefore also says that the
    // members stand without a heading.
    for (QTreeWidgetItemIterator it(w->tvw_msgformlist); *it != nullptr; ++it) names << (*it)->text(0);
    ctx.facts["recipients"] = names.join(QLatin1Char(','));
    return w;
  });
}

std::string check_page_file(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (!ctx.facts["files_visible"].toBool()) wrong += "the file page does not show\n";
  if (!ctx.facts["group_button"].toBool()) wrong += "the group file button does not show\n";
  if (ctx.facts["files_label"].toString() != QStringLiteral("File to send:"))
    wrong += "the label before Browse is \"" + ctx.facts["files_label"].toString().toStdString() + "\"\n";
  if (ctx.facts["ticks_label"].toString() != QStringLiteral("Tick all or none"))
    wrong += "the tick link reads \"" + ctx.facts["ticks_label"].toString().toStdString() + "\"\n";
  // Four members less the sender leave three. Splitting an empty string gives one empty entry, so
  // an empty tree counts as one and fails as well. A name with a comma in it would count as two.
  const QStringList names = ctx.facts["recipients"].toString().split(QLatin1Char(','));
  if (names.contains(QStringLiteral("Me"))) wrong += "the sender is among his own recipients\n";
  if (names.size() != 3) wrong += "the recipients are " + ctx.facts["recipients"].toString().toStdString() + "\n";
  return wrong;
}

// ---- the conversation ------------------------------------------------------------------------------

tag_db_message shot_record(uint32_t id, uint32_t from, const char* time, const std::string& text) {
  // The record is cleared first, and the copies stop one byte short of the field, so both texts
  // end in a zero even when they fill it; a longer text is cut there. Fields not set here stay
  // zero.
  tag_db_message r;
  std::memset(&r, 0, sizeof r);
  r.id = id;
  r.sendid = from;
  r.recvid = ChatWorld::kMe;
  std::strncpy(r.time, time, sizeof r.time - 1);
  std::strncpy(r.message, text.c_str(), sizeof r.message - 1);
  return r;
}

// The picture of a received message: a warm orange card with a dark band.
std::string write_picture(const QString& folder) {
  // Of the 13500 pixels the band takes 15 rows of 150, or 2250, which leaves 11250 orange ones.
  // check_conversation asks for 3000 of them: the picture at full size passes with ease, while one
  // shrunk to half each way, with about 2812, does not.
  QImage picture(150, 90, QImage::Format_RGB32);
  picture.fill(QColor(240, 140, 30));
  for (int y = 60; y < 75; ++y)
    for (int x = 0; x < 150; ++x) picture.setPixel(x, y, qRgb(70, 40, 20));
  const QString path = folder + QStringLiteral("/catalogue-cover.png");
  picture.save(path);
  return path.toStdString();
}

QImage render_conversation(shots::Context& ctx) {
  return render_chat(ctx, [&ctx](ChatWorld& world) {
    world.dir.permission.set_from_text("111111111111111111111111");
    // A taller window with a low input area, so the whole conversation shows.
    g_run_base->chat_width[0] = 560;
    g_run_base->chat_height[0] = 640;
    g_run_base->chat_editheight[0] = 110;
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_user_chat(2);
    // Stands in for the sending and reports success, so nothing leaves the window, yet
    // send_from_editor carries on as after a real send. It must be in place before that call; the
    // check that the editor is empty rests on it.
    w->send_record = [](const tag_db_message&, std::string_view, const std::vector<uint32_t>*) { return true; };
    // The records come in the order of a real talk and try one thing each: an emoticon code, a
    // font spec with a picture code, and a clip code. The codes must vanish from the plain text,
    // which is what the check looks for.
    w->show_incoming_message(shot_record(31, 2, "2026-12-14 09:12:05", "Good morning /hm The cover proofs are in."));
    w->show_incoming_message(
        shot_record(32, 2, "2026-12-14 09:12:40", "Tahoma^-15^0^0^0^1^0^0^|Here is the new cover: /tt:201:"));
    // The number 201 ties three places together: the code in record 32, this call, and the search
    // for a leftover placeholder below. The message has to be shown first, since its placeholder
    // is what the picture replaces.
    w->show_downloaded_object(write_picture(ctx.fixture_dir), 201);
    Trhv_edit().insert_text_with_emoticons(w->rhv_edit, u"Looks great /dg I will check pages 4 to 9.", true);
    w->send_from_editor();
    w->show_incoming_message(shot_record(33, 2, "2026-12-14 09:14:02", "/au:202:"));
    w->show_in_view_notice(QStringLiteral("Ann is now away ( 09:15:10 )"));
    const QString text = w->rhv_view->toPlainText();
    ctx.facts["view_text"] = text;
    // Starts at -1 and counts as found from 0 up, so a search that finds nothing leaves
    // "placeholder_left" false.
    int item = -1;
    Trhv_view().find_picture_item(w->rhv_view, QStringLiteral("201"), item);
    ctx.facts["placeholder_left"] = item >= 0;
    ctx.facts["editor_empty"] = Trhv_edit().is_empty(w->rhv_edit);
    const QPoint view = w->rhv_view->mapTo(w, QPoint(0, 0));
    ctx.facts["view_x"] = view.x();
    ctx.facts["view_y"] = view.y();
    ctx.facts["view_w"] = w->rhv_view->width();
    ctx.facts["view_h"] = w->rhv_view->height();
    return w;
  });
}

std::string check_conversation(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  const QString text = ctx.facts["view_text"].toString();
  if (!text.contains(QStringLiteral("Ann"))) wrong += "no sender line of Ann\n";
  if (!text.contains(QStringLiteral("Me"))) wrong += "no sender line of the own message\n";
  if (!text.contains(QStringLiteral("The cover proofs are in."))) wrong += "the first message is missing\n";
  if (text.contains(QStringLiteral("/hm")) || text.contains(QStringLiteral("/dg")))
    wrong += "an emoticon code shows as text\n";
  if (text.contains(QStringLiteral("^|"))) wrong += "a font spec shows as text\n";
  if (ctx.facts["placeholder_left"].toBool()) wrong += "the picture's placeholder was not replaced\n";
  if (!ctx.facts["editor_empty"].toBool()) wrong += "the editor kept the sent text\n";
  // The received picture's orange inside the view.
  const int x0 = ctx.facts["view_x"].toInt(), y0 = ctx.facts["view_y"].toInt();
  // Counts pixels near the card's orange, each channel less than 12 off, instead of testing one
  // point, because the picture's place depends on the height of the lines above it. The loops stop
  // at the picture's border, so a view reaching past it is not read out of range.
  int orange = 0;
  for (int y = y0; y < y0 + ctx.facts["view_h"].toInt() && y < shot.height(); ++y)
    for (int x = x0; x < x0 + ctx.facts["view_w"].toInt() && x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (std::abs(c.red() - 240) < 12 && std::abs(c.green() - 140) < 12 && std::abs(c.blue() - 30) < 12) ++orange;
    }
  if (orange < 3000) wrong += "the received picture is not in the view (" + std::to_string(orange) + " pixels)\n";
  // The view's white between the lines.
  wrong += shots::expect_rgb(shot, x0 + ctx.facts["view_w"].toInt() - 30, y0 + 6, 255, 255, 255, 8);
  return wrong;
}

// ---- member trees ----------------------------------------------------------------------------------

// The window point of a tree row's left edge, vertically centred.
QPoint row_point(Tfrm_messageform* w, QTreeWidgetItem* n) {
  // The row's rectangle is relative to the tree's viewport, not to the tree, so the viewport does
  // the mapping. The window must be laid out and the row visible, as a hidden row has an empty
  // rectangle. A row at y 20 and 20 high gives y 29.
  const QRect r = w->tvw_msgformlist->visualItemRect(n);
  return w->tvw_msgformlist->viewport()->mapTo(w, QPoint(r.left(), r.center().y()));
}

QTreeWidgetItem* find_row(Tfrm_messageform* w, const QString& text) {
  // The match is exact and goes down into child rows. If a name stands in two places, the first
  // match is taken; without one the result is null, which the callers test before they use the
  // row.
  const QList<QTreeWidgetItem*> found = w->tvw_msgformlist->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
  return found.isEmpty() ? nullptr : found.front();
}

QImage render_members_club(shots::Context& ctx) {
  return render_chat(ctx, [&ctx](ChatWorld& world) {
    {
      // The inner braces release the write lock before the window is built, since building it
      // reads the same directory. Ann's status is changed before that too, so the first filling of
      // the tree already sorts her as away.
      Twrite_guard g(world.dir.lock);
      world.dir.users.find_user(2)->status = 1;  // Ann is away
    }
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_club_chat(50);
    w->show();
    w->layout();
    QTreeWidgetItem* ann = find_row(w, QStringLiteral("Ann"));
    if (ann != nullptr) w->tvw_msgformlist->setCurrentItem(ann);
    ctx.facts["roots"] = w->tvw_msgformlist->topLevelItemCount();
    // Writes a root followed by its direct children, then the next root, so one string shows
    // grouping and order at once: "Owner,Me,Members,Ann,Cai,Bob" is two roots with one and three
    // children. Deeper levels are not visited.
    QStringList order;
    for (int r = 0; r < w->tvw_msgformlist->topLevelItemCount(); ++r) {
      QTreeWidgetItem* root = w->tvw_msgformlist->topLevelItem(r);
      order << root->text(0);
      for (int i = 0; i < root->childCount(); ++i) order << root->child(i)->text(0);
    }
    ctx.facts["order"] = order.join(QLatin1Char(','));
    // A missing row leaves ann_x and ann_y unset; the order check then names the cause, and the
    // colour check fails along with it.
    if (ann != nullptr) {
      const QPoint p = row_point(w, ann);
      ctx.facts["ann_x"] = p.x();
      ctx.facts["ann_y"] = p.y();
    }
    return w;
  });
}

std::string check_members_club(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["roots"].toInt() != 2) wrong += "the tree has not the owner's and the members' roots\n";
  if (ctx.facts["order"].toString() != QStringLiteral("Owner,Me,Members,Ann,Cai,Bob"))
    wrong += "the rows are not in their order: " + ctx.facts["order"].toString().toStdString() + "\n";
  // The selected row's light-blue fill just right of its left edge.
  wrong += shots::expect_rgb(shot, ctx.facts["ann_x"].toInt() + 2, ctx.facts["ann_y"].toInt() - 6, 0xB9, 0xD7, 0xFA, 6);
  return wrong;
}

// The open window of Bob's Lunch club when Ann joins it: the notice is written and the member tree
// lists her at once, the window not opened again.
QImage render_member_joined(shots::Context& ctx) {
  return render_chat(ctx, [&ctx](ChatWorld& world) {
    {
      // Bob is in the club before the window opens, so that the tree starts with him alone. Ann's
      // id is added further down, once the window is open, which is the case this shot is for.
      Twrite_guard g(world.dir.lock);
      world.dir.clubs.add_member_id(51, 3);
    }
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_club_chat(51);
    w->show();
    w->layout();
    {
      Twrite_guard g(world.dir.lock);
      world.dir.clubs.add_member_id(51, 2);
    }
    // The directory is changed before the message goes out, because the message carries just the
    // two ids, and the lock is already released when the window handles it. Posting only queues
    // the message; sendPostedEvents delivers it, and without that call the rows and the view would
    // be read too early.
    KVM_CLUB_MEMBER_JOINED.post(w->Handle(), 51u, 2u);
    QCoreApplication::sendPostedEvents();
    QStringList order;
    for (int r = 0; r < w->tvw_msgformlist->topLevelItemCount(); ++r) {
      QTreeWidgetItem* root = w->tvw_msgformlist->topLevelItem(r);
      order << root->text(0);
      for (int i = 0; i < root->childCount(); ++i) order << root->child(i)->text(0);
    }
    ctx.facts["order"] = order.join(QLatin1Char(','));
    ctx.facts["view_text"] = w->rhv_view->toPlainText();
    return w;
  });
}

std::string check_member_joined(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["order"].toString() != QStringLiteral("Owner,Bob,Members,Ann"))
    wrong += "the tree does not list the new member: " + ctx.facts["order"].toString().toStdString() + "\n";
  if (!ctx.facts["view_text"].toString().contains(QStringLiteral("Ann joined the club.")))
    wrong += "the view does not say that Ann joined\n";
  return wrong;
}

QImage render_members_multi(shots::Context& ctx) {
  return render_chat(ctx, [&ctx](ChatWorld& world) {
    // Builds a department below another one and puts user 4 into it as well, so that one person
    // stands in the tree twice and has to be counted once. update_dept takes the new object, which
    // is not deleted here; the counts are refreshed after both changes, before the window reads
    // them.
    auto* print = new tag_dept_data();
    print->did = 12;
    print->pdid = 10;
    print->name = u"Print";
    world.dir.depts.update_dept(print);
    world.dir.depts.add_membership(12, 4, 4);
    world.dir.depts.update_counts();
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_multi_chat();
    w->show_dept_tree();
    w->show();
    w->layout();
    QTreeWidgetItem* bob = find_row(w, QStringLiteral("Bob"));
    // One toggle takes Bob out, as the rows start ticked. It has to come before the department's
    // state and the recipients are read, for both depend on it.
    if (bob != nullptr) w->toggle_member_check(bob);
    QTreeWidgetItem* design = w->tvw_msgformlist->topLevelItem(0);
    if (design != nullptr) {
      const QPoint p = row_point(w, design);
      ctx.facts["design_x"] = p.x();
      ctx.facts["design_y"] = p.y();
      ctx.facts["design_check"] = design->data(0, Tfrm_messageform::kCheckRole).toInt();
    }
    if (bob != nullptr) {
      const QPoint p = row_point(w, bob);
      ctx.facts["bob_x"] = p.x();
      ctx.facts["bob_y"] = p.y();
    }
    QTreeWidgetItem* ann = find_row(w, QStringLiteral("Ann"));
    if (ann != nullptr) {
      const QPoint p = row_point(w, ann);
      ctx.facts["ann_x"] = p.x();
      ctx.facts["ann_y"] = p.y();
    }
    std::vector<uint32_t> ids;
    // The return value is the number of recipients and is what the check uses; the list of ids is
    // needed for the call and then dropped.
    ctx.facts["recipients"] = w->collect_multi_recipients(false, ids);
    return w;
  });
}

std::string check_members_multi(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  // The value 1 is the in-between state: some of the department's people are ticked and some are
  // not. With Bob out, Ann and Cai remain, and Cai's second row must not raise the count to three.
  if (ctx.facts["design_check"].toInt() != 1) wrong += "Design is not partly checked with Bob left out\n";
  if (ctx.facts["recipients"].toInt() != 2) wrong += "not Ann and Cai (once) as recipients\n";
  // Check boxes: Design partly (a filled square), Ann ticked (white around the tick), Bob empty.
  wrong += shots::expect_rgb(shot, ctx.facts["design_x"].toInt() + 10, ctx.facts["design_y"].toInt(), 52, 120, 196, 10);
  wrong += shots::expect_rgb(shot, ctx.facts["bob_x"].toInt() + 10, ctx.facts["bob_y"].toInt(), 255, 255, 255, 6);
  return wrong;
}

// The peer's photo with the photo-shape option off: a circle (on, it is a rounded square).
QImage render_photo_circle(shots::Context& ctx) {
  return render_chat(ctx, [&ctx](ChatWorld&) {
    // The option is stored before the window is made, and the message below tells the open window
    // to take the options up. SendMessage returns once it is handled, so corner_size is read after
    // the change.
    if (g_optiondata != nullptr) g_optiondata->write_bool("capture", "ckb_photoshape", false);
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_user_chat(2);
    w->show();
    SendMessage(w->Handle(), KVM_OPTIONS_APPLIED, 0, 0);
    const QPoint at = w->photo->mapTo(w, QPoint(0, 0));
    ctx.facts["photo_x"] = at.x();
    ctx.facts["photo_y"] = at.y();
    ctx.facts["photo_w"] = w->photo->width();
    ctx.facts["corner"] = w->photo->corner_size();
    return w;
  });
}

std::string check_photo_circle(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  const int x = ctx.facts["photo_x"].toInt(), y = ctx.facts["photo_y"].toInt(), w = ctx.facts["photo_w"].toInt();
  // A corner as large as the photo is wide leaves no straight edge, which makes the rounded shape
  // a circle.
  if (ctx.facts["corner"].toInt() != w) wrong += "the photo is not cut to a circle\n";
  // The photo's corner shows the caption bar (blue), its middle the picture (not the bar).
  const QColor corner = shot.pixelColor(x + 2, y + 2);
  // The point two pixels in from the corner lies inside the square but outside the circle: for a
  // photo 60 wide it is about 39.6 from the centre, where the radius is 30. The bar is recognised
  // by blue exceeding red by more than 40, so a change of shade in the skin need not break this.
  if (!(corner.blue() > corner.red() + 40))
    wrong += "the photo's corner is not the caption bar: " + shots::rgb_text(shot, x + 2, y + 2) + "\n";
  return wrong;
}

// The voice page while recording: the record button shows the stop picture and the recording
// mark beside the bar is drawn.
QImage render_recording(shots::Context& ctx) {
  return render_chat(ctx, [&ctx](ChatWorld&) {
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_user_chat(2);
    w->show();
    w->select_page(Tfrm_messageform::kPageVoice);
    w->recording = true;  // as the record button's click sets it, without a sound device
    // Setting the flag does not change the look, so this call follows it and brings the button and
    // the mark into line before the facts are read.
    w->show_record_look();
    ctx.facts["hint"] = w->spb_record->toolTip();
    ctx.facts["pause"] = chat_form::text_of("messageform_recordpause");
    ctx.facts["button_fits"] = w->spb_record->width() >= w->spb_record->sizeHint().width() &&
                               w->spb_record->x() + w->spb_record->width() <= w->pnl_record->width();
    ctx.facts["icon"] = !w->spb_record->icon().isNull();
    ctx.facts["mark"] = !w->img_mic->Picture.image().isNull();
    const QPoint mark = w->img_mic->mapTo(w, QPoint(0, 0));
    ctx.facts["mark_x"] = mark.x();
    ctx.facts["mark_y"] = mark.y();
    // The flag is put back so that the later layout and the delete in render_chat do not meet a
    // recording that was not started. The look is not refreshed again, and the picture still shows
    // the recording state.
    w->recording = false;
    return w;
  });
}

std::string check_recording(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (!ctx.facts["record_inside"].toBool()) wrong += "the record button does not stand whole inside the page\n";
  // An empty hint is refused first: if the text were missing from the language table, both sides
  // would be empty and would compare as equal.
  if (ctx.facts["hint"].toString().isEmpty() || ctx.facts["hint"].toString() != ctx.facts["pause"].toString())
    wrong += "the record button's hint is not the pause text\n";
  if (!ctx.facts["button_fits"].toBool()) wrong += "the record button's picture and caption do not fit it\n";
  if (!ctx.facts["icon"].toBool()) wrong += "the record button has no picture\n";
  if (!ctx.facts["mark"].toBool()) wrong += "no recording mark\n";
  // The mark's red dot.
  bool red = false;
  // Searches the 20 x 20 square from the mark's top left for one clearly red pixel, so the dot's
  // exact place and its smoothed edge do not matter. The "mark" fact above says that a picture is
  // set; this says that it was painted.
  for (int dx = 0; dx < 20; ++dx)
    for (int dy = 0; dy < 20; ++dy) {
      const QColor c = shot.pixelColor(ctx.facts["mark_x"].toInt() + dx, ctx.facts["mark_y"].toInt() + dy);
      red = red || (c.red() > 180 && c.green() < 120 && c.blue() < 120);
    }
  if (!red) wrong += "the recording mark is not drawn\n";
  return wrong;
}

// The voice page while recording with the transfer list beside the conversation: the page is
// narrow, the bar gives up width and the record button stands whole inside the page.
QImage render_recording_transfers(shots::Context& ctx) {
  return render_chat(ctx, [&ctx](ChatWorld&) {
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_user_chat(2);
    // The list is opened before the page is chosen, so the voice page is laid out in the width
    // that is left. "record_inside", measured later by render_chat, then tells whether bar and
    // button share that width without overlapping.
    w->show_file_list();
    w->show();
    w->select_page(Tfrm_messageform::kPageVoice);
    w->recording = true;  // as the record button's click sets it, without a sound device
    w->show_record_look();
    ctx.facts["icon"] = !w->spb_record->icon().isNull();
    ctx.facts["bar_w"] = w->pbx_recordprogress->width();
    w->recording = false;
    return w;
  });
}

std::string check_recording_transfers(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (!ctx.facts["side_panel"].toBool()) wrong += "the transfer list's panel does not show\n";
  if (!ctx.facts["icon"].toBool()) wrong += "the record button has no picture\n";
  if (!ctx.facts["record_inside"].toBool()) wrong += "the record button does not stand whole inside the page\n";
  if (ctx.facts["bar_w"].toInt() >= 300) wrong += "the bar kept its full width on a narrow page\n";
  return wrong;
}

// The drawing page with the pen-size picker open from its button: the picker stands above the
// button (its bottom one pixel above the button's top), at the pen width in use. The picture is
// the window with the picker laid over it where the screen shows it.
QImage render_picker_above(shots::Context& ctx) {
  // This shot does not use render_chat, because the picker is a top-level window of its own and a
  // grab of the chat window would not contain it. The set-up and the order of taking down are the
  // same as there.
  return with_skin_and_texts(ctx, [&](Tres_skinres& skin) -> QImage {
    ChatWorld world(ctx.program_folder.toStdString(), (ctx.fixture_dir + "/appdata").toStdString());
    Tgui_draw_messageform painter;
    painter.set_skin_dc(skin.get_image_dc(std::string_view("image_messageform")));
    g_draw_messageform = &painter;
    Tfun_messagefrm_initres texts;
    g_messagefrm_initres = &texts;
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_user_chat(2);
    // Moved away from the screen's top so that there is room for the picker above the button.
    w->move(200, 300);
    w->show();
    w->select_page(Tfrm_messageform::kPagePaint);
    // The pen is set before the click, so the picker has a width to take over when it opens. The
    // check expects to read 12 back from its slider.
    if (w->velpaint) w->velpaint->set_pen(12, RGB(0, 0, 0));
    w->layout();
    QCoreApplication::processEvents();
    SendMessage(w->Handle(), KVM_TOOLBAR_CLICK, 12, 0);
    QCoreApplication::processEvents();
    QWidget* picker = nullptr;
    // The picker is found by its type among the application's top-level windows. Hidden ones are
    // passed over, so a picker left from earlier is not mistaken for the open one.
    for (QWidget* top : QApplication::topLevelWidgets())
      if (dynamic_cast<Tfrm_selectpensizeform*>(top) != nullptr && top->isVisible()) picker = top;
    QWidget* button = w->findChild<QWidget*>(QStringLiteral("but_pensize"));
    QImage image = w->grab().toImage();
    if (picker != nullptr && button != nullptr) {
      // Picker and button are both given relative to the window's corner by taking off its place
      // on the screen, so they can be compared with each other and drawn into one picture.
      const QPoint origin = w->mapToGlobal(QPoint(0, 0));
      const QPoint at = picker->pos() - origin;
      const QPoint b = button->mapToGlobal(QPoint(0, 0)) - origin;
      // Negative when the picker reaches above the window, otherwise 0. With the picker at y -30
      // and a window 510 high, the joint picture is 540 high, the window is drawn from row 30 and
      // the picker from row 0. The width is not extended.
      const int top = std::min(0, at.y());
      QImage both(image.width(), image.height() - top, QImage::Format_RGB32);
      both.fill(Qt::white);
      QPainter p(&both);
      p.drawImage(0, -top, image);
      p.drawImage(at.x(), at.y() - top, picker->grab().toImage());
      p.end();
      image = both;
      // The distance from the picker's bottom to the button's top: a button at y 400 and a picker
      // at 340 that is 59 high give 400 - 399 = 1. A negative value would mean that they overlap.
      ctx.facts["gap"] = b.y() - (at.y() + picker->height());
      ctx.facts["left"] = b.x() - at.x();
      ctx.facts["width"] = static_cast<Tfrm_selectpensizeform*>(picker)->tbr_pensize->value();
      // The slider's value and the picker's picture are taken before it closes, and it closes
      // before the chat window is deleted, so it does not stay open without the window that opened
      // it.
      static_cast<Tfrm_selectpensizeform*>(picker)->close_menu();
    }
    delete w;
    g_draw_messageform = nullptr;
    g_messagefrm_initres = nullptr;
    return image;
  });
}

std::string check_picker_above(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  // The facts are written together, and only when both picker and button were found. Without this
  // return, missing facts would read as 0 and give three misleading messages about places and
  // width.
  if (!ctx.facts.contains("gap")) return "the pen-size picker did not open\n";
  if (ctx.facts["gap"].toInt() != 1) wrong += "the picker does not end one pixel above its button\n";
  if (ctx.facts["left"].toInt() != 8) wrong += "the picker does not start 8 pixels left of its button\n";
  if (ctx.facts["width"].toInt() != 12) wrong += "the picker does not show the pen in use\n";
  return wrong;
}

// A colleague who hides, seen without right 2, on a phone: the photo grey, the phone mark at its
// lower right corner.
QImage render_hidden_on_phone(shots::Context& ctx) {
  return render_chat(ctx, [&ctx](ChatWorld& world) {
    // Rights are counted from 0, so right 2 is the third character, the single 0 in this string.
    // It is set, like Ann's state below, before the window is made and chooses how to show her.
    world.dir.permission.set_from_text("110111111111111111111111");
    if (tag_user_data* u = world.dir.users.find_user(2)) {
      u->status = 3;
      u->terminal_kind = 2;
    }
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_user_chat(2);
    w->show();
    const QImage picture = w->photo->picture();
    // Starts false when there is no picture, so an empty photo does not pass as grey. Otherwise
    // every fourth pixel in both directions is looked at, 144 of them for 48 x 48, and the loops
    // end at the first whose red, green and blue differ.
    bool grey = !picture.isNull();
    for (int y = 0; grey && y < picture.height(); y += 4)
      for (int x = 0; grey && x < picture.width(); x += 4) {
        const QColor c = picture.pixelColor(x, y);
        grey = c.red() == c.green() && c.green() == c.blue();
      }
    ctx.facts["grey"] = grey;
    ctx.facts["phone"] = w->pnl_phoneicon->isVisible();
    const QPoint phone = w->pnl_phoneicon->mapTo(w, QPoint(0, 0));
    const QPoint photo = w->photo->mapTo(w, QPoint(0, 0));
    ctx.facts["phone_x"] = phone.x();
    ctx.facts["phone_y"] = phone.y();
    ctx.facts["photo_right"] = photo.x() + w->photo->width();
    ctx.facts["photo_bottom"] = photo.y() + w->photo->height();
    ctx.facts["icon"] = !w->windowIcon().isNull();
    return w;
  });
}

std::string check_hidden_on_phone(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (!ctx.facts["grey"].toBool()) wrong += "the hidden colleague's photo is not grey\n";
  if (!ctx.facts["phone"].toBool()) wrong += "no phone mark\n";
  // The mark's corner plus 14 must meet the photo's right and bottom edges exactly, as a
  // difference above 0 already fails. With the photo's right edge at 70, the mark has to start at
  // 56.
  if (std::abs(ctx.facts["phone_x"].toInt() + 14 - ctx.facts["photo_right"].toInt()) > 0 ||
      std::abs(ctx.facts["phone_y"].toInt() + 14 - ctx.facts["photo_bottom"].toInt()) > 0)
    wrong += "the phone mark is not at the photo's lower right corner\n";
  if (!ctx.facts["icon"].toBool()) wrong += "the window has no icon from the photo\n";
  return wrong;
}

// The multi-party window with the pointer on "Select all": blue and underlined, as a link.
QImage render_select_all_hover(shots::Context& ctx) {
  return render_chat(ctx, [&ctx](ChatWorld&) {
    auto* w = create_form<Tfrm_messageform>(nullptr);
    w->init_multi_chat();
    w->show();
    w->layout();
    // The event goes straight to the label, as with the club button in render_top_buttons, so the
    // real pointer plays no part. The font and colour are read from the widget right afterwards
    // rather than from pixels of thin text.
    QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
    QCoreApplication::sendEvent(w->lbl_selecttype, &enter);
    ctx.facts["underlined"] = w->lbl_selecttype->font().underline();
    ctx.facts["blue"] = w->lbl_selecttype->palette().color(QPalette::WindowText) == QColor(0, 0, 255);
    return w;
  });
}

std::string check_select_all_hover(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (!ctx.facts["underlined"].toBool()) wrong += "the hovered link is not underlined\n";
  if (!ctx.facts["blue"].toBool()) wrong += "the hovered link is not blue\n";
  return wrong;
}

// Pairs a render function with its check under a name. The two share nothing but the picture and
// ctx.facts, so a fact renamed in one must be renamed in the other; the compiler does not notice a
// key that is no longer written.
KV_SHOT("chat_user", "chat window: one-to-one with an online colleague", render_user, check_user);
KV_SHOT("chat_user_offline", "chat window: one-to-one while the session is offline", render_user_offline,
        check_user_offline);
KV_SHOT("chat_user_offline_transfers", "chat window: offline with the transfer list beside it, the notice whole",
        render_user_offline_transfers, check_user_offline_transfers);
KV_SHOT("chat_user_offline_draft", "chat window: offline with a typed line, Send greyed with the editor",
        render_user_offline_draft, check_user_offline_draft);
KV_SHOT("chat_user_reconnected", "chat window: online again, the editor has the keyboard focus back",
        render_user_reconnected, check_user_reconnected);
KV_SHOT("chat_picture_unreadable", "chat window: a picture that does not decode is told in the window",
        render_picture_unreadable, check_picture_unreadable);
KV_SHOT("chat_user_advert", "chat window: one-to-one with the advert page beside it", render_user_advert,
        check_user_advert);
KV_SHOT("chat_user_banners", "chat window: one-to-one with a text advert by the buttons and a picture advert",
        render_user_banners, check_user_banners);
KV_SHOT("chat_club", "chat window: a club with its members and notice", render_club, check_club);
KV_SHOT("chat_top_buttons", "chat window: a club's top buttons in the skin, the club button hovered",
        render_top_buttons, check_top_buttons);
KV_SHOT("chat_multi", "chat window: the multi-party message", render_multi, check_multi);
KV_SHOT("chat_page_voice", "chat window: the voice page before recording", render_page_voice, check_page_voice);
KV_SHOT("chat_page_paint", "chat window: the drawing page with a stroke and a rectangle", render_page_paint,
        check_page_paint);
KV_SHOT("chat_page_file", "chat window: the multi-party file page", render_page_file, check_page_file);
KV_SHOT("chat_conversation", "chat window: a conversation with emoticons, a picture, a clip and a notice",
        render_conversation, check_conversation);
KV_SHOT("chat_members_club", "chat window: a club's owner and members, one selected", render_members_club,
        check_members_club);
KV_SHOT("chat_member_joined", "chat window: a club's open window lists a member who has just joined",
        render_member_joined, check_member_joined);
KV_SHOT("chat_members_multi", "chat window: the multi-party tree with one user left out", render_members_multi,
        check_members_multi);

KV_SHOT("chat_photo_circle", "chat window: the peer's photo as a circle, the photo-shape option off",
        render_photo_circle, check_photo_circle);
KV_SHOT("chat_recording", "chat window: the voice page while recording, the stop picture and the mark",
        render_recording, check_recording);
KV_SHOT("chat_recording_transfers", "chat window: the voice page while recording, the transfer list beside it",
        render_recording_transfers, check_recording_transfers);
KV_SHOT("chat_hidden_on_phone", "chat window: a colleague who hides, seen without the right, on a phone",
        render_hidden_on_phone, check_hidden_on_phone);
KV_SHOT("chat_picker_above", "chat window: the pen-size picker open above its button, at the pen in use",
        render_picker_above, check_picker_above);
KV_SHOT("chat_select_all_hover", "chat window: the multi-party window, the pointer on Select all",
        render_select_all_hover, check_select_all_hover);

}  // namespace
}  // namespace kv
