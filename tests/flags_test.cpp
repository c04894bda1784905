#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/duration.h"
#include "settings.h"
#include "tests/support/redis_url_file.h"

namespace {

using namespace std::chrono_literals;

const std::string kUsage =
    "Usage of velmora:\n"
    "  -addr string\n"
    "    \thttp service address (default \":8080\")\n"
    "  -api\n"
    "    \tserve the read-only auction API under /api/\n"
    "  -auction-retention duration\n"
    "    \thow long an ended auction is kept after its end; 0 keeps it until its slot is needed\n"
    "  -demo\n"
    "    \tserve a live demo bidding page at /\n"
    "  -max-auctions int\n"
    "    \tmaximum number of auctions kept in memory (default 1000000)\n"
    "  -max-head-memory int\n"
    "    \tbytes all unfinished request heads may hold together (default 268435456)\n"
    "  -metrics-addr string\n"
    "    \taddress for the Prometheus metrics listener (off when empty)\n"
    "  -origins string\n"
    "    \tallowed WebSocket origins, comma-separated\n"
    "  -redis string\n"
    "    \tRedis address (default \"localhost:6379\")\n"
    "  -redis-file string\n"
    "    \tfile whose first line is the Redis address (overrides -redis)\n"
    "  -redis-tls-ca string\n"
    "    \tfile of CA certificates for a rediss:// server (the system's when empty)\n"
    "  -redis-tls-cert string\n"
    "    \tfile of a client certificate for a rediss:// server that asks for one\n"
    "  -redis-tls-key string\n"
    "    \tfile of the client certificate's private key\n"
    "  -store string\n"
    "    \twhere auction state is kept: memory or redis (default \"memory\")\n"
    "  -version\n"
    "    \tprint the version and exit\n";

velmora::SettingsOutcome Parse(std::vector<std::string> words) {
  words.insert(words.begin(), "velmora");
  return velmora::ParseSettings(words);
}

struct SettingsCase {
  std::vector<std::string> words;
  std::string addr;
  std::string redis = "localhost:6379";
  std::int64_t maxAuctions = 1000000;
  std::vector<std::string> origins = {};
  bool demo = false;
  std::int64_t maxHeadMemory = 268435456;
  std::string metricsAddr = "";

  friend void PrintTo(const SettingsCase& c, std::ostream* out) {
    for (const auto& word : c.words) *out << "[" << word << "]";
  }
};

class SettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsTest, GivesTheSettings) {
  const SettingsCase& c = GetParam();
  velmora::SettingsOutcome outcome = Parse(c.words);
  ASSERT_FALSE(outcome.exitStatus) << outcome.output;
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(outcome.settings.addr, c.addr);
  EXPECT_EQ(outcome.settings.redisAddr, c.redis);
  EXPECT_EQ(outcome.settings.maxAuctions, c.maxAuctions);
  EXPECT_EQ(outcome.settings.origins, c.origins);
  EXPECT_EQ(outcome.settings.demo, c.demo);
  EXPECT_EQ(outcome.settings.maxHeadMemory, c.maxHeadMemory);
  EXPECT_EQ(outcome.settings.metricsAddr, c.metricsAddr);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, SettingsTest,
    ::testing::Values(
        SettingsCase{{}, ":8080"}, SettingsCase{{"-addr", ":9000"}, ":9000"},
        SettingsCase{{"-addr=:9000"}, ":9000"}, SettingsCase{{"--addr", ":9000"}, ":9000"},
        SettingsCase{{"--addr=:9000"}, ":9000"},
        SettingsCase{{"-addr", ":9000", "-addr", ":9001"}, ":9001"},
        // Parsing stops at the first word that is not an option, or after "--".
        SettingsCase{{"extra", "-addr", ":9000"}, ":8080"},
        SettingsCase{{"--", "-addr", ":9000"}, ":8080"},
        SettingsCase{{"-", "-addr", ":9000"}, ":8080"},
        SettingsCase{{"-addr", ":1", "x", "-port"}, ":1"},
        // The value after a name without "=" is taken whatever it looks like.
        SettingsCase{{"-addr", "-redis"}, "-redis"}, SettingsCase{{"-addr", "--"}, "--"},
        SettingsCase{{"-addr="}, ""}, SettingsCase{{"-addr=a=b"}, "a=b"},
        SettingsCase{{"-redis", "not an address"}, ":8080", "not an address"},
        SettingsCase{{"-redis="}, ":8080", ""},
        SettingsCase{{"-max-auctions", "10"}, ":8080", "localhost:6379", 10},
        SettingsCase{{"--max-auctions=007"}, ":8080", "localhost:6379", 7},
        SettingsCase{{"-max-auctions=9223372036854775807"}, ":8080", "localhost:6379", INT64_MAX},
        SettingsCase{{"-origins", " https://a.example , https://b.example,, "},
                     ":8080",
                     "localhost:6379",
                     1000000,
                     {"https://a.example", "https://b.example"}},
        SettingsCase{{"-origins="}, ":8080", "localhost:6379", 1000000, {}},
        // A boolean takes no next word: "-demo :1" leaves ":1" to stop parsing.
        SettingsCase{{"-demo"}, ":8080", "localhost:6379", 1000000, {}, true},
        SettingsCase{{"--demo", "-addr", ":1"}, ":1", "localhost:6379", 1000000, {}, true},
        SettingsCase{{"-demo", ":1", "-addr", ":2"}, ":8080", "localhost:6379", 1000000, {}, true},
        SettingsCase{{"-demo=true"}, ":8080", "localhost:6379", 1000000, {}, true},
        SettingsCase{{"-demo=T"}, ":8080", "localhost:6379", 1000000, {}, true},
        SettingsCase{{"-demo=1"}, ":8080", "localhost:6379", 1000000, {}, true},
        SettingsCase{{"-demo", "-demo=false"}, ":8080", "localhost:6379", 1000000, {}, false},
        SettingsCase{{"-demo=0"}, ":8080", "localhost:6379", 1000000, {}, false},
        SettingsCase{
            {"-max-head-memory", "65536"}, ":8080", "localhost:6379", 1000000, {}, false, 65536},
        SettingsCase{{"--max-head-memory=1"}, ":8080", "localhost:6379", 1000000, {}, false, 1},
        SettingsCase{{"-metrics-addr", "127.0.0.1:9100"},
                     ":8080",
                     "localhost:6379",
                     1000000,
                     {},
                     false,
                     268435456,
                     "127.0.0.1:9100"}));

struct VersionCase {
  std::vector<std::string> words;
  bool version;
};

// -version wins over everything after the options are read, even values that would be
// refused: a broken command line can still say what binary it is.
TEST(VersionTest, AsksForTheVersionOnlyWhenGiven) {
  for (const VersionCase& c : {
           VersionCase{{"-version"}, true},
           VersionCase{{"--version"}, true},
           VersionCase{{"-store", "bogus", "-version"}, true},
           VersionCase{{"-version", "-version=false"}, false},
           VersionCase{{}, false},
       }) {
    velmora::SettingsOutcome outcome = Parse(c.words);
    ASSERT_FALSE(outcome.exitStatus) << outcome.output;
    EXPECT_EQ(outcome.settings.version, c.version) << c.words.size();
  }
}

using RedisFileTest = velmora::testing::RedisUrlFileTest;

TEST_F(RedisFileTest, FirstLineOverridesRedis) {
  struct Case {
    std::string text;
    std::string host, port, password;
    int database;
  };
  for (const Case& c : {
           Case{"redis://:s3cret@10.0.0.5:7001/2\n", "10.0.0.5", "7001", "s3cret", 2},
           Case{"redis://:s3cret@cache  \t\r\nredis://other:1\n", "cache", "6379", "s3cret", 0},
           Case{"127.0.0.1:7002", "127.0.0.1", "7002", "", 0},
           // Leading blanks are part of the password: only the line's end is trimmed.
           Case{"redis://: pass @h:1 \n", "h", "1", " pass ", 0},
       }) {
    Write(c.text, 0600);
    velmora::SettingsOutcome outcome =
        Parse({"-store", "redis", "-redis", "redis://:wrong@elsewhere:1", "-redis-file", path_});
    ASSERT_FALSE(outcome.exitStatus) << outcome.output;
    EXPECT_EQ(outcome.settings.redis.host, c.host) << c.text;
    EXPECT_EQ(outcome.settings.redis.port, c.port) << c.text;
    EXPECT_EQ(outcome.settings.redis.password, c.password) << c.text;
    EXPECT_EQ(outcome.settings.redis.database, c.database) << c.text;
  }
}

TEST_F(RedisFileTest, RefusesAFileOthersCanRead) {
  for (mode_t mode : {0640, 0604, 0644, 0440}) {
    Write("redis://:s3cret@cache:6379\n", mode);
    velmora::SettingsOutcome outcome = Parse({"-store", "redis", "-redis-file", path_});
    ASSERT_TRUE(outcome.exitStatus) << std::oct << mode;
    EXPECT_EQ(*outcome.exitStatus, 2);
    EXPECT_EQ(outcome.output, "-redis-file " + path_ + ": readable by other users; chmod 600\n");
  }
  // Writable or executable by others is not readable by them.
  for (mode_t mode : {0400, 0600, 0700, 0620}) {
    Write("redis://:s3cret@cache:6379\n", mode);
    velmora::SettingsOutcome outcome = Parse({"-store", "redis", "-redis-file", path_});
    EXPECT_FALSE(outcome.exitStatus) << std::oct << mode << " " << outcome.output;
  }
}

TEST_F(RedisFileTest, AFileThatCannotBeReadIsACommandLineError) {
  // A FIFO is refused at once, not waited on for a writer.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path, why;
  };
  for (const Case& c : {
           Case{path_, "open " + path_ + ": No such file or directory"},
           Case{dir_, "read " + dir_ + ": Invalid argument"},
           Case{fifo, "read " + fifo + ": Invalid argument"},
       }) {
    velmora::SettingsOutcome outcome = Parse({"-store", "redis", "-redis-file", c.path});
    ASSERT_TRUE(outcome.exitStatus) << c.path;
    EXPECT_EQ(*outcome.exitStatus, 2);
    EXPECT_EQ(outcome.output,
              "invalid value \"" + c.path + "\" for flag -redis-file: " + c.why + "\n" + kUsage);
  }
  ::unlink(fifo.c_str());
}

TEST_F(RedisFileTest, AnInvalidAddressIsQuotedWithItsPasswordMasked) {
  Write("redis://ops:s3cret@cache:port\n", 0600);
  velmora::SettingsOutcome outcome = Parse({"-store", "redis", "-redis-file", path_});
  ASSERT_TRUE(outcome.exitStatus);
  EXPECT_EQ(*outcome.exitStatus, 2);
  EXPECT_EQ(outcome.output,
            "invalid value \"redis://ops:xxxxx@cache:port\" for flag -redis-file: invalid port\n" +
                kUsage);
}

TEST_F(RedisFileTest, HasNoEffectWithTheMemoryStore) {
  velmora::SettingsOutcome outcome = Parse({"-redis-file", path_});
  EXPECT_FALSE(outcome.exitStatus) << outcome.output;
  EXPECT_EQ(outcome.settings.redisFile, path_);
}

struct EndCase {
  std::vector<std::string> words;
  int status;
  std::string message;  // written before the usage text

  friend void PrintTo(const EndCase& c, std::ostream* out) {
    for (const auto& word : c.words) *out << "[" << word << "]";
  }
};

class EndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndTest, EndsWithUsage) {
  const EndCase& c = GetParam();
  velmora::SettingsOutcome outcome = Parse(c.words);
  ASSERT_TRUE(outcome.exitStatus);
  EXPECT_EQ(*outcome.exitStatus, c.status);
  EXPECT_EQ(outcome.output, c.message + kUsage);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, EndTest,
    ::testing::Values(
        EndCase{{"-h"}, 0, ""}, EndCase{{"-help"}, 0, ""}, EndCase{{"--h"}, 0, ""},
        EndCase{{"--help"}, 0, ""}, EndCase{{"-help=no"}, 0, ""}, EndCase{{"-h="}, 0, ""},
        EndCase{{"-addr", ":1", "-h", "-port"}, 0, ""},
        EndCase{{"-port", "1"}, 2, "flag provided but not defined: -port\n"},
        EndCase{{"--port"}, 2, "flag provided but not defined: -port\n"},
        EndCase{{"-port=1", "-h"}, 2, "flag provided but not defined: -port\n"},
        EndCase{{"-Addr", ":1"}, 2, "flag provided but not defined: -Addr\n"},
        EndCase{{"---x"}, 2, "bad flag syntax: ---x\n"},
        EndCase{{"-=x"}, 2, "bad flag syntax: -=x\n"},
        EndCase{{"--=x"}, 2, "bad flag syntax: --=x\n"},
        EndCase{{"-addr"}, 2, "flag needs an argument: -addr\n"},
        EndCase{{"-demo=yes"}, 2, "invalid boolean value \"yes\" for -demo: parse error\n"},
        EndCase{{"-demo="}, 2, "invalid boolean value \"\" for -demo: parse error\n"},
        EndCase{{"-addr", ":1", "--redis"}, 2, "flag needs an argument: -redis\n"},
        EndCase{{"-max-auctions", "0"},
                2,
                "invalid value \"0\" for flag -max-auctions: not a positive integer\n"},
        EndCase{{"-max-auctions", "-1"},
                2,
                "invalid value \"-1\" for flag -max-auctions: not a positive integer\n"},
        EndCase{{"-max-auctions=abc"},
                2,
                "invalid value \"abc\" for flag -max-auctions: not a positive integer\n"},
        EndCase{{"-max-auctions", "1.5"},
                2,
                "invalid value \"1.5\" for flag -max-auctions: not a positive integer\n"},
        EndCase{{"-max-auctions", " 10"},
                2,
                "invalid value \" 10\" for flag -max-auctions: not a positive integer\n"},
        EndCase{{"-max-auctions", "+10"},
                2,
                "invalid value \"+10\" for flag -max-auctions: not a positive integer\n"},
        EndCase{{"-max-auctions="},
                2,
                "invalid value \"\" for flag -max-auctions: not a positive integer\n"},
        EndCase{{"-max-head-memory", "0"},
                2,
                "invalid value \"0\" for flag -max-head-memory: not a positive integer\n"},
        EndCase{{"-max-head-memory=256MiB"},
                2,
                "invalid value \"256MiB\" for flag -max-head-memory: not a positive integer\n"},
        EndCase{{"-max-auctions", "9223372036854775808"},
                2,
                "invalid value \"9223372036854775808\" for flag -max-auctions: not a positive "
                "integer\n"},
        EndCase{{"-auction-retention", "1d"},
                2,
                "invalid value \"1d\" for flag -auction-retention: parse error\n"},
        EndCase{{"-auction-retention="},
                2,
                "invalid value \"\" for flag -auction-retention: parse error\n"},
        EndCase{{"-auction-retention", "24"},
                2,
                "invalid value \"24\" for flag -auction-retention: parse error\n"},
        EndCase{{"-auction-retention", "-1s"},
                2,
                "invalid value \"-1s\" for flag -auction-retention: must not be negative\n"},
        EndCase{{"-auction-retention=-0.5ms"},
                2,
                "invalid value \"-0.5ms\" for flag -auction-retention: must not be negative\n"},
        EndCase{{"-auction-retention", "2562048h"},
                2,
                "invalid value \"2562048h\" for flag -auction-retention: parse error\n"}));

// -api is off unless asked for, or unless the demo page, which reads it, is served.
TEST(SettingsApiTest, OnWithApiOrDemo) {
  struct Case {
    std::vector<std::string> words;
    bool api;
  };
  for (const Case& c : {Case{{}, false}, Case{{"-api"}, true}, Case{{"-demo"}, true},
                        Case{{"-api=false", "-demo"}, true}, Case{{"-api=false"}, false},
                        Case{{"--api=1"}, true}}) {
    velmora::SettingsOutcome outcome = Parse(c.words);
    ASSERT_FALSE(outcome.exitStatus) << outcome.output;
    EXPECT_EQ(outcome.settings.api, c.api) << ::testing::PrintToString(c.words);
  }
}

TEST(SettingsRetentionTest, TakesGoDurations) {
  using std::chrono::nanoseconds;
  struct Case {
    std::vector<std::string> words;
    nanoseconds retention;
  };
  for (const Case& c :
       {Case{{}, nanoseconds(0)}, Case{{"-auction-retention", "24h"}, 24h},
        Case{{"-auction-retention=90m"}, 90min}, Case{{"--auction-retention", "1h30m"}, 90min},
        Case{{"-auction-retention", "1.5h"}, 90min}, Case{{"-auction-retention", "300ms"}, 300ms},
        Case{{"-auction-retention", "0"}, nanoseconds(0)},
        Case{{"-auction-retention", "-0s"}, nanoseconds(0)}}) {
    velmora::SettingsOutcome outcome = Parse(c.words);
    ASSERT_FALSE(outcome.exitStatus) << outcome.output;
    EXPECT_EQ(outcome.settings.auctionRetention, c.retention) << ::testing::PrintToString(c.words);
  }
}

// The duration grammar, with the edges where a careless parser goes wrong: fractions,
// several numbers, both micro signs, and the 64-bit bounds in nanoseconds.
TEST(ParseDurationTest, Table) {
  using std::chrono::nanoseconds;
  struct Case {
    std::string text;
    std::optional<std::int64_t> ns;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"1ns", 1},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},
      {"1\xCE\xBCs", 1000},
      {"1ms", 1000000},
      {"1s", 1000000000},
      {"1m", 60000000000},
      {"1h", 3600000000000},
      {"1h30m", 5400000000000},
      {"1.5h", 5400000000000},
      {".5s", 500000000},
      {"5.s", 5000000000},
      {"1.0000000001s", 1000000000},
      {"0.1ns", 0},
      {"2h45m30.5s", 9930500000000},
      {"-1.5s", -1500000000},
      {"+3m", 180000000000},
      {"1h1h", 7200000000000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"9223372036854775808ns", std::nullopt},
      {"2562047h", 9223369200000000000},
      {"2562048h", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1", std::nullopt},
      {"10", std::nullopt},
      {"1d", std::nullopt},
      {"1S", std::nullopt},
      {"1 s", std::nullopt},
      {" 1s", std::nullopt},
      {"1s ", std::nullopt},
      {"1.2.3s", std::nullopt},
      {"1h-1m", std::nullopt},
      {"--1s", std::nullopt},
      {"1\xC2s", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<nanoseconds> got = platform::ParseDuration(c.text);
    if (!c.ns) {
      EXPECT_FALSE(got) << c.text << " gave " << got->count();
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->count(), *c.ns) << c.text;
    }
  }
}

TEST(UsageTest, NamesTheProgramAsInvoked) {
  velmora::SettingsOutcome outcome = velmora::ParseSettings({"./bin/../velmora", "-h"});
  ASSERT_TRUE(outcome.exitStatus);
  EXPECT_EQ(outcome.output.substr(0, outcome.output.find('\n')), "Usage of ./bin/../velmora:");
}

TEST(UsageTest, QuotesStringDefaultsAndLeavesOutEmptyOnes) {
  using platform::flags::Kind;
  std::vector<platform::flags::Option> options{
      {"b", "say \"hi\"\\", "second", Kind::kString},
      {"a", "", "first\nline two", Kind::kString},
      {"n", "3", "count", Kind::kPositiveInt},
      {"f", "", "flag", Kind::kBool},
      {"g", "true", "on", Kind::kBool},
      {"d", "0s", "zero", Kind::kDuration},
      {"e", "1h30m", "some", Kind::kDuration},
  };
  EXPECT_EQ(platform::flags::Usage("p", options),
            "Usage of p:\n"
            "  -a string\n    \tfirst\n    \tline two\n"
            "  -b string\n    \tsecond (default \"say \\\"hi\\\"\\\\\")\n"
            "  -d duration\n    \tzero\n"
            "  -e duration\n    \tsome (default 1h30m)\n"
            "  -f\n    \tflag\n"
            "  -g\n    \ton (default true)\n"
            "  -n int\n    \tcount (default 3)\n");
}

}  // namespace
