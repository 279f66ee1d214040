#include "platform/web/http_date.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "platform/text/ascii.h"

namespace brindle::platform::web {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the date text; every reader fails once anything is out of place.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool Literal(std::string_view expected) {
    if (!text_.starts_with(expected)) return false;
    text_.remove_prefix(expected.size());
    return true;
  }

  // Exactly `digits` decimal digits, or 1-2 when a leading blank may stand for a zero.
  std::optional<int> Number(std::size_t min_digits, std::size_t max_digits) {
    std::size_t length = 0;
    while (length < max_digits && length < text_.size() && text_[length] >= '0' && text_[length] <= '9') ++length;
    if (length < min_digits) return std::nullopt;
    int value = 0;
    std::from_chars(text_.data(), text_.data() + length, value);
    text_.remove_prefix(length);
    return value;
  }

  std::optional<int> Month() {
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
      if (Literal(kMonths[i])) return static_cast<int>(i) + 1;
    }
    return std::nullopt;
  }

  // The weekday name is checked for shape only: a wrong weekday does not change the instant.
  bool SkipWord() {
    std::size_t length = 0;
    while (length < text_.size() && text::IsAsciiAlpha(text_[length])) ++length;
    text_.remove_prefix(length);
    return length >= 3;
  }

  bool AtEnd() const { return text_.empty(); }

 private:
  std::string_view text_;
};

std::optional<HttpTime> Compose(int year, int month, int day, int hour, int minute, int second) {
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

std::optional<HttpTime> ParseClockAndCompose(Reader& in, int year, int month, int day) {
  const auto hour = in.Number(2, 2);
  if (!hour || !in.Literal(":")) return std::nullopt;
  const auto minute = in.Number(2, 2);
  if (!minute || !in.Literal(":")) return std::nullopt;
  const auto second = in.Number(2, 2);
  if (!second) return std::nullopt;
  return Compose(year, month, day, *hour, *minute, *second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<HttpTime> ParsePreferred(std::string_view text) {
  Reader in(text);
  if (!in.SkipWord() || !in.Literal(", ")) return std::nullopt;
  const auto day = in.Number(2, 2);
  if (!day || !in.Literal(" ")) return std::nullopt;
  const auto month = in.Month();
  if (!month || !in.Literal(" ")) return std::nullopt;
  const auto year = in.Number(4, 4);
  if (!year || !in.Literal(" ")) return std::nullopt;
  auto time = ParseClockAndCompose(in, *year, *month, *day);
  if (!time || !in.Literal(" GMT") || !in.AtEnd()) return std::nullopt;
  return time;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years below 70 are taken as 20xx.
std::optional<HttpTime> ParseObsoleteRfc850(std::string_view text) {
  Reader in(text);
  if (!in.SkipWord() || !in.Literal(", ")) return std::nullopt;
  const auto day = in.Number(2, 2);
  if (!day || !in.Literal("-")) return std::nullopt;
  const auto month = in.Month();
  if (!month || !in.Literal("-")) return std::nullopt;
  const auto year = in.Number(2, 2);
  if (!year || !in.Literal(" ")) return std::nullopt;
  auto time = ParseClockAndCompose(in, *year < 70 ? 2000 + *year : 1900 + *year, *month, *day);
  if (!time || !in.Literal(" GMT") || !in.AtEnd()) return std::nullopt;
  return time;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<HttpTime> ParseAsctime(std::string_view text) {
  Reader in(text);
  if (!in.SkipWord() || !in.Literal(" ")) return std::nullopt;
  const auto month = in.Month();
  if (!month || !in.Literal(" ")) return std::nullopt;
  // asctime pads a one-digit day with a second blank, which a two-digit day does not have.
  (void)in.Literal(" ");
  const auto day = in.Number(1, 2);
  if (!day || !in.Literal(" ")) return std::nullopt;
  const auto hour = in.Number(2, 2);
  if (!hour || !in.Literal(":")) return std::nullopt;
  const auto minute = in.Number(2, 2);
  if (!minute || !in.Literal(":")) return std::nullopt;
  const auto second = in.Number(2, 2);
  if (!second || !in.Literal(" ")) return std::nullopt;
  const auto year = in.Number(4, 4);
  if (!year || !in.AtEnd()) return std::nullopt;
  return Compose(*year, *month, *day, *hour, *minute, *second);
}

}  // namespace

std::string FormatHttpDate(HttpTime time) {
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kWeekdays[weekday(day).c_encoding()],
                     static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
}

std::optional<HttpTime> ParseHttpDate(std::string_view text) {
  if (auto time = ParsePreferred(text)) return time;
  if (auto time = ParseObsoleteRfc850(text)) return time;
  return ParseAsctime(text);
}

}  // namespace brindle::platform::web
