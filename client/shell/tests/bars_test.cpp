// The progress bar's fill and colours, and the scroll bar: its range table, steps and limits,
// paging and thumb drag, painting from the sprite, and the arrow repeat both with ticks driven by
// hand and on the real timer thread (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QWidget>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "client/platform/messages.h"
#include "client/platform/tests/test_app.h"
#include "client/skin/progress_bar.h"
#include "client/skin/scroll_bar.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

class Recorder : public TMsgWindow {
 public:
  std::vector<WPARAM> positions;

 protected:
  void WndProc(TMessage& m) override {
    if (m.Msg == KVM_SCROLL_POSITION) positions.push_back(m.WParam);
  }
};

TColor at(const QImage& img, int x, int y) { return from_qcolor(img.pixelColor(x, y)); }

TEST(ProgressBar, FillAndColour) {
  kv_test::core_app();
  struct Row {
    const char* name;
    uint64_t maximum, position;
    bool complete;
    int filled;  // of the inner width of 100
    TColor colour;
  } rows[] = {
      {"maximum 0 draws full", 0, 0, false, 100, Tgui_progressbar::kRunning},
      {"50 of 200 fills a quarter", 200, 50, false, 25, Tgui_progressbar::kRunning},
      {"nothing yet", 100, 0, false, 0, Tgui_progressbar::kRunning},
      {"past the maximum draws full", 100, 150, false, 100, Tgui_progressbar::kRunning},
      {"64-bit sizes", 1ull << 62, 1ull << 61, false, 50, Tgui_progressbar::kRunning},
      {"complete is green and full", 300, 10, true, 100, Tgui_progressbar::kComplete},
  };
  QWidget host;
  host.show();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Tgui_progressbar bar(&host);
    bar.SetBounds(0, 0, 104, 14);
    bar.set_max(r.maximum);
    bar.set_position(r.position);
    if (r.complete) bar.set_complete();
    const QImage& img = bar.box()->paint_now();
    ASSERT_EQ(img.width(), 104);
    EXPECT_EQ(at(img, 0, 0), r.colour);     // the frame
    EXPECT_EQ(at(img, 1, 7), clWhite);      // the white gap inside it
    if (r.filled > 0) {
      EXPECT_EQ(at(img, 2 + r.filled - 1, 7), r.colour);
    }
    if (r.filled < 100) {
      EXPECT_EQ(at(img, 2 + r.filled, 7), clWhite);
    }
    if (r.complete) {
      EXPECT_EQ(bar.position(), r.maximum);
    }
  }
}

// A sprite with one colour per piece and face.
constexpr TColor kThumb[3] = {RGB(10, 0, 0), RGB(20, 0, 0), RGB(30, 0, 0)};
constexpr TColor kUp[4] = {RGB(0, 10, 0), RGB(0, 20, 0), RGB(0, 30, 0), RGB(0, 40, 0)};
constexpr TColor kDown[4] = {RGB(0, 0, 10), RGB(0, 0, 20), RGB(0, 0, 30), RGB(0, 0, 40)};
constexpr TColor kTrackRow = RGB(200, 200, 200), kPagedRow = RGB(150, 150, 150);

const QString& sprite_file() {
  static const kvtest::TempDir folder("scrollbar");  // removed when the test program exits
  static const QString path = [] {
    const char* dir = folder.path().c_str();
    TBitmap b(70, 60);
    auto fill = [&](int x, int y, int w, int h, TColor c) {
      b.Canvas()->Brush->Color = c;
      b.Canvas()->FillRect(TRect(x, y, x + w, y + h));
    };
    for (int s = 0; s < 3; ++s) fill(1 + 17 * s, 1, 17, 22, kThumb[s]);
    for (int s = 0; s < 4; ++s) {
      fill(1 + 17 * s, 24, 17, 16, kUp[s]);
      fill(1 + 17 * s, 41, 17, 16, kDown[s]);
    }
    fill(1, 58, 17, 1, kTrackRow);
    fill(1, 59, 17, 1, kPagedRow);
    const QString p = QString::fromUtf8(dir != nullptr ? dir : "/tmp") + QStringLiteral("/sprite.png");
    b.SaveToFile(p);
    return p;
  }();
  return path;
}

class ScrollBarTest : public ::testing::TestWithParam<bool> {  // the parameter: in a host panel
 protected:
  void SetUp() override {
    kv_test::core_app();
    host_ = std::make_unique<QWidget>();
    host_->resize(100, 300);
    host_->show();
    bar_ = std::make_unique<Tgui_scrollbar>(host_.get(), sprite_file(), GetParam(), nullptr, nullptr);
    bar_->notify_window = recorder_.Handle();
    bar_->set_bounds(10, 20, 17, 232);
    bar_->set_visible(true);
  }
  void TearDown() override {
    bar_.reset();
    host_.reset();
  }
  // Handles the posted notices.
  void settle() { QCoreApplication::processEvents(); }
  void press(int part, int y = 5) { bar_->box_mouse_down(bar_->box(part), mbLeft, ssLeft, 5, y); }
  void release(int part, int y = 5) { bar_->box_mouse_up(bar_->box(part), mbLeft, 0, 5, y); }

  Recorder recorder_;
  std::unique_ptr<QWidget> host_;
  std::unique_ptr<Tgui_scrollbar> bar_;
};

TEST_P(ScrollBarTest, RangeTable) {
  struct Row {
    int count, visible;
    bool enabled;
    float thumb, maximum;
  } rows[] = {
      {5, 5, false, 22, 0},                      // nothing to scroll
      {11, 5, true, 200.0f * 5 / 15 + 1, 10},    // track 200 of the 232-pixel bar
      {100, 5, true, 23, 99},                    // 200 * 5 / 104 + 1 is below 22
      {0, 0, false, 23, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.count);
    recorder_.positions.clear();
    bar_->set_range(r.count, r.visible);
    settle();
    EXPECT_EQ(bar_->bar_enabled(), r.enabled);
    EXPECT_EQ(bar_->maximum(), r.maximum);
    EXPECT_EQ(bar_->position(), 0.0f);
    if (r.enabled) {
      EXPECT_NEAR(bar_->thumb_length(), r.thumb, 1e-3);
      EXPECT_NEAR(bar_->travel(), 200 - r.thumb, 1e-3);
      EXPECT_NEAR(bar_->step_pixels(), (200 - r.thumb) / r.maximum, 1e-4);
      EXPECT_TRUE(recorder_.positions.empty());
    } else {
      EXPECT_EQ(bar_->face(Tgui_scrollbar::kUp), Tgui_scrollbar::kDisabled);
      EXPECT_EQ(recorder_.positions, std::vector<WPARAM>{0});  // the notice of a disabled bar
    }
  }
}

TEST_P(ScrollBarTest, StepsAndLimits) {
  bar_->set_range(20, 5);  // maximum 19
  struct Row {
    int p;
    bool backwards, page;
    float position;
    bool limit;
  } rows[] = {
      {-1, false, false, 1, false},
      {-1, false, true, 6, false},
      {17, false, false, 17, false},   // placed: no notice
      {-1, false, true, 19, true},     // paging at the end reports the limit
      {-1, false, true, 19, true},
      {-1, true, true, 14, false},
      {2, false, false, 2, false},
      {-1, true, true, 0, true},
      {50, false, false, 19, false},   // a place past the range stays within it
      {-7, false, false, 0, false},
  };
  int notices = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.p);
    EXPECT_EQ(bar_->scroll_step(r.p, r.backwards, r.page), r.limit);
    EXPECT_EQ(bar_->position(), r.position);
    EXPECT_NEAR(bar_->thumb_offset(), r.position * bar_->step_pixels(), 1e-3);
    EXPECT_LE(bar_->thumb_offset(), bar_->travel() + 1e-3);
    if (r.p == -1) ++notices;
  }
  settle();
  EXPECT_EQ(recorder_.positions.size(), static_cast<size_t>(notices));
  // A range that shrinks below the position keeps the thumb on the track.
  bar_->scroll_step(15, false, false);
  bar_->set_range(8, 5);
  EXPECT_EQ(bar_->position(), 7.0f);
  EXPECT_NEAR(bar_->thumb_offset(), bar_->travel(), 1e-3);
}

TEST_P(ScrollBarTest, HeldArrowRepeatsFromTheThirdTick) {
  bar_->set_range(20, 5);
  press(Tgui_scrollbar::kDown);
  EXPECT_TRUE(bar_->repeating());
  EXPECT_EQ(bar_->face(Tgui_scrollbar::kDown), Tgui_scrollbar::kPressed);
  for (int i = 0; i < 10; ++i) bar_->repeat_tick();  // one second of ticks
  EXPECT_EQ(bar_->position(), 8.0f);                  // ticks 3 to 10
  release(Tgui_scrollbar::kDown);
  EXPECT_EQ(bar_->position(), 9.0f);                  // plus one on release
  EXPECT_FALSE(bar_->repeating());
  EXPECT_FALSE(bar_->running());
  settle();  // ticks the timer posted meanwhile belong to the ended repeat: dropped
  EXPECT_EQ(bar_->position(), 9.0f);
  ASSERT_FALSE(recorder_.positions.empty());
  EXPECT_EQ(recorder_.positions.back(), 9u);

  // The up arrow repeats backwards and stops at the limit.
  press(Tgui_scrollbar::kUp);
  for (int i = 0; i < 30; ++i) bar_->repeat_tick();
  EXPECT_EQ(bar_->position(), 0.0f);
  EXPECT_FALSE(bar_->repeating());
  release(Tgui_scrollbar::kUp);
  EXPECT_EQ(bar_->position(), 0.0f);
}

TEST_P(ScrollBarTest, RealTimerRepeatStepsOnTheInterfaceThread) {
  bar_->set_range(200, 5);
  press(Tgui_scrollbar::kDown);
  ASSERT_TRUE(kv_test::pump_until([&] { return bar_->position() >= 3; }));
  release(Tgui_scrollbar::kDown);
  const float held = bar_->position();
  EXPECT_FALSE(bar_->running());
  settle();
  EXPECT_EQ(bar_->position(), held);
  EXPECT_GE(held, 4.0f);  // three repeat steps and the release step
}

TEST_P(ScrollBarTest, TrackPagesAndThumbDrags) {
  bar_->set_range(101, 5);  // maximum 100
  const int below = static_cast<int>(bar_->thumb_offset() + bar_->thumb_length()) + 10;
  press(Tgui_scrollbar::kTrack, below);
  EXPECT_EQ(bar_->paging(), 2);
  EXPECT_EQ(bar_->position(), 5.0f);
  release(Tgui_scrollbar::kTrack, below);
  EXPECT_FALSE(bar_->dragging());

  // Grab the thumb 5 pixels below its top and pull it down 40 pixels: its top, in whole
  // pixels, follows the pointer less the grab offset.
  const float offset0 = bar_->thumb_offset();
  const int grab_y = static_cast<int>(offset0) + 5;
  const int grab = static_cast<int>(static_cast<float>(grab_y) - offset0);
  press(Tgui_scrollbar::kTrack, grab_y);
  EXPECT_EQ(bar_->paging(), 0);
  recorder_.positions.clear();
  bar_->box_mouse_move(bar_->box(Tgui_scrollbar::kTrack), ssLeft, 5, grab_y + 40);
  EXPECT_EQ(static_cast<int>(bar_->thumb_offset()), grab_y + 40 - grab);
  EXPECT_NEAR(bar_->position(), bar_->thumb_offset() / bar_->step_pixels(), 1e-4);
  // Far past the end the thumb stops at the end of its travel.
  bar_->box_mouse_move(bar_->box(Tgui_scrollbar::kTrack), ssLeft, 5, 1000);
  EXPECT_NEAR(bar_->thumb_offset(), bar_->travel(), 1e-3);
  EXPECT_NEAR(bar_->position(), 100.0f, 1e-3);
  release(Tgui_scrollbar::kTrack, 1000);
  settle();
  EXPECT_GE(recorder_.positions.size(), 2u);
}

TEST_P(ScrollBarTest, PaintsFromTheSprite) {
  TPaintBox* track = bar_->box(Tgui_scrollbar::kTrack);
  TPaintBox* up = bar_->box(Tgui_scrollbar::kUp);
  // Disabled: grey arrows, no thumb.
  EXPECT_EQ(at(up->paint_now(), 8, 8), kUp[3]);
  EXPECT_EQ(at(track->paint_now(), 8, 10), kTrackRow);
  bar_->set_range(11, 5);
  EXPECT_EQ(at(up->paint_now(), 8, 8), kUp[0]);
  EXPECT_EQ(at(track->paint_now(), 8, 10), kThumb[0]);
  EXPECT_EQ(at(track->paint_now(), 8, 150), kTrackRow);
  // Hover on the thumb, then paging below it.
  bar_->box_mouse_move(track, 0, 8, 10);
  EXPECT_EQ(at(track->paint_now(), 8, 10), kThumb[1]);
  press(Tgui_scrollbar::kTrack, 190);
  const int thumb_bottom = static_cast<int>(bar_->thumb_offset() + bar_->thumb_length());
  EXPECT_EQ(at(track->paint_now(), 8, thumb_bottom + 2), kPagedRow);
  release(Tgui_scrollbar::kTrack, 190);
  EXPECT_EQ(at(track->paint_now(), 8, thumb_bottom + 2), kTrackRow);
  bar_->box_mouse_enter(up);
  EXPECT_EQ(at(up->paint_now(), 8, 8), kUp[1]);
}

INSTANTIATE_TEST_SUITE_P(Placement, ScrollBarTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "InPanel" : "Loose"); });

}  // namespace
}  // namespace kv
