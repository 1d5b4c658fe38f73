// The cloud disk on the road: two real client programs against the whole system of
// scripts/stack, driven through the test control, and a third user as a headless session.
// David (A, from 127.0.0.2) and Eva (B, from 127.0.0.3) work in Engineering (department 2); Anna
// (C) does not. Eva lacks the delete rights of the shared and department disks (flags 16 and 19).
//   - A uploads through the window's file dialog into the shared and his own disk and by a drop
//     into the department disk; B's open window shows the shared file at once (2505/2506), and B's cache follows the
//     department file while her window is closed; a second upload of a name is stored as "(1)";
//   - B downloads A's shared file through the cloud-disk server and over the web, both copies
//     byte for byte the upload;
//   - A creates, renames and deletes on the shared disk and B's window follows each change;
//   - B meets the window's refusal to rename or delete there, and the web scripts refuse the same
//     requests sent past the client's checks; C gets nothing of department 2 from either the
//     scripts or the cloud-disk server, and B nothing of A's own disk; A's token opens his disk
//     only from his own address.
//
// One thread (the test's); the stack's watchdog stops the servers however the test ends.
#include <gtest/gtest.h>
#include <httplib.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include "platform/profile.h"
#include "testkit/transfer_client.h"
#include "tests/e2e/dialog_road.h"
#include "tests/e2e/road_client.h"
#include "tests/e2e/stack_fixture.h"

namespace kv {
namespace {

using namespace kv::dialog;

const QString kDisk = QStringLiteral("Tfrm_ediskform");
const QString kFileDialog = QStringLiteral("QFileDialog");
const QString kInput = QStringLiteral("inputbox");
// The cloud-disk server's area kinds of a transfer request.
constexpr uint16_t kAreaUser = 15, kAreaDept = 16;
enum Area { kShared = 0, kDept = 1, kPersonal = 2 };

QString edisk_text(const char* key) { return language_text("ediskform", key); }

bool window_shown(Client& c, const QString& cls) { return windows_of(c, cls) > 0; }
// The program's own input box (a QDialog named "inputbox") is on show.
bool input_shown(Client& c) {
  for (const QJsonValue& w : c->control().windows())
    if (w.toObject().value(QStringLiteral("name")).toString() == kInput &&
        w.toObject().value(QStringLiteral("visible")).toBool())
      return true;
  return false;
}
// Answers the question on show with Yes.
bool answer_yes(Client& c) {
  const QJsonObject r = c->control().call(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("click")},
                                                      {QStringLiteral("window"), QStringLiteral("QMessageBox")},
                                                      {QStringLiteral("control"), QStringLiteral("Yes")}});
  if (!r.value(QStringLiteral("ok")).toBool()) {
    ADD_FAILURE() << "Yes: " << r.value(QStringLiteral("error")).toString().toStdString() << "\n" << windows_on_show(c);
    return false;
  }
  return c->wait_until([&] { return box_text(c).isEmpty(); });
}
bool checked_of(Client& c, const char* name) { return of(c, kDisk, name).value(QStringLiteral("checked")).toBool(); }

// The texts of a tree's or list's rows.
QStringList row_texts(Client& c, const char* control) {
  QStringList out;
  for (const QJsonValue& v : c->control().rows(kDisk, QString::fromUtf8(control)))
    out << v.toObject().value(QStringLiteral("text")).toString();
  return out;
}
int selected_row(Client& c, const char* control) {
  const QJsonArray rows = c->control().rows(kDisk, QString::fromUtf8(control));
  for (int i = 0; i < rows.size(); ++i)
    if (rows[i].toObject().value(QStringLiteral("selected")).toBool()) return i;
  return -1;
}

bool open_disk(Client& c) {
  return c->control().click(kMain, QStringLiteral("mmu_edisk")) &&
         c->wait_until([&] { return window_shown(c, kDisk); });
}

// Clicks the area in the disk-type list as a user does; the window's title then names it.
bool choose_area(Client& c, Area area) {
  const QString list = QStringLiteral("tvw_disktype");
  const char* names[] = {"sharedircap", "deptdircap", "mydircap"};
  const QString title = language_text("ediskform", "title") + QStringLiteral(" - ") + edisk_text(names[area]);
  auto shown_title = [&] {
    for (const QJsonValue& w : c->control().windows())
      if (w.toObject().value(QStringLiteral("class")).toString() == kDisk)
        return w.toObject().value(QStringLiteral("title")).toString();
    return QString();
  };
  if (c->control().click_row(kDisk, list, area) && c->wait_until([&] { return shown_title() == title; })) return true;
  ADD_FAILURE() << "the window's title: " << shown_title().toStdString() << " wanted: " << title.toStdString();
  return false;
}

// Picks a file in the toolkit's file dialog the way a user does: its path typed into the name box.
bool pick_file(Client& c, const QString& path) {
  if (!c->wait_until([&] { return window_shown(c, kFileDialog); })) return false;
  if (!c->control().type(kFileDialog, QStringLiteral("fileNameEdit"), path)) return false;
  if (!c->wait_until([&] { return text(c, kFileDialog, "fileNameEdit") == path; })) return false;
  return c->control().key(kFileDialog, QStringLiteral("fileNameEdit"), QStringLiteral("Return")) &&
         c->wait_until([&] { return !window_shown(c, kFileDialog); });
}

// Answers the one-line input box with `answer`, its offered text of `offered` characters erased
// first (the box has no name: the control's class names it).
bool answer_input(Client& c, const QString& answer, int offered = 0) {
  const QString box = QStringLiteral("edt_value");
  if (!c->wait_until([&] { return input_shown(c); })) return false;
  if (offered > 0 && !c->control().key(kInput, box, QStringLiteral("End"))) return false;
  for (int i = 0; i < offered; ++i)
    if (!c->control().key(kInput, box, QStringLiteral("Backspace"))) return false;
  return c->control().type(kInput, box, answer) && c->control().key(kInput, box, QStringLiteral("Return")) &&
         c->wait_until([&] { return !input_shown(c); });
}

// Clicks a row of the window's folder tree or file list by its text; the toolbar then acts on it.
bool select_row(Client& c, const char* control, const QString& name) {
  const int row = static_cast<int>(row_texts(c, control).indexOf(name));
  if (row < 0 || !c->control().click_row(kDisk, QString::fromUtf8(control), row) ||
      !c->wait_until([&] { return selected_row(c, control) == row; })) {
    ADD_FAILURE() << "no row " << name.toStdString() << " in " << control << ": "
                  << row_texts(c, control).join(QLatin1Char(',')).toStdString();
    return false;
  }
  return true;
}

QByteArray read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
// The finished downloads in a folder (names not ending in ".tmp").
QStringList finished_in(const QString& folder) {
  QStringList out;
  for (const QString& name : QDir(folder).entryList(QDir::Files, QDir::Name))
    if (!name.endsWith(QStringLiteral(".tmp"))) out << name;
  return out;
}

std::string query(const kvstack::Stack& stack, const std::string& sql) {
  std::string out;
  EXPECT_TRUE(stack.sql(sql, &out)) << sql;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The client of one user: its own folder, its own home (the desktop the downloads go to) and its
// own loopback address every connection leaves from.
struct Person {
  QTemporaryDir folder;
  std::unique_ptr<Client> client;
  QString desktop() const { return folder.path() + QStringLiteral("/home/Desktop"); }
  QString source;
  bool start(const kvstack::Stack& stack, const std::pair<std::string, std::string>& account, const QString& from) {
    source = from;
    const QString own = folder.path() + QStringLiteral("/client");
    if (!folder.isValid() || !QDir().mkpath(desktop()) || !QDir().mkpath(own)) return false;
    // The test control speaks only through a folder closed to everyone else.
    if (!QFile::setPermissions(own, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) return false;
    client = std::make_unique<Client>(own, stack.port("port_run"), source);
    (*client)->environment().insert(QStringLiteral("HOME"), folder.path() + QStringLiteral("/home"));
    if (!(*client)->start()) return false;
    return sign_in(*client, QString::fromStdString(account.first), QString::fromStdString(account.second));
  }
  Client& operator*() { return *client; }
};

std::string web_get(int port, const std::string& target, int* status) {
  httplib::Client web("127.0.0.1", port);
  web.set_read_timeout(20, 0);
  auto r = web.Get(target);
  *status = r ? r->status : 0;
  return r ? r->body : std::string();
}

TEST(CloudDiskRoad, TwoColleaguesShareFilesAndAnOutsiderIsRefused) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  ASSERT_GE(stack.accounts().size(), 5u);
  ASSERT_EQ(stack.accounts()[3].first, "david");
  ASSERT_EQ(stack.accounts()[4].first, "eva");
  ASSERT_EQ(stack.accounts()[0].first, "anna");
  // Eva may not delete (nor rename, nor create folders) on the shared and department disks.
  ASSERT_TRUE(stack.sql("INSERT INTO im_impermission (uid,edisk_share_delete,edisk_dept_delete) VALUES (5,0,0);"));

  Person a, b;
  ASSERT_TRUE(a.start(stack, stack.accounts()[3], QStringLiteral("127.0.0.2")))
      << windows_on_show(*a) << (*a)->errors().toStdString();
  ASSERT_TRUE(b.start(stack, stack.accounts()[4], QStringLiteral("127.0.0.3")))
      << windows_on_show(*b) << (*b)->errors().toStdString();
  // The kernel knows each session by the address it came from.
  EXPECT_EQ(query(stack, "SELECT uip FROM im_imustate WHERE uid = 4;"), "127.0.0.2");
  EXPECT_EQ(query(stack, "SELECT uip FROM im_imustate WHERE uid = 5;"), "127.0.0.3");
  const int web_port = stack.port("webport_run");
  const int disk_port = kv::profile_get_int(stack.folder() + "/config/edisksvr.ini", "edisk", "diskport_run", 0);
  ASSERT_GT(web_port, 0);
  ASSERT_GT(disk_port, 0);

  // What A uploads: a shared plan with every byte value, a department note, a private diary.
  QByteArray plan;
  for (int i = 0; i < 150000; ++i) plan.append(static_cast<char>((i * 7 + i / 256) & 0xFF));
  const QString plan_path = a.folder.path() + QStringLiteral("/plan.bin");
  const QString note_path = a.folder.path() + QStringLiteral("/team-note.txt");
  const QString diary_path = a.folder.path() + QStringLiteral("/diary.txt");
  for (const auto& [path, bytes] :
       {std::pair{plan_path, plan}, std::pair{note_path, QByteArray("weekly build at nine\n")},
        std::pair{diary_path, QByteArray("dear diary\n")}}) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
  }

  ASSERT_TRUE(open_disk(*a)) << windows_on_show(*a);
  ASSERT_TRUE(open_disk(*b)) << windows_on_show(*b);
  ASSERT_TRUE(choose_area(*a, kShared));
  ASSERT_TRUE(choose_area(*b, kShared));
  {
    SCOPED_TRACE("A uploads to the shared disk; B's open window shows the file");
    ASSERT_TRUE((*a)->control().click(kDisk, QStringLiteral("spt_upload")));
    ASSERT_TRUE(pick_file(*a, plan_path)) << windows_on_show(*a);
    ASSERT_TRUE(
        (*a)->wait_until([&] { return row_texts(*a, "lvw_filelist").contains(QStringLiteral("plan.bin")); }, 60000))
        << windows_on_show(*a);
    ASSERT_TRUE(
        (*b)->wait_until([&] { return row_texts(*b, "lvw_filelist").contains(QStringLiteral("plan.bin")); }, 30000))
        << windows_on_show(*b);
  }
  {
    SCOPED_TRACE("a second upload of the name is stored as (1), after A's yes");
    ASSERT_TRUE((*a)->control().click(kDisk, QStringLiteral("spt_upload")));
    ASSERT_TRUE(pick_file(*a, plan_path));
    ASSERT_TRUE((*a)->wait_until([&] { return box_text(*a).contains(QStringLiteral("plan.bin")); }));
    ASSERT_TRUE(answer_yes(*a));
    ASSERT_TRUE(
        (*a)->wait_until([&] { return row_texts(*a, "lvw_filelist").contains(QStringLiteral("plan(1).bin")); }, 60000))
        << row_texts(*a, "lvw_filelist").join(QLatin1Char(',')).toStdString();
    ASSERT_TRUE(
        (*b)->wait_until([&] { return row_texts(*b, "lvw_filelist").contains(QStringLiteral("plan(1).bin")); }, 30000));
  }
  {
    SCOPED_TRACE("B downloads A's shared file through the server and over the web: the same bytes");
    ASSERT_TRUE(select_row(*b, "lvw_filelist", QStringLiteral("plan.bin")));
    ASSERT_TRUE((*b)->control().click(kDisk, QStringLiteral("rbt_usetcp")));
    ASSERT_TRUE((*b)->wait_until([&] { return enabled(*b, kDisk, "spt_downloadtodesk"); }));
    ASSERT_TRUE((*b)->control().click(kDisk, QStringLiteral("spt_downloadtodesk")));
    ASSERT_TRUE((*b)->wait_until([&] { return finished_in(b.desktop()).size() == 1; }, 60000)) << windows_on_show(*b);
    const QString first = b.desktop() + QLatin1Char('/') + finished_in(b.desktop()).first();
    ASSERT_TRUE((*b)->wait_until([&] { return read_all(first) == plan; }, 30000));
    ASSERT_TRUE((*b)->control().click(kDisk, QStringLiteral("rbt_usehttp")));
    ASSERT_TRUE((*b)->wait_until([&] { return checked_of(*b, "rbt_usehttp"); }));
    ASSERT_TRUE(select_row(*b, "lvw_filelist", QStringLiteral("plan.bin")));
    ASSERT_TRUE((*b)->control().click(kDisk, QStringLiteral("spt_downloadtodesk")));
    ASSERT_TRUE((*b)->wait_until([&] { return finished_in(b.desktop()).size() == 2; }, 60000)) << windows_on_show(*b);
    for (const QString& name : finished_in(b.desktop()))
      ASSERT_TRUE((*b)->wait_until([&] { return read_all(b.desktop() + QLatin1Char('/') + name) == plan; }, 30000))
          << name.toStdString();
  }
  {
    SCOPED_TRACE("B may not rename or delete on the shared disk: the window says so");
    ASSERT_TRUE(select_row(*b, "lvw_filelist", QStringLiteral("plan.bin")));
    ASSERT_TRUE((*b)->control().click(kDisk, QStringLiteral("spt_delete")));
    ASSERT_TRUE(answer_box(*b, edisk_text("nopurdel")));
    ASSERT_TRUE((*b)->control().click(kDisk, QStringLiteral("spt_rename")));
    ASSERT_TRUE(answer_box(*b, edisk_text("nopurdel")));
    ASSERT_TRUE((*b)->control().click(kDisk, QStringLiteral("spt_createdir")));
    ASSERT_TRUE(answer_box(*b, edisk_text("nopurcrdir")));
  }
  {
    SCOPED_TRACE("the web scripts refuse B the same requests sent past the client");
    const std::string who = "userid=5&userpw=" + query(stack, "SELECT uguid FROM im_imustate WHERE uid = 5;");
    int status = 0;
    EXPECT_EQ(
        web_get(web_port, "/edisk/fun_clouds_delete.php?" + who + "&flagid=2&isdir=0&disktype=0&filename=/plan.bin",
                &status),
        "ERR no right");
    EXPECT_EQ(web_get(web_port, "/edisk/fun_clouds_mkdir.php?" + who + "&flagid=2&disktype=0&pathname=/mine", &status),
              "ERR no right");
    EXPECT_EQ(web_get(web_port,
                      "/edisk/fun_clouds_rename.php?" + who +
                          "&flagid=2&isdir=0&disktype=0&oldname=/plan.bin&newname=/taken.bin",
                      &status),
              "ERR no right");
  }
  {
    SCOPED_TRACE("A makes a folder, renames a file and deletes the folder; B's window follows");
    ASSERT_TRUE((*a)->control().click(kDisk, QStringLiteral("spt_createdir")));
    ASSERT_TRUE(answer_input(*a, QStringLiteral("Reports")));
    ASSERT_TRUE((*a)->wait_until([&] { return row_texts(*a, "tvw_edisklist").contains(QStringLiteral("Reports")); }))
        << windows_on_show(*a);
    ASSERT_TRUE((*b)->wait_until([&] { return row_texts(*b, "tvw_edisklist").contains(QStringLiteral("Reports")); }));

    ASSERT_TRUE(select_row(*a, "lvw_filelist", QStringLiteral("plan.bin")));
    ASSERT_TRUE((*a)->control().click(kDisk, QStringLiteral("spt_rename")));
    ASSERT_TRUE(answer_input(*a, QStringLiteral("plan-final.bin"), 8));
    ASSERT_TRUE((*a)->wait_until([&] {
      return row_texts(*a, "lvw_filelist").contains(QStringLiteral("plan-final.bin"));
    })) << windows_on_show(*a);
    ASSERT_TRUE(
        (*b)->wait_until([&] { return row_texts(*b, "lvw_filelist").contains(QStringLiteral("plan-final.bin")); }));
    EXPECT_FALSE(row_texts(*b, "lvw_filelist").contains(QStringLiteral("plan.bin")));

    // The folder's node in the tree (its file list is empty), then the toolbar's delete.
    ASSERT_TRUE(select_row(*a, "tvw_edisklist", QStringLiteral("Reports")));
    ASSERT_TRUE((*a)->wait_until([&] { return row_texts(*a, "lvw_filelist").isEmpty(); }));
    ASSERT_TRUE((*a)->control().click(kDisk, QStringLiteral("spt_delete")));
    ASSERT_TRUE((*a)->wait_until([&] { return box_text(*a) == language_text("edisk", "deldirconfmsg"); }))
        << windows_on_show(*a);
    ASSERT_TRUE(answer_yes(*a));
    ASSERT_TRUE((*a)->wait_until([&] { return !row_texts(*a, "tvw_edisklist").contains(QStringLiteral("Reports")); }));
    ASSERT_TRUE((*b)->wait_until([&] { return !row_texts(*b, "tvw_edisklist").contains(QStringLiteral("Reports")); }));
  }
  {
    SCOPED_TRACE(
        "A drops a file (and a folder, skipped) on the department disk while B's window is "
        "closed: B's cache follows");
    ASSERT_TRUE((*b)->control().close(kDisk));
    ASSERT_TRUE((*b)->wait_until([&] { return !window_shown(*b, kDisk); }));
    ASSERT_TRUE(choose_area(*a, kDept));
    const QString folder_path = a.folder.path() + QStringLiteral("/drafts");
    ASSERT_TRUE(QDir().mkpath(folder_path));
    ASSERT_TRUE((*a)->control().drop(kDisk, QStringLiteral("lvw_filelist"), {folder_path, note_path}));
    ASSERT_TRUE((*a)->wait_until(
        [&] { return row_texts(*a, "lvw_filelist").contains(QStringLiteral("team-note.txt")); }, 60000))
        << windows_on_show(*a) << row_texts(*a, "lvw_filelist").join(QLatin1Char(',')).toStdString();
    EXPECT_FALSE(row_texts(*a, "tvw_edisklist").contains(QStringLiteral("drafts")));
    ASSERT_TRUE(open_disk(*b));
    ASSERT_TRUE(choose_area(*b, kDept));
    ASSERT_TRUE((*b)->wait_until(
        [&] { return row_texts(*b, "lvw_filelist").contains(QStringLiteral("team-note.txt")); }, 30000))
        << row_texts(*b, "lvw_filelist").join(QLatin1Char(',')).toStdString();
  }
  {
    SCOPED_TRACE("A uploads to his own disk; B's window does not show it");
    ASSERT_TRUE(choose_area(*a, kPersonal));
    ASSERT_TRUE((*a)->control().click(kDisk, QStringLiteral("spt_upload")));
    ASSERT_TRUE(pick_file(*a, diary_path));
    ASSERT_TRUE(
        (*a)->wait_until([&] { return row_texts(*a, "lvw_filelist").contains(QStringLiteral("diary.txt")); }, 60000));
    ASSERT_TRUE(choose_area(*b, kPersonal));
    EXPECT_FALSE(row_texts(*b, "lvw_filelist").contains(QStringLiteral("diary.txt")));
  }
  {
    SCOPED_TRACE("C of another department and B on A's own disk get nothing");
    kvstack::User c{stack.accounts()[0].first, stack.accounts()[0].second};
    ASSERT_TRUE(kvstack::sign_in(stack, c, stack.port("kernelport_run")));
    int status = 0;
    const std::string listing = web_get(web_port,
                                        "/edisk/fun_clouds_fullview.php?userid=" + std::to_string(c.uid) +
                                            "&userpw=" + c.token + "&deptid=2&guidfn=g&dsuser=1&dsdept=1&dsshare=1",
                                        &status);
    EXPECT_EQ(status, 200) << listing;
    EXPECT_EQ(listing.find("team-note"), std::string::npos) << listing;
    EXPECT_NE(listing.find("plan-final"), std::string::npos) << listing;
    EXPECT_EQ(web_get(web_port,
                      "/edisk/fun_clouds_delete.php?userid=" + std::to_string(c.uid) + "&userpw=" + c.token +
                          "&flagid=2&isdir=0&disktype=1&filename=/team-note.txt",
                      &status),
              "ERR no right");
    EXPECT_FALSE(transfertest::download(disk_port, "127.0.0.1", 2, kAreaDept, "\\team-note.txt", true, c.token).found);
    const std::string eva_token = query(stack, "SELECT uguid FROM im_imustate WHERE uid = 5;");
    EXPECT_FALSE(transfertest::download(disk_port, "127.0.0.3", 4, kAreaUser, "\\diary.txt", true, eva_token).found);
    const std::string david_token = query(stack, "SELECT uguid FROM im_imustate WHERE uid = 4;");
    EXPECT_EQ(
        transfertest::download(disk_port, "127.0.0.2", 4, kAreaUser, "\\diary.txt", true, david_token).data.size(),
        11u);
    // The token alone is not enough: from another address than his session's it opens nothing.
    EXPECT_FALSE(transfertest::download(disk_port, "127.0.0.3", 4, kAreaUser, "\\diary.txt", true, david_token).found);
    EXPECT_FALSE(transfertest::download(disk_port, "127.0.0.1", 4, kAreaUser, "\\diary.txt", true, david_token).found);
  }
}

}  // namespace
}  // namespace kv
