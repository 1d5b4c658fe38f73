// The own photo on the road: a real client program against the whole system of scripts/stack,
// driven through the test control. Anna opens the photo chooser, adds a JPEG through its file
// dialog (it becomes a "vel_" PNG of her gallery, selected) and confirms: the picture goes up
// through the login server, becomes her own photo (uid.png with the uploaded bytes and its 64 x 64
// uid + "s.png") and the kernel stores its checksum. The kernel then names Anna among the users
// with a photo (36, 37) and the web service serves the login server's 64 x 64 avatar of it. Her
// colleague Ben signs in afterwards; opening their department asks the kernel which photos
// changed, and his client fetches Anna's new avatar; resting the pointer on her hover card's photo
// asks the kernel about it (30) and its answer makes his client fetch her large picture.
// Before the upload Anna adds a GIF (copied as it is) and drops three pictures and a text file on
// the chooser (three entries, the last selected); confirming her photo again uploads nothing.
//
// One thread (the test's); the stack's watchdog stops the servers however the test ends.
#include <gtest/gtest.h>
#include <httplib.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <string>

#include "tests/e2e/dialog_road.h"
#include "tests/e2e/road_client.h"
#include "tests/e2e/stack_fixture.h"

namespace kv {
namespace {

using namespace kv::dialog;

const QString kChooser = QStringLiteral("Tfrm_selectphotoform");
const QString kFileDialog = QStringLiteral("QFileDialog");

// The checksum text the client and the kernel keep of a photo: CRC-32, in decimal.
std::string crc_text(const QByteArray& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const char ch : bytes) {
    crc ^= static_cast<uint8_t>(ch);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return std::to_string(crc ^ 0xFFFFFFFFu);
}

QByteArray read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The file of that name below the client's per-user data (empty when there is none).
QString find_below(Client& c, const QString& name) {
  QDirIterator it(c->data_home(), {name}, QDir::Files, QDirIterator::Subdirectories);
  return it.hasNext() ? it.next() : QString();
}

// Every file below the client's per-user data, one a line (for a failure's message).
QString files_below(Client& c) {
  QString out;
  QDirIterator it(c->data_home(), QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) out += it.next() + QLatin1Char('\n');
  return out;
}

std::string query(const kvstack::Stack& stack, const std::string& sql) {
  std::string out;
  EXPECT_TRUE(stack.sql(sql, &out)) << sql;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A client in its own private folder (the test control speaks only through one).
std::unique_ptr<Client> start_client(const QTemporaryDir& dir, const kvstack::Stack& stack) {
  const QString own = dir.path() + QStringLiteral("/client");
  if (!QDir().mkpath(own) || !QFile::setPermissions(own, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
    return nullptr;
  auto c = std::make_unique<Client>(own, stack.port("port_run"));
  if (!(*c)->start()) return nullptr;
  return c;
}

QString described(Client& c) {
  QString out;
  for (const TreeRow& r : tree_rows(c))
    out += QString::number(r.level) + (r.expanded ? QStringLiteral("+ ") : QStringLiteral("  ")) + r.what +
           QLatin1Char('\n');
  return out;
}

// The main window's row of a department (its text begins with the name), -1 when none.
int dept_row(Client& c, const QString& name) {
  const std::vector<TreeRow> rows = tree_rows(c);
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].level == 0 && rows[i].what.contains(name)) return static_cast<int>(i);
  return -1;
}

TEST(PhotosRoad, AnnasNewPhotoGoesUpAndReachesBen) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  ASSERT_GE(stack.accounts().size(), 2u);
  ASSERT_EQ(stack.accounts()[0].first, "anna");  // uid 1, Management
  ASSERT_EQ(stack.accounts()[1].first, "ben");   // uid 2, Management

  QTemporaryDir anna_dir, ben_dir;
  ASSERT_TRUE(anna_dir.isValid() && ben_dir.isValid());
  // A 120 x 90 JPEG of two colours: the chooser converts it to PNG.
  QImage picture(120, 90, QImage::Format_RGB32);
  picture.fill(QColor(40, 90, 160));
  for (int y = 30; y < 60; ++y)
    for (int x = 0; x < 120; ++x) picture.setPixel(x, y, qRgb(230, 180, 40));
  const QString jpeg = anna_dir.path() + QStringLiteral("/holiday.jpg");
  ASSERT_TRUE(picture.save(jpeg, "JPEG"));

  auto anna = start_client(anna_dir, stack);
  ASSERT_NE(anna, nullptr);
  ASSERT_TRUE(sign_in(*anna, QString::fromStdString(stack.accounts()[0].first),
                      QString::fromStdString(stack.accounts()[0].second)))
      << windows_on_show(*anna) << (*anna)->errors().toStdString();
  EXPECT_EQ(query(stack, "SELECT IFNULL(photocrc,'') FROM im_imuser WHERE uid = 1;"), "");

  ASSERT_TRUE((*anna)->control().click(kMain, QStringLiteral("mmu_selectphoto")));
  ASSERT_TRUE((*anna)->wait_until([&] { return windows_of(*anna, kChooser) == 1; })) << windows_on_show(*anna);
  // The chooser's rows and the selected one's text.
  auto chooser_rows = [&] {
    QStringList out;
    for (const QJsonValue& v : (*anna)->control().rows(kChooser, QStringLiteral("tvw_photolist")))
      out << v.toObject().value(QStringLiteral("text")).toString();
    return out;
  };
  auto count = [&] { return (*anna)->fact(kChooser, QStringLiteral("count")).toInt(); };
  auto selected_text = [&] {
    const int selected = (*anna)->fact(kChooser, QStringLiteral("selected")).toInt();
    const QStringList rows = chooser_rows();
    return selected >= 0 && selected < rows.size() ? rows[selected] : QString();
  };
  // Adds a picture through the file dialog; true once the gallery holds one entry more.
  auto add_by_dialog = [&](const QString& path) {
    const int before = count();
    return (*anna)->control().click(kChooser, QStringLiteral("but_browse")) &&
           (*anna)->wait_until([&] { return windows_of(*anna, kFileDialog) == 1; }) &&
           (*anna)->control().type(kFileDialog, QStringLiteral("fileNameEdit"), path) &&
           (*anna)->wait_until([&] { return text(*anna, kFileDialog, "fileNameEdit") == path; }) &&
           (*anna)->control().key(kFileDialog, QStringLiteral("fileNameEdit"), QStringLiteral("Return")) &&
           (*anna)->wait_until([&] { return count() == before + 1; });
  };
  const QString gallery = (*anna)->fact(kChooser, QStringLiteral("gallery")).toString();
  QString added;
  {
    SCOPED_TRACE("the JPEG from the file dialog becomes a selected vel_ PNG of the gallery");
    ASSERT_TRUE(add_by_dialog(jpeg)) << windows_on_show(*anna);
    added = selected_text();
    EXPECT_TRUE(added.startsWith(QStringLiteral("vel_holiday")))
        << added.toStdString() << " of " << chooser_rows().join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(added.endsWith(QStringLiteral(".png"))) << added.toStdString();
    EXPECT_EQ(QImage(gallery + QLatin1Char('/') + added).size(), QSize(120, 90));
  }
  {
    SCOPED_TRACE("a GIF is copied as it is, under a vel_ name ending in .gif");
    // One red pixel.
    const QByteArray gif = QByteArray::fromHex(
        "474946383961010001008000"
        "00ff0000ffffff21f90400000000002c00000000010001000002024401003b");
    const QString path = anna_dir.path() + QStringLiteral("/dot.gif");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(gif) == gif.size());
    f.close();
    ASSERT_TRUE(add_by_dialog(path)) << windows_on_show(*anna);
    const QString copied = selected_text();
    EXPECT_TRUE(copied.startsWith(QStringLiteral("vel_dot"))) << copied.toStdString();
    EXPECT_TRUE(copied.endsWith(QStringLiteral(".gif"))) << copied.toStdString();
    EXPECT_EQ(read_all(gallery + QLatin1Char('/') + copied), gif);
  }
  {
    SCOPED_TRACE(
        "three pictures dropped on the chooser add three entries, the last selected; a text file "
        "dropped with them is skipped");
    QStringList dropped;
    const struct {
      const char* name;
      const char* format;
    } pictures[] = {{"one.png", "PNG"}, {"two.bmp", "BMP"}, {"three.jpg", "JPEG"}};
    for (const auto& p : pictures) {
      dropped << anna_dir.path() + QLatin1Char('/') + QLatin1String(p.name);
      ASSERT_TRUE(picture.scaled(60, 45).save(dropped.back(), p.format)) << p.name;
    }
    const QString notes = anna_dir.path() + QStringLiteral("/notes.txt");
    QFile n(notes);
    ASSERT_TRUE(n.open(QIODevice::WriteOnly) && n.write("not a picture\n") > 0);
    n.close();
    dropped.insert(1, notes);
    const int before = count();
    ASSERT_TRUE((*anna)->control().drop(kChooser, QStringLiteral("tvw_photolist"), dropped));
    ASSERT_TRUE((*anna)->wait_until([&] { return count() == before + 3; })) << count() - before;
    EXPECT_EQ((*anna)->fact(kChooser, QStringLiteral("selected")).toInt(), before + 2);
    EXPECT_TRUE(selected_text().startsWith(QStringLiteral("vel_three"))) << selected_text().toStdString();
    EXPECT_TRUE(selected_text().endsWith(QStringLiteral(".png"))) << selected_text().toStdString();
    const QStringList rows = chooser_rows();
    EXPECT_TRUE(rows[before].startsWith(QStringLiteral("vel_one")) && rows[before].endsWith(QStringLiteral(".png")));
    EXPECT_TRUE(rows[before + 1].startsWith(QStringLiteral("vel_two")) &&
                rows[before + 1].endsWith(QStringLiteral(".png")));
    EXPECT_FALSE(rows.join(QLatin1Char(',')).contains(QStringLiteral("notes")));
    // The JPEG's picture chosen again for the upload.
    const int row = static_cast<int>(rows.indexOf(added));
    ASSERT_GE(row, 0);
    ASSERT_TRUE((*anna)->control().click_row(kChooser, QStringLiteral("tvw_photolist"), row));
    ASSERT_TRUE((*anna)->wait_until([&] { return selected_text() == added; }));
  }
  QByteArray own;
  {
    SCOPED_TRACE("confirming uploads it; it becomes Anna's photo and the kernel holds its checksum");
    ASSERT_TRUE((*anna)->control().click(kChooser, QStringLiteral("but_ok")));
    // The chooser closes once the upload has finished and the picture is the own photo.
    ASSERT_TRUE((*anna)->wait_until([&] { return windows_of(*anna, kChooser) == 0; }, 60000)) << windows_on_show(*anna);
    const QString large = find_below(*anna, QStringLiteral("1.png"));
    const QString small = find_below(*anna, QStringLiteral("1s.png"));
    ASSERT_FALSE(large.isEmpty());
    ASSERT_FALSE(small.isEmpty());
    own = read_all(large);
    ASSERT_FALSE(own.isEmpty());
    EXPECT_EQ(QImage(small).size(), QSize(64, 64));
    EXPECT_EQ(QImage(large).size(), QSize(120, 90));
    ASSERT_TRUE((*anna)->wait_until([&] {
      return query(stack, "SELECT IFNULL(photocrc,'') FROM im_imuser WHERE uid = 1;") == crc_text(own);
    })) << query(stack, "SELECT IFNULL(photocrc,'') FROM im_imuser WHERE uid = 1;")
        << " local " << crc_text(own);
    // The login server's photo folder holds the uploaded bytes as Anna's picture.
    EXPECT_EQ(read_all(QString::fromStdString(stack.folder()) + QStringLiteral("/data/photo/1")), own);
  }
  {
    SCOPED_TRACE("the same picture confirmed again uploads nothing and the chooser closes by itself");
    const QFileInfo before(QString::fromStdString(stack.folder()) + QStringLiteral("/data/photo/1"));
    const QDateTime stored = before.lastModified();
    ASSERT_TRUE((*anna)->control().click(kMain, QStringLiteral("mmu_selectphoto")));
    ASSERT_TRUE((*anna)->wait_until([&] { return windows_of(*anna, kChooser) == 1; })) << windows_on_show(*anna);
    const int row = static_cast<int>(chooser_rows().indexOf(added));
    ASSERT_GE(row, 0);
    ASSERT_TRUE((*anna)->control().click_row(kChooser, QStringLiteral("tvw_photolist"), row));
    ASSERT_TRUE((*anna)->wait_until([&] { return selected_text() == added; }));
    ASSERT_TRUE((*anna)->control().click(kChooser, QStringLiteral("but_ok")));
    ASSERT_TRUE((*anna)->wait_until([&] { return windows_of(*anna, kChooser) == 0; }, 30000)) << windows_on_show(*anna);
    EXPECT_EQ((*anna)->fact(kMain, QStringLiteral("phase")).toInt(), 5);
    EXPECT_EQ(QFileInfo(before.filePath()).lastModified(), stored);
    EXPECT_EQ(read_all(before.filePath()), own);
  }
  {
    SCOPED_TRACE("the kernel names Anna among the users with a photo file (36, 37)");
    kvstack::User clara{stack.accounts()[2].first, stack.accounts()[2].second};
    ASSERT_TRUE(kvstack::sign_in(stack, clara, stack.port("kernelport_run")));
    kvstack::Bytes ask(6, 0);
    store_u16(ask.data(), 1);
    store_u32(ask.data() + 2, 1);
    ASSERT_TRUE(clara.session->send_packet(kCmdPhotoFiles, ask));
    const kvstack::Bytes list = kvstack::packet_of(*clara.session, kCmdPhotoList, 10000);
    ASSERT_GE(list.size(), 18u);
    EXPECT_EQ(load_u16(list.data() + 12), 1u);
    EXPECT_EQ(load_u32(list.data() + 14), 1u);
    httplib::Client web("127.0.0.1", stack.port("webport_run"));
    auto got = web.Get("/data/fun_data_download.php?userid=3&userpw=" + clara.token + "&filename=photo/1s");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200) << got->body;
    EXPECT_EQ(QImage::fromData(QByteArray::fromStdString(got->body)).size(), QSize(64, 64));
  }
  {
    SCOPED_TRACE("Ben signs in, opens Management and his client fetches Anna's photo");
    auto ben = start_client(ben_dir, stack);
    ASSERT_NE(ben, nullptr);
    ASSERT_TRUE(sign_in(*ben, QString::fromStdString(stack.accounts()[1].first),
                        QString::fromStdString(stack.accounts()[1].second)))
        << windows_on_show(*ben) << (*ben)->errors().toStdString();
    ASSERT_TRUE((*ben)->wait_until([&] { return dept_row(*ben, QStringLiteral("Management")) >= 0; }));
    // A click toggles the department; the click that opens it asks for its members' photos.
    ASSERT_TRUE((*ben)->wait_until(
        [&] {
          const int row = dept_row(*ben, QStringLiteral("Management"));
          if (row >= 0 && tree_rows(*ben)[row].expanded) {
            (*ben)->control().click_row(kMain, QStringLiteral("tvw_mainlist"), row);
            return false;
          }
          return row >= 0 && (*ben)->control().click_row(kMain, QStringLiteral("tvw_mainlist"), row) &&
                 (*ben)->wait_until([&] { return tree_rows(*ben)[row].expanded; }, 5000);
        },
        30000));
    ASSERT_TRUE((*ben)->wait_until(
        [&] { return QImage(find_below(*ben, QStringLiteral("1s.png"))).size() == QSize(64, 64); }, 60000))
        << windows_on_show(*ben) << files_below(*ben).toStdString() << (*ben)->errors().toStdString()
        << described(*ben).toStdString();

    SCOPED_TRACE(
        "the pointer resting on Anna's card photo asks the kernel (30); its answer (31, as 2129) "
        "fetches her large picture");
    // Ben holds only her small picture: the card's photo counts as unchecked.
    EXPECT_TRUE(find_below(*ben, QStringLiteral("1.png")).isEmpty());
    int anna_row = -1;
    const std::vector<TreeRow> rows = tree_rows(*ben);
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].level > 0 && rows[i].what.startsWith(QStringLiteral("Anna Berg ["))) anna_row = static_cast<int>(i);
    ASSERT_GE(anna_row, 0) << described(*ben).toStdString();
    const QString card = QStringLiteral("Tfrm_cardform");
    ASSERT_TRUE((*ben)->wait_until(
        [&] {
          return windows_of(*ben, card) == 1 || ((*ben)->control().click_row(kMain, QStringLiteral("tvw_mainlist"),
                                                                             anna_row, QStringLiteral("hover")) &&
                                                 (*ben)->wait_until([&] { return windows_of(*ben, card) == 1; }, 5000));
        },
        30000))
        << windows_on_show(*ben);
    ASSERT_TRUE((*ben)->control().click(card, QStringLiteral("photo"), QStringLiteral("hover")));
    ASSERT_TRUE((*ben)->wait_until([&] { return read_all(find_below(*ben, QStringLiteral("1.png"))) == own; }, 60000))
        << files_below(*ben).toStdString() << (*ben)->errors().toStdString();
  }
}

}  // namespace
}  // namespace kv
