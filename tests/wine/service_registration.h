#pragma once

#include <map>
#include <string>
#include <string_view>

namespace brindle::test {

// Where `brindle.exe install` registers the service and its event-log source.
inline constexpr std::string_view kServiceKey = R"(HKLM\System\CurrentControlSet\Services\Brindle)";
inline constexpr std::string_view kEventLogKey = R"(HKLM\System\CurrentControlSet\Services\EventLog\Application\Brindle)";

// The service's values (as WinePrefix::RegistryValues shows them) for the given command line.
inline std::map<std::string, std::string> ExpectedServiceValues(const std::string& image_path) {
  return {
      {"ImagePath", image_path},     {"Start", "dword:00000002"},
      {"Type", "dword:00000010"},    {"ErrorControl", "dword:00000000"},
      {"ObjectName", "LocalSystem"}, {"DisplayName", "Oakmere Brindle."},
      {"Description", "青岚竹影访问控制小工具"},
  };
}

// The event-log source's values, all of them.
inline std::map<std::string, std::string> ExpectedEventLogSourceValues() {
  return {
      {"CustomSource", "dword:00000001"},
      {"EventMessageFile", R"(expand:%SystemRoot%\System32\EventCreate.exe)"},
      {"TypesSupported", "dword:00000007"},
  };
}

}  // namespace brindle::test
