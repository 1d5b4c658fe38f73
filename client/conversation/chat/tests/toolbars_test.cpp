// The chat window's tool bars: the 375-pixel threshold, the rows of each window kind, the held-down
// drawing tool and the click message.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <memory>
#include <vector>

#include "client/conversation/chat/toolbars.h"
#include "client/platform/tests/test_app.h"

namespace kv {
namespace {

using Edit = Tgui_messagefrm_toolbar_for_edit;
using Paint = Tgui_messagefrm_toolbar_for_paint;

// Each test builds its bars as locals, so a bar deletes its buttons before the fixture deletes the
// host that is their parent.
class Toolbars : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_test::core_app();
    host_ = std::make_unique<QWidget>();
    host_->resize(800, 60);
    host_->show();
  }
  std::unique_ptr<QWidget> host_;
};

// No caption text is set here. At 375 the one-to-one row takes 480 pixels, gaps included, and so
// overruns its room, yet the buttons keep their usual widths: arrange reduces a button to its icon
// only when it has a caption.
TEST_F(Toolbars, EditRowAtTheThreshold) {
  struct Row {
    int width;
    bool captions;
    int capture, picture, history, reply, flash;
  } rows[] = {
      {375, true, 70, 60, 90, 90, 60},
      {374, false, 40, 40, 40, 40, 40},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.width);
    Edit bar(host_.get(), 0);
    bar.set_visible(true, Edit::kOneToOne);
    bar.arrange(r.width, 10, 4);
    EXPECT_EQ(bar.button(Edit::kCapture)->width(), r.capture);
    EXPECT_EQ(bar.button(Edit::kPicture)->width(), r.picture);
    EXPECT_EQ(bar.button(Edit::kHistory)->width(), r.history);
    EXPECT_EQ(bar.button(Edit::kReply)->width(), r.reply);
    EXPECT_EQ(bar.button(Edit::kFlash)->width(), r.flash);
    // Emoticon first at x + 2, then font, each one pixel right of the previous one.
    EXPECT_EQ(bar.button(Edit::kEmoticon)->x(), 12);
    EXPECT_EQ(bar.button(Edit::kFont)->x(), 12 + 26 + 1);
    EXPECT_EQ(bar.button(Edit::kFont)->y(), 4);
    // One-to-one: picture, flash, separator, reply, separator, history.
    const int flash_x = bar.button(Edit::kPicture)->x() + r.picture + 1;
    EXPECT_EQ(bar.button(Edit::kFlash)->x(), flash_x);
    // A separator is 4 pixels wide with a one-pixel gap on each side, so the reply button starts 1
    // + 4 + 1 pixels after the flash button's right edge.
    EXPECT_EQ(bar.button(Edit::kReply)->x(), flash_x + r.flash + 1 + 4 + 1);
    EXPECT_EQ(bar.button(Edit::kHistory)->x(), bar.button(Edit::kReply)->x() + r.reply + 1 + 4 + 1);
  }
}

// The lists name what each kind hides; an index not listed must be shown. The notice row hides ten
// of the twelve and keeps font and emoticon.
TEST_F(Toolbars, EachWindowKindShowsItsButtons) {
  struct Row {
    int mode;
    std::vector<int> hidden;
  } rows[] = {
      {Edit::kOneToOne, {}},
      {Edit::kClub, {Edit::kSep3, Edit::kFlash, Edit::kSep4}},
      {Edit::kMultiParty, {Edit::kSep3, Edit::kFlash}},
      {Edit::kNotice, {Edit::kSep1, Edit::kVoice, Edit::kSep2, Edit::kCapture, Edit::kPicture, Edit::kHistory,
                       Edit::kSep3, Edit::kReply, Edit::kSep4, Edit::kFlash}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    Edit bar(host_.get(), 0);
    bar.set_visible(true, r.mode);
    bar.arrange(600, 0, 0);
    for (int i = 0; i < Edit::kCount; ++i) {
      const bool hidden = std::find(r.hidden.begin(), r.hidden.end(), i) != r.hidden.end();
      // The club row has no place for its second separator at all.
      if (r.mode == Edit::kClub && i == Edit::kSep4) continue;
      EXPECT_EQ(bar.button(i)->isHidden(), hidden) << i;
    }
  }
}

// With x 0 the picture stands at 168 and is 60 wide, the hidden separator at 229, reply at 234 and
// history at 325. The gap of the hidden separator stays, and no second separator comes between
// reply and history.
TEST_F(Toolbars, ClubRowKeepsTheHiddenSeparatorsPlace) {
  Edit bar(host_.get(), 0);
  bar.set_visible(true, Edit::kClub);
  bar.arrange(600, 0, 0);
  const Tgui_toolbar_button* picture = bar.button(Edit::kPicture);
  const Tgui_toolbar_button* sep = bar.button(Edit::kSep3);
  EXPECT_TRUE(sep->isHidden());
  EXPECT_EQ(sep->x(), picture->x() + picture->width() + 1);
  EXPECT_EQ(bar.button(Edit::kReply)->x(), sep->x() + 4 + 1);
  EXPECT_EQ(bar.button(Edit::kHistory)->x(), bar.button(Edit::kReply)->x() + 90 + 1) << "history comes last";
}

TEST_F(Toolbars, WithoutTheEmoticonButtonTheRowStartsWithFont) {
  Edit bar(host_.get(), 0);
  // Set before set_visible on purpose: showing the row must not bring the emoticon button back.
  bar.set_emoticon_visible(false);
  bar.set_visible(true, Edit::kOneToOne);
  bar.arrange(600, 0, 0);
  EXPECT_TRUE(bar.button(Edit::kEmoticon)->isHidden());
  EXPECT_EQ(bar.button(Edit::kFont)->x(), 2);
  // The argument is a Tag, not an index: 6 is the reply button. Tag 2, the voice button, has no
  // rectangle to give and yields an empty one.
  const TButtonRect r = bar.get_button_rect(6);
  EXPECT_EQ(r.left, bar.button(Edit::kReply)->x());
  EXPECT_EQ(r.width, 90);
  EXPECT_EQ(bar.get_button_rect(2).width, 0);
}

TEST_F(Toolbars, ARowTooNarrowForItsCaptionsCutsNone) {
  // The multi-party row (capture, picture, reply, history) with captions that fit their buttons
  // but the capture's, which no 70-pixel button holds.
  auto captioned = [this](bool long_capture) {
    auto bar = std::make_unique<Edit>(host_.get(), 0);
    bar->button(Edit::kCapture)->Caption =
        long_capture ? QStringLiteral("Capture the whole screen or a part of it") : QStringLiteral("Cap");
    bar->button(Edit::kPicture)->Caption = QStringLiteral("Pic");
    bar->button(Edit::kReply)->Caption = QStringLiteral("Re");
    bar->button(Edit::kHistory)->Caption = QStringLiteral("Hist");
    bar->button(Edit::kFlash)->Caption = QStringLiteral("Flash");
    bar->set_visible(true, Edit::kMultiParty);
    return bar;
  };
  auto end_of = [](const Edit& bar) {
    const Tgui_toolbar_button* last = bar.button(Edit::kHistory);
    return last->x() + last->width() + 1;
  };
  // Where the row ends at the usual sizes (capture 70, picture 60, reply and history 90).
  const auto probe = captioned(false);
  probe->arrange(1000, 0, 0);
  // With x 0 this is 421: 97 up to the capture button, then 71, 61, 5 for the hidden separator,
  // 91, 5 and 91. The hidden flash button adds nothing.
  const int usual = end_of(*probe);
  struct Row {
    const char* what;
    int width;
    int capture, picture, reply, history;  // widths; 40 is the icon alone
  } rows[] = {
      {"room enough: only the caption too long for its button goes", usual + 200, 40, 60, 90, 90},
      {"one pixel short: the too long one goes first", usual + 1, 40, 60, 90, 90},
      {"then the picture's", usual - 30 + 1, 40, 40, 90, 90},
  };
  // (Below 375 pixels every button shows its icon alone anyway.)
  ASSERT_GE(usual - 30 + 1, Edit::kCaptionWidth);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto bar = captioned(true);
    bar->arrange(r.width, 0, 0);
    const int want[] = {r.capture, r.picture, r.reply, r.history};
    const int index[] = {Edit::kCapture, Edit::kPicture, Edit::kReply, Edit::kHistory};
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(index[i]);
      EXPECT_EQ(bar->button(index[i])->width(), want[i]);
      // A width of 40 stands for the icon alone; no usual width of a captioned button equals it.
      EXPECT_EQ(bar->button(index[i])->shows_caption(), want[i] != 40);
    }
    EXPECT_LE(end_of(*bar), r.width - 2) << "the row fits its room";
  }
}

TEST_F(Toolbars, PaintRowAtTheThreshold) {
  struct Row {
    int width, normal, eraser;
  } rows[] = {{375, 60, 68}, {374, 30, 38}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.width);
    Paint bar(host_.get(), 0);
    bar.arrange(r.width, 5, 3);
    // The row starts at x + 2 = 7. At 375 the buttons then stand at 7, 68, 129, 198, 259 and 320,
    // the eraser being 8 pixels wider than the rest.
    int left = 7;
    for (int i = 0; i < Paint::kCount; ++i) {
      const int w = i == Paint::kEraser ? r.eraser : r.normal;
      EXPECT_EQ(bar.button(i)->x(), left) << i;
      EXPECT_EQ(bar.button(i)->width(), w) << i;
      left += w + 1;
    }
    const TButtonRect shape = bar.get_button_rect(13);
    EXPECT_EQ(shape.left, bar.button(Paint::kShape)->x());
    EXPECT_EQ(shape.top, 3);
  }
}

TEST_F(Toolbars, OnlyTheDrawingToolsStayDown) {
  struct Row {
    int tag;
    int down;  // index of the held-down button, -1 none
  } rows[] = {{8, Paint::kPen}, {9, Paint::kFill}, {10, Paint::kEraser}, {13, Paint::kShape}, {11, -1}, {12, -1}};
  Paint bar(host_.get(), 0);
  bar.set_visible(true);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.tag);
    // The pen goes down first in each row, so the loop also proves that the next call raises it.
    // Tags 11 and 12 must leave nothing held down.
    bar.set_down(8);
    bar.set_down(r.tag);
    for (int i = 0; i < Paint::kCount; ++i) EXPECT_EQ(bar.button(i)->latched, i == r.down) << i;
  }
}

}  // namespace
}  // namespace kv
