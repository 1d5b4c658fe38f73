/*
 * Turns a clip's file size into a duration, a label and a panel width, and turns clicks and player
 * messages into what the panel paints. A click builds a player holding this control's handle and a
 * fresh serial; its reports come back through WndProc, which updates the played time and asks the
 * view to repaint. Painting only reads that state, so whatever alters it must call changed()
 * afterwards. The table at the end finds clips by number through pointers that turn null when a
 * control is destroyed.
 */
#include "client/conversation/voice/record_object.h"

#include <QApplication>
#include <QFileInfo>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "client/foundation/langres.h"
#include "client/foundation/text_format.h"
#include "client/skin/skinres.h"

namespace kv {

namespace {

const QColor kBack(250, 250, 250);
const QColor kFill(230, 230, 230);
const QColor kButtonInk(10, 100, 180);

// Gives an empty string when no language table is set or the key has no text, so a null pointer
// never reaches fromUtf16. Qt copies the characters, so the result does not depend on the table
// afterwards.
QString ui_text(std::string_view key) {
  const char16_t* text = g_langres != nullptr ? g_langres->get_text(key) : nullptr;
  return text != nullptr ? QString::fromUtf16(text) : QString();
}

}  // namespace

Tgui_recordobject::Tgui_recordobject(Tgui_richview* parent, uint32_t key_in)
    : notify_window(parent != nullptr ? parent->Handle() : 0), key(key_in), view_(parent) {}

// This body runs before the TMsgWindow base is torn down, so the player is destroyed while the
// window whose handle it was given still exists.
Tgui_recordobject::~Tgui_recordobject() {
  if (player != nullptr) {
    player->cancel();
    player->request_stop();
    player.reset();
  }
}

Tgui_recordobject* Tgui_recordobject::place(Tgui_richview* view, uint32_t key, int para) {
  if (view == nullptr) return nullptr;
  auto control = std::make_unique<Tgui_recordobject>(view, key);
  // The raw pointer is taken before the move empties the unique_ptr. Until number_ is set,
  // changed() does nothing.
  Tgui_recordobject* out = control.get();
  out->number_ = Trhv_view().add_control_item(view, std::move(control), para);
  return out;
}

void Tgui_recordobject::set_file(const std::string& path_in, bool lost) {
  total_ms = 0;
  played_ms = 0;
  if (!path_in.empty()) {
    const QFileInfo info(QString::fromStdString(path_in));
    const qint64 size = info.exists() ? info.size() : 0;
    // Clamped because the field has 32 bits: a larger size would wrap round to a short clip.
    file_size = static_cast<uint32_t>(std::min<qint64>(size, UINT32_MAX));
    path = path_in;
    // Integer division drops a trailing part of a frame: 55 bytes are 1 frame of 28, so 20 ms.
    // Rounding up then shows 1 s, and only a file without one whole frame shows 0 s.
    total_ms = static_cast<float>(file_size / 28 * 20);
    const int seconds = static_cast<int>(std::ceil(total_ms / 1000.0f));
    const std::u16string pattern = g_langres != nullptr && g_langres->get_text("messageform_recordtime") != nullptr
                                       ? g_langres->get_text("messageform_recordtime")
                                       : u"%d s";
    label_ = QString::fromStdU16String(format_text(pattern, {seconds}));
    // Five pixels for each second: 40 s gives 67 + 200 = 267. Up to 9 s the minimum of 116
    // applies, as 67 + 45 is 112.
    width_ = std::max(kMinWidth, 67 + 5 * seconds);
  } else {
    label_ = ui_text(lost ? "messageform_recordlostdata" : "messageform_recordwaitrecv");
    // The state's text is never cut: the panel widens to hold it.
    width_ = std::max(kMinWidth, 66 + QFontMetrics(QApplication::font()).horizontalAdvance(label_) + 2);
  }
  changed();
}

void Tgui_recordobject::stop_playing() {
  if (player == nullptr || !playing) return;
  player->stop();
  ++play_serial_;  // what the stopped player posted before it saw the stop is dropped
  playing = false;
  pause_glyph_ = false;
  played_ms = 0;
  changed();
}

void Tgui_recordobject::click_play() {
  if (playing) {
    if (player != nullptr) player->pause();
    // The serial and played_ms stay as they are, so the bar keeps its fill while paused.
    pause_glyph_ = false;
  } else {
    // The others stop before this one starts, in the order of the clicks: a posted notice would
    // reach the windows after a later click's clip had started and stop that one too.
    KVM_VOICE_CLIP_START.send(notify_window, clip_id);
    // Destroys the old player before the new one is built; the assignment alone would have both
    // exist for a moment. The new serial also outdates reports of the old player still in the
    // queue.
    player.reset();
    player = std::make_unique<TWave_Play>(Handle(), ++play_serial_);
    player->set_file(path, file_size);
    player->start();
    pause_glyph_ = true;
  }
  playing = !playing;
  changed();
}

int stop_view_clips(Tgui_richview* view, uint32_t except_id) {
  if (view == nullptr) return 0;
  int stopped = 0;
  for (const tag_rich_item& item : view->content.items()) {
    if (item.kind != tag_rich_item::Control) continue;
    auto* clip = dynamic_cast<Tgui_recordobject*>(view->content.control(item.control));
    // The cast gives null for controls of other types, which are passed over. With except_id 0 the
    // id is not compared, so a clip whose own id is 0 is stopped too.
    if (clip == nullptr || !clip->playing || (except_id != 0 && clip->clip_id == except_id)) continue;
    clip->stop_playing();
    ++stopped;
  }
  return stopped;
}

// The first test also keeps a clip of zero length from dividing by zero. The fraction is cut, not
// rounded: 1000 of 40000 ms in 267 pixels is 6.675, so 6.
int Tgui_recordobject::filled_width(int client_width) const {
  if (total_ms <= 0 || played_ms <= 0) return 0;
  if (played_ms >= total_ms) return client_width;
  return static_cast<int>(static_cast<float>(client_width) * played_ms / total_ms);
}

void Tgui_recordobject::WndProc(TMessage& msg) {
  switch (msg.Msg) {
    case KVM_VOICE_PLAYED:
      if (KVM_VOICE_PLAYED.lparam(msg) != play_serial_) break;
      // The message counts frames of 20 ms, so 1000 frames are 20000 ms. Widening to 64 bits first
      // keeps the product from wrapping.
      played_ms = static_cast<float>(static_cast<uint64_t>(KVM_VOICE_PLAYED.wparam(msg)) * 20);
      changed();
      break;
    case KVM_VOICE_ENDED:
      if (KVM_VOICE_ENDED.lparam(msg) != play_serial_) break;
      // Set to the full length so the bar ends full even if the last progress report fell short of
      // it.
      played_ms = total_ms;
      pause_glyph_ = false;
      playing = false;
      changed();
      break;
    default:
      TMsgWindow::WndProc(msg);
  }
}

void Tgui_recordobject::changed() {
  if (view_ != nullptr && number_ != 0) view_->content.update_control(number_);
}

void Tgui_recordobject::control_mouse(int event_type, QPoint local, Qt::MouseButton button) {
  if (event_type != QEvent::MouseButtonPress || button != Qt::LeftButton) return;
  // The position is relative to the panel, so the button covers x 4 to 47 and y 3 to 46. Qt
  // reports the second press of a double click as another event type, so it does not toggle
  // playback again.
  const QRect box(kButtonLeft, kButtonTop, kButtonSize, kButtonSize);
  if (box.contains(local)) click_play();
}

void Tgui_recordobject::paint_control(QPainter& painter, const QRect& rect) {
  painter.save();
  if (corner_radius > 0) {
    QPainterPath corners;
    corners.addRoundedRect(QRectF(rect), corner_radius, corner_radius);
    // Intersecting keeps the clip the view has already set; replacing it could let the panel paint
    // outside the view's area. The restore at the end undoes it.
    painter.setClipPath(corners, Qt::IntersectClip);
    painter.setRenderHint(QPainter::Antialiasing, true);
  }
  painter.fillRect(rect, kBack);
  const int filled = filled_width(rect.width());
  if (filled > 0) painter.fillRect(QRect(rect.left(), rect.top(), filled, rect.height()), kFill);
  draw_glyph(painter, QRect(rect.left() + kButtonLeft, rect.top() + kButtonTop, kButtonSize, kButtonSize));
  painter.setPen(Qt::black);
  const QRect label_box(rect.left() + kLabelLeft, rect.top() + kLabelTop, std::max(0, width_ - 66),
                        painter.fontMetrics().height());
  painter.drawText(label_box, Qt::AlignHCenter | Qt::AlignTop, label_);
  painter.restore();
}

// The skin's "image_audio_play" or "image_audio_pause" picture centred in the button; without one
// a round button with a triangle or two bars in the button's ink.
void Tgui_recordobject::draw_glyph(QPainter& painter, const QRect& box) const {
  const char* name = pause_glyph_ ? "image_audio_pause" : "image_audio_play";
  int32_t w = 0, h = 0;
  HDC dc = g_skinres != nullptr ? g_skinres->get_image_dc(std::string_view(name), &w, &h) : nullptr;
  if (dc != nullptr && dc->image() != nullptr && w > 0 && h > 0) {
    const QImage& glyph = *dc->image();
    // QRect::center() rounds down for even sizes, and the 1 makes up for it: in a button from x 4
    // to 47 the centre is 25, so a picture 44 wide starts at 25 - 22 + 1 = 4.
    painter.drawImage(QPoint(box.center().x() - w / 2 + 1, box.center().y() - h / 2 + 1), glyph, QRect(0, 0, w, h));
    return;
  }
  painter.setRenderHint(QPainter::Antialiasing, true);
  const QRectF ring = QRectF(box).adjusted(6, 6, -6, -6);
  painter.setPen(QPen(kButtonInk, 2));
  painter.setBrush(Qt::white);
  painter.drawEllipse(ring);
  painter.setPen(Qt::NoPen);
  painter.setBrush(kButtonInk);
  const QPointF c = ring.center();
  if (pause_glyph_) {
    painter.drawRect(QRectF(c.x() - 7, c.y() - 8, 5, 16));
    painter.drawRect(QRectF(c.x() + 2, c.y() - 8, 5, 16));
  } else {
    QPainterPath tri;
    tri.moveTo(c.x() - 5, c.y() - 9);
    tri.lineTo(c.x() + 9, c.y());
    tri.lineTo(c.x() - 5, c.y() + 9);
    tri.closeSubpath();
    painter.drawPath(tri);
  }
  painter.setRenderHint(QPainter::Antialiasing, false);
}

// The entry goes even when its control is already gone, so a second call for that number gives
// null. The pointer is read before the erase, which invalidates the iterator.
Tgui_recordobject* Tclip_table::take(uint32_t number) {
  const auto it = clips_.find(number);
  if (it == clips_.end()) return nullptr;
  Tgui_recordobject* clip = it->second.data();
  clips_.erase(it);
  return clip;
}

Tgui_recordobject* Tclip_table::at(uint32_t number) const {
  const auto it = clips_.find(number);
  return it != clips_.end() ? it->second.data() : nullptr;
}

// Entries of destroyed controls stay in the map but are not counted, so empty() can be true while
// the map still has entries.
size_t Tclip_table::size() const {
  size_t n = 0;
  for (const auto& [number, clip] : clips_) n += !clip.isNull();
  return n;
}

}  // namespace kv
