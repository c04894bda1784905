// The command-line parser on any words, with the service's own options: its outcome (the
// values, or the exit status and the text written) must equal that of the parsing rules
// restated plainly here.
//
// Input: the words after the program name, separated by NUL bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/duration.h"
#include "platform/flags.h"
#include "settings.h"

namespace {

namespace flags = platform::flags;

constexpr std::string_view kProgram = "velmora";

struct Outcome {
  std::map<std::string, std::string> values;
  std::optional<int> status;
  std::string output;
};

// Decimal digits only, naming a number from 1 to the largest signed 64-bit integer.
bool PositiveDecimal(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const std::string digits = text.substr(std::min(text.find_first_not_of('0'), text.size()));
  const std::string_view largest = "9223372036854775807";
  if (digits.empty() || digits.size() > largest.size()) return false;
  return digits.size() < largest.size() || digits <= largest;
}

Outcome Model(const std::vector<std::string>& words) {
  const auto& options = velmora::Options();
  const std::string usage = flags::Usage(kProgram, options);
  Outcome out;
  for (const auto& option : options) out.values[option.name] = option.defaultValue;
  auto fail = [&](const std::string& message) {
    out.status = 2;
    out.output = message + "\n" + usage;
    return out;
  };
  for (std::size_t i = 0; i < words.size();) {
    const std::string& word = words[i];
    if (word.size() < 2 || word[0] != '-' || word == "--") return out;
    std::string name = word.substr(word[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + word);
    ++i;
    std::optional<std::string> value;
    if (std::size_t equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const flags::Option* option = nullptr;
    for (const auto& candidate : options) {
      if (candidate.name == name) option = &candidate;
    }
    if (!option && (name == "help" || name == "h")) {
      out.status = 0;
      out.output = usage;
      return out;
    }
    if (!option) return fail("flag provided but not defined: -" + name);
    if (!value && option->kind == flags::Kind::kBool) value = "true";
    if (!value) {
      if (i == words.size()) return fail("flag needs an argument: -" + name);
      value = words[i++];
    }
    if (option->kind == flags::Kind::kPositiveInt && !PositiveDecimal(*value)) {
      return fail("invalid value \"" + *value + "\" for flag -" + name +
                  ": not a positive integer");
    }
    // The duration grammar has a table test of its own; here it decides acceptance.
    if (option->kind == flags::Kind::kDuration && !platform::ParseDuration(*value)) {
      return fail("invalid value \"" + *value + "\" for flag -" + name + ": parse error");
    }
    if (option->kind == flags::Kind::kBool) {
      const std::set<std::string> yes = {"1", "t", "T", "true", "TRUE", "True"};
      const std::set<std::string> no = {"0", "f", "F", "false", "FALSE", "False"};
      if (!yes.count(*value) && !no.count(*value)) {
        return fail("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
      }
      value = yes.count(*value) ? "true" : "false";
    }
    out.values[name] = *value;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  for (std::size_t start = 0; start < input.size();) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    words.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> args{std::string(kProgram)};
  args.insert(args.end(), words.begin(), words.end());

  const flags::Parsed parsed = flags::Parse(velmora::Options(), args);
  const Outcome want = Model(words);
  FUZZ_CHECK(parsed.exitStatus == want.status, parsed.output);
  FUZZ_CHECK(parsed.output == want.output, parsed.output + "\n  want\n" + want.output);
  if (parsed.exitStatus) return 0;
  for (const auto& [name, value] : want.values) {
    FUZZ_CHECK(parsed.Get(name) == value, name + " = " + parsed.Get(name) + ", want " + value);
  }

  // What start-up makes of the values: a positive bound, and origins without blanks.
  // A store other than memory or redis, with redis an address that does not read, or a
  // negative retention is refused after the flags themselves parsed.
  // -version asks for nothing else.
  const velmora::SettingsOutcome settings = velmora::ParseSettings(args);
  if (parsed.GetBool("version")) {
    FUZZ_CHECK(!settings.exitStatus && settings.settings.version, settings.output);
    return 0;
  }
  const std::string& store = parsed.Get("store");
  const bool namesFiles =
      !parsed.Get("redis-file").empty() || !parsed.Get("redis-tls-ca").empty() ||
      !parsed.Get("redis-tls-cert").empty() || !parsed.Get("redis-tls-key").empty();
  if (store == "redis" && namesFiles) {
    // What the named files hold is the machine's, not the input's: only the forms of the
    // outcome are checked.
    if (settings.exitStatus) {
      FUZZ_CHECK(*settings.exitStatus == 2 &&
                     (settings.output.starts_with("invalid value \"") ||
                      settings.output == "-redis-file " + parsed.Get("redis-file") +
                                             ": readable by other users; chmod 600\n"),
                 settings.output);
    }
    return 0;
  }
  const bool refused =
      (store != "memory" && store != "redis") ||
      (store == "redis" && platform::redis::ParseAddress(parsed.Get("redis")).error) ||
      platform::ParseDuration(parsed.Get("auction-retention"))->count() < 0;
  FUZZ_CHECK(settings.exitStatus.has_value() == refused, settings.output);
  if (refused) {
    FUZZ_CHECK(*settings.exitStatus == 2 && settings.output.starts_with("invalid value \""),
               settings.output);
    return 0;
  }
  FUZZ_CHECK(settings.settings.maxAuctions >= 1);
  FUZZ_CHECK(settings.settings.maxHeadMemory >= 1);
  FUZZ_CHECK(settings.settings.auctionRetention.count() >= 0);
  FUZZ_CHECK(settings.settings.api == (parsed.GetBool("api") || parsed.GetBool("demo")));
  for (const std::string& origin : settings.settings.origins) {
    FUZZ_CHECK(!origin.empty() && origin.find(',') == std::string::npos);
    FUZZ_CHECK(origin.front() != ' ' && origin.back() != ' ' && origin.front() != '\t' &&
               origin.back() != '\t');
  }
  return 0;
}
