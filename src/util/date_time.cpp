/*
 * Turns a date-time text into epoch seconds in one pass from left to right. The parser holds a
 * single byte position, which the small readers advance only on success, and the first mismatch
 * ends the parse with nothing. The checked fields then go through plain integer day arithmetic, so
 * neither the process's time zone nor its locale plays a part.
 */
#include "util/date_time.h"

namespace kiv {

namespace {

/// Reads exactly `count` ASCII digits at `position` and advances past them.
std::optional<int> read_digits(std::string_view text, std::size_t& position, std::size_t count) {
  if (position + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[position + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  position += count;
  return value;
}

bool expect(std::string_view text, std::size_t& position, char wanted) {
  if (position >= text.size() || text[position] != wanted) return false;
  ++position;
  return true;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must already be 1 to 12, since it indexes the table unchecked; the parser tests it
  // before calling.
  return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

/// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(int year, int month, int day) {
  // Years are counted from March, which puts a leap day at the very end: 2024-02-29 belongs to y =
  // 2023.
  std::int64_t y = year - (month <= 2 ? 1 : 0);
  // Division truncates toward zero, so y = -1 (January of year 0000) needs the shift to land in
  // era -1, not 0.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t year_of_era = y - era * 400;
  // With m counted from March, (153 * m + 2) / 5 is the days before that month: 0 for March, 31
  // for April, 61 for May.
  std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 400 years have 146097 days. For 1970-01-01, era is 4 and day_of_era 135080, so 584388 + 135080
  // - 719468 = 0.
  return era * 146097 + day_of_era - 719468;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text) {
  std::size_t at = 0;
  auto year = read_digits(text, at, 4);
  if (!year || !expect(text, at, '-')) return std::nullopt;
  auto month = read_digits(text, at, 2);
  if (!month || *month < 1 || *month > 12 || !expect(text, at, '-')) return std::nullopt;
  auto day = read_digits(text, at, 2);
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (at >= text.size() || (text[at] != 'T' && text[at] != 't' && text[at] != ' ')) return std::nullopt;
  ++at;
  auto hour = read_digits(text, at, 2);
  if (!hour || *hour > 23 || !expect(text, at, ':')) return std::nullopt;
  auto minute = read_digits(text, at, 2);
  if (!minute || *minute > 59 || !expect(text, at, ':')) return std::nullopt;
  auto second = read_digits(text, at, 2);
  if (!second || *second > 60) return std::nullopt;
  if (at < text.size() && text[at] == '.') {
    std::size_t digits_start = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // A point needs at least one digit after it.
    if (at == digits_start) return std::nullopt;
  }
  std::int64_t offset_seconds = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int sign = text[at] == '-' ? -1 : 1;
    ++at;
    auto offset_hour = read_digits(text, at, 2);
    if (!offset_hour || *offset_hour > 23 || !expect(text, at, ':')) return std::nullopt;
    auto offset_minute = read_digits(text, at, 2);
    if (!offset_minute || *offset_minute > 59) return std::nullopt;
    offset_seconds = sign * (*offset_hour * 3600 + *offset_minute * 60);
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // A leap second belongs to the whole second before it.
  int whole_second = *second == 60 ? 59 : *second;
  std::int64_t local = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + whole_second;
  // Local time at +02:00 is ahead of UTC, so 12:30 there becomes 10:30 by subtracting 7200.
  return local - offset_seconds;
}

}  // namespace kiv
