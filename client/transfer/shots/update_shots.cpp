// Shots of the update download window in the default skin with the English texts: downloading
// (size, speed, time left), done (where the update was saved) and failed.
#include <QCoreApplication>

#include <functional>
#include <memory>

#include "client/platform/shots.h"
#include "client/shell/shots/skin_and_texts.h"
#include "client/transfer/core/http_download.h"
#include "client/transfer/simpledownloadform.h"

namespace kv {
namespace {

// Renders the window after `drive` has fed it its reports; the labels go into the facts.
QImage render_update(shots::Context& ctx, const std::function<void(Tfrm_simpledownloadform&)>& drive) {
  // The reports are fed in after the window is shown and before the event pass, so the labels and
  // the picture both show the state that `drive` left.
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    std::unique_ptr<Tfrm_simpledownloadform> f(create_form<Tfrm_simpledownloadform>(0));
    f->move(100, 100);
    f->show();
    drive(*f);
    QCoreApplication::processEvents();
    ctx.facts["caption"] = static_cast<QString>(f->Caption);
    ctx.facts["filesizes"] = f->lbl_filesizes->text();
    ctx.facts["realinfo"] = f->lbl_realinfo->text();
    ctx.facts["times"] = f->lbl_times->text();
    // A hidden result label is recorded as empty text, which lets check_downloading tell that no
    // result is shown yet.
    ctx.facts["result"] = f->lbl_result->isVisible() ? f->lbl_result->text() : QString();
    ctx.facts["close_shown"] = f->but_close->isVisible();
    // Position and end go into one string, so a single comparison covers both; the bar counts in
    // KiB.
    ctx.facts["bar"] = QStringLiteral("%1/%2").arg(f->pgb_bar->position()).arg(f->pgb_bar->maximum());
    return f->grab().toImage();
  });
}

// 52 MiB, which is 53248 on the bar's KiB scale.
constexpr uint32_t kTotal = 52u << 20;

QImage render_downloading(shots::Context& ctx) {
  return render_update(ctx, [](Tfrm_simpledownloadform& f) {
    f.Perform(kNotifyAnswered, 0, 0);
    // The first report sets the bar's end and starts the timer; the second moves the bar to 13312.
    // The tick is then fired by hand, so the shot need not wait a second. Should a real tick
    // follow, it finds no movement and leaves the labels as they are.
    f.Perform(kNotifyProgress, 0, kTotal);
    f.Perform(kNotifyProgress, 13u << 20, kTotal);
    f.tmr_calcspeed->fire();  // 13 MB in the last second: 3 s left for the other 39
  });
}

QImage render_done(shots::Context& ctx) {
  return render_update(ctx, [](Tfrm_simpledownloadform& f) {
    // Set by hand because start_download, which normally stores the path, would also queue a real
    // download.
    f.target_path = u"/home/anna/.local/share/Korvu/update/korvu_client_update.exe";
    f.Perform(kNotifyProgress, 0, kTotal);
    f.Perform(kNotifyProgress, kTotal, kTotal);
    // The 1 means success. There is no task behind this report, and on_end skips the hand-back to
    // the queue when the task is null.
    kNotifyEnd.perform(&f, 1, nullptr);
  });
}

QImage render_failed(shots::Context& ctx) {
  return render_update(ctx, [](Tfrm_simpledownloadform& f) {
    f.Perform(kNotifyProgress, 0, kTotal);
    kNotifyEnd.perform(&f, 0, nullptr);
  });
}

// What every state shares: the size, the skin's caption band and the caption text.
std::string check_frame(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  // The height is the 29-pixel caption plus the 78 of the client area, 107 in all. The message
  // spells the numbers out, so it has to be edited along with the constants.
  if (shot.width() != Tfrm_simpledownloadform::kClientWidth || shot.height() != 29 + Tfrm_simpledownloadform::kClientHeight)
    wrong += "picture is not 444x107\n";
  // Row 14 is the middle of the caption band.
  const QColor band = shot.pixelColor(100, 14);
  if (band.blue() <= band.red()) wrong += "caption band at (100,14) is not the skin's blue: " + shots::rgb_text(shot, 100, 14) + "\n";
  if (ctx.facts["caption"].toString() != QStringLiteral("Downloading the update")) wrong += "caption is not the title text\n";
  return wrong;
}

// Gives an empty string on a match, so the calls can simply be joined with +. A fact that was not
// stored reads as empty text, so expecting QString() also passes for a missing key.
std::string expect_fact(const shots::Context& ctx, const char* key, const QString& want) {
  const QString got = ctx.facts[key].toString();
  return got == want ? std::string() : std::string(key) + " is \"" + got.toStdString() + "\", not \"" + want.toStdString() + "\"\n";
}

std::string check_downloading(const QImage& shot, const shots::Context& ctx) {
  // The total comes before the done part in the size label. The bar's 13312/53248 is 13 and 52
  // times 1024.
  return check_frame(shot, ctx) + expect_fact(ctx, "filesizes", QStringLiteral("52.00 MB / 13.00 MB")) +
         expect_fact(ctx, "realinfo", QStringLiteral("13.00 MB /s")) +
         expect_fact(ctx, "times", QStringLiteral("Time left: 00:00:03")) + expect_fact(ctx, "bar", QStringLiteral("13312/53248")) +
         expect_fact(ctx, "result", QString());
}

std::string check_done(const QImage& shot, const shots::Context& ctx) {
  // The size label must be empty again, because on_end clears the progress labels before it shows
  // the result.
  std::string wrong = check_frame(shot, ctx) + expect_fact(ctx, "filesizes", QString()) +
                      expect_fact(ctx, "result",
                                  QStringLiteral("The update was saved to:\n"
                                                 "/home/anna/.local/share/Korvu/update/korvu_client_update.exe"));
  if (!ctx.facts["close_shown"].toBool()) wrong += "no close button\n";
  return wrong;
}

std::string check_failed(const QImage& shot, const shots::Context& ctx) {
  std::string wrong = check_frame(shot, ctx) +
                      expect_fact(ctx, "result", QStringLiteral("The update could not be downloaded. Please try again later."));
  if (!ctx.facts["close_shown"].toBool()) wrong += "no close button\n";
  // The failure is written in red: some pixel of the text line is clearly red.
  bool red = false;
  // The area covers the first text line of lbl_result, which starts at x = 16 and 6 pixels below
  // the caption. Both loops stop at the first red pixel, as one is enough.
  for (int x = 16; x < 300 && !red; ++x) {
    for (int y = 29 + 6; y < 29 + 26 && !red; ++y) {
      const QColor c = shot.pixelColor(x, y);
      red = c.red() > 150 && c.green() < 90 && c.blue() < 90;
    }
  }
  if (!red) wrong += "the failure text is not red\n";
  return wrong;
}

KV_SHOT("update_download", "update download window: size, speed and time left while the update downloads",
        render_downloading, check_downloading);
KV_SHOT("update_download_done", "update download window: the update is saved, the window says where",
        render_done, check_done);
KV_SHOT("update_download_failed", "update download window: the download failed", render_failed, check_failed);

}  // namespace
}  // namespace kv
