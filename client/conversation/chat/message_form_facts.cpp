// What the chat window reports of itself to the test control.
#include <QJsonArray>
#include <QJsonObject>

#include "client/conversation/chat/message_form.h"

namespace kv {

QJsonObject Tfrm_messageform::test_facts() const {
  QJsonObject f;
  f[QStringLiteral("kind")] = static_cast<int>(kind);
  f[QStringLiteral("target")] = static_cast<qint64>(target_id);
  f[QStringLiteral("subtitle")] = subtitle_;
  QJsonArray received;
  for (uint32_t id : received_) received.append(static_cast<qint64>(id));
  f[QStringLiteral("received")] = received;
  QJsonArray notices;
  for (const QString& n : notices_) notices.append(n);
  f[QStringLiteral("notices")] = notices;
  QJsonArray pictures;
  for (const std::string& p : shown_pictures_) pictures.append(QString::fromStdString(p));
  f[QStringLiteral("pictures")] = pictures;
  f[QStringLiteral("nodes")] = file_list ? file_list->test_nodes() : QJsonArray();
  return f;
}

}  // namespace kv
