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
// With 300 more colleagues holding photo checksums, opening her department sends their ids to the
// kernel in two photo queries (253 + 47 ids) through a relay that keeps them, and the kernel's
// answers name exactly the colleagues whose photo files lie in the photo folder.
//
// One thread (the test's); the stack's watchdog stops the servers however the test ends.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <QBuffer>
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

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "framework/profile_packets.h"
#include "tests/e2e/dialog_road.h"
#include "tests/e2e/packet_relay.h"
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

// Where the client signed in as `own` keeps the picture of user `uid` (uid.png, or uid + "s.png"
// for the small one): its per-user folder's photo folder.
QString photo_file(Client& c, uint32_t own, uint32_t uid, bool small) {
  return c->data_home() + QStringLiteral("/Korvu/users/%1/photo/%2%3.png")
                              .arg(own)
                              .arg(uid)
                              .arg(small ? QStringLiteral("s") : QString());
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

// Opens a department of the main window's tree by clicks (a click toggles it; the click that opens
// it asks the kernel about its members' photos). True once it shows open.
bool open_department(Client& c, const QString& name) {
  return c->wait_until([&] { return dept_row(c, name) >= 0; }) &&
         c->wait_until(
             [&] {
               const int row = dept_row(c, name);
               if (row >= 0 && tree_rows(c)[row].expanded) {
                 c->control().click_row(kMain, QStringLiteral("tvw_mainlist"), row);
                 return false;
               }
               return row >= 0 && c->control().click_row(kMain, QStringLiteral("tvw_mainlist"), row) &&
                      c->wait_until([&] { return tree_rows(c)[row].expanded; }, 5000);
             },
             30000);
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
    const QString large = photo_file(*anna, 1, 1, false);
    const QString small = photo_file(*anna, 1, 1, true);
    ASSERT_TRUE(QFile::exists(large)) << files_below(*anna).toStdString();
    ASSERT_TRUE(QFile::exists(small)) << files_below(*anna).toStdString();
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
    std::vector<uint32_t> listed;
    ASSERT_TRUE(read_uid_list(list.data(), list.size(), listed));
    EXPECT_EQ(listed, std::vector<uint32_t>{1u});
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
    ASSERT_TRUE(open_department(*ben, QStringLiteral("Management")));
    ASSERT_TRUE((*ben)->wait_until([&] { return QImage(photo_file(*ben, 2, 1, true)).size() == QSize(64, 64); }, 60000))
        << windows_on_show(*ben) << files_below(*ben).toStdString() << (*ben)->errors().toStdString()
        << described(*ben).toStdString();

    SCOPED_TRACE(
        "the pointer resting on Anna's card photo asks the kernel (30); its answer (31, as 2129) "
        "fetches her large picture");
    // Ben holds only her small picture: the card's photo counts as unchecked.
    EXPECT_FALSE(QFile::exists(photo_file(*ben, 2, 1, false)));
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
    ASSERT_TRUE((*ben)->wait_until([&] { return read_all(photo_file(*ben, 2, 1, false)) == own; }, 60000))
        << files_below(*ben).toStdString() << (*ben)->errors().toStdString();
  }
}

// The ids of a photo query (36) or answer (37) packet; empty when its count or length is wrong.
std::vector<uint32_t> ids_of(const std::vector<uint8_t>& p) {
  std::vector<uint32_t> ids;
  if (!read_uid_list(p.data(), p.size(), ids)) return {};
  if (load_u32(p.data()) != p.size() || p.size() != 14u + 4u * ids.size()) return {};
  return ids;
}

TEST(PhotosRoad, ThreeHundredPhotoQueriesLeaveIn253And47AndTheAnswersNameThePhotoFiles) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  ASSERT_GE(stack.accounts().size(), 3u);
  // 300 colleagues of Anna's department (Management), each with a photo checksum and, while the
  // kernel starts, a photo file; every seventh keeps the file afterwards.
  const uint32_t first = 1001, count = 300;
  QImage face(64, 64, QImage::Format_RGB32);
  face.fill(QColor(200, 120, 60));
  QByteArray png;
  {
    QBuffer buffer(&png);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly) && face.save(&buffer, "PNG"));
  }
  const std::string crc = crc_text(png);
  ASSERT_TRUE(stack.sql("INSERT INTO im_imuser (uid,account,name,password,salt,createtime,photocrc) SELECT " +
                        std::to_string(first) + " + seq, CONCAT('face', " + std::to_string(first) +
                        " + seq), CONCAT('Face ', " + std::to_string(first) + " + seq), 'unused', 'unused', NOW(), '" +
                        crc + "' FROM seq_0_to_" + std::to_string(count - 1) +
                        "; INSERT INTO im_imdeptuser (uid,did,sortid) SELECT " + std::to_string(first) +
                        " + seq, 1, 10 + seq FROM seq_0_to_" + std::to_string(count - 1) + ";"));
  const QString photos = QString::fromStdString(stack.folder()) + QStringLiteral("/data/photo/");
  ASSERT_TRUE(QDir().mkpath(photos));
  std::set<uint32_t> kept;
  for (uint32_t uid = first; uid < first + count; ++uid) {
    for (const char* suffix : {"", "m", "s"}) {
      QFile f(photos + QString::number(uid) + QLatin1String(suffix));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(png) == png.size()) << uid;
    }
    if ((uid - first) % 7 == 0) kept.insert(uid);
  }
  {
    SCOPED_TRACE("the kernel starts again and loads the checksums");
    const std::string ini = stack.folder() + "/config/svrconfig.ini";
    const std::string host = stack.folder() + "/bin/korvuhost";
    const std::vector<pid_t> before = kvstack::processes_of(host);
    ASSERT_EQ(before.size(), 1u);
    // The port the new kernel takes is written again once it listens.
    ASSERT_TRUE(profile_write_int(ini, "base", "kernelport_run", 0));
    ASSERT_EQ(kill(before[0], SIGKILL), 0);
    ASSERT_TRUE(kvtest::eventually(
        [&] {
          const std::vector<pid_t> now = kvstack::processes_of(host);
          return now.size() == 1 && now[0] != before[0] && stack.port("kernelport_run") != 0 &&
                 kvtest::Client(stack.port("kernelport_run")).connected();
        },
        60000));
    // The kernel holds a colleague's checksum: a check with it is answered "current" (2).
    kvstack::User clara;
    clara.account = stack.accounts()[2].first;
    clara.password = stack.accounts()[2].second;
    ASSERT_TRUE(
        kvtest::eventually([&] { return kvstack::sign_in(stack, clara, stack.port("kernelport_run")); }, 60000));
    ASSERT_TRUE(kvtest::eventually(
        [&] {
          kvstack::Bytes ask(72, 0);
          store_u32(ask.data() + 4, first);
          std::memcpy(ask.data() + 8, crc.data(), crc.size());
          if (!clara.session->send_packet(kCmdPhotoCheck, ask)) return false;
          const kvstack::Bytes answer = kvstack::packet_of(*clara.session, kCmdPhotoChecked, 5000);
          tag_two_words_fields checked;
          return read_two_words(answer.data(), answer.size(), checked) && checked.first == first && checked.second == 2;
        },
        60000));
  }
  // Only every seventh colleague's photo file stays.
  for (uint32_t uid = first; uid < first + count; ++uid)
    if (kept.count(uid) == 0) {
      ASSERT_TRUE(QFile::remove(photos + QString::number(uid))) << uid;
    }

  // Anna signs in through a relay in front of the kernel that keeps the photo queries and answers.
  const std::string ini = stack.folder() + "/config/svrconfig.ini";
  const int kernel_port = stack.port("kernelport_run");
  kvstack::PacketRelay relay(kernel_port);
  ASSERT_TRUE(relay.ok());
  relay.record(kCmdPhotoFiles);
  relay.record(kCmdPhotoList);
  ASSERT_TRUE(profile_write_int(ini, "base", "kernelport_run", relay.port()));
  QTemporaryDir anna_dir;
  ASSERT_TRUE(anna_dir.isValid());
  auto anna = start_client(anna_dir, stack);
  ASSERT_NE(anna, nullptr);
  const bool signed_in = sign_in(*anna, QString::fromStdString(stack.accounts()[0].first),
                                 QString::fromStdString(stack.accounts()[0].second));
  ASSERT_TRUE(profile_write_int(ini, "base", "kernelport_run", kernel_port));
  ASSERT_TRUE(signed_in) << windows_on_show(*anna) << (*anna)->errors().toStdString();
  ASSERT_GE(relay.seen(kCmdAttach), 1) << "the client did not come through the relay";
  ASSERT_TRUE(open_department(*anna, QStringLiteral("Management"))) << described(*anna).toStdString();

  // Every kept colleague named by the answers, once.
  auto answered = [&] {
    std::multiset<uint32_t> ids;
    for (const auto& p : relay.recorded(kCmdPhotoList, false))
      for (uint32_t id : ids_of(p)) ids.insert(id);
    return ids;
  };
  ASSERT_TRUE((*anna)->wait_until([&] { return answered().size() >= kept.size(); }, 60000))
      << answered().size() << " of " << kept.size() << "; queries " << relay.recorded(kCmdPhotoFiles, true).size();
  {
    SCOPED_TRACE("300 ids leave once each as 253 + 47");
    const auto queries = relay.recorded(kCmdPhotoFiles, true);
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0].size(), 1026u);
    EXPECT_EQ(ids_of(queries[0]).size(), 253u);
    EXPECT_EQ(queries[1].size(), 14u + 4u * 47u);
    EXPECT_EQ(ids_of(queries[1]).size(), 47u);
    std::multiset<uint32_t> sent;
    for (const auto& p : queries)
      for (uint32_t id : ids_of(p)) sent.insert(id);
    std::multiset<uint32_t> seeded;
    for (uint32_t uid = first; uid < first + count; ++uid) seeded.insert(uid);
    EXPECT_EQ(sent, seeded);
  }
  {
    SCOPED_TRACE("the answers (37) name exactly the colleagues whose photo files lie in the photo folder");
    const auto answers = relay.recorded(kCmdPhotoList, false);
    EXPECT_LE(answers.size(), 2u);
    for (const auto& p : answers) EXPECT_FALSE(ids_of(p).empty()) << p.size();
    const std::multiset<uint32_t> got = answered();
    EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()), kept);
    EXPECT_EQ(got.size(), kept.size());
  }
}

}  // namespace
}  // namespace kv
