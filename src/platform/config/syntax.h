#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text/ascii.h"

// The line grammar of the settings files, shared by the reader and the editor so that both see the
// same lines. Internal to platform/config.
namespace brindle::platform::config::syntax {

inline constexpr std::string_view kDefaultSection = "default";
using text::kWhiteSpace;
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Blanks are kWhiteSpace; case is folded on ASCII letters alone.
using text::Trim;
inline std::string Lower(std::string_view text) { return text::ToLowerAscii(text); }

// What one line (the text before its '\n') is to the reader.
struct Line {
  enum class Kind {
    kNothing,  // blank, or a comment: '#' or ';' first
    kSection,  // [name]
    kSetting,  // key = value, split at the first '='
    kOther,    // anything else: an include, or a line the reader refuses
  };
  Kind kind = Kind::kNothing;
  // kSection: the section's name; kSetting: the key. Both trimmed and lower-cased.
  std::string name;
  // kSetting: where the text after '=' begins in the line.
  size_t value_offset = 0;
};
Line ClassifyLine(std::string_view line);

}  // namespace brindle::platform::config::syntax
