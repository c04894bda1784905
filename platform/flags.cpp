/*
 * Reads command-line words against a table of options into a map of text values, and builds the
 * usage text. Parse first gives every option its default, then walks the words after the program
 * name and checks each value against its option's kind as it is stored. On an error or a help
 * request it returns early with an exit status and the output to print. The typed getters read the
 * stored text back and fall back to 0, false or a zero duration when it does not parse.
 */
#include "platform/flags.h"

#include <algorithm>
#include <charconv>

#include "platform/duration.h"
#include "platform/log.h"

namespace platform::flags {
namespace {

// Only plain digits get past the first check, so a sign or a space is refused before from_chars.
// from_chars still refuses a number too large for 64 bits, and "0" or "000" fail the test of at
// least 1: "12" gives 12, "0" gives nothing.
std::optional<std::int64_t> PositiveInt(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

// The boolean words accepted after "=": 1, 0, t, f, true, false, in the usual cases.
std::optional<bool> Bool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// The word shown after the flag's name in the usage text; a bool shows none, since "-name" alone
// sets it.
const char* KindWord(Kind kind) {
  switch (kind) {
    case Kind::kString:
      return " string";
    case Kind::kPositiveInt:
      return " int";
    case Kind::kDuration:
      return " duration";
    case Kind::kBool:
      break;
  }
  return "";
}

const Option* Find(const std::vector<Option>& options, std::string_view name) {
  for (const auto& option : options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

}  // namespace

// A name not in the table gives a static empty string, so the returned reference outlives the
// call.
const std::string& Parsed::Get(std::string_view name) const {
  static const std::string kEmpty;
  auto it = values.find(name);
  return it == values.end() ? kEmpty : it->second;
}

std::int64_t Parsed::GetInt(std::string_view name) const {
  return PositiveInt(Get(name)).value_or(0);
}

bool Parsed::GetBool(std::string_view name) const {
  return Bool(Get(name)).value_or(false);
}

std::chrono::nanoseconds Parsed::GetDuration(std::string_view name) const {
  return ParseDuration(Get(name)).value_or(std::chrono::nanoseconds(0));
}

std::string Usage(std::string_view program, const std::vector<Option>& options) {
  std::vector<const Option*> sorted;
  for (const auto& option : options) sorted.push_back(&option);
  // The usage order follows the names, not the order of the table.
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });

  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const Option* option : sorted) {
    text += "  -" + option->name + KindWord(option->kind);
    text += "\n    \t";
    // Each newline in the usage text starts a new indented line, so long text stays under its
    // flag.
    for (char c : option->usage) text += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // A zero value is nobody's default worth showing, as for an empty one.
    const bool zeroDuration = option->kind == Kind::kDuration &&
                              ParseDuration(option->defaultValue) == std::chrono::nanoseconds(0);
    if (!option->defaultValue.empty() && !zeroDuration) {
      text += " (default ";
      text +=
          option->kind == Kind::kString ? log::Quote(option->defaultValue) : option->defaultValue;
      text += ")";
    }
    text += "\n";
  }
  return text;
}

Parsed Parse(const std::vector<Option>& options, const std::vector<std::string>& args) {
  Parsed parsed;
  for (const auto& option : options) parsed.values[option.name] = option.defaultValue;
  const std::string program = args.empty() ? std::string() : args[0];

  // Returns a copy of parsed with status 2, and the message followed by the usage text.
  auto fail = [&](std::string message) {
    parsed.exitStatus = 2;
    parsed.output = message + "\n" + Usage(program, options);
    return parsed;
  };

  for (std::size_t i = 1; i < args.size();) {
    const std::string& word = args[i];
    // A lone "-" or a word without a leading dash ends option parsing; so does "--" below.
    if (word.size() < 2 || word[0] != '-') break;
    std::size_t dashes = word[1] == '-' ? 2 : 1;
    if (word == "--") break;
    std::string name = word.substr(dashes);
    // Words like "---x", "-=x" or "--" followed by "=" are refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + word);
    ++i;

    std::optional<std::string> value;
    // "-port=8080" splits into the name "port" and the value "8080"; "-port=" keeps an empty
    // value.
    if (auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }

    const Option* option = Find(options, name);
    if (!option) {
      // help and h answer with status 0 only when the table defines no option of that name.
      if (name == "help" || name == "h") {
        parsed.exitStatus = 0;
        parsed.output = Usage(program, options);
        return parsed;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A bool given without "=" is set to true and never takes the next word as its value.
    if (!value && option->kind == Kind::kBool) value = "true";
    if (!value) {
      if (i == args.size()) return fail("flag needs an argument: -" + name);
      // Other kinds take the next word even when it starts with a dash: "-name -x" sets name to
      // "-x".
      value = args[i++];
    }
    if (option->kind == Kind::kPositiveInt && !PositiveInt(*value)) {
      return fail("invalid value \"" + *value + "\" for flag -" + name +
                  ": not a positive integer");
    }
    if (option->kind == Kind::kDuration && !ParseDuration(*value)) {
      return fail("invalid value \"" + *value + "\" for flag -" + name + ": parse error");
    }
    if (option->kind == Kind::kBool) {
      std::optional<bool> flag = Bool(*value);
      if (!flag)
        return fail("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
      // Stored as "true" or "false" whatever spelling was given, so GetBool sees one of two words.
      value = *flag ? "true" : "false";
    }
    // A flag given twice keeps its last value.
    parsed.values[name] = *value;
  }
  return parsed;
}

}  // namespace platform::flags
