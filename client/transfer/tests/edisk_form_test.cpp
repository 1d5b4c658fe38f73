// The cloud-disk window over a small listing: the folder tree and file list it builds, the menu and
// toolbar states of each selection, the search panel, the saved sizes, the refusals and questions
// in front of each operation (with the web requests it sends, or not), the notices of other users'
// work, and the progress window's reports.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTreeWidgetItem>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/foundation/langres.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "client/session/directory_messages.h"
#include "client/transfer/core/dll_kvweb.h"
#include "client/transfer/core/edisk_http.h"
#include "client/transfer/core/http_download.h"
#include "client/transfer/edisk_form.h"
#include "client/transfer/edisk_progress_form.h"
#include "client/transfer/edisk_transfer.h"
#include "client/transfer/tests/transfer_test_support.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

using kvtransfer_test::Recorder;

// One call of the send_request hook, kept as the window made it. The tests compare value with the
// kEdiskRequest constant whose reply they then feed back.
struct SentRequest {
  std::u16string script, query;
  uint32_t value;
};

// Runs the window without server or user: the hooks record what would be sent, FakeDialogs answers
// the boxes, and the settings live in a map. The test and the window work on the same cache_, so a
// test can change the listing behind an open window and then send the message that makes it
// redraw.
class EdiskWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_test::core_app();
    lang_.set_lang_dir(join_path(kvtransfer_test::build_dir(), "i18n/1033"));
    ASSERT_TRUE(lang_.load_language_file());
    g_langres = &lang_;
    set_services_for_test(SystemServices{nullptr, nullptr, nullptr, &dialogs_, nullptr});
    // hooks() returns one object shared by the whole process, so it is copied here and put back in
    // TearDown; otherwise lambdas holding a dead fixture would stay installed for later tests.
    saved_hooks_ = Tfrm_ediskform::hooks();
    Tedisk_form_hooks& h = Tfrm_ediskform::hooks();
    h = Tedisk_form_hooks();
    // The set is looked up at the moment of the question, so a test can erase or insert a number
    // while the window is open and the next operation sees it.
    h.has_right = [this](int n) { return rights_.count(n) > 0; };
    h.send_request = [this](const std::u16string& s, const std::u16string& q, uint32_t v) {
      sent_.push_back({s, q, v});
    };
    // A notice becomes one string in the order type, path, size, kind. The new folder \docs\new in
    // the shared area reads "0 \docs\new 0 2", which lets a test compare the full list at once.
    h.send_notice = [this](uint32_t type, const std::string& path, uint32_t size, uint16_t kind) {
      notices_.push_back(std::to_string(type) + " " + path + " " + std::to_string(size) + " " + std::to_string(kind));
    };
    // The last field is the folder flag, written by to_string as 0 or 1, so a renamed file ends in
    // 0.
    h.send_rename_notice = [this](uint32_t type, const std::string& from, const std::string& to, bool folder) {
      notices_.push_back("rename " + std::to_string(type) + " " + from + " " + to + " " + std::to_string(folder));
    };
    // Returning false stands for a cancelled prompt and leaves *value alone. A test that wants an
    // answer has to set both answer_given_ and answer_.
    h.input_query = [this](QWidget*, const QString&, const QString&, QString* value) {
      if (!answer_given_) return false;
      *value = answer_;
      return true;
    };
    // A key not yet written gives the caller's default. Reading and writing build the same
    // "section/key" string, so what one window saves the next window of the same test reads back.
    h.read_int = [this](const char* s, const char* k, int d) {
      auto it = ints_.find(std::string(s) + "/" + k);
      return it == ints_.end() ? d : it->second;
    };
    h.write_int = [this](const char* s, const char* k, int v) { ints_[std::string(s) + "/" + k] = v; };
    h.read_text = [](const char*, const char*) { return QString(); };
    h.write_text = [](const char*, const char*, const QString&) {};
    // The tests start with these rights and take single ones away: 15 stops an upload, 16 stops
    // creating and deleting folders, 20 hides an area's content.
    for (int n = 14; n <= 20; ++n) rights_.insert(n);
    rights_.insert(8);
    fill_listing();
  }
  // Separate from SetUp so that a test can clear the cache and fill it again. The shared files add
  // up to 100 + 2048 + 5 = 2153 bytes, the sum behind the usage label and the used() checks
  // further down.
  void fill_listing() {
    // The listing: shared disk with folders \docs, \docs\old, \lost\deep (its parent missing)
    // and files at the top, in \docs and in \docs\old.
    cache_.add_folder_now(u"\\docs", kDiskShared);
    cache_.add_folder_now(u"\\docs\\old", kDiskShared);
    cache_.add_folder_now(u"\\lost\\deep", kDiskShared);
    cache_.add_file_now(u"\\top.txt", kDiskShared, 100);
    cache_.add_file_now(u"\\docs\\plan.txt", kDiskShared, 2048);
    cache_.add_file_now(u"\\docs\\old\\2019.doc", kDiskShared, 5);
    cache_.add_file_now(u"\\mine.pdf", kDiskPersonal, 10);
    cache_.sort(kDiskShared);
    cache_.update_used_share();
    cache_.update_used_personal();
    cache_.set_quota(kQuotaShared, 100);
    cache_.set_quota(kQuotaPersonal, 1);
  }
  // The window goes first, while the hooks, the services, the language table and the cache it was
  // built on still exist. form_ may be null here, which delete accepts.
  void TearDown() override {
    delete form_;
    Tfrm_ediskform::hooks() = saved_hooks_;
    restore_real_services();
    g_langres = nullptr;
  }
  // A second call replaces the window by a new one built from the cache as it is now. Tree and
  // list items fetched before the call are dangling afterwards and must be looked up again.
  Tfrm_ediskform* open(uint32_t disk_type = kDiskShared) {
    delete form_;
    form_ = create_form<Tfrm_ediskform>(nullptr, nullptr, &cache_);
    form_->show();
    form_->select_disk_type(disk_type);
    return form_;
  }
  // Gives the direct children in their shown order, without descending. The node must not be null,
  // so a result of node_of can be passed only for a folder known to be in the tree.
  QStringList tree_texts(QTreeWidgetItem* node) const {
    QStringList out;
    for (int i = 0; i < node->childCount(); ++i) out << node->child(i)->text(0);
    return out;
  }
  // Column 4 holds the full path while column 0 holds the bare name, so files of the same name in
  // different folders stay distinguishable.
  QStringList list_paths() const {
    QStringList out;
    for (int i = 0; i < form_->lvw_filelist->topLevelItemCount(); ++i)
      out << form_->lvw_filelist->topLevelItem(i)->text(4);
    return out;
  }
  // Walks the whole tree and compares the entry behind the node, not its caption, so "\docs\old"
  // is found at whatever depth it hangs. Null means that the folder has no node, which the
  // deletion test relies on.
  QTreeWidgetItem* node_of(std::u16string_view path) const {
    QTreeWidgetItemIterator it(form_->tvw_edisklist);
    for (; *it; ++it) {
      const tag_edisk_node* e = form_->entry_of(*it);
      if (e != nullptr && e->path == path) return *it;
    }
    return nullptr;
  }
  // Calls the change handler and the menu update directly, so the file list and the button states
  // are current on return without pumping events. It leaves popup_component alone; tests of rename
  // and delete set that themselves.
  void select_node(QTreeWidgetItem* node) {
    form_->tvw_edisklist->setCurrentItem(node);
    form_->tvw_edisklistChange(nullptr);
    form_->update_tree_menu();
  }
  // Expected wording is taken from the loaded language file, so the tests check which text is
  // shown and do not depend on how it is phrased.
  QString text(const char* key) const { return QString::fromStdU16String(get_text_or_empty(key)); }
  // The boxes come in the order they were shown and pile up until a test clears dialogs_.boxes,
  // hence the clear() in front of a step whose boxes are counted.
  QStringList box_texts() const {
    QStringList out;
    for (const auto& b : dialogs_.boxes) out << b.text;
    return out;
  }

  // g_langres points at this member from SetUp to TearDown, so it has to outlive the window.
  Tres_langres lang_;
  FakeDialogs dialogs_;
  Tedisk_form_hooks saved_hooks_;
  std::set<int> rights_;
  std::vector<SentRequest> sent_;
  std::vector<std::string> notices_;
  std::map<std::string, int> ints_;
  bool answer_given_ = false;
  QString answer_;
  Trun_edisklist cache_;
  // Owned by the fixture through a plain pointer. A test that deletes or closes the window itself
  // must set it to null, or open() or TearDown would delete it a second time.
  Tfrm_ediskform* form_ = nullptr;
};

TEST_F(EdiskWindow, TheTreeHoldsTheFoldersAndTheAreaNodeListsTheTopFiles) {
  open();
  ASSERT_EQ(form_->tvw_edisklist->topLevelItemCount(), 1);
  QTreeWidgetItem* area = form_->tvw_edisklist->topLevelItem(0);
  EXPECT_EQ(area->text(0), text("ediskform_sharedircap"));
  // A folder whose parent is not listed hangs under the area node.
  EXPECT_EQ(tree_texts(area), (QStringList{QStringLiteral("docs"), QStringLiteral("deep")}));
  EXPECT_EQ(tree_texts(node_of(u"\\docs")), QStringList{QStringLiteral("old")});
  // The area node lists the files lying directly at the top: plan.txt in \docs is left out, and so
  // is \mine.pdf, which belongs to the personal area.
  select_node(area);
  EXPECT_EQ(list_paths(), QStringList{QStringLiteral("\\top.txt")});
  select_node(node_of(u"\\docs"));
  EXPECT_EQ(list_paths(), QStringList{QStringLiteral("\\docs\\plan.txt")});
  QTreeWidgetItem* row = form_->lvw_filelist->topLevelItem(0);
  EXPECT_EQ(row->text(0), QStringLiteral("plan.txt"));
  EXPECT_EQ(row->text(1), QStringLiteral("2.00 KB"));
  EXPECT_EQ(row->text(3), QStringLiteral("txt"));
  EXPECT_EQ(form_->Caption.get(), text("ediskform_title") + QStringLiteral(" - ") + text("ediskform_sharedircap"));
}

TEST_F(EdiskWindow, WithoutTheViewRightAnAreaShowsOnlyTheRefusal) {
  // Taken away before open(), because the tree is built there. The personal area does hold
  // \mine.pdf, so the empty list below comes from the missing right and not from an empty listing.
  rights_.erase(20);
  open(kDiskPersonal);
  QTreeWidgetItem* area = form_->tvw_edisklist->topLevelItem(0);
  EXPECT_EQ(tree_texts(area), QStringList{text("ediskform_edisk_nopure")});
  select_node(area);
  EXPECT_EQ(form_->lvw_filelist->topLevelItemCount(), 0);
  // An area with nothing listed shows its node alone.
  open(kDiskDept);
  EXPECT_EQ(form_->tvw_edisklist->topLevelItem(0)->childCount(), 0);
}

TEST_F(EdiskWindow, TheMenuFollowsTheSelection) {
  open();
  struct Row {
    const char16_t* node;  // null: the area node
    bool list_empty;
    bool download, rename, del;
  };
  // Put into the cache behind the open window; the open() that follows builds a new tree in which
  // node_of can find it.
  cache_.add_folder_now(u"\\empty", kDiskShared);
  open();
  const Row rows[] = {
      {nullptr, false, false, false, false},   // the area: upload and new folder only
      {u"\\docs", false, false, false, true},  // a folder with children: no rename
      {u"\\empty", true, false, true, true},   // an empty folder may be renamed
      {u"\\lost\\deep", true, false, true, true},
  };
  for (const Row& r : rows) {
    select_node(r.node == nullptr ? form_->tvw_edisklist->topLevelItem(0) : node_of(r.node));
    // The label names the row in a failure message, since the same checks run for four nodes.
    const std::string name = r.node == nullptr ? "area" : utf16_to_utf8(r.node);
    EXPECT_TRUE(form_->spt_upload->Enabled.get()) << name;
    EXPECT_TRUE(form_->spt_createdir->Enabled.get()) << name;
    EXPECT_EQ(form_->spt_download->Enabled.get(), r.download) << name;
    EXPECT_EQ(form_->spt_rename->Enabled.get(), r.rename) << name;
    EXPECT_EQ(form_->spt_delete->Enabled.get(), r.del) << name;
  }
  // A file chosen in the list enables all six; none chosen falls back to the tree's states.
  select_node(node_of(u"\\docs"));
  form_->lvw_filelist->setCurrentItem(form_->lvw_filelist->topLevelItem(0));
  form_->update_list_menu();
  EXPECT_TRUE(form_->spt_download->Enabled.get());
  EXPECT_TRUE(form_->spt_rename->Enabled.get());
  // Qt keeps the selection and the current item apart, and clearing one leaves the other. Both are
  // cleared so that no row can count as chosen.
  form_->lvw_filelist->clearSelection();
  form_->lvw_filelist->setCurrentItem(nullptr);
  form_->update_list_menu();
  // With no file chosen the state of \docs applies again, and a folder cannot be downloaded.
  EXPECT_FALSE(form_->spt_download->Enabled.get());
  EXPECT_FALSE(form_->mmu_edisk_move->Visible.get()) << "moving is not offered";
}

TEST_F(EdiskWindow, SearchPanel) {
  open();
  // The placeholder text searches nothing.
  form_->edt_search_edisk->setText(form_->placeholder);
  EXPECT_FALSE(form_->pnl_searchbg_edisk->isVisible());
  form_->edt_search_edisk->setText(QStringLiteral("nothing-like-it"));
  ASSERT_TRUE(form_->pnl_searchbg_edisk->isVisible());
  EXPECT_EQ(form_->pnl_searchbg_edisk->height(), Tfrm_ediskform::kSearchNoneHeight);
  EXPECT_FALSE(form_->tvw_searchlist_edisk->isVisible());
  EXPECT_EQ(form_->lbl_searchnull->text(), text("ediskform_searchnull"));
  // Capitals find the lower-case plan.txt, so the search ignores case. It also reaches into \docs
  // although no folder was selected.
  form_->edt_search_edisk->setText(QStringLiteral("PLAN"));
  ASSERT_EQ(form_->tvw_searchlist_edisk->topLevelItemCount(), 1);
  EXPECT_EQ(form_->tvw_searchlist_edisk->topLevelItem(0)->text(0), QStringLiteral("\\docs\\plan.txt"));
  // The panel grows with the hits: one hit gives one row height plus 2 pixels.
  EXPECT_EQ(form_->pnl_searchbg_edisk->height(), Tfrm_ediskform::kSearchRowHeight + 2);
  // Escape in the edit hides the panel.
  TMessage key;
  // The key message is built by hand and given straight to the edit's message procedure, so the
  // test needs no keyboard focus.
  key.Msg = WM_KEYDOWN;
  key.WParam = VK_ESCAPE;
  form_->search_edit_proc(key);
  EXPECT_FALSE(form_->pnl_searchbg_edisk->isVisible());
}

TEST_F(EdiskWindow, SizesSurviveClosing) {
  open();
  form_->lvw_filelist->setColumnWidth(2, 77);
  form_->resize(640, 480);
  form_->Close();
  // Lets the closing run to its end. After that the window is no longer the fixture's to delete,
  // so form_ is set to null before open() builds the next one.
  QApplication::processEvents();
  form_ = nullptr;
  // Checks the stored values first, then the reopened window, so a failure shows whether the
  // saving or the reading back went wrong.
  EXPECT_EQ(ints_["edisk/lvwc2"], 77);
  EXPECT_EQ(ints_["edisk/formw"], 640);
  open();
  EXPECT_EQ(form_->lvw_filelist->columnWidth(2), 77);
  EXPECT_EQ(form_->width(), 640);
  EXPECT_EQ(form_->height(), 480);
}

TEST_F(EdiskWindow, RenameRefusesTheSameAReservedAndATakenName) {
  open();
  select_node(node_of(u"\\docs"));
  form_->lvw_filelist->setCurrentItem(form_->lvw_filelist->topLevelItem(0));
  // Goes straight into the cache after the list was filled and without asking for a refresh; the
  // row chosen above is still plan.txt.
  cache_.add_file_now(u"\\docs\\taken.txt", kDiskShared, 1);
  struct Row {
    const char* answer;
    const char* box;  // null: no box
    bool sent;
  };
  // The row that sends must stay last. Its request remains pending, which would turn away the rows
  // after it, and the checks below the loop work on exactly this pending request.
  const Row rows[] = {
      {"  plan.txt ", nullptr, false},  // only blanks differ: the same name
      {"", nullptr, false},
      {"CON", "ediskform_renamemsg3", false},
      {"a/b", "ediskform_renamemsg3", false},
      {"taken.txt", "edisk_msgbox1", false},
      {"new plan.txt", nullptr, true},
  };
  for (const Row& r : rows) {
    dialogs_.boxes.clear();
    sent_.clear();
    answer_given_ = true;
    answer_ = QString::fromUtf8(r.answer);
    // Tells the handler which control the menu was opened on: the file list means the chosen file
    // (isdir=0 in the query), the tree means the selected folder.
    form_->popup_component = form_->lvw_filelist;
    form_->mmu_edisk_renameClick(nullptr);
    EXPECT_EQ(box_texts(), r.box ? QStringList{text(r.box)} : QStringList()) << r.answer;
    EXPECT_EQ(sent_.size(), r.sent ? 1u : 0u) << r.answer;
  }
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].script, u"edisk/fun_clouds_rename.php");
  // The query carries the paths in web form: "\docs\new plan.txt" turns into
  // "/docs/new%20plan.txt", with slashes for backslashes and the blank escaped. The notice to the
  // colleagues further down keeps the backslashes.
  EXPECT_EQ(sent_[0].query, u"isdir=0&disktype=0&oldname=/docs/plan.txt&newname=/docs/new%20plan.txt");
  EXPECT_EQ(sent_[0].value, kEdiskRequestRename);
  // While it runs, every folder request waits.
  dialogs_.boxes.clear();
  form_->mmu_edisk_createdirClick(nullptr);
  form_->mmu_edisk_deleteClick(nullptr);
  EXPECT_EQ(box_texts(), (QStringList{text("ediskform_waitfornext"), text("ediskform_waitfornext")}));
  // The reply renames the row and the entry and tells the area.
  KVM_WEB_REQUEST_RESULT.perform(form_, kEdiskRequestRename, true);
  // The reply has to end the pending state, or every later folder request would be answered with
  // the waiting box.
  EXPECT_TRUE(form_->no_request_pending());
  EXPECT_TRUE(list_paths().contains(QStringLiteral("\\docs\\new plan.txt")));
  // The second argument of find tells files from folders: false looks for a file, true for a
  // folder.
  EXPECT_NE(cache_.find(u"\\docs\\new plan.txt", false, kDiskShared), nullptr);
  EXPECT_EQ(notices_, std::vector<std::string>{"rename 0 \\docs\\plan.txt \\docs\\new plan.txt 0"});
}

TEST_F(EdiskWindow, FolderRequestsNeedTheirRightsAndValidNames) {
  open();
  rights_.erase(16);
  form_->mmu_edisk_createdirClick(nullptr);
  form_->popup_component = form_->tvw_edisklist;
  // The same missing right 16 must stop both operations, each with its own text and before a
  // request goes out.
  select_node(node_of(u"\\docs"));
  form_->mmu_edisk_deleteClick(nullptr);
  EXPECT_EQ(box_texts(), (QStringList{text("ediskform_nopurcrdir"), text("ediskform_nopurdel")}));
  EXPECT_TRUE(sent_.empty());
  rights_.insert(16);
  dialogs_.boxes.clear();
  answer_given_ = true;
  // A name made of dots would point at the parent folder; it is refused with the same box as a
  // reserved name such as CON.
  answer_ = QStringLiteral("..");
  form_->mmu_edisk_createdirClick(nullptr);
  EXPECT_EQ(box_texts(), QStringList{text("ediskform_renamemsg3")});
  // The blanks around the name are cut off, and the folder is created below the selected one: "
  // new " under \docs is sent as /docs/new.
  answer_ = QStringLiteral(" new ");
  form_->mmu_edisk_createdirClick(nullptr);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].query, u"disktype=0&pathname=/docs/new");
  KVM_WEB_REQUEST_RESULT.perform(form_, kEdiskRequestMkdir, true);
  // The new node appears ahead of "old" among the children of \docs.
  EXPECT_EQ(tree_texts(node_of(u"\\docs")).first(), QStringLiteral("new"));
  EXPECT_EQ(notices_, std::vector<std::string>{"0 \\docs\\new 0 2"});
  // A failed request shows its box and changes nothing.
  answer_ = QStringLiteral("other");
  form_->mmu_edisk_createdirClick(nullptr);
  // Cleared between the click and the reply, so the box found afterwards can come only from the
  // failed reply.
  dialogs_.boxes.clear();
  KVM_WEB_REQUEST_RESULT.perform(form_, kEdiskRequestMkdir, false);
  EXPECT_EQ(box_texts(), QStringList{text("edisk_msgbox4")});
  // The folder enters the cache with a successful reply, not with the request, so a failure has
  // nothing to undo.
  EXPECT_EQ(cache_.find(u"\\docs\\other", true, kDiskShared), nullptr);
}

TEST_F(EdiskWindow, DeletingAFolderTakesWhatLiesInsideFromTheCache) {
  open();
  select_node(node_of(u"\\docs"));
  form_->popup_component = form_->tvw_edisklist;
  // The answer the fake gives to the confirmation. Setting No first proves that the question comes
  // before the request.
  dialogs_.next_answer = IDNO;
  form_->mmu_edisk_deleteClick(nullptr);
  EXPECT_EQ(box_texts(), QStringList{text("edisk_deldirconfmsg")});
  EXPECT_TRUE(sent_.empty()) << "No sends nothing";
  dialogs_.next_answer = IDYES;
  form_->popup_component = form_->tvw_edisklist;
  form_->mmu_edisk_deleteClick(nullptr);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].query, u"isdir=1&disktype=0&filename=/docs");
  KVM_WEB_REQUEST_RESULT.perform(form_, kEdiskRequestDelete, true);
  EXPECT_EQ(node_of(u"\\docs"), nullptr);
  EXPECT_EQ(node_of(u"\\docs\\old"), nullptr);
  for (const char16_t* p : {u"\\docs\\plan.txt", u"\\docs\\old\\2019.doc"})
    EXPECT_EQ(cache_.find(p, false, kDiskShared), nullptr) << utf16_to_utf8(p);
  EXPECT_EQ(cache_.find(u"\\docs\\old", true, kDiskShared), nullptr);
  // The used total must fall along with the files: 2153 - 2048 - 5 leaves the 100 bytes of
  // top.txt.
  EXPECT_EQ(cache_.used(kDiskShared), 100u);
  // One notice for the folder is enough; the subfolder and the files inside are not reported one
  // by one.
  EXPECT_EQ(notices_, std::vector<std::string>{"0 \\docs 0 3"});
}

TEST_F(EdiskWindow, UploadsAreRefusedForAnEmptyFileTheQuotaAndWithoutTheRight) {
  kvtest::TempDir dir("edisk_form");
  const std::string empty = dir.file("empty.txt"), big = dir.file("big.bin"), same = dir.file("plan.txt");
  std::ofstream(empty).close();
  // The temporary stream is destroyed at the end of the statement, which writes the file out
  // before upload_file looks at its size.
  std::ofstream(big, std::ios::binary) << std::string(2000, 'x');
  // Name and size both match the listed \docs\plan.txt of 2048 bytes, which is what brings up the
  // question further down.
  std::ofstream(same, std::ios::binary) << std::string(2048, 'x');
  open(kDiskPersonal);
  cache_.set_quota(kQuotaPersonal, 0);  // a quota of 0 takes nothing
  EXPECT_FALSE(form_->upload_file(QString::fromStdString(big)));
  // Even with a quota of 0 the empty file gets its own refusal, not the one about size.
  EXPECT_FALSE(form_->upload_file(QString::fromStdString(empty)));
  EXPECT_EQ(box_texts(), (QStringList{text("ediskform_istoobig"), text("ediskform_fileisnull")}));
  open(kDiskShared);
  dialogs_.boxes.clear();
  rights_.erase(15);
  EXPECT_FALSE(form_->upload_file(QString::fromStdString(big)));
  EXPECT_EQ(box_texts(), QStringList{text("ediskform_nopurwrite")});
  rights_.insert(15);
  // A file of the same name and size anywhere in the area is asked about; No sends nothing.
  dialogs_.boxes.clear();
  dialogs_.next_answer = IDNO;
  // The upload would go to the top of the area while the listed plan.txt lies in \docs, so the
  // question shows that the search covers more than the target folder.
  select_node(form_->tvw_edisklist->topLevelItem(0));
  EXPECT_FALSE(form_->upload_file(QString::fromStdString(same)));
  // The low four bits of message box flags hold the button set, so the mask cuts off the icon and
  // default-button bits before the comparison.
  ASSERT_EQ(dialogs_.boxes.size(), 1u);
  // The question offers Yes and No (No the default), so it can be answered Yes.
  EXPECT_EQ(dialogs_.boxes[0].flags & 0xFu, MB_YESNO);
  EXPECT_NE(dialogs_.boxes[0].flags & MB_DEFBUTTON2, 0u);
  EXPECT_NE(dialogs_.boxes[0].flags & MB_ICONQUESTION, 0u);
  // Dropping a folder uploads nothing and says nothing.
  dialogs_.boxes.clear();
  form_->on_drop({QString::fromStdString(dir.path())});
  EXPECT_TRUE(dialogs_.boxes.empty());
}

TEST_F(EdiskWindow, QuotaAndListingMessagesRedraw) {
  open();
  // 2153 bytes divided by 1024 is 2.10 KB; the quota is set in megabytes, so 100 shows as 100.00
  // MB.
  EXPECT_EQ(form_->usage_label, QStringLiteral("2.10 KB / 100.00 MB ( 100 MB )"));
  cache_.set_quota(kQuotaShared, 0);
  // The cache was changed without telling the window; this message makes it work out the label and
  // the bar again.
  form_->Perform(KVM_OWN_RIGHTS, 0, 0);
  EXPECT_EQ(form_->usage_label, QStringLiteral("2.10 KB /  0 bytes ( 0 MB )"));
  EXPECT_GE(form_->usage_ratio, 1.0f) << "a quota of 0 is a full bar";
  // The listing parsed after sign-in rebuilds the open window.
  cache_.add_folder_now(u"\\fresh", kDiskShared);
  cache_.sort(kDiskShared);
  // perform runs the handler before it returns, so the tree can be checked at once without
  // pumping.
  KVM_EDISK_LISTED.perform(form_, kDiskShared);
  EXPECT_NE(node_of(u"\\fresh"), nullptr);
}

TEST_F(EdiskWindow, NoticesOfOtherUsersChangeTheShownArea) {
  open();
  select_node(node_of(u"\\docs"));
  auto notice = std::make_unique<tag_edisk_notice>();
  notice->kind = kEdiskFileAdded;
  std::strcpy(notice->path, "\\docs\\new.txt");
  notice->value = 9;
  // The notice is posted and its ownership goes with the message, so it takes effect only once the
  // event loop runs; pump_until runs the loop until the row shows.
  KVM_EDISK_SHARE_NOTICE.post(form_->Handle(), std::move(notice));
  ASSERT_TRUE(kv_test::pump_until([&] { return list_paths().contains(QStringLiteral("\\docs\\new.txt")); }));
  // Posted after the added file has shown, because the rename needs the entry \docs\new.txt to
  // exist.
  auto rename = std::make_unique<tag_edisk_rename_notice>();
  rename->disk_type = kDiskShared;
  std::strcpy(rename->old_path, "\\docs\\new.txt");
  std::strcpy(rename->new_path, "\\docs\\newer.txt");
  KVM_EDISK_RENAME_NOTICE.post(form_->Handle(), std::move(rename));
  ASSERT_TRUE(kv_test::pump_until([&] { return list_paths().contains(QStringLiteral("\\docs\\newer.txt")); }));
  EXPECT_NE(cache_.find(u"\\docs\\newer.txt", false, kDiskShared), nullptr);
  // The 9 bytes of the new file join the 2153 already there, and the rename leaves the sum at
  // 2162.
  EXPECT_EQ(cache_.used(kDiskShared), 2048u + 100 + 5 + 9);
}

TEST_F(EdiskWindow, TheProgressFormShowsTheNameAndForwardsOneUploadEnd) {
  kvtest::TempDir dir("edisk_progress");
  // Takes the place of the cloud-disk window and counts the messages the progress forms send to
  // it.
  Recorder disk;
  // A TCP download shows the final name, without ".tmp".
  auto* down = create_form<Tfrm_edisk_progress_form>(nullptr, false, disk.Handle());
  Tfun_edisk_transfer task(0, kDiskShared, 1, 0);
  task.prepare_download(dir.file("report.pdf"), "\\report.pdf");
  KVM_EDISK_TASK_READY.perform(down, &task);
  EXPECT_EQ(down->lbl_filename->text(), QStringLiteral("report.pdf"));
  KVM_EDISK_TASK_DONE.perform(down, &task);
  EXPECT_TRUE(down->finished);
  delete down;
  // A finished upload hands its end on once, however often it is told.
  auto* up = create_form<Tfrm_edisk_progress_form>(nullptr, true, disk.Handle());
  Tfun_edisk_transfer sent(0, kDiskShared, 1, 0);
  KVM_EDISK_TASK_DONE.perform(up, &sent);
  KVM_EDISK_TASK_DONE.perform(up, &sent);
  ASSERT_TRUE(kv_test::pump_until([&] { return disk.count_of(KVM_EDISK_UPLOAD_STORED) == 1; }));
  // The wait above ends with the first message. Another round of events gives a second one the
  // chance to arrive before the count is checked again.
  QApplication::processEvents();
  EXPECT_EQ(disk.count_of(KVM_EDISK_UPLOAD_STORED), 1u);
  // An HTTP download done in its first report finishes there; a failed one stays open.
  auto* http = create_form<Tfrm_edisk_progress_form>(nullptr, false, disk.Handle());
  // A position equal to the total, 500 of 500, counts as complete, even when no earlier report
  // came.
  http->Perform(kNotifyProgress, 500, 500);
  EXPECT_TRUE(http->finished);
  auto* failed = create_form<Tfrm_edisk_progress_form>(nullptr, false, disk.Handle());
  kNotifyEnd.perform(failed, 0, nullptr);
  EXPECT_FALSE(failed->finished);
  EXPECT_TRUE(failed->failed);
  EXPECT_EQ(failed->but_cancel->text(), text("ediskform_but_cancel1"));
  delete failed;
}

// The download dialog's loop handles what arrives meanwhile: a colleague's removal of the file or
// the listing the lost connection clears frees the entry the download was asked for. Once the
// dialog returns the window finds it gone, says so and starts nothing; a file still listed is
// downloaded.
TEST_F(EdiskWindow, ADownloadWhoseFileGoesWhileItsDialogIsOpenStartsNothing) {
  struct Row {
    const char* name;
    // Runs inside the loop of the save dialog, after the file was chosen and before the window
    // gets the path back.
    std::function<void()> meanwhile;
    bool gone;
  };
  const std::vector<Row> rows = {
      {"a colleague removes the file",
       [this] {
         auto notice = std::make_unique<tag_edisk_notice>();
         notice->kind = kEdiskFileRemoved;
         std::strcpy(notice->path, "\\docs\\plan.txt");
         KVM_EDISK_SHARE_NOTICE.post(form_->Handle(), std::move(notice));
       },
       true},
      {"the lost connection clears the listing",
       [this] {
         // The entries are freed first and the three areas told afterwards, so the window redraws
         // from an empty listing. send, unlike post, is handled before the dialog returns.
         cache_.clear();
         for (uint32_t type : {kDiskShared, kDiskDept, kDiskPersonal}) KVM_EDISK_LISTED.send(form_->Handle(), type);
       },
       true},
      {"a colleague removes another file",
       [this] {
         // The counter-case: the listing changes here too, but the chosen file stays, so the
         // download must start.
         auto notice = std::make_unique<tag_edisk_notice>();
         notice->kind = kEdiskFileRemoved;
         std::strcpy(notice->path, "\\top.txt");
         KVM_EDISK_SHARE_NOTICE.post(form_->Handle(), std::move(notice));
       },
       false},
  };
  kvtest::TempDir dir("edisk_gone");
  // Progress windows are top-level widgets that the test gets no pointer to, so they are picked
  // out by type, and hidden ones are not counted.
  const auto progress_windows = [] {
    std::vector<Tfrm_edisk_progress_form*> out;
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* p = dynamic_cast<Tfrm_edisk_progress_form*>(top); p != nullptr && p->isVisible()) out.push_back(p);
    return out;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The previous row removed entries, so the listing is built anew; without the clear() the
    // files would be added to what was left.
    cache_.clear();
    fill_listing();
    dialogs_.boxes.clear();
    open();
    select_node(node_of(u"\\docs"));
    ASSERT_EQ(list_paths(), QStringList{QStringLiteral("\\docs\\plan.txt")});
    form_->lvw_filelist->setCurrentItem(form_->lvw_filelist->topLevelItem(0));
    dialogs_.next_path = QString::fromStdString(dir.file("plan.txt"));
    // Several rounds of events let the posted notice arrive, along with whatever its handling
    // posts in turn, while the dialog still counts as open.
    dialogs_.while_open = [&r] {
      r.meanwhile();
      for (int i = 0; i < 20; ++i) QApplication::processEvents();
    };
    form_->spt_download->Click();
    // The callback holds a reference to this row and would run again in the next dialog, so it is
    // taken out right after the click.
    dialogs_.while_open = nullptr;
    const QString gone = text("ediskform_filegone");
    bool said = false;
    for (const QString& b : box_texts()) said = said || b == gone;
    EXPECT_EQ(said, r.gone);
    const auto shown = progress_windows();
    EXPECT_EQ(shown.size(), r.gone ? 0u : 1u);
    // Removed before the next row, whose count of visible progress windows has to start from zero.
    for (Tfrm_edisk_progress_form* p : shown) delete p;
    delete form_;
    form_ = nullptr;
  }
}

// An upload the server stored just as a sign-in again swaps the queue (its progress window has
// handed the end on, the old queue frees the task before the cloud-disk window reads it): the
// file is listed and the colleagues are told all the same.
TEST_F(EdiskWindow, AnUploadThatEndsAtTheQueueSwapIsListedAndTold) {
  kvtest::TempDir dir("edisk_swap");
  open();
  select_node(node_of(u"\\docs"));
  // Held by pointer so that the test can free it at the exact moment the swap requires.
  auto old_queue = std::make_unique<Tnet_edisk_queue>();
  form_->set_queue(old_queue.get());
  const std::string local = dir.file("notes.txt");
  std::ofstream(local) << "notes";
  ASSERT_TRUE(form_->upload_file(QString::fromStdString(local)));
  Tfrm_edisk_progress_form* progress = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* p = dynamic_cast<Tfrm_edisk_progress_form*>(top); p != nullptr && p->isVisible()) progress = p;
  ASSERT_NE(progress, nullptr);
  // The progress window has no task at first; it gets one while the event loop runs, and the step
  // below needs it.
  ASSERT_TRUE(kv_test::pump_until([&] { return progress->task != nullptr; }));
  // The server stored it: the progress window hands the end on to the cloud-disk window.
  KVM_EDISK_TASK_DONE.perform(progress, progress->task);
  // Before the cloud-disk window reads it, the queue is swapped and the old one freed.
  auto new_queue = std::make_unique<Tnet_edisk_queue>();
  // The window is given the new queue before the old one is freed, so it holds no pointer to a
  // dead queue. No events run since the upload's end was handed on, so that message is still
  // waiting and is read after its task is gone.
  form_->set_queue(new_queue.get());
  old_queue.reset();
  ASSERT_TRUE(kv_test::pump_until([&] { return list_paths().contains(QStringLiteral("\\docs\\notes.txt")); }));
  EXPECT_NE(cache_.find(u"\\docs\\notes.txt", false, kDiskShared), nullptr);
  bool told = false;
  // The 5 is the size of "notes" and is followed by the kind, so the match proves that the size
  // survived the freed task as well.
  for (const std::string& n : notices_) told = told || n.find("\\docs\\notes.txt 5 ") != std::string::npos;
  EXPECT_TRUE(told) << "the colleagues are told of the file";
  // new_queue dies at the end of this body while the window lives on until TearDown, so the window
  // must let go of it here.
  form_->set_queue(nullptr);
}

TEST_F(EdiskWindow, AnHttpDownloadAsksForTheAreasPathAndCancellingDropsIt) {
  Tdll_kvweb unbound;
  Thttp_download_queue downloads(&unbound);
  Tnet_edisk_queue queue;
  queue.own_dept = 7;
  queue.web_base = u"http://web.example/";
  queue.http_queue = &downloads;
  Recorder owner;
  Thttp_download* d = nullptr;
  // For an HTTP download the result is null, as there is no transfer task; the download itself
  // comes back through the last argument.
  EXPECT_EQ(queue.add_download(owner.Handle(), "\\docs\\x y.doc", "/tmp/none", kDiskDept, true, &d), nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(queue.downloads(), 0u) << "the transfer queue keeps no HTTP download";
  const std::u16string url = d->url();
  EXPECT_NE(url.find(u"edisk/fun_clouds_download.php?"), std::u16string::npos);
  // The department's area lies under depts/ and its number, so own_dept 7 and "\docs\x y.doc" give
  // depts/7/docs/x%20y.doc.
  EXPECT_NE(url.find(u"&filename=depts/7/docs/x%20y.doc"), std::u16string::npos) << utf16_to_utf8(url);
  // The cancel button takes it from the download queue.
  auto* form = create_form<Tfrm_edisk_progress_form>(nullptr, false, owner.Handle());
  // Cancelling needs both: the download to drop and the queue to take it from. After the click d
  // is not used again.
  form->http_queue = &downloads;
  form->http_download = d;
  form->but_cancelClick(nullptr);
  EXPECT_EQ(downloads.count(), 0u);
  // Handles what the cancelling left in the event queue while the download queue and the recorder
  // still exist.
  QApplication::processEvents();
}

}  // namespace
}  // namespace kv
