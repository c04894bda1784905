/*
 * Turns command-line arguments into the service's Settings. Options() is the single table of flag
 * names, defaults, help text and kinds that parsing and the usage text both read. ParseSettings
 * lets platform::flags parse against that table and copies the values out. It then validates what
 * the table cannot: the retention's sign, the store name and, for the Redis store only, the
 * address (taken from a file when -redis-file is set) and the TLS files. Any refusal is a
 * SettingsOutcome with exit status 2 and text for the caller to write; otherwise exitStatus stays
 * empty.
 */
#pragma once

// The service's command-line settings.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/flags.h"
#include "platform/redis/address.h"
#include "platform/redis/tls.h"
#include "platform/secret_file.h"

namespace velmora {

// Plain values copied from the parsed flags; ParseSettings fills them and checks the ones that
// need more than the flag kind.
struct Settings {
  std::string addr;
  std::string redisAddr;           // read only with -store redis
  std::string redisFile;           // read only with -store redis; when set, overrides -redis
  std::string store;               // "memory" or "redis"
  platform::redis::Address redis;  // with -store redis
  // With -store redis and a rediss:// address, or TLS files given.
  std::shared_ptr<boost::asio::ssl::context> redisTls;
  std::int64_t maxAuctions = 0;
  std::int64_t maxHeadMemory = 0;
  std::vector<std::string> origins;
  bool demo = false;
  bool api = false;                              // the read API under /api/; -demo turns it on too
  std::chrono::nanoseconds auctionRetention{0};  // 0: kept until the slot is needed
  std::string metricsAddr;                       // empty: no metrics listener
  bool version = false;  // print the version and exit, whatever else was given
};

// Built once on the first call and kept for the process; each entry is name, default text, help
// text and kind.
inline const std::vector<platform::flags::Option>& Options() {
  using platform::flags::Kind;
  static const std::vector<platform::flags::Option> options{
      {"addr", ":8080", "http service address", Kind::kString},
      {"redis", "localhost:6379", "Redis address", Kind::kString},
      {"redis-file", "", "file whose first line is the Redis address (overrides -redis)",
       Kind::kString},
      {"redis-tls-ca", "",
       "file of CA certificates for a rediss:// server (the system's when empty)", Kind::kString},
      {"redis-tls-cert", "",
       "file of a client certificate for a rediss:// server that asks for one", Kind::kString},
      {"redis-tls-key", "", "file of the client certificate's private key", Kind::kString},
      {"max-auctions", "1000000", "maximum number of auctions kept in memory", Kind::kPositiveInt},
      {"max-head-memory", "268435456", "bytes all unfinished request heads may hold together",
       Kind::kPositiveInt},
      {"metrics-addr", "", "address for the Prometheus metrics listener (off when empty)",
       Kind::kString},
      {"origins", "", "allowed WebSocket origins, comma-separated", Kind::kString},
      {"store", "memory", "where auction state is kept: memory or redis", Kind::kString},
      {"demo", "", "serve a live demo bidding page at /", Kind::kBool},
      {"api", "", "serve the read-only auction API under /api/", Kind::kBool},
      {"auction-retention", "0s",
       "how long an ended auction is kept after its end; 0 keeps it until its slot is needed",
       Kind::kDuration},
      {"version", "", "print the version and exit", Kind::kBool},
  };
  return options;
}

// "a, b,,c " -> {"a", "b", "c"}.
inline std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // The condition start <= size lets the last item be read even when it is empty. An empty text
  // yields one empty item, which is dropped, giving {}.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    // An item made only of blanks is cleared by this erase, since find_first_not_of gives npos;
    // the next erase then removes nothing.
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty()) items.push_back(std::move(item));
    start = end + 1;
  }
  return items;
}

struct SettingsOutcome {
  Settings settings;
  std::optional<int> exitStatus;  // set when the process ends here, after writing `output`
  std::string output;
};

inline SettingsOutcome ParseSettings(const std::vector<std::string>& args) {
  platform::flags::Parsed parsed = platform::flags::Parse(Options(), args);
  SettingsOutcome outcome;
  outcome.exitStatus = parsed.exitStatus;
  outcome.output = parsed.output;
  // A parse failure or a help request ends here with the status and text from platform::flags;
  // nothing else is copied.
  if (parsed.exitStatus) return outcome;
  outcome.settings.version = parsed.GetBool("version");
  // -version wins over every other flag, and the other flags are then neither copied nor checked.
  if (outcome.settings.version) return outcome;
  outcome.settings.addr = parsed.Get("addr");
  outcome.settings.redisAddr = parsed.Get("redis");
  outcome.settings.redisFile = parsed.Get("redis-file");
  outcome.settings.maxAuctions = parsed.GetInt("max-auctions");
  outcome.settings.maxHeadMemory = parsed.GetInt("max-head-memory");
  outcome.settings.origins = SplitList(parsed.Get("origins"));
  outcome.settings.demo = parsed.GetBool("demo");
  // -demo turns on the read API as well.
  outcome.settings.api = parsed.GetBool("api") || outcome.settings.demo;
  outcome.settings.auctionRetention = parsed.GetDuration("auction-retention");
  outcome.settings.store = parsed.Get("store");
  outcome.settings.metricsAddr = parsed.Get("metrics-addr");

  // Each refusal quotes the flag and its value, gives the reason, appends the usage text and sets
  // status 2. It returns the outcome so that callers can write return invalid(...).
  auto invalid = [&](std::string_view flag, std::string_view value, std::string_view why) {
    outcome.exitStatus = 2;
    outcome.output = "invalid value \"" + std::string(value) + "\" for flag -" + std::string(flag) +
                     ": " + std::string(why) + "\n" +
                     platform::flags::Usage(args.empty() ? "" : args[0], Options());
    return outcome;
  };
  if (outcome.settings.auctionRetention.count() < 0) {
    return invalid("auction-retention", parsed.Get("auction-retention"), "must not be negative");
  }
  if (outcome.settings.store != "memory" && outcome.settings.store != "redis") {
    return invalid("store", outcome.settings.store, "must be memory or redis");
  }
  // Only the Redis store reads the Redis and TLS flags; with -store memory they are not checked at
  // all.
  if (outcome.settings.store == "redis") {
    std::string_view flag = "redis";
    std::string text = outcome.settings.redisAddr;
    // A -redis-file replaces the -redis text, and errors are then reported against -redis-file.
    if (!outcome.settings.redisFile.empty()) {
      const std::string& path = outcome.settings.redisFile;
      platform::Secret secret = platform::ReadSecretLine(path);
      switch (secret.status) {
        case platform::SecretStatus::kRead:
          break;
        case platform::SecretStatus::kUnreadable:
          return invalid("redis-file", path, secret.reason);
        // A file that other users can read is refused with its own message and without the usage
        // text.
        case platform::SecretStatus::kOpenToOthers:
          outcome.exitStatus = 2;
          outcome.output = "-redis-file " + path + ": readable by other users; chmod 600\n";
          return outcome;
      }
      flag = "redis-file";
      text = std::move(secret.value);
    }
    auto address = platform::redis::ParseAddress(text);
    // The value is quoted back with its password masked: this text may end up in a log.
    if (address.error) {
      return invalid(flag, platform::redis::Redacted(text), address.error.Message());
    }
    outcome.settings.redis = std::move(address.value);

    platform::redis::TlsFiles files{parsed.Get("redis-tls-ca"), parsed.Get("redis-tls-cert"),
                                    parsed.Get("redis-tls-key")};
    // A TLS context is built for a rediss address, and also as soon as any TLS file is named, so
    // TLS files given with a plain address still go through NewTlsContext.
    if (outcome.settings.redis.tls || !files.ca.empty() || !files.cert.empty() ||
        !files.key.empty()) {
      auto tls = platform::redis::NewTlsContext(files);
      // The file that failed decides which flag the error is reported against.
      switch (tls.failed) {
        case platform::redis::TlsFile::kCa:
          return invalid("redis-tls-ca", files.ca, tls.error.Message());
        case platform::redis::TlsFile::kCert:
          return invalid("redis-tls-cert", files.cert, tls.error.Message());
        case platform::redis::TlsFile::kKey:
          return invalid("redis-tls-key", files.key, tls.error.Message());
        case platform::redis::TlsFile::kNone:
          break;
      }
      outcome.settings.redisTls = std::move(tls.context);
    }
  }
  return outcome;
}

}  // namespace velmora
