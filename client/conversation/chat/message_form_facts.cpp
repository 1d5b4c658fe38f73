// What the chat window reports of itself to the test control.
#include <QJsonArray>
#include <QJsonObject>
#include <QTextCursor>

#include "client/conversation/chat/message_form.h"
#include "client/conversation/voice/record_object.h"
#include "client/conversation/voice/wave.h"
#include "client/skin/photoview.h"

namespace kv {

QJsonObject Tfrm_messageform::test_facts() const {
  QJsonObject f;
  f[QStringLiteral("kind")] = static_cast<int>(kind);
  f[QStringLiteral("target")] = static_cast<qint64>(target_id);
  f[QStringLiteral("subtitle")] = subtitle_;
  f[QStringLiteral("peer_photo")] = photo != nullptr ? photo->file() : QString();
  QJsonArray received;
  for (uint32_t id : received_) received.append(static_cast<qint64>(id));
  f[QStringLiteral("received")] = received;
  QJsonArray notices;
  for (const QString& n : notices_) notices.append(n);
  f[QStringLiteral("notices")] = notices;
  QJsonArray pictures;
  for (const std::string& p : shown_pictures_) pictures.append(QString::fromStdString(p));
  f[QStringLiteral("pictures")] = pictures;
  // The pictures of the view in order: what each is (its name and file) and where it is drawn in
  // the window (the left edge and the line it stands on, its size).
  QJsonArray view_pictures;
  if (rhv_view != nullptr) {
    for (const tag_rich_item& item : rhv_view->content.items()) {
      if (item.kind != tag_rich_item::Picture) continue;
      QTextCursor at(rhv_view->document());
      at.setPosition(item.position);
      const QRect line = rhv_view->cursorRect(at);
      const QPoint in_window = rhv_view->viewport()->mapTo(this, line.topLeft());
      view_pictures.append(QJsonObject{{QStringLiteral("name"), item.name},
                                       {QStringLiteral("file"), QString::fromStdString(item.file)},
                                       {QStringLiteral("x"), in_window.x()},
                                       {QStringLiteral("line_y"), in_window.y()},
                                       {QStringLiteral("line_h"), line.height()},
                                       {QStringLiteral("w"), item.shown.width()},
                                       {QStringLiteral("h"), item.shown.height()}});
    }
  }
  f[QStringLiteral("view_pictures")] = view_pictures;
  // How far each voice clip of the view has played (its bar's filled part), in milliseconds.
  QJsonArray clips_played;
  if (rhv_view != nullptr) {
    for (const tag_rich_item& item : rhv_view->content.items()) {
      if (item.kind != tag_rich_item::Control) continue;
      if (const auto* clip = dynamic_cast<const Tgui_recordobject*>(rhv_view->content.control(item.control)))
        clips_played.append(static_cast<qint64>(clip->played_ms));
    }
  }
  f[QStringLiteral("clips_played_ms")] = clips_played;
  f[QStringLiteral("nodes")] = file_list ? file_list->test_nodes() : QJsonArray();
  // The voice page: whether it records, and the bytes of the clip taken so far (what its progress
  // bar shows as seconds).
  f[QStringLiteral("recording")] = recording;
  f[QStringLiteral("recorded_bytes")] = static_cast<qint64>(recorder ? recorder->clip_length() : 0);
  return f;
}

}  // namespace kv
