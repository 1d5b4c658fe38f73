// Shots of the pop-ups in the default skin with the English texts: a corner pop-up for a message
// and one for a contact coming online, the floating message picture lit and in its dark blink
// phase, a system notice with text and one with a web page (a plain panel where the page shows), and
// the hover hint.
#include <QCoreApplication>

#include <memory>

#include "client/foundation/dll_kvview.h"
#include "client/people/sysmsg_form.h"
#include "client/platform/services.h"
#include "client/platform/shots.h"
#include "client/shell/getmessage_form.h"
#include "client/shell/hint_form.h"
#include "client/shell/shots/skin_and_texts.h"
#include "client/shell/tooltip_form.h"

namespace kv {
namespace {

// Produces pictures of windows that normally depend on timers, the mouse, the screen or a web
// engine, and checks their size and a few pixels. The render functions replace those influences:
// timers are fired by hand, and lookups of users, photos and the cursor are answered by lambdas
// set before the form asks for them. System notices also get a fake screen and a substitute web
// view through globals, which are put back before the function returns. The check functions test
// the size first where they use fixed pixel positions, so that those positions lie inside the
// picture.
QImage picture_of(QWidget* w) {
  w->show();
  QCoreApplication::processEvents();
  return w->grab().toImage();
}

// A web view that shows a plain panel where the page would be (the shots load no web engine).
class PanelView : public Ikvview {
 public:
  // The panel also has a parent widget that would delete it, so the view must be destroyed while
  // that parent still lives. Deleting the panel here then removes it from the parent, and it is
  // not freed twice.
  ~PanelView() override { delete panel_; }
  void initialise(QWidget* parent, int, const char16_t*) override {
    panel_ = new QWidget(parent);
    // Without this a child widget does not paint its own background, and the palette colour set
    // below would not appear.
    panel_->setAutoFillBackground(true);
    QPalette p = panel_->palette();
    p.setColor(QPalette::Window, QColor(0xE0, 0xE8, 0xF0));
    panel_->setPalette(p);
  }
  void navigate(const char16_t*) override {}
  void set_bounds(int l, int t, int w, int h) override {
    // panel_ is null until initialise has run, so earlier calls do nothing.
    if (panel_ != nullptr) panel_->setGeometry(l, t, w, h);
  }
  void show(int flag) override {
    if (panel_ != nullptr) panel_->setVisible(flag != 0);
  }
  void allow_context_menu(int) override {}
  QWidget* window_handle() override { return panel_; }
  void reload() override {}
  void back() override {}
  void forward() override {}
  void stop() override {}

 private:
  QWidget* panel_ = nullptr;
};

// Creation and deletion work on the caller's slot and belong together: delete_panel casts to
// PanelView, which is right only for objects made by create_panel.
void create_panel(Ikvview** slot) { *slot = new PanelView(); }
void delete_panel(Ikvview** slot) {
  delete static_cast<PanelView*>(*slot);
  *slot = nullptr;
}

// The returned path is the male picture for true and the female one for false; the shots use the
// two files to tell different people apart.
std::string default_picture(const shots::Context& ctx, bool male) {
  return (ctx.program_folder + (male ? "/misc/default/male.png" : "/misc/default/female.png")).toStdString();
}

// ---- corner pop-ups ----

QImage render_popup(shots::Context& ctx, uint32_t kind, const QString& name, const QString& text) {
  // Slides one pop-up fully open by hand and grabs it. Online pop-ups get the female picture and
  // other kinds the male one, so kind 0 uses male.png.
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    TMsgWindow owner;
    Tfun_tooltipform_queue queue(owner.Handle());
    // With manual ticks the slide advances only through the loop below, which makes the result
    // independent of time.
    queue.set_manual_ticks(true);
    const std::string photo = default_picture(ctx, kind != Tfrm_tooltipform::kKindOnline);
    // Must be set before add_popup, so that name and photo are available when the pop-up is made.
    queue.find_user = [&](uint32_t, tag_tooltip_user* out) {
      out->name = name;
      out->photo = photo;
      return true;
    };
    Tfrm_tooltipform* p = queue.add_popup(5, kind, 5, text, 0);
    // The null picture returned here fails the size test in check_popup.
    if (p == nullptr) return QImage();
    while (p->slide_height() < Tfun_tooltipform_queue::kHeight) p->tmr_show->fire();
    // Fires until the full height is reached; the loop ends only because each tick makes the
    // pop-up taller.
    const QImage image = picture_of(p);
    queue.clear();
    // The pop-up is deleted here, after the queue has been cleared, so clear() must not free it as
    // well.
    delete p;
    return image;
  });
}

std::string check_popup(const QImage& shot, const shots::Context&) {
  if (shot.size() != QSize(264, 84)) return "the pop-up is not 264 x 84";
  std::string out = shots::expect_rgb(shot, 0, 40, 22, 70, 130, 40);  // the skin's edge
  // One point lies where the photo belongs and the other outside it. Equal colours mean that no
  // photo was drawn.
  if (out.empty() && shot.pixelColor(42, 42) == shot.pixelColor(150, 70)) out = "no picture at (11, 11)";
  return out;
}

KV_SHOT(
    "popup-message", "corner pop-up of a received message",
    [](shots::Context& ctx) {
      return render_popup(ctx, 0, QStringLiteral("Anna Berg"), QStringLiteral("Are you coming to the review?"));
    },
    check_popup);
KV_SHOT(
    "popup-online", "corner pop-up of a contact coming online",
    [](shots::Context& ctx) {
      return render_popup(ctx, Tfrm_tooltipform::kKindOnline, QStringLiteral("Jon Meyer"), QStringLiteral("is online"));
    },
    check_popup);

// ---- the floating message picture ----

QImage render_getmessage(shots::Context& ctx, bool dark) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    std::unique_ptr<Tfrm_getmessageform> f(create_form<Tfrm_getmessageform>());
    const std::string own = default_picture(ctx, true), sender = default_picture(ctx, false);
    // uid 0 yields the own picture and any other uid the sender's, which matches the 0 and 9
    // passed to show_sender.
    f->photo_of = [&](uint32_t uid) { return uid == 0 ? own : sender; };
    f->name_of = [](uint32_t, QString* name) {
      *name = QStringLiteral("Anna Berg");
      return true;
    };
    f->show_sender(dark ? 9 : 0);
    if (dark) f->tmr_splash->fire();  // the first blink step hides the picture
    // Records the phase the form reports; check_getmessage chooses its test by this value, so one
    // function serves both shots.
    ctx.facts["dark"] = f->dark_phase();
    return picture_of(f.get());
  });
}

std::string check_getmessage(const QImage& shot, const shots::Context& ctx) {
  if (shot.size() != QSize(65, 65)) return "the picture window is not 65 x 65";
  if (ctx.facts["dark"].toBool()) return shots::expect_rgb(shot, 32, 40, 255, 255, 255, 8);  // white while dark
  // In the lit phase the photo may have any colour but pure white at this point, since white is
  // what the dark phase shows.
  const QColor c = shot.pixelColor(32, 40);
  if (c == QColor(Qt::white)) return "no picture in the lit phase";
  return {};
}

KV_SHOT(
    "getmessage", "floating message picture with the own picture",
    [](shots::Context& ctx) { return render_getmessage(ctx, false); }, check_getmessage);
KV_SHOT(
    "getmessage-blink", "floating message picture in the dark phase of its blinking",
    [](shots::Context& ctx) { return render_getmessage(ctx, true); }, check_getmessage);

// ---- system notices ----

QImage render_sysmsg(shots::Context& ctx, bool web) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    FakeScreen screen;
    // The services keep a pointer to the local screen, so restore_real_services has to run before
    // this lambda returns.
    set_services_for_test(SystemServices{&screen, nullptr, nullptr, nullptr, nullptr});
    Tdll_kvview panels;
    panels.CreateKvviewObj = &create_panel;
    panels.DeleteKvviewObj = &delete_panel;
    // The previous value is kept and put back at the end, so shots that run later find the global
    // as it was.
    Tdll_kvview* before = g_dll_kvview;
    g_dll_kvview = &panels;
    std::unique_ptr<Tfrm_showsystemmsgform> f(create_form<Tfrm_showsystemmsgform>());
    f->set_placement(420, 300, 5);
    f->show();
    if (web) {
      f->show_web_notice(0, u"Network maintenance", u"2026-12-14 10:00", u"http://intranet.example/notice");
      // Both the view and its window can be null, so each is tested before the panel is made
      // visible for the grab.
      if (QWidget* v = f->web_view != nullptr ? f->web_view->window_handle() : nullptr) v->show();
    } else {
      f->show_text_notice(0, u"Network maintenance", u"2026-12-14 10:00",
                          u"The mail server restarts tonight at 22:00.\nPlease save your work.\n"
                          u"Details: http://intranet.example/maintenance");
    }
    const QImage image = picture_of(f.get());
    ctx.facts["border_x"] = f->pbx_border->x();
    // Takes a point 40 pixels below the border's top, clear of the corner: a border at y 30 is
    // sampled at y 70.
    ctx.facts["border_y"] = f->pbx_border->y() + 40;
    // The form must go while g_dll_kvview still points to panels, so that a web view it made can
    // be released through delete_panel.
    f.reset();
    g_dll_kvview = before;
    panels.CreateKvviewObj = nullptr;
    panels.DeleteKvviewObj = nullptr;
    restore_real_services();
    return image;
  });
}

std::string check_sysmsg(const QImage& shot, const shots::Context& ctx) {
  if (shot.size() != QSize(420, 300)) return "the notice window is not 420 x 300";
  return shots::expect_rgb(shot, ctx.facts["border_x"].toInt(), ctx.facts["border_y"].toInt(), 0x73, 0x96, 0xC8);
}

KV_SHOT(
    "sysmsg-text", "system notice with a text", [](shots::Context& ctx) { return render_sysmsg(ctx, false); },
    check_sysmsg);
KV_SHOT(
    "sysmsg-web", "system notice with a web page (a plain panel where the page shows)",
    [](shots::Context& ctx) { return render_sysmsg(ctx, true); }, check_sysmsg);

// ---- the hint ----

QImage render_hint(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    std::unique_ptr<Tfrm_korvu_hint_form> h(create_form<Tfrm_korvu_hint_form>());
    // A fixed cursor position keeps the real mouse out of the result.
    h->cursor_pos = [] { return QPoint(100, 100); };
    h->show_hint(QStringLiteral("Change your status"));
    // Runs the delayed display at once instead of waiting for the timer.
    h->tmr_showhint->fire();
    const QImage image = picture_of(h.get());
    // Stops the hiding timer once the picture is taken, so it does not fire on a hint that is
    // about to be destroyed.
    h->tmr_hidehint->Enabled = false;
    return image;
  });
}

std::string check_hint(const QImage& shot, const shots::Context&) {
  // The left edge is sampled at half height, so a hint 20 pixels tall is tested at (0, 10),
  // whatever height the text gives it.
  std::string out = shots::expect_rgb(shot, 0, shot.height() / 2, 0, 0, 0);  // the black border
  if (out.empty()) out = shots::expect_rgb(shot, 3, 3, 0xFF, 0xFF, 0xE1);    // the light-yellow box
  return out;
}

KV_SHOT("hint", "hover hint", render_hint, check_hint);

}  // namespace
}  // namespace kv
