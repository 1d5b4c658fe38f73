// richview_bench: writes 1,000 chat messages into an offscreen message view of 600 x 400 the way
// the conversation window writes one that arrives: the sender line, the message's font spec made a
// text style, the content (three emoticons, one of them animated, and a web address) through
// add_message_text, then scroll_to_end and the events that follow (layout and painting). The same
// messages then go as plain text (sender line and content through append_text: no style of their
// own, no pictures, no links) into a second view of the same size, in the same run. Last, a third
// view shows 50 animated emoticons and the event loop runs for three seconds.
//
// append_ms and plain_ms are the thread's processor time for the 1,000 messages (a busy machine
// does not inflate them); last100_over_first100 compares the time of messages 901-1,000 with that
// of messages 1-100 (near 1 when a message costs the same however long the conversation is);
// rss_kb is the process's peak resident size once the 1,000 rich messages are shown; gif50_cpu_pct
// is the processor time of the whole process over the three seconds with the 50 animations
// running, in per cent of one core. faces_shown is the number of the 50 emoticons inside the
// third view's viewport (50) and animated 1 when the animation's frame moved on meanwhile; else the
// program ends with 1. With --small (the test's size) 200 messages and one second of animation.
// Last line:
//   richview_bench messages=1000 append_ms=A plain_ms=B last100_over_first100=C rss_kb=D gif50_cpu_pct=E
//   faces_shown=50 animated=1
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <time.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench/common/bench_cpu_time.h"
#include "client/conversation/rich/emotions.h"
#include "client/conversation/rich/font_spec.h"
#include "client/conversation/rich/rhv_view.h"

namespace {

using kv_bench::thread_cpu_ms;

constexpr int kAnimations = 50;

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The process's peak resident size in kB (VmHWM), 0 when it cannot be read.
long peak_rss_kb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kb;
}

std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Message n: the default font spec, two still emoticons, an animated one and a web address.
std::u16string message(int n) {
  return std::u16string(kv::kDefaultFontSpec) +
         u16("Message " + std::to_string(n) + ": the draft /dm is ready /hg, notes on www.example.com/notes/" +
             std::to_string(n) + " /hb see you");
}

std::unique_ptr<kv::Tgui_richview> make_view(const kv::Tres_emotions& table, const std::string& program) {
  auto view = std::make_unique<kv::Tgui_richview>(nullptr);
  view->content.emotion_set = &table;
  view->content.program_folder_override = program;
  view->resize(600, 400);
  view->show();
  QApplication::processEvents();
  return view;
}

// Writes the messages into the view (rich or plain), each followed by scroll_to_end and the events
// it raises; the processor time of messages 1-100 and 901-1,000 into first and last.
double write_messages(kv::Tgui_richview& view, int messages, bool rich, double& first, double& last) {
  kv::Trhv_view ops;
  const double t0 = thread_cpu_ms();
  double mark = t0;
  for (int n = 0; n < messages; ++n) {
    const std::u16string text = message(n);
    std::u16string_view spec, content;
    kv::split_font_prefix(text, spec, content);
    ops.add_message_header(&view, u"10:21:05", n % 2 ? u"Ann" : u"Me", n % 2 != 0, n % 2 ? 7 : 0);
    if (rich) {
      kv::tag_font_data font{};
      kv::parse_font_spec_wide(spec, font);
      ops.add_message_text(&view, content, ops.add_font_style(&view, font), true, n % 2 == 0);
    } else {
      ops.append_text(&view, content);
    }
    ops.scroll_to_end(&view);
    QApplication::processEvents();
    if (n == 99) first = thread_cpu_ms() - t0;
    if (n == messages - 101) mark = thread_cpu_ms();
  }
  const double total = thread_cpu_ms() - t0;
  last = t0 + total - mark;
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const bool small = argc > 1 && std::strcmp(argv[1], "--small") == 0;
  const int messages = small ? 200 : 1000;
  const int animation_ms = small ? 1000 : 3000;
  // The program folder is the build folder, whose misc/ holds the shipped emoticons.
  const std::string program = QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/..")).toStdString();
  kv::Tres_emotions table(program + "/misc/emotions/default/emotions.ini");
  if (table.count() <= kv::Tres_emotions::kLastAnimated) {
    std::fprintf(stderr, "richview_bench: no emoticon set under %s/misc/emotions/default\n", program.c_str());
    return 1;
  }

  double rich_first = 0, rich_last = 0, plain_first = 0, plain_last = 0;
  double append_ms = 0, plain_ms = 0;
  long rss_kb = 0;
  {
    auto view = make_view(table, program);
    append_ms = write_messages(*view, messages, true, rich_first, rich_last);
    rss_kb = peak_rss_kb();
    if (view->content.items().size() < static_cast<size_t>(messages) * 8 || view->content.animation_count() != 1) {
      std::fprintf(stderr, "richview_bench: the view does not hold the messages' items and one animation\n");
      return 1;
    }
  }
  {
    auto view = make_view(table, program);
    plain_ms = write_messages(*view, messages, false, plain_first, plain_last);
  }

  // 50 animated emoticons on screen: the two animated pictures, 25 occurrences each.
  auto view = make_view(table, program);
  kv::Trhv_view ops;
  std::u16string faces;
  for (int i = 0; i < kAnimations; ++i) faces += i % 2 ? u"/hb " : u"/bn ";
  ops.add_message_text(view.get(), faces, 3, true, false);
  ops.scroll_to_end(view.get());
  int shown = 0;
  for (const kv::tag_rich_item& item : view->content.items()) {
    if (item.kind == kv::tag_rich_item::Picture && view->viewport()->rect().intersects(view->content.char_rect(item.position)))
      ++shown;
  }
  const std::string animated_file = kv::default_emoticon_file(program, kv::Tres_emotions::kLastStill + 1);
  const int frame0 = view->content.animation_frame(animated_file);
  // The frame number comes round each time the animation starts over: it is looked at all along,
  // not only at the end.
  bool advanced = false;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] { advanced |= view->content.animation_frame(animated_file) != frame0; });
  probe.start(40);
  QEventLoop loop;
  QElapsedTimer wall;
  wall.start();
  const double cpu0 = process_cpu_ms();
  QTimer::singleShot(animation_ms, &loop, &QEventLoop::quit);
  loop.exec();
  probe.stop();
  const double gif_pct = (process_cpu_ms() - cpu0) * 100.0 / static_cast<double>(wall.elapsed());
  if (shown != kAnimations)
    std::fprintf(stderr, "richview_bench: %d of the %d animated emoticons are on screen\n", shown, kAnimations);
  if (!advanced) std::fprintf(stderr, "richview_bench: the animation did not advance\n");

  std::printf(
      "richview_bench messages=%d append_ms=%.0f plain_ms=%.0f last100_over_first100=%.2f rss_kb=%ld "
      "gif50_cpu_pct=%.1f faces_shown=%d animated=%d\n",
      messages, append_ms, plain_ms, rich_first > 0 ? rich_last / rich_first : 0.0, rss_kb, gif_pct, shown,
      advanced ? 1 : 0);
  return shown == kAnimations && advanced ? 0 : 1;
}
