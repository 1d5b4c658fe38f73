/*
 * Draws a box of fixed height in a message view for a voice clip, with a label that follows what
 * is known of its file. Everything hangs on set_file: it turns the file's size into seconds
 * through the two length functions and sets the label and width that control_size and
 * paint_control use. The constructor calls it with an empty path, so a new clip already has a
 * label.
 */
#include "client/conversation/history/history_clip.h"

#include <QPainter>
#include <QPainterPath>

#include <sys/stat.h>

#include "client/foundation/langres.h"
#include "client/foundation/text_format.h"
#include "platform/codepage.h"

namespace kv {

// The division comes first, so a tail of fewer than 28 bytes counts for nothing: 60 bytes give 2 x
// 20 = 40 ms.
uint64_t clip_length_ms(uint64_t bytes) { return (bytes / 28) * 20; }
// Rounds up: 2828 bytes are 2020 ms, and (2020 + 999) / 1000 gives 3; 0 stays 0.
uint64_t clip_seconds(uint64_t bytes) { return (clip_length_ms(bytes) + 999) / 1000; }

namespace {

// The stand-in clip: its label and size, a rounded box with a play mark.
class Thistory_clip : public IHistoryClip {
 public:
  Thistory_clip() { set_file(u"", true); }
  QSize control_size() const override { return QSize(width_, 24); }
  void paint_control(QPainter& p, const QRect& r) override {
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath box;
    box.addRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);  // corners of 12 pixels
    p.fillPath(box, QColor(255, 255, 255));
    p.setPen(QColor(170, 185, 215));
    p.drawPath(box);
    const bool has_file = !file_.empty();
    QPolygon mark;
    mark << QPoint(r.left() + 8, r.top() + 6) << QPoint(r.left() + 8, r.bottom() - 5)
         << QPoint(r.left() + 17, r.center().y());
    p.setBrush(has_file ? QColor(40, 120, 200) : QColor(160, 160, 160));
    p.setPen(Qt::NoPen);
    p.drawPolygon(mark);
    p.setPen(QColor(40, 40, 40));
    p.drawText(r.adjusted(24, 0, -4, 0), Qt::AlignVCenter | Qt::AlignLeft, label_);
    p.restore();
  }
  void set_file(const std::u16string& path, bool lost) override {
    file_ = path;
    if (!path.empty()) {
      struct stat st {};
      // A file that stat cannot reach counts as 0 bytes and shows 0 seconds.
      const uint64_t size = ::stat(utf16_to_utf8(path).c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
      const uint64_t seconds = clip_seconds(size);
      label_ = QString::fromStdU16String(
          format_text(get_text_or_empty("messageform_recordtime"), {static_cast<long long>(seconds)}));
      // 9 s give 112 and so the minimum of 116, 20 s give 167; the cap of 600 s ends the growth at
      // 3067.
      width_ = std::max<int>(116, 67 + 5 * static_cast<int>(std::min<uint64_t>(seconds, 600)));
    } else {
      label_ = QString::fromStdU16String(
          get_text_or_empty(lost ? "messageform_recordlostdata" : "messageform_recordwaitrecv"));
      width_ = 116;
    }
  }
  void stop_playing() override {}
  QString label() const override { return label_; }
  const std::u16string& file() const override { return file_; }

 private:
  std::u16string file_;
  QString label_;
  int width_ = 116;
};

}  // namespace

std::unique_ptr<IHistoryClip> make_history_clip(Tgui_richview*, uint32_t) { return std::make_unique<Thistory_clip>(); }

}  // namespace kv
