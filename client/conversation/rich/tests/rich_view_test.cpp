// The message view: message texts, sender lines, notices and pictures as the items read off the
// document, links and their clicks, selections copied as message text, animated emoticons and
// control items. Views run offscreen over a small emoticon folder of the test's own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>

#include <memory>
#include <string>
#include <vector>

#include "client/conversation/rich/emotions.h"
#include "client/conversation/rich/rhv_view.h"
#include "client/conversation/rich/tests/rich_test_support.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "testkit/heap_in_use.h"
#include "testkit/image_bytes.h"

namespace kv {
namespace {

// Expected texts in the tables are narrow strings, so UTF-16 results are turned into UTF-8 before
// they are compared or printed in a failure.
std::string u8(const std::u16string& s) { return QString::fromStdU16String(s).toStdString(); }

// The view test entries (kv_test::view_test_entries); the mobile emoticon ^a001 exists, ^a002
// does not.
class RichView : public ::testing::Test {
 public:  // the table rows below drive the fixture
  // The order matters: the application must exist before a widget is made, the table reads the ini
  // that the folder has just written, and the view is handed a plain pointer to the table. The
  // fixture therefore has to keep both the folder and the table alive for as long as the view.
  void SetUp() override {
    kv_test::core_app();
    folder_ = std::make_unique<kv_test::EmoticonFolder>(kv_test::view_test_entries(), std::vector<int>{91});
    folder_->add_mobile("a001");
    table_ = std::make_unique<Tres_emotions>(folder_->ini());
    view_ = std::make_unique<Tgui_richview>(nullptr);
    view_->content.emotion_set = table_.get();
    // Picture files are looked up below this folder instead of the program's own, which is why
    // file(n) gives the same paths the view works with.
    view_->content.program_folder_override = folder_->program();
    view_->resize(400, 300);
    // The fakes are members of the fixture and are handed over by address: the third slot is the
    // clipboard, the fifth the shell. Tests read what the view did from clipboard_ and shell_.
    set_services_for_test({nullptr, nullptr, &clipboard_, nullptr, &shell_});
  }
  // The view goes first, while the fakes and the table it points to still exist. The real services
  // come back before the fixture's members are destroyed, so no pointer to a dead fake stays
  // installed.
  void TearDown() override {
    view_.reset();
    restore_real_services();
  }
  std::string items(bool style_too = false) const { return kv_test::describe(view_->content.items(), style_too); }
  std::string file(int n) const { return default_emoticon_file(folder_->program(), n); }
  // Presses and releases the left button at a viewport point.
  void click(QPoint at) {
    // Mouse events of a scroll area arrive at its viewport, so the point is in viewport
    // coordinates, the same ones char_rect and control_rect give. sendEvent delivers at once, so a
    // test can check the effect right after click() returns.
    QMouseEvent press(QEvent::MouseButtonPress, at, view_->viewport()->mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view_->viewport(), &press);
    // The released button is named as the cause but is no longer among the held buttons, which is
    // how Qt describes a real release.
    QMouseEvent release(QEvent::MouseButtonRelease, at, view_->viewport()->mapToGlobal(at), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view_->viewport(), &release);
  }
  // Positions are document positions, where a picture or control takes one place just like a
  // letter. The anchor stays at from and the cursor ends at to; equal values leave nothing
  // selected.
  void select(int from, int to) {
    QTextCursor c(view_->document());
    c.setPosition(from);
    c.setPosition(to, QTextCursor::KeepAnchor);
    view_->setTextCursor(c);
  }
  // The search returns a document position and writes the item's index through its last argument.
  // The index starts at -1 and stays there when no picture has the name, so it is the index, not
  // the returned position, that tells whether something was found.
  int position_of(const std::string& name) {
    int item = -1;
    const int pos = ops_.find_picture_item(view_.get(), QString::fromStdString(name), item);
    return item < 0 ? -1 : pos;
  }

  std::unique_ptr<kv_test::EmoticonFolder> folder_;
  std::unique_ptr<Tres_emotions> table_;
  // Members are destroyed in reverse order, which puts the view before its table and folder, but
  // the two fakes below would go before the view. TearDown's explicit reset is what keeps them
  // alive longer than it.
  std::unique_ptr<Tgui_richview> view_;
  Trhv_view ops_;
  FakeClipboard clipboard_;
  FakeShell shell_;
};

// Each row fills an emptied view with one content in style 3 and compares the items read back from
// the document. The two flags are varied apart: pictures decides whether emoticons 0-90 are drawn,
// and view_names turns a name such as 91 into view:91.
TEST_F(RichView, MessageContentsBecomeItems) {
  struct Row {
    const char* what;
    std::u16string content;
    bool pictures, view_names;
    std::string items;
  } rows[] = {
      {"emoticons drawn, named by their codes", u"hi /ab there", true, false, "|T:hi  P:/ab T: there"},
      {"emoticons 0-90 as text without the pictures flag", u"hi /ab there", false, false, "|T:hi /ab there"},
      {"animated emoticons are pictures even so", u"/hb!", false, false, "|P:91 T:!"},
      {"and take the view names", u"/hb", false, true, "|P:view:91"},
      {"an object without a callback shows its marker's picture", u"a/tt:12:b", true, false, "|T:a P:12 T:b"},
      {"... under its view name", u"/tt:12:", true, true, "|P:view:12"},
      {"a dropped marker leaves its text", u"/tt:12", true, false, "|T:12"},
      {"a mobile emoticon whose picture exists", u"x^a001y", true, false, "|T:x P:^a001 T:y"},
      {"a mobile emoticon without its picture stays text", u"x^a002y", true, false, "|T:x^a002y"},
      {"line breaks start lines", u"one\ntwo\n\nfour", true, false, "|T:one |T:two |T: |T:four"},
      {"a URL is a link of its own", u"see www.x.cn/ab ok", true, false, "|T:see  T:www.x.cn/ab T: ok"},
      {"a file that is no picture adds nothing", u"[/cd]", true, false, "|T:[]"},
  };
  // SetUp has already built the table, so this changes just the file on disk. The last row's /cd
  // then adds no item, and the brackets on either side of it join into the single text "[]".
  folder_->write("misc/emotions/default/1.gif", "not a picture at all");
  for (const Row& r : rows) {
    view_->clear_all();
    ops_.add_message_text(view_.get(), r.content, 3, r.pictures, r.view_names);
    EXPECT_EQ(items(), r.items) << r.what;
  }
  // The URL's item is a link in style 5 whose target is the URL; the text around it is in style 3.
  view_->clear_all();
  // The content splits into "see ", the URL and " ok". describe() shows neither style nor target
  // by default, so the table above cannot see these and they are checked on the items themselves.
  ops_.add_message_text(view_.get(), u"see www.x.cn/ab ok", 3, true, false);
  const auto list = view_->content.items();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].style, 3);
  EXPECT_EQ(list[1].style, 5);
  EXPECT_EQ(list[1].href.toStdString(), "www.x.cn/ab");
  EXPECT_TRUE(list[0].href.isEmpty());
}

TEST_F(RichView, ObjectMarkersAreHandedToTheCallback) {
  std::vector<std::pair<uint32_t, std::string>> seen;
  // Two markers are well formed and reach the callback with their number and code. The third has
  // eleven digits, more than a number may have, so its code and first colon are dropped and the
  // rest stays as text.
  ops_.add_message_text(view_.get(), u"pic /tt:10005: voice /au:7: bad /tt:12345678901:", 3, true, false,
                        [&](Tgui_richview* v, uint32_t n, const std::u16string& code) {
                          EXPECT_EQ(v, view_.get());
                          seen.emplace_back(n, u8(code));
                        });
  const std::vector<std::pair<uint32_t, std::string>> expected{{10005, "/tt"}, {7, "/au"}};
  EXPECT_EQ(seen, expected);
  // The callback inserts nothing, so the pieces around the markers run together into one text
  // item. The double spaces are the blanks that stood before and after each removed marker.
  EXPECT_EQ(items(), "|T:pic  voice  bad 12345678901:");
}

TEST_F(RichView, SenderLinesNoticesAndTheirStyles) {
  // With true and the id 7 the name becomes an item of its own in style 2 and the time follows in
  // style 1. The call with false and 0 further down gives one item in style 0 for name and time
  // together.
  ops_.add_message_header(view_.get(), u"10:00", u"Ann", true, 7);
  ops_.add_message_text(view_.get(), u"hello", 3, true, false);
  ops_.add_message_header(view_.get(), u"10:01", u"Me", false, 0);
  ops_.add_message_text(view_.get(), u"fine", 3, true, false);
  ops_.add_voice_message_header(view_.get(), u"10:02", u"Bo", true, 0);
  // Unlike a message text, where /tt without a number is dropped as a broken marker, this call
  // draws it as picture 96. The notice text around the pictures takes the given style 4.
  ops_.add_line_with_emoticons(view_.get(), u"/xx file sent /tt", 4);
  // With false the link continues the current line, so its item has no "|" in the expected text.
  ops_.append_link(view_.get(), u"open", false, -3);
  EXPECT_EQ(items(true),
            "|T2:Ann T1:  10:00 |T3:hello |T0:Me  10:01 |T3:fine |T1:Bo  10:02 |T1: |P:view:5 T4: file sent  "
            "P:view:96 T5:open");
  const auto list = view_->content.items();
  // The sender's id 7 comes back as tag 50007, and the link target is the same tag behind
  // "kvtag:". A link made by append_link keeps the tag it was given, here -3.
  EXPECT_EQ(list[0].tag.toStdString(), "50007");
  EXPECT_EQ(list[0].href.toStdString(), "kvtag:50007");
  EXPECT_EQ(list.back().tag.toStdString(), "-3");
  // Paragraph styles: sender lines 1, bodies 0, voice sender lines without id 4, notices 0.
  std::vector<int> paras;
  // Seven paragraphs are expected: two headers with their bodies, the voice header, the empty line
  // after it, which has the voice header's style 4 too, and the notice. intProperty also returns 0
  // for a paragraph that has no such property, so bodies and notices need not set one.
  for (QTextBlock b = view_->document()->firstBlock(); b.isValid(); b = b.next())
    paras.push_back(b.blockFormat().intProperty(kPropParaStyle));
  EXPECT_EQ(paras, (std::vector<int>{1, 0, 1, 0, 4, 4, 0}));
}

TEST_F(RichView, ClicksOnLinksJumpOrOpenByTheOneLinkRule) {
  std::vector<int> jumps;
  // Tagged links, names included, arrive here with their number; web addresses go to the shell
  // instead. Recording both lets the test show that no click took the other path.
  view_->OnJump = [&](Tgui_richview*, int tag) { jumps.push_back(tag); };
  ops_.add_message_header(view_.get(), u"10:00", u"Ann", true, 7);
  ops_.add_message_text(view_.get(), u"www.x.cn/a and javascript:alert(1) and mailto:bo@x.cn", 3, true, false);
  ops_.append_link(view_.get(), u"cancel", true, -2);
  // Character rectangles come from the layout, so the view is shown, scrolled and given its
  // pending events before any point is computed.
  view_->show();
  ops_.scroll_to_end(view_.get());
  QApplication::processEvents();
  auto centre_of = [&](int position) { return view_->content.char_rect(position).center(); };
  // The items are the name, the time, the address, the text with the javascript part, the mailto
  // link and the tagged link. The positions stay valid for the clicks below because nothing is
  // added to the document after this.
  const auto list = view_->content.items();
  click(centre_of(list[0].position + 1));  // the name
  click(centre_of(list[2].position + 2));  // www.x.cn/a
  click(centre_of(list.back().position + 1));  // the tagged link
  // The three clicks gave two jumps, in click order; the address caused none.
  EXPECT_EQ(jumps, (std::vector<int>{50007, -2}));
  ASSERT_EQ(shell_.started.size(), 1u);
  EXPECT_EQ(shell_.started[0].first.toStdString(), "xdg-open");
  EXPECT_EQ(shell_.started[0].second, QStringList{QStringLiteral("http://www.x.cn/a")});
  // A text that is no link of the rule is plain text: a click on it opens nothing.
  for (const auto& item : list)
    if (item.text.contains(QLatin1String("javascript"))) click(centre_of(item.position + item.text.indexOf(QLatin1String("alert"))));
  // The count is still the one from the address, so the click on the word "alert" started nothing.
  EXPECT_EQ(shell_.started.size(), 1u);
}

TEST_F(RichView, SelectionsCopyAsMessageText) {
  // Line 1 "first line"; line 2 starts with emoticon /ab; line 3 holds a received picture of
  // object 10005, view pictures of emoticon 93 and of object 200, a mobile emoticon and a file icon.
  ops_.add_message_text(view_.get(), u"first line\n/ab twice\n", 3, true, false);
  // A received picture is made in two steps: a picture named view:10005 is added as placeholder,
  // then found by that name and replaced, which renames it to recv:10005 and swaps its file for
  // file(5).
  ops_.add_picture_file(view_.get(), file(0), 10005, true);
  int item = -1;
  ops_.find_picture_item(view_.get(), QStringLiteral("view:10005"), item);
  ASSERT_GE(item, 0);
  ASSERT_TRUE(ops_.set_received_picture(view_.get(), item, file(5), 10005));
  ops_.add_view_picture(view_.get(), file(93), 93);
  ops_.add_view_picture(view_.get(), file(0), 200);
  ops_.add_picture_named(view_.get(), file(0), QStringLiteral("^a001"));
  ops_.add_file_icon(view_.get(), folder_->picture("icon.BMP", 8, 8, Qt::blue, "BMP"), 4);
  EXPECT_EQ(items(), "|T:first line |P:/ab T: twice |P:recv:10005 P:view:93 P:view:200 P:^a001 P:file:4");
  const int end = view_->document()->characterCount() - 1;
  const int second_line = view_->document()->findBlockByNumber(1).position();
  const int third_line = view_->document()->findBlockByNumber(2).position();
  struct Row {
    const char* what;
    int from, to, capacity;
    std::string text;
  } rows[] = {
      {"two whole lines, the second starting with an emoticon", 0, second_line + 1, 100, "first line\n/ab"},
      {"a copy starting inside a line still breaks the next", second_line + 3, third_line + 1, 100, "wice\n/tt:10005:"},
      {"pictures by their names and numbers", third_line + 1, end, 100, "/sn/tt:200:^a001"},
      {"inside one text item", 2, 5, 100, "rst"},
      {"a piece that does not fit ends the copy", 0, end, 12, "first line"},
      {"the LF counts too", 0, end, 15, "first line\n/ab"},
      {"a capacity of one writes nothing", 0, end, 1, ""},
  };
  // Capacity counts a closing zero, so the text must stay shorter than it. At 12, "first line"
  // fits but the next piece, LF plus /ab, would make 14 characters; the LF is not written without
  // its piece. At 15 those 14 fit and " twice" does not. Pieces are taken whole or not at all.
  for (const Row& r : rows) {
    select(r.from, r.to);
    std::u16string out;
    const int written = ops_.get_selected_text(view_.get(), out, r.capacity);
    EXPECT_EQ(written, static_cast<int>(out.size())) << r.what;
    EXPECT_EQ(u8(out), r.text) << r.what;
    EXPECT_LT(static_cast<int>(out.size()), r.capacity) << r.what;
  }
  select(0, 0);
  std::u16string none;
  EXPECT_EQ(ops_.get_selected_text(view_.get(), none, 100), 0);

  // Single pictures: a file icon is not "a picture" but says so; the copy puts an object picture's
  // file on the clipboard and any other picture's name as text (with CR LF line ends).
  bool file_item = false;
  const int icon = position_of("file:4");
  select(icon, icon + 1);
  EXPECT_FALSE(ops_.is_single_picture_selected(view_.get(), file_item));
  EXPECT_TRUE(file_item);
  const int received = position_of("recv:10005");
  select(received, received + 1);
  // file_item still holds true from the file icon, so this also checks that the call writes false
  // and does not just leave the flag alone.
  EXPECT_TRUE(ops_.is_single_picture_selected(view_.get(), file_item));
  EXPECT_FALSE(file_item);
  EXPECT_EQ(view_->selected_picture_file().toStdString(), file(5));
  // The text is passed in for every selection, yet for an object picture the clipboard gets the
  // file's path as a file list. The emoticon below, named view:93, takes the text path and gives
  // its code.
  view_->copy_with_picture(view_->selected_text(8192));
  EXPECT_EQ(clipboard_.file_list, QStringList{QString::fromStdString(file(5))});
  const int emoticon = position_of("view:93");
  select(emoticon, emoticon + 1);
  view_->copy_with_picture(view_->selected_text(8192));
  EXPECT_EQ(clipboard_.text_value.toStdString(), "/sn");
  // The selection runs from 0 to 14: the first line, the line break, the picture at 11, a blank
  // and a "t". Ctrl+C must give the same message text as the direct copy, with LF written as CR
  // LF.
  select(0, second_line + 3);
  QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
  QApplication::sendEvent(view_.get(), &copy);
  EXPECT_EQ(clipboard_.text_value.toStdString(), "first line\r\n/ab t");
}

TEST_F(RichView, PicturesAreFoundReplacedAndFitted) {
  const std::string wide = folder_->picture("wide.png", 800, 200, Qt::darkGreen);
  const std::string narrow = folder_->picture("narrow.png", 150, 100, Qt::darkRed);
  int w = -1, h = -1;
  EXPECT_TRUE(ops_.add_picture_file(view_.get(), wide, 10001, true, &w, &h));
  EXPECT_EQ(QSize(w, h), QSize(800, 200));
  EXPECT_TRUE(ops_.add_picture_file(view_.get(), narrow, 10002, true));
  EXPECT_TRUE(ops_.add_picture_file(view_.get(), wide, 33, false));
  w = h = -1;
  // The sizes are set back to -1 first, so a call that fails but still writes them would show.
  EXPECT_FALSE(ops_.add_picture_file(view_.get(), folder_->write("t.gif", "text"), 1, true, &w, &h));
  EXPECT_EQ(w, -1) << "sizes stay untouched when nothing was added";
  EXPECT_FALSE(ops_.add_file_icon(view_.get(), narrow, 1)) << "file icons are BMP files";
  EXPECT_FALSE(ops_.set_received_picture(view_.get(), 99, wide, 1));
  // The three refused calls left no item and changed none. The picture added with false is named
  // by its bare number, 33.
  EXPECT_EQ(items(), "|P:view:10001 P:view:10002 P:33");

  view_->show();
  QApplication::processEvents();
  view_->fit_pictures(true);
  // The limit follows the viewport's real width, which depends on frame and scroll bar. The height
  // keeps the 4 to 1 shape in whole pixels: a limit of 340 would give 85.
  const int limit = view_->viewport()->width() - 43;
  auto list = view_->content.items();
  EXPECT_EQ(list[0].shown, QSize(limit, 200 * limit / 800)) << "a wide view: picture fitted";
  EXPECT_EQ(list[1].shown, QSize(150, 100)) << "narrow pictures keep their size";
  EXPECT_EQ(list[2].shown, QSize(800, 200)) << "only view: and recv: pictures are fitted";
  // Fitting changes the shown size, not the picture, so turning it off brings back 800 x 200.
  view_->fit_pictures(false);
  EXPECT_EQ(view_->content.items()[0].shown, QSize(800, 200));

  int item = -1;
  ops_.find_picture_item(view_.get(), QStringLiteral("nothing"), item);
  EXPECT_EQ(item, -1);
  ops_.find_picture_item(view_.get(), QStringLiteral("view:10002"), item);
  EXPECT_EQ(item, 1);
  // The picture is replaced in place: the item keeps index 1 and its neighbours stay, while the
  // name takes the new number and the sizes report the new file.
  EXPECT_TRUE(ops_.set_received_picture(view_.get(), item, wide, 10009, &w, &h));
  EXPECT_EQ(QSize(w, h), QSize(800, 200));
  EXPECT_EQ(items(), "|P:view:10001 P:recv:10009 P:33");
  // Clicking an item by index selects it, which the selection check below relies on. Index 3 is
  // one past the last of the three items and is refused, as is a null view.
  EXPECT_TRUE(ops_.click_picture_item(view_.get(), 1));
  bool file_item = false;
  EXPECT_TRUE(ops_.is_single_picture_selected(view_.get(), file_item));
  EXPECT_FALSE(ops_.click_picture_item(view_.get(), 3));
  EXPECT_FALSE(ops_.click_picture_item(nullptr, 0));
}

TEST_F(RichView, EmptyViewsAndFontStyles) {
  EXPECT_TRUE(ops_.is_empty(view_.get()));
  ops_.new_line(view_.get());
  EXPECT_TRUE(ops_.is_empty(view_.get())) << "an empty line holds no text";
  // The new line on an empty view shows as a single empty item in style 4, not as two lines.
  EXPECT_EQ(items(true), "|T4:");
  ops_.append_text(view_.get(), u"x");
  EXPECT_FALSE(ops_.is_empty(view_.get()));

  tag_font_data font{};
  // By place the fields are face, size, colour, charset, underline, italic, strikeout and bold, so
  // this spec asks for italic and bold.
  ASSERT_TRUE(parse_font_spec("\xE5\xBE\xAE\xE8\xBD\xAF\xE9\x9B\x85\xE9\xBB\x91^-17^255^134^0^1^0^1", font));
  const int before = static_cast<int>(view_->content.styles.text.size());
  const int style = ops_.add_font_style(view_.get(), font);
  // A new style is appended, so its number is the count from before and the existing style numbers
  // stay valid.
  EXPECT_EQ(style, before);
  const QTextCharFormat f = view_->content.styles.text_style(style).format;
  // Colour 255 fills the lowest byte, which is red. The size -17 becomes 17 pixels: its sign is
  // dropped.
  EXPECT_EQ(f.foreground().color(), QColor(255, 0, 0));
  EXPECT_EQ(f.intProperty(QTextFormat::FontPixelSize), 17);
  EXPECT_TRUE(f.fontItalic());
  EXPECT_EQ(f.fontWeight(), QFont::Bold);
  // The default spec's face is drawn with the CJK face of the package list.
  EXPECT_TRUE(QFontInfo(f.font()).family().contains(QLatin1String("Noto Sans CJK"))) << QFontInfo(f.font()).family().toStdString();
  ops_.add_message_text(view_.get(), u"styled", style, true, false);
  EXPECT_EQ(view_->content.items().back().style, style);
}

TEST_F(RichView, AnimatedEmoticonsRunWhileShownAndPauseWhileHidden) {
  ops_.add_message_text(view_.get(), u"/hb and /hb again", 3, true, false);
  EXPECT_EQ(items(), "|P:91 T: and  P:91 T: again");
  view_->show();
  QApplication::processEvents();
  // Both /hb codes lead to the same file, so they share one running animation and one frame
  // number.
  EXPECT_EQ(view_->content.animation_count(), 1) << "one animation per file, not per occurrence";
  const int first = view_->content.animation_frame(file(91));
  EXPECT_TRUE(kv_test::pump_until([&] { return view_->content.animation_frame(file(91)) != first; }))
      << "the animation advances";
  // Hiding stops the animation at once, without waiting for events, and showing starts it again.
  // Clearing a shown view ends it too, after which the file has no frame and -1 is returned.
  view_->hide();
  EXPECT_EQ(view_->content.animation_count(), 0);
  view_->show();
  EXPECT_EQ(view_->content.animation_count(), 1);
  view_->clear_all();
  EXPECT_EQ(view_->content.animation_count(), 0);
  EXPECT_EQ(view_->content.animation_frame(file(91)), -1);
}

// At the end of a conversation longer than the view, the animated emoticon on screen advances on
// the screen itself (the window's backing store, not a fresh rendering); once every occurrence has
// been replaced by a still picture, the animation stops.
TEST_F(RichView, AnimationsRepaintTheirShownOccurrencesAndStopWhenAllAreGone) {
  ops_.add_message_text(view_.get(), u"/hb first", 3, true, false);
  // Forty lines are far more than a view 300 pixels high can show, so the first emoticon ends up
  // above the visible part and the last one in it.
  for (int n = 0; n < 40; ++n) ops_.append_text(view_.get(), u"\nline " + std::u16string(1, u'a' + n % 26));
  ops_.append_text(view_.get(), u"\n");
  ops_.add_message_text(view_.get(), u"last /hb", 3, true, false);
  view_->show();
  ops_.scroll_to_end(view_.get());
  QApplication::processEvents();

  std::vector<int> positions;
  for (const tag_rich_item& item : view_->content.items())
    if (item.kind == tag_rich_item::Picture) positions.push_back(item.position);
  ASSERT_EQ(positions.size(), 2u);
  const QRect top = view_->content.char_rect(positions.front());
  const QRect shown = view_->content.char_rect(positions.back());
  ASSERT_FALSE(top.intersects(view_->viewport()->rect())) << "the first one is scrolled away";
  ASSERT_TRUE(view_->viewport()->rect().contains(shown));

  // The grab below takes coordinates of the window, which is the view itself as it has no parent,
  // so the viewport point is mapped to it first.
  const QPoint at = view_->viewport()->mapTo(view_.get(), shown.topLeft());
  const auto screen = [&] {
    // grabWindow reads what is already on the screen and causes no painting. A frame change that
    // forgot to repaint the emoticon's place would go unnoticed with viewport()->grab(), which
    // renders afresh.
    return view_->screen()->grabWindow(view_->winId(), at.x(), at.y(), shown.width(), shown.height()).toImage();
  };
  const QImage first = screen();
  ASSERT_FALSE(first.isNull());
  EXPECT_TRUE(kv_test::pump_until([&] { return screen() != first; })) << "the shown occurrence advances on screen";

  int item = -1;
  // Replacing a picture renames it to recv:10005, so every round leaves one fewer named 91 and the
  // loop ends when the search finds none.
  while (position_of("91") >= 0) {
    ops_.find_picture_item(view_.get(), QStringLiteral("91"), item);
    ASSERT_TRUE(ops_.set_received_picture(view_.get(), item, file(5), 10005));
  }
  EXPECT_TRUE(kv_test::pump_until([&] { return view_->content.animation_count() == 0; }))
      << "no occurrence left: the animation stops";
}

// A received animation is shown only when its frames together are within the client's bound; one
// past it leaves the placeholder, as a still picture past the bound does. What is shown plays.
TEST_F(RichView, AnimationsAreShownOnlyWhenTheirFramesTogetherAreWithinTheBound) {
  // A frame of 1500 x 1500 is 2.25 million pixels, so 17 frames make 38.25 and 18 make 40.5
  // million; the bound lies between them. The still picture's 9 million are well below it.
  struct Row {
    const char* what;
    std::string bytes;
    bool shown;
    bool animated;
  } rows[] = {
      {"60 frames on a 1500 x 1500 screen (135 MP together)", kvtest::gif_frames(1500, 1500, 60), false, false},
      {"18 frames on a 1500 x 1500 screen (40.5 MP together)", kvtest::gif_frames(1500, 1500, 18), false, false},
      {"17 frames on a 1500 x 1500 screen (38 MP together)", kvtest::gif_frames(1500, 1500, 17), true, true},
      {"3 frames on a 64 x 64 screen", kvtest::gif_frames(64, 64, 3), true, true},
      {"a still picture of 3000 x 3000", kvtest::gif_stating(3000, 3000), true, false},
  };
  view_->show();
  uint32_t number = 20;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The path uses the number before it is raised: the first row writes anim20.gif, its
    // placeholder is named 21 and the replacement recv:10021. Fresh names keep a row from finding
    // an earlier row's picture or animation.
    const std::string path = folder_->write("anim" + std::to_string(number) + ".gif", row.bytes);
    const QString placeholder = QString::number(++number);
    ASSERT_TRUE(ops_.add_picture_file(view_.get(), file(5), number, false));
    int item = -1;
    ops_.find_last_picture_item(view_.get(), placeholder, item);
    ASSERT_GE(item, 0);
    EXPECT_EQ(ops_.set_received_picture(view_.get(), item, path, 10000 + number), row.shown);
    const tag_rich_item got = view_->content.items()[static_cast<size_t>(item)];
    // A refused replacement must leave the placeholder item under its old name, not remove it.
    EXPECT_EQ(got.name, row.shown ? QStringLiteral("recv:%1").arg(10000 + number) : placeholder);
    if (row.animated) {
      const int first = view_->content.animation_frame(path);
      EXPECT_GE(first, 0);
      EXPECT_TRUE(kv_test::pump_until([&] { return view_->content.animation_frame(path) != first; }))
          << "the animation plays";
    } else {
      EXPECT_EQ(view_->content.animation_frame(path), -1);
    }
  }
}

// Pictures cost what they show: many large still pictures keep, together, no more than the view's
// budget, whether shown at their own size or fitted to the view, and a fitted one keeps a copy of
// its fitted size. Pictures scrolled away give up their copies and come back when scrolled to.
TEST_F(RichView, ManyLargePicturesKeepNoMoreThanTheViewsBudget) {
  struct Row {
    const char* what;
    bool fit;
    // The second limit comes to 6,480,000 bytes. A single 3000 x 3000 picture decoded at 4 bytes a
    // pixel takes 36,000,000, so keeping even one at full size would break it.
    int64_t kept_at_most;  // bytes the pictures keep once all have been scrolled through
  } rows[] = {
      {"shown at their own size", false, kPictureBudgetBytes},
      // 8 copies of about 360 x 360 device pixels, with room for a view widened step by step.
      {"fitted to the view", true, 8LL * 450 * 450 * 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    view_->clear_all();
    view_->resize(400, 300);
    view_->show();
    QApplication::processEvents();
    const size_t before = kvtest::heap_in_use();
    for (int n = 0; n < 8; ++n) {
      // Distinct files of 3000 x 3000 (36 MB decoded each) in a few hundred bytes.
      const std::string path = folder_->write(std::string(row.what).substr(0, 5) + std::to_string(n) + ".gif",
                                              kvtest::gif_stating(3000, 3000));
      ops_.new_line(view_.get());
      ASSERT_TRUE(ops_.add_picture_file(view_.get(), path, 100 + n, true));
    }
    view_->fit_pictures(row.fit);
    // Each picture scrolled to and drawn in turn.
    QScrollBar* bar = view_->verticalScrollBar();
    int first_at = -1;
    QImage first;
    for (const tag_rich_item& item : view_->content.items()) {
      if (item.kind != tag_rich_item::Picture) continue;
      // char_rect is relative to the viewport, so adding the bar's value gives the place in the
      // document and brings the picture's top to the top of the view. repaint() then draws at
      // once, which is when the picture is needed.
      bar->setValue(bar->value() + view_->content.char_rect(item.position).top());
      view_->viewport()->repaint();
      if (first_at < 0) {
        first_at = bar->value();
        first = view_->viewport()->grab().toImage();
      }
      // Checked after every picture, so going over the budget for a moment on the way counts as
      // well.
      EXPECT_LE(view_->content.kept_bytes(), view_->content.picture_budget);
    }
    EXPECT_LE(view_->content.kept_bytes(), row.kept_at_most);
    // Without this, a view that kept no copies, or did not count them, would pass the limits
    // above.
    EXPECT_GT(view_->content.kept_bytes(), 0);
    const size_t after = kvtest::heap_in_use();
    EXPECT_LE(after, before + static_cast<size_t>(kPictureBudgetBytes) + 24u * 1024 * 1024)
        << "the view holds " << (after - before) / 1024 / 1024 << " MB";
    // Back at the first: it gave up its copy for those after it, and is drawn again as it was.
    ASSERT_FALSE(first.isNull());
    // Equal pictures before and after would prove little if both were blank, so the middle must
    // differ from the background.
    EXPECT_NE(first.pixelColor(first.width() / 2, first.height() / 2), view_->palette().base().color());
    bar->setValue(first_at);
    view_->viewport()->repaint();
    EXPECT_EQ(view_->viewport()->grab().toImage(), first);
    EXPECT_LE(view_->content.kept_bytes(), view_->content.picture_budget);
  }
}

// A control item as the view sees it: a red box that records the mouse.
class BoxControl : public IViewControl {
 public:
  // Not fixed, so that a test can change the size while the control is in the document.
  QSize size{80, 30};
  std::vector<std::pair<int, QPoint>> mouse;
  int paints = 0;
  QSize control_size() const override { return size; }
  void paint_control(QPainter& p, const QRect& r) override {
    p.fillRect(r, Qt::red);
    ++paints;
  }
  void control_mouse(int type, QPoint local, Qt::MouseButton) override { mouse.emplace_back(type, local); }
};

TEST_F(RichView, ControlItemsAreSizedPaintedAndClickedThroughTheLayout) {
  ops_.add_message_text(view_.get(), u"voice:", 3, true, false);
  auto box = std::make_unique<BoxControl>();
  // The view takes ownership with the move below; this pointer is for looking at the control and
  // is valid until the view is cleared.
  BoxControl* raw = box.get();
  const int number = ops_.add_control_item(view_.get(), std::move(box), 3);
  ASSERT_GT(number, 0);
  ops_.append_text(view_.get(), u" after");
  // The control starts a line of its own, and the text appended after it continues on that line.
  EXPECT_EQ(items(), "|T:voice: |C:" + std::to_string(number) + " T: after");
  view_->show();
  QApplication::processEvents();
  const QImage shot = view_->viewport()->grab().toImage();
  const QRect box_rect = view_->content.control_rect(number);
  ASSERT_EQ(box_rect.size(), QSize(80, 30));
  EXPECT_EQ(shot.pixelColor(box_rect.center()), QColor(Qt::red));
  EXPECT_GT(raw->paints, 0);

  click(box_rect.topLeft() + QPoint(40, 15));
  ASSERT_EQ(raw->mouse.size(), 2u);
  // The control gets points relative to its own top left corner, so the click at +40, +15 arrives
  // as exactly that.
  EXPECT_EQ(raw->mouse[0], std::make_pair(static_cast<int>(QEvent::MouseButtonPress), QPoint(40, 15)));
  EXPECT_EQ(raw->mouse[1].first, static_cast<int>(QEvent::MouseButtonRelease));
  click(box_rect.topLeft() + QPoint(90, 15));  // beside it: the text's, not the control's
  EXPECT_EQ(raw->mouse.size(), 2u);

  raw->size = QSize(120, 30);
  // The layout does not ask for the size by itself; after a change the control has to be announced
  // by its number.
  view_->content.update_control(number);
  QApplication::processEvents();
  EXPECT_EQ(view_->content.control_rect(number).width(), 120);
  view_->clear_all();
  // Clearing removes the control from the view, so raw must not be used from here on.
  EXPECT_EQ(view_->content.control(number), nullptr);
}

}  // namespace
}  // namespace kv
