// The voice clip control in a conversation view: its length and width from the clip file, its
// states, the bar it fills as the player reports, and play, pause and play again.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>

#include <memory>
#include <string>
#include <vector>

#include "client/conversation/voice/record_object.h"
#include "client/conversation/voice/tests/voice_clip.h"
#include "client/foundation/langres.h"
#include "client/platform/tests/test_app.h"
#include "testkit/eventually.h"
#include "testkit/program_folder.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

class RecordObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_test::core_app();
    lang_.set_lang_dir(kvtest::build_dir() + "/i18n/1033/");
    ASSERT_TRUE(lang_.load_language_file());
    g_langres = &lang_;
    host_ = std::make_unique<QWidget>();
    host_->resize(400, 300);
    view_ = new Tgui_richview(host_.get());
    view_->setGeometry(0, 0, 400, 300);
    host_->show();
    ASSERT_TRUE(window_log_.Handle() != 0);
  }
  void TearDown() override {
    host_.reset();
    set_audio_devices_for_test(nullptr);
    g_dll_kvvoice = nullptr;
    g_langres = nullptr;
  }

  Tres_langres lang_;
  kvtest::TempDir dir_{"korvu-clip"};
  std::unique_ptr<QWidget> host_;
  Tgui_richview* view_ = nullptr;
  kvtest::MessageLog window_log_;
};

TEST_F(RecordObjectTest, TheLabelAndWidthFollowTheClipFile) {
  struct Row {
    const char* what;
    long bytes;  // -1: no path
    bool lost;
    const char* label;
    int width;  // 0: wide enough for the label
    float total_ms;
  };
  const std::vector<Row> rows = {
      {"2000 frames", 56000, false, "40 s", 267, 40000},
      {"one frame", 28, false, "1 s", 116, 20},
      {"one frame and a bit", 55, false, "1 s", 116, 20},
      {"50 frames are exactly 1 s", 1400, false, "1 s", 116, 1000},
      {"51 frames round up", 1428, false, "2 s", 116, 1020},
      {"61 s of frames", 28 * 3050, false, "61 s", 372, 61000},
      {"an empty file", 0, false, "0 s", 116, 0},
      {"lost", -1, true, "Voice lost", 0, 0},
      {"on its way", -1, false, "Receiving voice...", 0, 0},
  };
  for (const Row& row : rows) {
    Tgui_recordobject* clip = Tgui_recordobject::place(view_, 1, 0);
    ASSERT_NE(clip, nullptr);
    const std::string path = row.bytes < 0 ? "" : dir_.write("clip.snd", std::string(row.bytes, 'v'));
    clip->set_file(path, row.lost);
    EXPECT_EQ(clip->label(), QString::fromUtf8(row.label)) << row.what;
    if (row.width != 0) {
      EXPECT_EQ(clip->width(), row.width) << row.what;
    } else {  // the state's text is not cut
      const int text = QFontMetrics(QApplication::font()).horizontalAdvance(clip->label());
      EXPECT_GE(clip->width() - 66, text) << row.what;
    }
    EXPECT_EQ(clip->control_size(), QSize(clip->width(), 52)) << row.what;
    EXPECT_EQ(clip->total_ms, row.total_ms) << row.what;
    EXPECT_EQ(clip->played_ms, 0) << row.what;
  }
}

// The control's face painted alone, `width` pixels wide.
QImage face(Tgui_recordobject& clip) {
  QImage image(clip.control_size(), QImage::Format_RGB32);
  QPainter p(&image);
  clip.paint_control(p, image.rect());
  return image;
}

TEST_F(RecordObjectTest, ThePlayerReportsFillTheBar) {
  Tgui_recordobject* clip = Tgui_recordobject::place(view_, 1, 0);
  clip->set_file(dir_.write("clip.snd", std::string(56000, 'v')), false);  // 40 s, 267 pixels
  struct Row {
    const char* what;
    uint32_t msg;
    uintptr_t wparam;
    float played_ms;
    int filled;  // pixels of 267
  };
  const std::vector<Row> rows = {
      {"nothing played", 0, 0, 0, 0},
      {"50 frames", KVM_VOICE_PLAYED, 50, 1000, 6},
      {"1000 frames", KVM_VOICE_PLAYED, 1000, 20000, 133},
      {"past the end", KVM_VOICE_PLAYED, 2100, 42000, 267},
      {"the end", KVM_VOICE_ENDED, 0, 40000, 267},
  };
  for (const Row& row : rows) {
    if (row.msg != 0) clip->Perform(row.msg, row.wparam, 0);
    EXPECT_EQ(clip->played_ms, row.played_ms) << row.what;
    EXPECT_EQ(clip->filled_width(267), row.filled) << row.what;
    const QImage image = face(*clip);
    if (row.filled > 0) {
      EXPECT_EQ(image.pixelColor(row.filled - 1, 50), QColor(230, 230, 230)) << row.what;
    }
    if (row.filled < 267) {
      EXPECT_EQ(image.pixelColor(row.filled, 50), QColor(250, 250, 250)) << row.what;
    }
  }
}

TEST_F(RecordObjectTest, PlayPauseAndPlayAgainRestartsFromTheBeginning) {
  Tdll_kvvoice dll;
  std::string why;
  ASSERT_TRUE(kvtest::bind_build_codec(dll, &why)) << why;
  std::vector<int16_t> tone(160 * 400);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(8000 * ((i / 20) % 2 ? 1 : -1));
  const std::string path = dir_.write("tone.snd", kvtest::encode_clip(dll, tone));
  FakeAudioConfig config;
  config.output_wait_ms = 5;
  FakeAudioDevices devices(config);
  set_audio_devices_for_test(&devices);

  Tgui_recordobject* clip = Tgui_recordobject::place(view_, 7, 0);
  clip->clip_id = 42;
  clip->set_file(path, false);
  // A press beside the button does nothing.
  clip->control_mouse(QEvent::MouseButtonPress, QPoint(80, 25), Qt::LeftButton);
  EXPECT_FALSE(clip->playing);

  // The view's window learns of the start first; the view receives it under its own handle.
  std::vector<uintptr_t> starts;
  view_->WindowProc = [&](TMessage& m) {
    if (m.Msg == KVM_VOICE_CLIP_START) starts.push_back(m.WParam);
  };
  clip->control_mouse(QEvent::MouseButtonPress, QPoint(20, 20), Qt::LeftButton);
  EXPECT_TRUE(clip->playing);
  EXPECT_TRUE(clip->shows_pause());
  ASSERT_TRUE(kv_test::pump_until([&] { return starts.size() == 1; }));
  EXPECT_EQ(starts[0], 42u);
  ASSERT_TRUE(kv_test::pump_until([&] { return clip->played_ms >= 200; })) << "8880 came back to the control";

  clip->click_play();  // pause
  EXPECT_FALSE(clip->playing);
  EXPECT_FALSE(clip->shows_pause());
  ASSERT_NE(clip->player, nullptr);
  EXPECT_TRUE(clip->player->paused());

  clip->click_play();  // plays again, from the beginning, with a new player
  EXPECT_TRUE(clip->playing);
  ASSERT_TRUE(kv_test::pump_until([&] { return !clip->playing; })) << "played to its end";
  EXPECT_EQ(clip->played_ms, clip->total_ms);
  const auto outputs = devices.outputs();
  ASSERT_EQ(outputs.size(), 2u);
  const std::vector<int16_t> first = outputs[0]->copy(), second = outputs[1]->copy();
  EXPECT_EQ(second.size(), tone.size()) << "the whole clip played the second time";
  ASSERT_GE(first.size(), 160u * 10);
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + 1600, second.begin())) << "it began at the beginning";
  EXPECT_EQ(starts.size(), 2u);

  // Stopping resets the bar, and it stays empty when a report the player posted before it saw the
  // stop arrives after it (another clip's start stops this one while its worker reports); a
  // control going away with its player running ends the player.
  clip->click_play();
  const uint32_t stopped_tag = clip->player->tag();
  clip->stop_playing();
  EXPECT_FALSE(clip->playing);
  EXPECT_EQ(clip->played_ms, 0);
  KVM_VOICE_PLAYED.perform(clip, 50, stopped_tag);
  KVM_VOICE_ENDED.perform(clip, TNoArg{}, stopped_tag);
  EXPECT_EQ(clip->played_ms, 0) << "a late report of the stopped player";
  EXPECT_FALSE(clip->shows_pause());
  clip->click_play();
  view_->content.clear();
}

}  // namespace
}  // namespace kv
