#include "platform/log/log_name.h"

#include <fmt/format.h>

namespace brindle::platform::log {

LogName SplitLogName(std::string_view file_name) {
  // A leading dot marks a hidden file, not an extension: ".log" must not become an empty base
  // that would make retention match every file with the extension.
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return LogName{std::string(file_name), ".log"};
  return LogName{std::string(file_name.substr(0, dot)), std::string(file_name.substr(dot))};
}

std::string RotatedFileName(const LogName& name, const std::tm& date, int number) {
  return fmt::format("{}.{:04}-{:02}-{:02}.{:03}{}", name.base, date.tm_year + 1900,
                     date.tm_mon + 1, date.tm_mday, number, name.extension);
}

}  // namespace brindle::platform::log
