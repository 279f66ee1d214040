#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace brindle::platform::log {

// The parts of a live log file's name that rotated files share: "my.app.log" -> "my.app" and
// ".log". A name without extension keeps "system" as base and its rotated files end in ".log".
struct LogName {
  std::string base;
  std::string extension;
};

LogName SplitLogName(std::string_view file_name);

// "<base>.YYYY-MM-DD.NNN<extension>" for the local date `date` and number 1..999.
std::string RotatedFileName(const LogName& name, const std::tm& date, int number);

}  // namespace brindle::platform::log
