#pragma once

// Command-line options from a table: "-name value", "-name=value", one or two dashes,
// parsing stops at the first word that is not an option. Parse gives the values or the
// text to print and the exit status, so that callers and tests decide what to do with it.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::flags {

enum class Kind {
  kString,
  kPositiveInt,  // a decimal integer of at least 1
  kBool,         // "-name" alone sets it; "-name=false" and the like give a value
  kDuration,     // a duration as platform::ParseDuration reads it; a zero default is not shown
};

struct Option {
  std::string name;          // without dashes
  std::string defaultValue;  // as text; empty means "no default" in the usage text (for a
                             // kBool, false)
  std::string usage;
  Kind kind = Kind::kString;
};

struct Parsed {
  // Every option's value by name: the last one given, or the default.
  std::map<std::string, std::string, std::less<>> values;
  // Set when the process should end here (0 after help, 2 after an error) ...
  std::optional<int> exitStatus;
  // ... after writing this to standard error.
  std::string output;

  const std::string& Get(std::string_view name) const;
  // The value of a kPositiveInt option.
  std::int64_t GetInt(std::string_view name) const;
  // The value of a kBool option.
  bool GetBool(std::string_view name) const;
  // The value of a kDuration option.
  std::chrono::nanoseconds GetDuration(std::string_view name) const;
};

// `args` is the whole command line, the program name first.
Parsed Parse(const std::vector<Option>& options, const std::vector<std::string>& args);

// "Usage of PROGRAM:" and two lines per option, in the order of the names.
std::string Usage(std::string_view program, const std::vector<Option>& options);

}  // namespace platform::flags
