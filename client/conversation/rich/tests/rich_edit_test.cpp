// The message editor: its content written out as message text, typed codes turned into pictures,
// texts with emoticons inserted, selections copied, the input font and its dialog, and what the
// clipboard may put in. Editors run offscreen over a small emoticon folder of the test's own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMimeData>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/conversation/rich/emotions.h"
#include "client/conversation/rich/rhv_edit.h"
#include "client/conversation/rich/tests/rich_test_support.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"

namespace kv {
namespace {

std::string u8(const std::u16string& s) { return QString::fromStdU16String(s).toStdString(); }


// Each test gets a fresh folder, table and editor, with a fake clipboard and fake dialogs in place
// of the real services. The helpers act as a user or a window would, and the results are read back
// as items or as message text.
class RichEdit : public ::testing::Test {
 public:  // the table rows below drive the fixture
  void SetUp() override {
    kv_test::core_app();
    // The order matters: the table is read from the folder's ini file, and the editor then holds a
    // plain pointer to the table.
    folder_ = std::make_unique<kv_test::EmoticonFolder>(kv_test::view_test_entries());
    // Only this mobile picture exists, which is why "^a002" can stay text in the typing test.
    folder_->add_mobile("a001");
    table_ = std::make_unique<Tres_emotions>(folder_->ini());
    edit_ = std::make_unique<Tgui_richedit>(nullptr);
    edit_->content.emotion_set = table_.get();
    edit_->content.program_folder_override = folder_->program();
    edit_->resize(400, 150);
    set_services_for_test({nullptr, nullptr, &clipboard_, &dialogs_, nullptr});
  }
  void TearDown() override {
    // The editor goes first, while the table and the fake services it may use are still there.
    edit_.reset();
    restore_real_services();
  }
  std::string items() const { return kv_test::describe(edit_->content.items()); }
  std::string file(int n) const { return default_emoticon_file(folder_->program(), n); }
  std::string message(int capacity = Trhv_edit::kMessageCapacity, std::vector<uint32_t>* objects = nullptr) {
    std::u16string out;
    const int n = ops_.get_message_text(edit_.get(), out, capacity, [objects](uint32_t k) {
      if (objects != nullptr) objects->push_back(k);
    });
    // Every call also checks the returned length against the text and that it stays below the
    // capacity: with 12, at most 11 characters may come out.
    EXPECT_EQ(n, static_cast<int>(out.size()));
    EXPECT_LT(n, capacity);
    return u8(out);
  }
  // Sends the characters one by one and looks for a finished code after each, so "/ab" is replaced
  // at the b and what follows lands behind the picture.
  void type(const std::u16string& keys) {
    for (char16_t c : keys) {
      QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(QChar(c)));
      QApplication::sendEvent(edit_.get(), &key);
      ops_.replace_typed_emoticon(edit_.get());  // as the windows' change events do
    }
  }
  void text(const std::u16string& t, bool pictures = true) { ops_.insert_text_with_emoticons(edit_.get(), t, pictures); }

  std::unique_ptr<kv_test::EmoticonFolder> folder_;
  std::unique_ptr<Tres_emotions> table_;
  std::unique_ptr<Tgui_richedit> edit_;
  Trhv_edit ops_;
  FakeClipboard clipboard_;
  FakeDialogs dialogs_;
};

TEST_F(RichEdit, ContentsAreWrittenAsMessageText) {
  // In the row with capacity 12 there is room for 11 characters: "abc/ab" takes 6, the 20 z do not
  // fit and are skipped, then "/cd" and "de" fill it exactly. In the last row 2047 characters and
  // the line feed make 2048, so the z is not written.
  struct Row {
    const char* what;
    std::function<void(RichEdit*)> fill;
    int capacity;
    std::string text;
    std::vector<uint32_t> objects;
  } rows[] = {
      {"a text line and emoticon 5 first on line 2",
       [](RichEdit* t) { t->text(u"line one\n/xx"); }, 7168, "line one\n/xx", {}},
      {"a 3000-character item is written whole; the next one is not",
       [](RichEdit* t) { t->text(std::u16string(3000, u'x') + u"/ab"); }, 7168, std::string(3000, 'x'), {}},
      {"an item too long is left out, later shorter ones still fit",
       [](RichEdit* t) { t->text(u"abc/ab" + std::u16string(20, u'z') + u"/cd" + u"de"); }, 12, "abc/ab/cdde", {}},
      {"objects as /tt:N:, emoticons by their numbers",
       [](RichEdit* t) {
         // The same file serves all five pictures, since only the number counts. 93 and 96 are
         // written as their codes. 10005 and 200 lie above 96, so they are written with their
         // numbers and reported as objects. Entry 50 is empty in the test set and writes nothing.
         t->ops_.insert_picture(t->edit_.get(), t->file(0), 10005);
         t->ops_.insert_picture(t->edit_.get(), t->file(0), 93);
         t->ops_.insert_picture(t->edit_.get(), t->file(0), 96);
         t->ops_.insert_picture(t->edit_.get(), t->file(0), 50);  // no such entry: left out
         t->ops_.insert_picture(t->edit_.get(), t->file(0), 200);
       },
       7168, "/tt:10005:/sn/tt/tt:200:", {10005, 200}},
      {"mobile emoticons by their names",
       [](RichEdit* t) { t->ops_.insert_picture_named(t->edit_.get(), t->file(0), QStringLiteral("^a001")); },
       7168, "^a001", {}},
      {"empty lines are kept", [](RichEdit* t) { t->text(u"a\n\nb"); }, 7168, "a\n\nb", {}},
      {"the conversion ends at 2048 characters",
       [](RichEdit* t) { t->text(std::u16string(2047, u'y') + u"\nz"); }, 7168, std::string(2047, 'y') + "\n", {}},
  };
  for (const Row& r : rows) {
    // The rows share one editor, so each starts from an empty one.
    edit_->clear_all();
    r.fill(this);
    std::vector<uint32_t> objects;
    EXPECT_EQ(message(r.capacity, &objects), r.text) << r.what;
    EXPECT_EQ(objects, r.objects) << r.what;
  }
}

TEST_F(RichEdit, TypedCodesBecomePicturesOnlyWhenTheyEndAtTheCaret) {
  struct Row {
    const char* what;
    std::u16string first;  // inserted as text before typing (codes stay text)
    std::u16string typed;
    std::string items;
    bool selection_left;
  } rows[] = {
      {"a code as its last character is typed", u"", u"/ab", "|P:0", false},
      {"behind other text", u"", u"x /cd", "|T:x  P:1", false},
      {"a code that does not end at the caret stays", u"/ab", u"z", "|T:/abz", false},
      {"a slash that starts no code stays", u"", u"/zz", "|T:/zz", false},
      {"a mobile code whose picture exists", u"", u"^a001", "|P:^a001", false},
      {"a mobile code without its picture stays, nothing selected", u"", u"^a002", "|T:^a002", false},
      {"a code behind a picture", u"", u"/ab/cd", "|P:0 P:1", false},
  };
  for (const Row& r : rows) {
    edit_->clear_all();
    // Passing false keeps the codes in first as plain text. In the row with "/ab" the typed z then
    // makes "/abz", where no code ends at the caret, and nothing is replaced.
    text(r.first, false);
    type(r.typed);
    EXPECT_EQ(items(), r.items) << r.what;
    // No row may leave a selection, because the next typed character would replace the selected
    // text.
    EXPECT_EQ(edit_->textCursor().hasSelection(), r.selection_left) << r.what;
  }
  // The caret stays behind the picture and typing goes on in the input font.
  edit_->clear_all();
  type(u"/abq");
  EXPECT_EQ(items(), "|P:0 T:q");
  EXPECT_EQ(edit_->content.items().back().style, 0);
}

TEST_F(RichEdit, TextsWithEmoticonsAreInsertedAtTheCaret) {
  std::vector<std::pair<uint32_t, std::string>> seen;
  // With pictures off, /ab and ^a001 stay text while /hb still becomes picture 91. The two markers
  // leave the text and reach the callback with number and code; the spaces in front of them
  // remain, hence the two at the end.
  ops_.insert_text_with_emoticons(edit_.get(), u"a /ab b /hb c ^a001 /tt:10005: /au:3:", false,
                                  [&](Tgui_richedit*, uint32_t n, const std::u16string& code) { seen.emplace_back(n, u8(code)); });
  EXPECT_EQ(items(), "|T:a /ab b  P:91 T: c ^a001  ");
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, std::string>>{{10005, "/tt"}, {3, "/au"}}));
  edit_->clear_all();
  text(u"x/tt:12:y");
  EXPECT_EQ(items(), "|T:x P:12 T:y") << "without a callback an object shows its marker's picture";
  // Inserting at the caret replaces the selection.
  QTextCursor c = edit_->textCursor();
  // Positions 0 to 1 cover the x. The cursor is a copy, so the selection takes effect only through
  // setTextCursor.
  c.setPosition(0);
  c.setPosition(1, QTextCursor::KeepAnchor);
  edit_->setTextCursor(c);
  text(u"/cd");
  EXPECT_EQ(items(), "|P:1 P:12 T:y");
  // The file holds plain text despite its ending, so no picture can be read from it. The call must
  // answer false and leave the content as it was.
  EXPECT_FALSE(ops_.insert_picture(edit_.get(), folder_->write("no.gif", "text"), 7));
  EXPECT_EQ(items(), "|P:1 P:12 T:y");
  int w = 0, h = 0;
  EXPECT_TRUE(ops_.insert_picture_sized(edit_.get(), folder_->picture("p.jpg", 30, 20, Qt::cyan, "JPEG"), 201, &w, &h));
  EXPECT_EQ(QSize(w, h), QSize(30, 20));
}

TEST_F(RichEdit, SelectionsLengthsAndEmptiness) {
  EXPECT_TRUE(ops_.is_empty(edit_.get()));
  EXPECT_EQ(ops_.get_text_length(edit_.get()), 0);
  text(u"hello ");
  ops_.insert_picture_named(edit_.get(), file(0), QStringLiteral("recv:10005"));
  text(u"after /ab");
  EXPECT_FALSE(ops_.is_empty(edit_.get()));
  // A picture counts with the length of its name: "hello " is 6, "recv:10005" is 10, "after " is 6
  // and the emoticon named "0" is 1.
  EXPECT_EQ(ops_.get_text_length(edit_.get()), 6 + 10 + 6 + 1);
  edit_->selectAll();
  std::u16string out;
  ops_.get_selected_text(edit_.get(), out, 100);
  EXPECT_EQ(u8(out), "hello /tt:10005:") << "a received picture ends the copy";
  EXPECT_EQ(items(), "|T:hello  P:recv:10005 T:after  P:0") << "a selection over pictures leaves them pictures";
  QTextCursor c = edit_->textCursor();
  // In the document a picture is one character: "hello " takes 0 to 5, the received picture 6,
  // "after " 7 to 12 and the emoticon 13. So 6 to 7 selects just the picture, and 11 to 14 selects
  // "r", the space and the emoticon.
  c.setPosition(6);
  c.setPosition(7, QTextCursor::KeepAnchor);
  edit_->setTextCursor(c);
  EXPECT_TRUE(ops_.is_picture_selected(edit_.get()));
  c.setPosition(11);
  c.setPosition(14, QTextCursor::KeepAnchor);
  edit_->setTextCursor(c);
  ops_.get_selected_text(edit_.get(), out, 100);
  EXPECT_EQ(u8(out), "r /ab");
  EXPECT_FALSE(ops_.is_picture_selected(edit_.get()));
  // Ctrl+X copies with CR LF line ends and deletes.
  edit_->clear_all();
  text(u"one\ntwo");
  edit_->selectAll();
  QKeyEvent cut(QEvent::KeyPress, Qt::Key_X, Qt::ControlModifier);
  QApplication::sendEvent(edit_.get(), &cut);
  // Message text uses a bare LF, but the cut puts CR LF on the clipboard.
  EXPECT_EQ(clipboard_.text_value.toStdString(), "one\r\ntwo");
  EXPECT_TRUE(ops_.is_empty(edit_.get()));
}

TEST_F(RichEdit, PastesTakeTextOnlyWithItsEmoticons) {
  clipboard_.text_value = QStringLiteral("hi /ab");
  QKeyEvent paste(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier);
  QApplication::sendEvent(edit_.get(), &paste);
  EXPECT_EQ(items(), "|T:hi  P:0");
  // Rich text from outside comes in as its text: no picture of a local file.
  QMimeData html;
  // The HTML and the plain text differ on purpose: only " plain" may arrive, which shows that
  // neither the bold word nor the image was taken from the HTML.
  html.setHtml(QStringLiteral("<b>bold</b><img src=\"file://") + QString::fromStdString(file(1)) + QStringLiteral("\">"));
  html.setText(QStringLiteral(" plain"));
  edit_->insertFromMimeData(&html);
  EXPECT_EQ(items(), "|T:hi  P:0 T: plain");
  // What the editor does not take goes to the window.
  int others = 0;
  edit_->OnPasteOther = [&](TObject*) { ++others; };
  // Text made only of spaces is not pasted. It goes to OnPasteOther, so the counter rises and the
  // items stay the same.
  clipboard_.text_value = QStringLiteral("   ");
  QApplication::sendEvent(edit_.get(), &paste);
  EXPECT_EQ(others, 1);
  EXPECT_EQ(items(), "|T:hi  P:0 T: plain");
}

TEST_F(RichEdit, TheInputFontAndItsDialogKeepTheTwoPixelRule) {
  // Both records start zeroed because memcmp compares all their bytes, including any padding
  // between the fields.
  tag_font_data font{};
  ASSERT_TRUE(parse_font_spec("Arial^-14^255^134^1^0^0^1", font));
  ops_.set_font(edit_.get(), font);
  text(u"typed");
  tag_font_data back{};
  ops_.get_font(edit_.get(), back);
  EXPECT_EQ(std::memcmp(&back, &font, sizeof font), 0);
  EXPECT_EQ(edit_->content.items()[0].style, 0);

  // The dialog shows a height 2 pixels larger than the stored size, and the 2 come off again on
  // the way back: -14 is shown as -16, and a chosen -20 is stored as -18. A positive 9 is shown as
  // -11, just as -9 would be.
  struct Row {
    const char* what;
    int32_t size;
    bool confirm;
    int chosen_height;
    int shown_height;
    int32_t stored;
  } rows[] = {
      {"12 points (height -16 at 96 dpi) is stored as -14", -14, true, -16, -16, -14},
      {"a positive size shows as the same height", 9, true, -20, -11, -18},
      {"without a size the dialog starts from the desktop's font", 0, true, -13, -12, -11},
      {"a cancelled dialog leaves the record", -14, false, -30, -16, -14},
  };
  for (const Row& r : rows) {
    tag_font_data f = font;
    f.size = r.size;
    // Cleared for each row, so the count below covers one dialog, and after the loop entry 0 is
    // the one shown by the last row.
    dialogs_.fonts_shown.clear();
    dialogs_.font_confirmed = r.confirm;
    dialogs_.next_font = FontChoice{QStringLiteral("Noto Sans"), r.chosen_height, 0x00FF00, 134, false, true, false, false};
    const tag_font_data before = f;
    EXPECT_EQ(ops_.choose_font(edit_.get(), f), r.confirm) << r.what;
    ASSERT_EQ(dialogs_.fonts_shown.size(), 1u) << r.what;
    EXPECT_EQ(dialogs_.fonts_shown[0].height, r.shown_height) << r.what;
    EXPECT_EQ(f.size, r.stored) << r.what;
    // A cancelled dialog must leave every byte of the record alone; there is no new font to write
    // out as a spec.
    if (!r.confirm) {
      EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0) << r.what;
      continue;
    }
    std::string spec;
    format_font_spec(&f, spec);
    // The chosen colour 0x00FF00 appears in decimal, as 65280.
    EXPECT_EQ(spec, "Noto Sans^" + std::to_string(r.stored) + "^65280^134^0^1^0^0^|") << r.what;
  }
  // Each row worked on a copy of font, so the last dialog still shows the face, colour, bold and
  // underline parsed from the Arial spec.
  EXPECT_EQ(dialogs_.fonts_shown[0].face.toStdString(), "Arial");
  EXPECT_EQ(dialogs_.fonts_shown[0].colour, 255u);
  EXPECT_TRUE(dialogs_.fonts_shown[0].underline);
  EXPECT_TRUE(dialogs_.fonts_shown[0].bold);
}

}  // namespace
}  // namespace kv
