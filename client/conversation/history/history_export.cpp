/*
 * Turns the items of message views into one HTML page with a folder of copied pictures beside it.
 * The calls must run begin, then add_view for each batch, then finish, which alone puts the page
 * in its final place. Every piece of text goes through write, whose first failure sets failed_;
 * from then on nothing more is written and finish reports false. An export dropped before finish
 * is cleaned up by the destructor.
 */
#include "client/conversation/history/history_export.h"

#include <QFileInfo>
#include <QTextCharFormat>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "client/conversation/rich/rhv_view.h"
#include "client/platform/services.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

QString export_file_name(const QString& chosen) {
  if (chosen.endsWith(QLatin1String("html")) || chosen.endsWith(QLatin1String("HTML"))) return chosen;
  return chosen + QStringLiteral(".html");
}

// Forbidden characters are replaced one for one, so "a/b:c" becomes "a_b_c". The cut at 120 counts
// UTF-16 units, not bytes.
QString export_folder_name(const QString& title) {
  static const QString kForbidden = QStringLiteral("/\\:*?\"<>|");
  QString out;
  for (QChar ch : title) {
    if (out.size() >= 120) break;
    out += ch.unicode() < 0x20 || ch.unicode() == 0x7F || kForbidden.contains(ch) ? QLatin1Char('_') : ch;
  }
  if (out.isEmpty() || out == QLatin1String(".") || out == QLatin1String("..")) return QStringLiteral("_");
  return out;
}

// out_ is still open here only when finish was not reached, so the half-written part file is
// closed and removed. After finish it is null and nothing is touched.
Thistory_html_writer::~Thistory_html_writer() {
  if (out_ != nullptr) {
    std::fclose(out_);
    std::remove(part_.c_str());
  }
}

bool Thistory_html_writer::begin(const std::string& path, const QString& title, const QString& folder_name) {
  path_ = path;
  part_ = path + ".part";
  folder_name_ = folder_name;
  folder_ = join_path(dir_name(path), folder_name.toStdString());
  std::error_code ec;
  if (!std::filesystem::is_directory(folder_, ec)) {
    // EEXIST is let through because the folder may have appeared between the check and the call.
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
      log_syscall_error("mkdir", errno, folder_);
      return false;
    }
  }
  out_ = std::fopen(part_.c_str(), "wb");
  if (out_ == nullptr) {
    log_syscall_error("fopen", errno, part_);
    return false;
  }
  return write(QStringLiteral("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>%1</title>\n"
                              "</head>\n<body>\n<h3>%1</h3>\n")
                   .arg(title.toHtmlEscaped()));
}

// An empty text succeeds, as 0 bytes asked for equals 0 written. failed_ is never reset, so a
// writer serves one export.
bool Thistory_html_writer::write(const QString& text) {
  if (out_ == nullptr || failed_) return false;
  const QByteArray bytes = text.toUtf8();
  if (std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), out_) != static_cast<size_t>(bytes.size())) {
    log_syscall_error("fwrite", errno, part_);
    failed_ = true;
  }
  return !failed_;
}

// Copies a picture (each file once) into the folder under the next free number and gives its source as the page
// names it (the folder's name and the file's, each percent-encoded); empty when it cannot be copied.
QString Thistory_html_writer::picture_source(const std::string& file) {
  if (auto done = copied_.find(file); done != copied_.end()) return done->second;
  std::string ext = QFileInfo(QString::fromStdString(file)).suffix().toLower().toStdString();
  // A missing or overlong suffix becomes "png": "photo" and "x.backup" both get it, "a.JPG" keeps
  // "jpg".
  if (ext.empty() || ext.size() > 5) ext = "png";
  std::error_code ec;
  std::string target;
  // The search starts after the pictures of this export and steps over files already in the
  // folder: with 1.png and 2.png there, the first png becomes 3.png and a later one 4.png.
  for (int n = pictures_ + 1;; ++n) {
    target = join_path(folder_, std::to_string(n) + "." + ext);
    if (!std::filesystem::exists(target, ec)) break;
  }
  if (!std::filesystem::copy_file(file, target, std::filesystem::copy_options::none, ec)) {
    log_error("history export: cannot copy %s to %s: %s", file.c_str(), target.c_str(), ec.message().c_str());
    return {};
  }
  ++pictures_;
  const QString src = QString::fromUtf8(QUrl::toPercentEncoding(folder_name_)) + QLatin1Char('/') +
                      QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(base_name(target))));
  // Remembered only after a successful copy, so a picture that failed is tried again when it next
  // occurs.
  copied_.emplace(file, src);
  return src;
}

// Text is gathered for the whole view and written in one go. A paragraph never stays open from one
// view to the next, so each batch is complete markup in itself. A null view adds nothing and just
// reports the state so far.
bool Thistory_html_writer::add_view(Tgui_richview* view) {
  if (view == nullptr) return !failed_;
  QString html;
  bool open = false;
  for (const tag_rich_item& item : view->content.items()) {
    // The first item opens a paragraph even when it does not start a line; without that its markup
    // would stand outside any paragraph.
    if (item.starts_line || !open) {
      if (open) html += QStringLiteral("</p>\n");
      html += QStringLiteral("<p>");
      open = true;
    }
    switch (item.kind) {
      case tag_rich_item::Text: {
        const QTextCharFormat& f = view->content.styles.text_style(item.style).format;
        QString style = QStringLiteral("color:%1;").arg(f.foreground().color().name());
        if (f.fontWeight() >= QFont::Bold) style += QStringLiteral("font-weight:bold;");
        if (f.fontItalic()) style += QStringLiteral("font-style:italic;");
        if (f.fontUnderline()) style += QStringLiteral("text-decoration:underline;");
        QString text = item.text.toHtmlEscaped();
        // The line breaks go in after the escaping, which would otherwise turn their angle
        // brackets into visible text.
        text.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
        // An address that link_address answers with an empty string is written as plain styled
        // text rather than as a link.
        const QString link = link_address(item.href);
        if (!item.href.isEmpty() && !link.isEmpty())
          html += QStringLiteral("<a href=\"%1\" style=\"%2\">%3</a>").arg(link.toHtmlEscaped(), style, text);
        else
          html += QStringLiteral("<span style=\"%1\">%2</span>").arg(style, text);
        break;
      }
      case tag_rich_item::Picture: {
        const QString src = item.file.empty() ? QString() : picture_source(item.file);
        // A picture without a file, or one that could not be copied, leaves its name in the text,
        // and the export goes on.
        if (src.isEmpty()) {
          html += item.name.toHtmlEscaped();
        } else {
          const QSize size = item.shown.isValid() ? item.shown : item.natural;
          html += QStringLiteral("<img src=\"%1\" width=\"%2\" height=\"%3\" alt=\"%4\">")
                      .arg(src)
                      .arg(size.width())
                      .arg(size.height())
                      .arg(item.name.toHtmlEscaped());
        }
        break;
      }
      case tag_rich_item::Control:
        html += QStringLiteral("<span>&#9835;</span>");
        break;
    }
  }
  if (open) html += QStringLiteral("</p>\n");
  return write(html);
}

bool Thistory_html_writer::finish() {
  if (out_ == nullptr) return false;
  write(QStringLiteral("</body>\n</html>\n"));
  // fflush hands the buffered text to the system and fsync puts it on the disk. Both come before
  // the rename, so that the final name does not come to stand for a page whose text was not yet
  // stored.
  if (std::fflush(out_) != 0 || ::fsync(fileno(out_)) != 0) {
    log_syscall_error("fsync", errno, part_);
    failed_ = true;
  }
  std::fclose(out_);
  // Cleared so that the destructor does not close the file a second time; a second finish returns
  // false.
  out_ = nullptr;
  if (!failed_ && std::rename(part_.c_str(), path_.c_str()) != 0) {
    log_syscall_error("rename", errno, path_);
    failed_ = true;
  }
  if (failed_) std::remove(part_.c_str());
  return !failed_;
}

}  // namespace kv
