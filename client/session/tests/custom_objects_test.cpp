// The packages of a chat message's objects and the broadcast list of oversized messages: two
// pictures packed under a GUID name and unpacked byte for byte under new names with their numbers;
// entries and package names a sender may forge are refused; command 32 finds its package (also
// twice) and reaches the main window; the object list stays bounded; broadcast packages are
// numbered from 1, written whole before they are queued, and removed by their exact save name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/foundation/dll_zlib.h"
#include "client/foundation/fmt_velz.h"
#include "client/session/broadcast_list.h"
#include "client/session/custom_objects.h"
#include "client/session/ptl_handlers.h"
#include "client/session/tests/session_test_support.h"
#include "client/transfer/core/http_task.h"
#include "framework/routed_notice.h"
#include "platform/codepage.h"
#include "platform/paths.h"

namespace {

// A file that cannot be opened reads as an empty string, just like an empty file, so a comparison
// with "" says nothing about existence; file_exists covers that.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// The stream is a temporary, destroyed at the end of the statement, so the data is flushed and the
// file closed before the next call reads or packs it.
void write_all(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Records what the chat window is sent, reading the paths while they are valid.
class ChatWindow : public kv::TMsgWindow {
 public:
  std::vector<std::pair<std::string, uint32_t>> unpacked;  // (path, number)
  std::vector<std::string> packed;

 protected:
  // WParam carries a pointer to a std::string path and LParam the object's number. Both vectors
  // keep copies in order of arrival; other messages are dropped without reaching the base window.
  void WndProc(kv::TMessage& m) override {
    if (m.Msg == kv::KVM_OBJECT_UNPACKED)
      unpacked.push_back({*reinterpret_cast<std::string*>(m.WParam), uint32_t(m.LParam)});
    if (m.Msg == kv::KVM_OBJECT_PACKED) packed.push_back(*reinterpret_cast<std::string*>(m.WParam));
  }
};

// Members are destroyed in reverse order: base_ goes first and dir_ last, so the folder object
// outlives those built on its path.
class Objects : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_test::core_app();
    ASSERT_TRUE(zlib_.load(kv::utf8_to_utf16(dir_.path())));
    // The globals point into this fixture, so TearDown clears them before the members are
    // destroyed.
    kv::g_dll_zlib = &zlib_;
    kv::g_fun_zlib = &gz_;
    kv::make_dirs(dir_.path() + "/program");
    kv::make_dirs(dir_.path() + "/appdata");
    base_ = std::make_unique<kv::Trun_base>(dir_.path() + "/program", dir_.path() + "/appdata");
    // The user's folders must exist before a test packs or unpacks, since both work below
    // get_temp_dir. The assertion after this stops the test if they are missing.
    base_->make_user_folders(7);
    ASSERT_TRUE(kv::dir_exists(base_->get_temp_dir(false)));
  }
  void TearDown() override {
    kv::g_fun_zlib = nullptr;
    kv::g_dll_zlib = nullptr;
  }
  std::string src(const std::string& name) { return dir_.path() + "/" + name; }

  kvtest::TempDir dir_;
  kv::Tdll_zlib zlib_;
  kv::Tfun_zlib gz_;
  std::unique_ptr<kv::Trun_base> base_;
};

TEST_F(Objects, TwoPicturesArePackedAndUnpackedByteForByteWithTheirNumbers) {
  ChatWindow chat;
  // The escape ends at 'P', which is not a hex digit, so the first byte is 0x89. The second
  // picture, at 70000 bytes, is longer than a 16-bit length can express (65535).
  const std::string png = "\x89PNG picture one", jpg = std::string(70000, 'j');
  write_all(src("a.png"), png);
  write_all(src("b.jpg"), jpg);
  kv::Tfun_customobj_group group(chat.Handle(), base_.get());
  group.add_object(src("a.png"), 1, false);
  // The last argument asks for the source to be deleted once packed: a.png passes false and must
  // survive, b.jpg passes true and must be gone.
  group.add_object(src("b.jpg"), 2, true);
  std::string name, path;
  ASSERT_EQ(group.pack(name, path), 2);
  EXPECT_TRUE(kv::is_package_name(name));
  // get_temp_dir(true) ends with the separator, so names are appended directly;
  // get_temp_dir(false) leaves it off and matches what dir_name returns.
  EXPECT_EQ(path, base_->get_temp_dir(true) + name + ".velz");
  // No message loop runs between pack and this check, so the notice has to reach the window before
  // pack returns.
  ASSERT_EQ(chat.packed, std::vector<std::string>{path});
  EXPECT_TRUE(kv::file_exists(src("a.png")));
  EXPECT_FALSE(kv::file_exists(src("b.jpg"))) << "delete_after removes the source";
  // A successful pack empties the group, which is why the second pack further down finds nothing
  // and returns 0.
  EXPECT_EQ(group.count(), 0u);

  kv::Tfun_customobj_ungroup ungroup(base_.get());
  ASSERT_EQ(ungroup.unpack(path, chat.Handle()), 2);
  ASSERT_EQ(chat.unpacked.size(), 2u);
  for (const auto& [file, number] : chat.unpacked) {
    SCOPED_TRACE(file);
    EXPECT_EQ(kv::dir_name(file), base_->get_temp_dir(false));
    // The number decides which content is expected, so this loop does not depend on the order of
    // delivery.
    EXPECT_EQ(read_all(file), number == 1 ? png : jpg);
    EXPECT_NE(kv::base_name(file), number == 1 ? "1.png" : "2.jpg") << "a new name";
    EXPECT_EQ(file.substr(file.size() - 4), number == 1 ? ".png" : ".jpg");
  }
  // Unpacking again gives new files and never replaces the first ones.
  ASSERT_EQ(ungroup.unpack(path, chat.Handle()), 2);
  // The vector now holds four entries: 0 and 1 from the first run, 2 and 3 from the second. Entry
  // 0 is taken to be the png, so here the order in which objects were added does matter.
  EXPECT_NE(chat.unpacked[2].first, chat.unpacked[0].first);
  EXPECT_EQ(read_all(chat.unpacked[0].first), png);

  // Nothing to pack: no package.
  std::string none_name, none_path;
  EXPECT_EQ(group.pack(none_name, none_path), 0);
  EXPECT_EQ(chat.packed.size(), 1u);
}

TEST_F(Objects, ForgedEntriesAndPackageNamesAreRefused) {
  // Entries as a sender could write them; only "<digits>.<ext>" reaches the window.
  write_all(src("ok.gif"), "gif");
  write_all(src("other.txt"), "text");
  const std::string guid = "0A1B2C3D-0000-4000-8000-00000000ABCD";
  const std::string package = base_->get_temp_dir(true) + guid + ".velz";
  // The package is written with the encoder directly, because this allows entry names to be chosen
  // freely.
  kv::Tfmt_velz_encode w;
  w.create(kv::utf8_to_utf16(package).c_str());
  w.add_file(kv::utf8_to_utf16(src("ok.gif")), u"3.gif");
  // Three bad names follow the good one: a path that climbs out of the folder, a name without
  // digits and a number without an extension. They are skipped without failing the package, so
  // unpack still returns 1.
  w.add_file(kv::utf8_to_utf16(src("other.txt")), u"../x");
  w.add_file(kv::utf8_to_utf16(src("other.txt")), u"x.png");
  w.add_file(kv::utf8_to_utf16(src("other.txt")), u"4.");
  w.close();
  ChatWindow chat;
  kv::Tfun_customobj_ungroup ungroup(base_.get());
  ASSERT_EQ(ungroup.unpack(package, chat.Handle()), 1);
  ASSERT_EQ(chat.unpacked.size(), 1u);
  EXPECT_EQ(chat.unpacked[0].second, 3u);
  EXPECT_FALSE(kv::file_exists(base_->get_temp_dir(false) + "/../x"));
  EXPECT_FALSE(kv::file_exists(base_->get_user_dir(false) + "/x"));

  // A package whose name is not a GUID is not opened.
  const std::string renamed = base_->get_temp_dir(true) + "not-a-guid.velz";
  // A hard link gives the same bytes a second name, so only the name can account for the refusal.
  ASSERT_EQ(::link(package.c_str(), renamed.c_str()), 0);
  EXPECT_EQ(ungroup.unpack(renamed, chat.Handle()), 0);

  struct Row {
    const char* text;
    bool package;
    bool entry;
    uint32_t number;
  };
  const Row rows[] = {
      {"0A1B2C3D-0000-4000-8000-00000000ABCD", true, false, 0},
      {"0a1b2c3d-0000-4000-8000-00000000abcd", true, false, 0},
      {"{0A1B2C3D-0000-4000-8000-00000000ABC}", false, false, 0},
      {"0A1B2C3D-0000-4000-8000-00000000ABCG", false, false, 0},
      {"12.png", false, true, 12},
      {"7.gif", false, true, 7},
      {".png", false, false, 0},
      {"1.", false, false, 0},
      {"1a.png", false, false, 0},
      {"1.p/ng", false, false, 0},
      {"1234567890.png", false, false, 0},
  };
  // The braced text has 37 characters instead of 36, and the next one ends in G, which is not a
  // hex digit. 1234567890 is refused although it would fit in uint32_t (at most 4294967295).
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(kv::is_package_name(r.text), r.package);
    uint32_t n = 0;
    EXPECT_EQ(kv::object_entry_number(r.text, n), r.entry);
    if (r.entry) {
      EXPECT_EQ(n, r.number);
    }
  }
}

// Route, target and kind are the same in each packet, so the handler's different outcomes come
// from the name alone.
std::vector<uint8_t> routed(const std::string& name) {
  kv::tag_routed_notice n;
  n.route = 0;
  n.target = 9;
  n.kind = 1;
  n.name = name;
  std::vector<uint8_t> p(kv::kRoutedNoticeSize);
  kv::write_routed_notice(p.data(), n);
  return p;
}

TEST(ObjectList, CommandThirtyTwoFindsItsPackageAndReachesTheMainWindow) {
  sesstest::ClientContext c;
  kv::Trun_objectlist list;
  kv::g_objectlist = &list;
  // The first argument selects the message: 0 leads to KVM_OBJECT_OF_USER, 1 to
  // KVM_OBJECT_OF_CLUB, and 5 to none. The third is the owner, which arrives as wparam, here 11.
  list.add_object(0, "user-package", 11, 100);
  list.add_object(1, "club-package", 40, 101);
  list.add_object(5, "odd-package", 12, 102);
  struct Row {
    const char* name;
    uint32_t msg;
    uint32_t owner;
  };
  const Row rows[] = {
      {"user-package", kv::KVM_OBJECT_OF_USER, 11},
      {"user-package", kv::KVM_OBJECT_OF_USER, 11},  // the same 32 again
      {"club-package", kv::KVM_OBJECT_OF_CLUB, 40},
      {"odd-package", 0, 0},
      {"nobody-announced", 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    c.receiver.got.clear();
    std::vector<uint8_t> p = routed(r.name);
    kv::on_cmd_object_done(c.protocol.get(), p.data(), static_cast<uint32_t>(p.size()));
    // A row that expects a message stops pumping as soon as it arrives, with 3000 as the limit. A
    // row that expects silence has to use up its whole wait, so that one is kept at 5.
    kv_test::pump_until([&] { return !c.receiver.got.empty(); }, r.msg ? 3000 : 5);
    if (r.msg == 0) {
      EXPECT_TRUE(c.receiver.got.empty());
      continue;
    }
    ASSERT_EQ(c.receiver.got.size(), 1u);
    EXPECT_EQ(c.receiver.got[0].msg, r.msg);
    EXPECT_EQ(c.receiver.got[0].wparam, r.owner);
    EXPECT_EQ(c.receiver.got[0].text1, r.name) << "the name copy the main window's fetch reads";
  }
  // A short packet is read as nothing.
  std::vector<uint8_t> p = routed("user-package");
  c.receiver.got.clear();
  // The buffer is still full size; only the length passed is short, so the handler must go by that
  // length.
  kv::on_cmd_object_done(c.protocol.get(), p.data(), 91);
  kv_test::pump_until([] { return false; }, 5);
  EXPECT_TRUE(c.receiver.got.empty());
  kv::g_objectlist = nullptr;

  // The list keeps the newest packages only.
  for (uint32_t i = 0; i < kv::kObjectListLimit + 10; ++i) list.add_object(0, "p" + std::to_string(i), 1, i);
  // With the three packages from above, 13 more than the limit were added. p0 is among those
  // dropped, while the last one, numbered limit + 9, is still found.
  EXPECT_EQ(list.size(), kv::kObjectListLimit);
  kv::tag_object_data d;
  EXPECT_FALSE(list.find_by_name("p0", d));
  EXPECT_TRUE(list.find_by_name("p" + std::to_string(kv::kObjectListLimit + 9), d));
}

struct Queued {
  uint32_t kind;
  std::string local;
  std::string form;
  kv::tag_http_task task;
};

TEST_F(Objects, BroadcastPackagesAreWrittenWholeQueuedAndRemovedByTheirSaveName) {
  base_->my_uid = 7;
  base_->set_web_password("tok");
  std::vector<Queued> queued;
  kv::Trun_broadcast list(
      [&](uint32_t kind, const std::u16string& local, const std::u16string& form,
          std::unique_ptr<kv::tag_http_task> t) {
        // The task is copied by value because the unique_ptr frees the original when the callback
        // returns.
        queued.push_back({kind, kv::utf16_to_utf8(local), kv::utf16_to_utf8(form), *t});
      },
      base_.get());
  const std::vector<uint8_t> outer(9000, 0x5A);
  // The 3 comes back as the task's caller, and the package's number, 1, as its id.
  ASSERT_TRUE(list.send_packet(outer, 3));
  kv::tag_broadcast_package* empty = list.new_package(100);
  EXPECT_EQ(empty->number, 2u);
  ASSERT_TRUE(list.upload_package(empty, 19, 0));  // length left at 0: an empty file, still queued
  ASSERT_EQ(queued.size(), 2u);
  const Queued& q = queued[0];
  EXPECT_EQ(q.kind, 19u);
  EXPECT_EQ(q.task.kind, 19u);
  EXPECT_EQ(q.task.sub_kind, 2u);
  EXPECT_EQ(q.task.id, 1u);
  EXPECT_EQ(q.task.caller, 3u);
  const std::string save = kv::utf16_to_utf8(q.task.remote_name);
  // 36 characters of GUID and 5 of ".bdms" make 41.
  ASSERT_EQ(save.size(), 41u);
  EXPECT_TRUE(kv::is_package_name(save.substr(0, 36)));
  EXPECT_EQ(save.substr(36), ".bdms");
  // The user id and password in the form are those set on base_ at the start of the test, before
  // anything is sent.
  EXPECT_EQ(q.form, "savename=" + save + "&userid=7&userpw=tok");
  EXPECT_EQ(kv::dir_name(q.local), base_->get_temp_dir(false));
  EXPECT_EQ(read_all(q.local), std::string(outer.begin(), outer.end()));
  EXPECT_EQ(read_all(queued[1].local), "");

  // Letter case counts; the right name removes the package and its file.
  std::string upper = save;
  // The cast to unsigned char is needed because toupper is undefined for negative char values
  // other than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (upper != save) {
    list.remove_package_by_file(upper);
    EXPECT_EQ(list.count(), 2u);
  }
  list.remove_package_by_file(save);
  EXPECT_EQ(list.count(), 1u);
  EXPECT_FALSE(kv::file_exists(q.local));
  // Numbers keep growing after removals.
  EXPECT_EQ(list.new_package(1)->number, 3u);

  // A package that cannot be written is not queued.
  ASSERT_EQ(chmod(base_->get_temp_dir(false).c_str(), 0500), 0);
  // Root can write to the folder despite mode 0500, so the failure can only be provoked as an
  // ordinary user.
  if (geteuid() != 0) {
    EXPECT_FALSE(list.send_packet(outer, 0));
    EXPECT_EQ(queued.size(), 2u);
  }
  chmod(base_->get_temp_dir(false).c_str(), 0700);
}

}  // namespace
