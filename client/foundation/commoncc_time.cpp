// Tfun_commoncc: time stamps, relative day texts, size and duration texts, version comparison.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "platform/clock.h"
#include "platform/codepage.h"

namespace kv {
namespace {

std::u16string ascii16(const char* s) {
  std::u16string out;
  // The step through unsigned char keeps bytes from 0x80 up from being sign-extended into 0xFFxx
  // units.
  for (; *s; ++s) out += static_cast<char16_t>(static_cast<unsigned char>(*s));
  return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date; months out of range are carried over.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Carries months outside 1 to 12 into the year: month 0 becomes December of the year before,
  // month 13 January of the year after. Stamps with missing fields do reach this with month 0.
  y += (m - 1 >= 0 ? (m - 1) / 12 : (m - 12) / 12);
  m = ((m - 1) % 12 + 12) % 12 + 1;
  // January and February are counted with the year before, which puts the leap day at the end of
  // the counted year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days since 1 March. The 153 term gives the days in the months before: for April (153 * 1 + 2)
  // / 5 is 31, the length of March.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 moves day 0 to 1970-01-01: that date has era 4 and
  // doe 135080, and 584388 + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

// Uses local time, which format_relative_time relies on when it compares a stamp's date with
// today's.
int Tfun_commoncc::format_now(std::string& out) const {
  std::time_t now = static_cast<std::time_t>(unix_time_now());
  std::tm t{};
  ::localtime_r(&now, &t);
  out = time_text(t);
  return static_cast<int>(out.size());
}

void Tfun_commoncc::format_now_wide(std::u16string& out) const {
  std::string bytes;
  format_now(bytes);
  ansi_to_wide(bytes, out);
}

// Breaks the time down in UTC, so its text differs from one by format_now by the zone's offset.
void Tfun_commoncc::format_file_time(int64_t unix_seconds, std::string& out) const {
  std::time_t when = static_cast<std::time_t>(unix_seconds);
  std::tm t{};
  ::gmtime_r(&when, &t);
  out = time_text(t);
}

// Reads fixed columns and never checks the separators: "2024-03-05 14:07:09" has its month at 5
// and its hour at 11. Columns past the end read as 0, so a bare date gives 00:00:00.
void Tfun_commoncc::parse_time_text(std::string_view text, int& year, int& month, int& day, int& hour,
                                    int& minute, int& second) {
  auto field = [&](size_t pos, size_t len) {
    // substr throws for a start beyond the end, so short text has to be caught first.
    if (pos >= text.size()) return 0;
    std::string part(text.substr(pos, len));
    return std::atoi(part.c_str());
  };
  year = field(0, 4);
  month = field(5, 2);
  day = field(8, 2);
  hour = field(11, 2);
  minute = field(14, 2);
  second = field(17, 2);
}

// Returns 0 for Monday up to 6 for Sunday, the order of the weekday table in format_relative_time.
// January and February are taken as months 13 and 14 of the year before, as the formula requires.
int Tfun_commoncc::day_of_week(int year, int month, int day) {
  if (month == 1 || month == 2) {
    month += 12;
    --year;
  }
  // The calendar changed on 3 September 1752 (the months were shifted above, so September is 9).
  bool gregorian = year > 1752 || (year == 1752 && month > 9) || (year == 1752 && month == 9 && day >= 3);
  int index;
  if (gregorian) {
    // For 2024-03-05 the sum is 5 + 6 + 2 + 2024 + 506 - 20 + 5 = 2528, and 2528 % 7 is 1, a
    // Tuesday.
    index = (day + 2 * month + 3 * (month + 1) / 5 + year + year / 4 - year / 100 + year / 400) % 7;
  } else {
    index = (day + 2 * month + 3 * (month + 1) / 5 + year + year / 4 + 5) % 7;
  }
  return index < 0 ? index + 7 : index;
}

// Appends to out by age in days: the time alone for today, a day word and the time for 1 to 4
// days, a weekday and the time for 5 and 6, and the full stamp from 7 on.
void Tfun_commoncc::format_relative_time(std::string_view stamp, std::u16string& out) const {
  int y, mo, d, h, mi, s;
  parse_time_text(stamp, y, mo, d, h, mi, s);
  std::string now_text;
  format_now(now_text);
  int ny, nmo, nd, nh, nmi, ns;
  parse_time_text(now_text, ny, nmo, nd, nh, nmi, ns);
  // Whole calendar days between the message's date and today (not only the day numbers).
  int64_t diff = days_from_civil(ny, nmo, nd) - days_from_civil(y, mo, d);
  char buf[96];
  // A stamp dated after today, as clocks that disagree can produce, is shown like one of today.
  if (diff == 0 || diff < 0) {
    std::snprintf(buf, sizeof buf, "%02d:%02d", h, mi);
    out += ascii16(buf);
    return;
  }
  if (diff >= 7) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
    out += ascii16(buf);
    return;
  }
  static const char16_t* const kWeekdays[7] = {u"星期一 ", u"星期二 ", u"星期三 ", u"星期四 ",
                                               u"星期五 ", u"星期六 ", u"星期日 "};
  // Indexed by diff directly. Entry 0 only fills the place, since a diff of 0 has returned above.
  static const char16_t* const kDays[5] = {u"", u"昨天 ", u"一天前 ", u"两天前 ", u"三天前 "};
  // The day words in the interface's language ("common_weekday_0" Monday .. "_6", "common_daysago_1"
  // .. "_4"); the program's own words where the language has none.
  const auto word = [](const std::string& key, const char16_t* fallback) {
    const std::u16string text = get_text_or_empty(key);
    // The fallback words carry their own trailing space; a language text gets one added here.
    return text.empty() ? std::u16string(fallback) : text + u" ";
  };
  if (diff >= 5) {
    const int day = day_of_week(y, mo, d);
    out += word("common_weekday_" + std::to_string(day), kWeekdays[day]);
  } else {
    out += word("common_daysago_" + std::to_string(diff), kDays[diff]);
  }
  std::snprintf(buf, sizeof buf, "%02d:%02d", h, mi);
  out += ascii16(buf);
}

// Returns true only when the text is in gigabytes. Units step by 1024, so 1536 gives "1.50 KB".
bool Tfun_commoncc::format_size(int64_t bytes, std::u16string& out) {
  char buf[64];
  // The unit of a size under a kilobyte in the interface's language ("1 byte", "31 bytes" in
  // English); the program's own word where the language has none.
  const auto byte_word = [](int64_t n) {
    const std::u16string word = get_text_or_empty(n == 1 ? "common_byte_1" : "common_byte_n");
    return word.empty() ? std::u16string(u"Byte") : word;
  };
  if (bytes <= 0) {
    out += u" 0 " + byte_word(0);
    return false;
  }
  // A power of two, so multiplying by it adds no rounding error of its own. The unit is chosen
  // before rounding to two places: 1048575 bytes show as "1024.00 KB".
  const float step = 1.0f / 1024.0f;
  bool gigabytes = false;
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%d ", static_cast<int>(bytes));
    out = ascii16(buf) + byte_word(bytes);
    return false;
  } else if (bytes < 1048576) {
    float v = static_cast<float>(bytes) * step;
    std::snprintf(buf, sizeof buf, "%.2f KB", static_cast<double>(v));
  } else if (bytes < 1073741824) {
    float v = static_cast<float>(bytes) * step;
    v = v * step;
    std::snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(v));
  } else {
    float v = static_cast<float>(bytes) * step;
    v = v * step;
    v = v * step;
    std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(v));
    gigabytes = true;
  }
  out = ascii16(buf);
  return gigabytes;
}

// For 3725 seconds clock is "01:02:05" and the parts are "1", "2" and "5". Parts that are zero are
// not written, and zero seconds writes nothing at all, so callers must preset their strings.
void Tfun_commoncc::format_duration(uint32_t seconds, std::u16string& clock, std::u16string* hours,
                                    std::u16string* minutes, std::u16string* secs) {
  if (seconds == 0) return;
  char buf[64];
  uint32_t h = 0, m = 0, s = 0;
  if (seconds < 60) {
    s = seconds;
    std::snprintf(buf, sizeof buf, "00:00:%02u", s);
  } else if (seconds < 3600) {
    m = seconds / 60;
    s = seconds % 60;
    if (s > 0) {
      std::snprintf(buf, sizeof buf, "00:%02u:%02u", m, s);
    } else {
      std::snprintf(buf, sizeof buf, "00:%02u:00", m);
    }
  } else {
    h = seconds / 3600;
    uint32_t r = seconds % 3600;
    m = r / 60;
    s = r % 60;
    if (r == 0) {
      std::snprintf(buf, sizeof buf, "%02u:00:00", h);
    } else if (m >= 1 && s == 0) {
      std::snprintf(buf, sizeof buf, "%02u:%02u:00", h, m);
    } else {
      std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", h, m, s);
    }
  }
  clock = ascii16(buf);
  // A null hours means that no separate parts are wanted, so minutes and secs are skipped as well.
  if (!hours) return;
  if (h >= 1) {
    std::snprintf(buf, sizeof buf, "%u", h);
    *hours = ascii16(buf);
  }
  if (m >= 1 && minutes) {
    std::snprintf(buf, sizeof buf, "%u", m);
    *minutes = ascii16(buf);
  }
  if (s > 0 && secs) {
    std::snprintf(buf, sizeof buf, "%u", s);
    *secs = ascii16(buf);
  }
}

// Once there is an hour, all three numbers are printed, zeros included: 7200 gives 2, 0 and 0,
// each followed by its word. Either output may be null.
void Tfun_commoncc::format_duration_text(uint32_t seconds, std::u16string_view hour_word,
                                         std::u16string_view minute_word, std::u16string_view second_word,
                                         std::u16string* wide_out, std::string* byte_out) {
  uint32_t h = 0, r = seconds;
  if (seconds > 3600) {
    h = seconds / 3600;
    r = seconds % 3600;
  }
  uint32_t m = 0, s = r;
  if (r > 60) {
    m = r / 60;
    s = r % 60;
  }
  auto num = [](uint32_t v) { return ascii16(std::to_string(v).c_str()); };
  std::u16string text;
  if (h >= 1) {
    text = num(h) + u" " + std::u16string(hour_word) + u" " + num(m) + u" " + std::u16string(minute_word) +
           u" " + num(s) + u" " + std::u16string(second_word);
  } else if (m == 0) {
    text = num(s) + u" " + std::u16string(second_word);
  } else {
    text = num(m) + u" " + std::u16string(minute_word) + u" " + num(s) + u" " + std::u16string(second_word);
  }
  if (wide_out) *wide_out = text;
  if (byte_out) *byte_out = utf16_to_utf8(text);
}

bool Tfun_commoncc::is_newer_version(std::string_view a, std::string_view b) {
  if (a == "ER") return false;
  int va[4] = {0, 0, 0, 0}, vb[4] = {0, 0, 0, 0};
  // sscanf needs terminated text, which a string_view does not promise.
  std::string sa(a), sb(b);
  std::sscanf(sa.c_str(), "%d.%d.%d.%d", &va[0], &va[1], &va[2], &va[3]);
  std::sscanf(sb.c_str(), "%d.%d.%d.%d", &vb[0], &vb[1], &vb[2], &vb[3]);
  for (int i = 0; i < 4; ++i) {
    if (va[i] != vb[i]) return va[i] > vb[i];
  }
  return false;
}

}  // namespace kv
