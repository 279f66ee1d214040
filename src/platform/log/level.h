#pragma once

#include <array>
#include <string_view>

namespace brindle::platform::log {

enum class Level : int {
  kEmergency = 0,
  kAlert = 1,
  kCritical = 2,
  kError = 3,
  kWarning = 4,
  kNotice = 5,
  kInformational = 6,
  kDebug = 7,
};

// How a level shows in the output: its tag in every line and the SGR code that colours the tag
// on a terminal.
struct LevelStyle {
  std::string_view name;
  std::string_view tag;
  std::string_view colour;
};

inline constexpr std::array<LevelStyle, 8> kLevelStyles{{
    {"emergency", "[M]", "1;37"},
    {"alert", "[A]", "1;36"},
    {"critical", "[C]", "1;35"},
    {"error", "[E]", "1;31"},
    {"warning", "[W]", "1;33"},
    {"notice", "[N]", "1;32"},
    {"informational", "[I]", "1;34"},
    {"debug", "[D]", "1;44"},
}};

// Values outside the enumeration (a cast from a bad number) are shown as debug rather than
// indexing past the table.
constexpr const LevelStyle& StyleOf(Level level) {
  const int index = static_cast<int>(level);
  return kLevelStyles[index >= 0 && index < 8 ? static_cast<std::size_t>(index) : 7];
}

}  // namespace brindle::platform::log
