#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/config/config.h"
#include "platform/error.h"

// Writes settings into a configuration file while keeping the rest of it (comments, other keys,
// sections, includes, line endings, byte order mark) byte for byte. Every edit is read back with
// the reader before anything is written, so a setting that would not take effect is an error.
// Error texts name keys but never values: a value may be a secret.
namespace brindle::platform::config {

// One setting to write: the key as it is spelled in a new line (such as "HttpPort") and its value.
struct SettingChange {
  std::string key;
  std::string value;

  bool operator==(const SettingChange&) const = default;
};

// How `value` is written after "key =" so that the reader gives back exactly `value`: as it stands,
// or in double quotes when it has blanks at either end. Some values no line can carry, and give an
// error naming `key`: one holding CR or LF, one starting with '"' (the reader strips it), one with
// blanks at an end that also ends with '"' (the quotes around it would take that one too), and one
// of the form ${...} (the reader would take it from the environment).
std::expected<std::string, Error> EncodeValue(std::string_view key, std::string_view value);

// The text with the changes applied. Each line of the text itself that sets a key (in any case) in
// the top-level section ("default") or in the run mode's section gets the new value; what comes
// before the value (indentation, the key's spelling, blanks around '=') and after it stays. A key
// that no such line sets is added as "key = value" at the end of the top-level section: after its
// last non-blank line, before the first section header, with the text's own line ending. The run
// mode is the one the edited text selects (see FileRunMode). The result is then read back, with
// includes taken from `directory` and variables from `env`, and each key must give exactly its new
// value; otherwise the error names the key and the section that still gives another value.
std::expected<std::string, Error> ApplySettings(std::string_view text, std::span<const SettingChange> changes,
                                                const std::string& directory, const Environment& env);

// What EditFile started from and whether it wrote the file, for the caller to log.
struct EditOutcome {
  enum class Start {
    kExisting,             // the file as it was
    kSampleForMissing,     // the sample: there was no file
    kSampleForUnreadable,  // the sample: the file could not be read, or the reader refused it;
                           // it now lies beside as "<name>.bad"
  };
  Start start = Start::kExisting;
  // False when the file already held every value and was left untouched.
  bool changed = false;
};

// What EditFile would do, without doing it: the outcome it would report (`changed` tells whether
// it would write) and the text it would write. An installer checks with it, before it changes
// anything, that the edit can be made.
struct EditPlan {
  EditOutcome outcome;
  std::string text;
};
std::expected<EditPlan, Error> PlanEdit(const std::string& path, std::string_view sample,
                                        std::span<const SettingChange> changes, const Environment& env);

// Applies the changes to the file at `path` (see ApplySettings) and replaces it atomically. A
// missing file starts from `sample`; so does one that cannot be read or that the reader refuses,
// after being renamed to "<path>.bad" (replacing an older one). An edit that cannot be made leaves
// the file as it was.
std::expected<EditOutcome, Error> EditFile(const std::string& path, std::string_view sample,
                                           std::span<const SettingChange> changes, const Environment& env);

}  // namespace brindle::platform::config
