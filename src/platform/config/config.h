#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/sys/process/environment.h"

namespace brindle::platform::config {

using sys::Environment;
using sys::ProcessEnvironment;

// The name of the environment variable that selects the run mode (and the file M.app.conf).
inline constexpr std::string_view kRunModeVariable = "BRINDLE_RUNMODE";

// The parsed settings: sections of lower-case keys. Read-only once loaded, so any thread may read.
class Config {
 public:
  using Section = std::map<std::string, std::string, std::less<>>;
  using Sections = std::map<std::string, Section, std::less<>>;

  Config() = default;
  Config(Sections sections, std::string run_mode, bool from_file);

  // Looks in the run mode's section first, then in "default"; empty when absent.
  std::string String(std::string_view key) const;
  // The same places, read as a signed 64-bit decimal integer.
  std::expected<int64_t, Error> Int(std::string_view key) const;

  const std::string& RunMode() const { return run_mode_; }
  // Whether a configuration file was found at all.
  bool FromFile() const { return from_file_; }

 private:
  const std::string* Find(std::string_view section, std::string_view key) const;

  Sections sections_;
  std::string run_mode_ = "prod";
  bool from_file_ = false;
};

// Parses one file (and the files it includes) into sections.
std::expected<Config::Sections, Error> ParseFile(const std::string& path, const Environment& env);
// Parses text as if it had been read from a file in `directory` (for includes).
std::expected<Config::Sections, Error> ParseText(std::string_view text, const std::string& directory,
                                                 const Environment& env);

// The run mode that a file's settings select when the environment names none: its RunMode setting
// (looked up as for run mode "prod"), lower-cased; "prod" when that is empty.
std::string FileRunMode(const Config::Sections& sections);

// Finds conf/app.conf (or conf/M.app.conf for run mode M) under the working directory, then under
// the directory of argv0 made absolute; no file gives an empty configuration.
std::expected<Config, Error> Load(std::string_view argv0, const Environment& env = ProcessEnvironment());

// Reads a whole number the way settings are read: optional sign, decimal digits, 64 bits.
std::expected<int64_t, Error> ParseInt(std::string_view text);

}  // namespace brindle::platform::config
