// Shots of the upload window in the default skin with the English texts: mid-transfer (bar at a
// third, the rate) and after a refused connection (red status).
#include <QCoreApplication>

#include <functional>
#include <memory>

#include "client/platform/shots.h"
#include "client/shell/shots/skin_and_texts.h"
#include "client/transfer/core/transfer_records.h"
#include "client/transfer/upload_progress_form.h"
#include "framework/tcp_socket.h"

namespace kv {
namespace {

// Shows the window, lets `drive` put it into the wanted state and stores what the checks need. The
// window is made with fixed arguments and no real file.
QImage render_upload(shots::Context& ctx, const std::function<void(Tfrm_upload_progress_form&)>& drive) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    std::unique_ptr<Tfrm_upload_progress_form> f(create_form<Tfrm_upload_progress_form>(0, "7", "/nonexistent"));
    f->move(100, 100);
    f->show();
    // This must come before the event pass below, which could otherwise let the timer fire and
    // begin the transfer.
    f->tmr_begin->Enabled = false;  // no transfer in a shot
    drive(*f);
    QCoreApplication::processEvents();
    ctx.facts["caption"] = static_cast<QString>(f->Caption);
    ctx.facts["remark"] = f->lbl_remark->text();
    ctx.facts["filesize"] = f->lbl_filesize->text();
    ctx.facts["bar"] = QStringLiteral("%1/%2").arg(f->pgb_transfer->position()).arg(f->pgb_transfer->maximum());
    // The window's own answer has to be stored before the next line overwrites it, since both
    // checks depend on it.
    ctx.facts["can_close"] = f->can_close;
    f->can_close = true;
    return f->grab().toImage();
  });
}

QImage render_uploading(shots::Context& ctx) {
  return render_upload(ctx, [](Tfrm_upload_progress_form& f) {
    // The end is set before the position, so that the position lies within the range: 1048576 of
    // 3145728 bytes, a third.
    f.pgb_transfer->set_max(3u << 20);
    f.pgb_transfer->set_position(1u << 20);
    // The rate travels in wParam as bytes per second; 350 * 1024 appears as "350.00 KB" in
    // lbl_filesize.
    f.Perform(KVM_UPLOAD_RATE, 350u * 1024, 0);
  });
}

QImage render_refused(shots::Context& ctx) {
  // The socket's error message goes straight to the window, so the refusal is shown without any
  // connection being tried.
  return render_upload(ctx, [](Tfrm_upload_progress_form& f) { f.Perform(kTcpError, 0, 0); });
}

// Joins with + like the other checks, since a match adds nothing. The unnamed namespace keeps this
// function apart from the one of the same name in the update shots.
std::string expect_fact(const shots::Context& ctx, const char* key, const QString& want) {
  const QString got = ctx.facts[key].toString();
  return got == want ? std::string()
                     : std::string(key) + " is \"" + got.toStdString() + "\", not \"" + want.toStdString() + "\"\n";
}

std::string check_frame(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  // As the message says, 125 pixels are expected in height, 29 of them the caption; its numbers do
  // not follow the constants by themselves.
  if (shot.width() != Tfrm_upload_progress_form::kClientWidth ||
      shot.height() != 29 + Tfrm_upload_progress_form::kClientHeight)
    wrong += "picture is not 360x125\n";
  const QColor band = shot.pixelColor(100, 14);
  if (band.blue() <= band.red())
    wrong += "caption band at (100,14) is not the skin's blue: " + shots::rgb_text(shot, 100, 14) + "\n";
  return wrong + expect_fact(ctx, "caption", QStringLiteral("Uploading"));
}

std::string check_uploading(const QImage& shot, const shots::Context& ctx) {
  std::string wrong = check_frame(shot, ctx) +
                      expect_fact(ctx, "remark", QStringLiteral("Uploading the file to the server...")) +
                      expect_fact(ctx, "filesize", QStringLiteral("350.00 KB")) +
                      expect_fact(ctx, "bar", QStringLiteral("1048576/3145728"));
  // Closing has to stay barred during the transfer, and check_refused expects the opposite once
  // the connection has failed.
  if (ctx.facts["can_close"].toBool()) wrong += "the window may be closed while it uploads\n";
  return wrong;
}

std::string check_refused(const QImage& shot, const shots::Context& ctx) {
  std::string wrong =
      check_frame(shot, ctx) + expect_fact(ctx, "remark", QStringLiteral("Could not connect to the server."));
  if (!ctx.facts["can_close"].toBool()) wrong += "the window may not be closed after a refused connection\n";
  bool red = false;
  // The area lies in the status line, 12 to 31 pixels below the caption. Red must be strong while
  // green and blue stay low, so black or grey text does not pass.
  for (int x = 20; x < 200 && !red; ++x) {
    for (int y = 29 + 12; y < 29 + 32 && !red; ++y) {
      const QColor c = shot.pixelColor(x, y);
      red = c.red() > 150 && c.green() < 90 && c.blue() < 90;
    }
  }
  if (!red) wrong += "the status is not red\n";
  return wrong;
}

// Both shots share render_upload and differ only in the messages they feed to the window.
KV_SHOT("upload_progress", "upload window: a third of a photo sent to the server, with the rate", render_uploading,
        check_uploading);
KV_SHOT("upload_progress_refused", "upload window: the connection was refused, the status is red and closing allowed",
        render_refused, check_refused);

}  // namespace
}  // namespace kv
