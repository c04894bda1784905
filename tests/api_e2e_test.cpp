// The read API of the real binary (-api), in both stores: ids taken from the path as
// clients escape them, the answers' exact bytes, the list's bounds and order, methods,
// caching and cross-origin headers.

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/json/encode.h"
#include "tests/support/redis_server.h"
#include "tests/support/server_process.h"
#include "tests/support/tcp_client.h"
#include "tests/support/ws_client.h"

namespace {

using velmora::testing::RedisServer;
using velmora::testing::RunningServer;
using velmora::testing::TcpClient;
using velmora::testing::WsClient;
using namespace std::chrono_literals;

// One HTTP answer, split into its status line, its headers in order, and its body.
struct Answer {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Header names are compared ignoring case, and the first match wins, so a repeated header gives
  // its first value.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), key.size()) == 0) {
        return value;
      }
    }
    return std::nullopt;
  }
};

Answer Request(int port, const std::string& method, const std::string& target,
               const std::vector<std::string>& headerLines = {}) {
  TcpClient client(port);
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& line : headerLines) request += line + "\r\n";
  client.Send(request + "\r\n");
  Answer answer;
  std::string head = client.ReadUntil("\r\n\r\n");
  std::size_t at = head.find("\r\n");
  if (at == std::string::npos) return answer;
  answer.statusLine = head.substr(0, at);
  // Walks the header lines after the status line, splitting each at its first ": ".
  for (at += 2; at + 2 < head.size();) {
    std::size_t end = head.find("\r\n", at);
    std::string line = head.substr(at, end - at);
    std::size_t colon = line.find(": ");
    answer.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    at = end + 2;
  }
  // The body is read by its Content-Length, and never for HEAD, whose answer carries the length
  // but no body.
  if (auto length = answer.Header("Content-Length"); length && method != "HEAD") {
    answer.body = client.ReadExactly(std::stoul(*length));
  }
  return answer;
}

Answer Get(int port, const std::string& target, const std::vector<std::string>& headers = {}) {
  return Request(port, "GET", target, headers);
}

std::int64_t WallSeconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// An id as a client sends it in the path, and as the answer must write it.
struct IdCase {
  std::string id;
  std::string path;
  std::string json;
};

const std::vector<IdCase>& IdCases() {
  static const std::vector<IdCase> cases = {
      {"a1", "a1", R"("a1")"},
      {"a/b", "a%2Fb", R"("a/b")"},
      {"..", "%2E%2E", R"("..")"},
      {"100%", "100%25", R"("100%")"},
      {"a b+c", "a%20b+c", R"("a b+c")"},
      {"q?x#y", "q%3Fx%23y", R"("q?x#y")"},
      {"a\"b\\", "a%22b%5C", R"("a\"b\\")"},
      {"\xC3\xA9", "%C3%A9", "\"\xC3\xA9\""},
      {"\xE2\x80\xAE"
       "evil-lot",
       "%E2%80%AE"
       "evil-lot",
       "\"\xE2\x80\xAE"
       "evil-lot\""},
      {"<b>&", "%3Cb%3E%26", R"("\u003cb\u003e\u0026")"},
      {"", "", R"("")"},
      {std::string(400, 'x'), std::string(400, 'x'), "\"" + std::string(400, 'x') + "\""},
  };
  return cases;
}

// The record each test auction holds, in either store.
std::string RecordText(std::int64_t endTime) {
  // Only end_time varies, and the fields are in the order the answer must give them.
  return R"({"current_price":1250.5,"highest_bidder":"u1","end_time":)" + std::to_string(endTime) +
         R"(,"is_active":true})";
}

// Splices auction_id in front of the record's fields by dropping the record's opening brace: for
// a1 and end 5 it gives
// {"auction_id":"a1","current_price":1250.5,"highest_bidder":"u1","end_time":5,"is_active":true}.
std::string ExpectedOne(const IdCase& c, std::int64_t endTime) {
  return "{\"auction_id\":" + c.json + "," + RecordText(endTime).substr(1);
}

enum class Store { kMemory, kRedis };

class ApiTest : public ::testing::TestWithParam<Store> {
 protected:
  // A Redis server is started only for the Redis parameter. Memory runs leave redis null, and the
  // helpers below branch on that.
  ApiTest() : redis(GetParam() == Store::kRedis ? std::make_unique<RedisServer>() : nullptr) {}

  // With no arguments the server gets -api; an empty list starts it without the API.
  std::unique_ptr<RunningServer> Start(std::vector<std::string> extraArgs = {"-api"}) {
    if (redis) return velmora::testing::StartOnRedis(*redis, std::move(extraArgs));
    return std::make_unique<RunningServer>(std::move(extraArgs));
  }

  // Gives every id of the table the same record, and gives each id's end time. In memory
  // the service opens them from bids; in Redis the test writes the records and the index
  // of end times as the bid function keeps them.
  std::map<std::string, std::int64_t> Populate(const RunningServer& server) {
    std::map<std::string, std::int64_t> ends;
    if (redis) {
      // All Redis records share one end time an hour ahead, so the list order there falls back to
      // comparing ids.
      const std::int64_t end = WallSeconds() + 3600;
      for (const IdCase& c : IdCases()) {
        // Each record goes under auction: plus the id, and the index is a sorted set scored by end
        // time.
        redis->Command({"SET", "auction:" + c.id, RecordText(end)});
        redis->Command({"ZADD", "auctions:ends", std::to_string(end), c.id});
        ends[c.id] = end;
      }
      return ends;
    }
    WsClient bidder(server.port);
    EXPECT_TRUE(bidder.Upgrade()) << bidder.Response();
    for (const IdCase& c : IdCases()) {
      // Taken before the bid so that the end time read back can be bounded on both sides.
      const std::int64_t before = WallSeconds();
      bidder.SendText(R"({"auction_id":)" + platform::json::Encode(c.id).value +
                      R"(,"user_id":"u1","amount":1250.5})");
      auto frame = bidder.ReadNonPing(5s, true);
      EXPECT_TRUE(frame && frame->payload.find("BID_UPDATE") != std::string::npos)
          << (frame ? frame->payload : "(nothing)");
      // The record's end time is the bid's second plus the hour.
      std::smatch m;
      // The end time is learned through the API itself, which is also the first read of each id.
      Answer one = Get(server.port, "/api/auctions/" + c.path);
      static const std::regex endForm(R"("end_time":([0-9]+),)");
      EXPECT_TRUE(std::regex_search(one.body, m, endForm)) << one.body;
      // The m.empty() check covers a failed search: the test records 0 and goes on instead of
      // throwing.
      ends[c.id] = m.empty() ? 0 : std::stoll(m[1]);
      EXPECT_GE(ends[c.id], before + 3600);
      EXPECT_LE(ends[c.id], WallSeconds() + 3600);
    }
    return ends;
  }

  // The list the API must give: soonest end first, then the id's bytes.
  static std::string ExpectedList(const std::map<std::string, std::int64_t>& ends,
                                  std::size_t limit) {
    std::vector<const IdCase*> order;
    for (const IdCase& c : IdCases()) order.push_back(&c);
    // Ties on end time, likely in memory runs when bids fall in the same second, are broken by
    // comparing the id strings.
    std::sort(order.begin(), order.end(), [&](const IdCase* a, const IdCase* b) {
      return std::pair(ends.at(a->id), a->id) < std::pair(ends.at(b->id), b->id);
    });
    std::string out = "{\"auctions\":[";
    for (std::size_t i = 0; i < order.size() && i < limit; ++i) {
      if (i > 0) out += ',';
      out += ExpectedOne(*order[i], ends.at(order[i]->id));
    }
    // The expected text stops before the server's clock value, which callers check on their own.
    return out + "],\"now\":";
  }

  // The server's clock: Redis's in Redis mode, this machine's in memory mode.
  std::int64_t StoreSeconds() {
    if (!redis) return WallSeconds();
    // Element 0 of the TIME reply is the seconds.
    return std::stoll(redis->Command({"TIME"}).elements.at(0).text);
  }

  std::unique_ptr<RedisServer> redis;
};

INSTANTIATE_TEST_SUITE_P(Stores, ApiTest, ::testing::Values(Store::kMemory, Store::kRedis),
                         [](const auto& info) {
                           // Names the instances Memory and Redis in the test output.
                           return info.param == Store::kMemory ? "Memory" : "Redis";
                         });

TEST_P(ApiTest, OneAuctionByItsEscapedId) {
  auto server = Start();
  auto ends = Populate(*server);
  for (const IdCase& c : IdCases()) {
    // For each id, the test checks the body, the content type, caching, that no CORS header is
    // sent without -origins, and that HEAD gives the same status and length.
    SCOPED_TRACE("path /api/auctions/" + c.path);
    Answer got = Get(server->port, "/api/auctions/" + c.path);
    EXPECT_EQ(got.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(got.body, ExpectedOne(c, ends[c.id]));
    EXPECT_EQ(got.Header("Content-Type"), "application/json");
    EXPECT_EQ(got.Header("Cache-Control"), "no-store");
    EXPECT_EQ(got.Header("Access-Control-Allow-Origin"), std::nullopt);

    Answer head = Request(server->port, "HEAD", "/api/auctions/" + c.path);
    EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(got.body.size()));
    EXPECT_EQ(head.Header("Cache-Control"), "no-store");
  }
  // A slash left unescaped inside the id reads the same auction as an escaped one.
  EXPECT_EQ(Get(server->port, "/api/auctions/a/b").body, ExpectedOne(IdCases()[1], ends["a/b"]));

  // Paths that differ from table ids by case, escaping, a trailing escaped space or dots must all
  // be missing, each answered with the JSON 404.
  for (const std::string path : {"nope", "a%2Fc", "A1", "a1%20", "%2E", "x/..%2F"}) {
    SCOPED_TRACE("path /api/auctions/" + path);
    Answer missing = Get(server->port, "/api/auctions/" + path);
    EXPECT_EQ(missing.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(missing.body, R"({"error":"no such auction"})");
    EXPECT_EQ(missing.Header("Content-Type"), "application/json");
    EXPECT_EQ(missing.Header("Cache-Control"), "no-store");
  }
}

TEST_P(ApiTest, LiveAuctionsSoonestFirstWithinTheLimit) {
  auto server = Start();
  auto ends = Populate(*server);
  const std::size_t all = IdCases().size();
  struct Case {
    std::string query;
    std::optional<std::size_t> count;  // nothing: refused
  };
  // ?limit=%35 is an escaped 5, so the limit value is percent-decoded. Zero, over 1000, negative,
  // empty, fractional and overflowing values are all refused with 400. Other parameters are
  // ignored, and 1000 gives every auction there is.
  for (const Case& c :
       {Case{"", all}, Case{"?limit=1", 1}, Case{"?limit=2", 2}, Case{"?limit=1000", all},
        Case{"?x=1&limit=3", 3}, Case{"?limit=%35", 5}, Case{"?limit=0", std::nullopt},
        Case{"?limit=1001", std::nullopt}, Case{"?limit=junk", std::nullopt},
        Case{"?limit=-1", std::nullopt}, Case{"?limit=", std::nullopt},
        Case{"?limit=1.5", std::nullopt}, Case{"?limit=99999999999999999999999", std::nullopt}}) {
    SCOPED_TRACE("/api/auctions" + c.query);
    // The server's now must fall between the store clock read before the request and the one read
    // after it.
    const std::int64_t before = StoreSeconds();
    Answer got = Get(server->port, "/api/auctions" + c.query);
    const std::int64_t after = StoreSeconds();
    EXPECT_EQ(got.Header("Content-Type"), "application/json");
    EXPECT_EQ(got.Header("Cache-Control"), "no-store");
    if (!c.count) {
      EXPECT_EQ(got.statusLine, "HTTP/1.1 400 Bad Request");
      EXPECT_EQ(got.body, R"({"error":"limit must be a whole number from 1 to 1000"})");
      continue;
    }
    EXPECT_EQ(got.statusLine, "HTTP/1.1 200 OK");
    const std::string expected = ExpectedList(ends, *c.count);
    // This is an ASSERT because a wrong prefix would make the split of now below meaningless.
    ASSERT_EQ(got.body.substr(0, expected.size()), expected);
    const std::string now = got.body.substr(expected.size());
    // After the list, only the digits of now and the closing brace may remain.
    ASSERT_TRUE(std::regex_match(now, std::regex("[0-9]+\\}"))) << now;
    EXPECT_GE(std::stoll(now), before);
    EXPECT_LE(std::stoll(now), after);
  }
  Answer head = Request(server->port, "HEAD", "/api/auctions");
  EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.Header("Content-Type"), "application/json");
}

TEST_P(ApiTest, OtherMethodsAreRefused) {
  auto server = Start();
  for (const std::string target : {"/api/auctions", "/api/auctions/a1"}) {
    for (const std::string method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
      SCOPED_TRACE(method + " " + target);
      // Sent with Content-Length: 0 so that each request carries a complete, empty body.
      Answer got = Request(server->port, method, target, {"Content-Length: 0"});
      EXPECT_EQ(got.statusLine, "HTTP/1.1 405 Method Not Allowed");
      EXPECT_EQ(got.Header("Allow"), "GET, HEAD");
    }
  }
}

TEST_P(ApiTest, CrossOriginReadsOnlyForAllowedOrigins) {
  auto open = Start({"-api"});
  // Two servers run side by side: one without -origins, and one with two origins separated by a
  // comma and a space, which SplitList trims.
  auto withOrigins = Start({"-api", "-origins", "https://shop.example, https://b.example"});
  struct Case {
    int port;
    std::vector<std::string> headers;
    std::optional<std::string> allowed;
  };
  // Without -origins, no CORS header is sent at all. With it, the Origin is echoed exactly as
  // sent, case included, only when it equals an allowed origin ignoring case, and Vary: Origin
  // goes with it. A longer host and the null origin get nothing.
  const std::vector<Case> cases = {
      {open->port, {}, std::nullopt},
      {open->port, {"Origin: https://shop.example"}, std::nullopt},
      {withOrigins->port, {}, std::nullopt},
      {withOrigins->port, {"Origin: https://shop.example"}, "https://shop.example"},
      {withOrigins->port, {"Origin: https://b.example"}, "https://b.example"},
      {withOrigins->port, {"Origin: HTTPS://SHOP.example"}, "HTTPS://SHOP.example"},
      {withOrigins->port, {"Origin: https://evil.example"}, std::nullopt},
      {withOrigins->port, {"Origin: https://shop.example.evil"}, std::nullopt},
      {withOrigins->port, {"Origin: null"}, std::nullopt},
  };
  for (const Case& c : cases) {
    for (const std::string target : {"/api/auctions", "/api/auctions/none"}) {
      SCOPED_TRACE(target + (c.headers.empty() ? "" : " " + c.headers[0]) +
                   (c.port == open->port ? " without -origins" : " with -origins"));
      // Both the list and a missing id, which answers 404, must carry the same headers.
      Answer got = Get(c.port, target, c.headers);
      EXPECT_EQ(got.Header("Access-Control-Allow-Origin"), c.allowed);
      EXPECT_EQ(got.Header("Vary"),
                c.allowed ? std::optional<std::string>("Origin") : std::nullopt);
      EXPECT_EQ(got.Header("Cache-Control"), "no-store");
    }
  }
}

TEST_P(ApiTest, OnlyWithApiOrDemo) {
  auto plain = Start({});
  auto demo = Start({"-demo"});
  for (const std::string target : {"/api/auctions", "/api/auctions/a1", "/api/"}) {
    // Without -api or -demo, the paths get the plain-text 404, not the JSON error.
    Answer got = Get(plain->port, target);
    EXPECT_EQ(got.statusLine, "HTTP/1.1 404 Not Found") << target;
    EXPECT_EQ(got.body, "404 page not found\n") << target;
  }
  EXPECT_EQ(Get(demo->port, "/api/auctions").statusLine, "HTTP/1.1 200 OK");
  // -demo alone serves the API, so an unknown id gets the JSON 404.
  EXPECT_EQ(Get(demo->port, "/api/auctions/a1").body, R"({"error":"no such auction"})");
}

// Reads take no slot: with room for one auction, reading any number of ids leaves it free.
TEST_P(ApiTest, ReadingOpensNothing) {
  auto server = Start({"-api", "-max-auctions", "1"});
  // Three reads of unknown ids come first, and the only slot must still be free afterwards.
  for (const std::string id : {"r1", "r2", "r3"}) {
    EXPECT_EQ(Get(server->port, "/api/auctions/" + id).statusLine, "HTTP/1.1 404 Not Found");
  }
  // The first 15 characters are {"auctions":[], which means the list is empty.
  EXPECT_EQ(Get(server->port, "/api/auctions").body.substr(0, 15), R"({"auctions":[],)");
  WsClient bidder(server->port);
  ASSERT_TRUE(bidder.Upgrade()) << bidder.Response();
  // A bid on a new id must still succeed, which shows the reads left the slot free.
  bidder.SendText(R"({"auction_id":"fresh","user_id":"u1","amount":1100})");
  auto frame = bidder.ReadNonPing(5s, true);
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->payload.find("BID_UPDATE"), std::string::npos) << frame->payload;
}

// What only Redis mode can be shown to do from outside: auctions that ended (by the index's
// score) are left out of the list but still read one by one, an index entry whose record has
// gone is skipped, and a store that is down is said to be so.
class RedisApiTest : public ::testing::Test {
 protected:
  RedisServer redis;
};

// The index decides liveness: only entries whose end is after now are listed.
TEST_F(RedisApiTest, TheIndexDecidesWhatIsLive) {
  auto server = velmora::testing::StartOnRedis(redis, {"-api"});
  const std::int64_t now = std::stoll(redis.Command({"TIME"}).elements.at(0).text);
  const std::vector<std::pair<std::string, std::int64_t>> auctions = {
      {"ended", now - 1}, {"later", now + 200}, {"sooner", now + 100}, {"gone", now + 150}};
  for (const auto& [id, end] : auctions) {
    if (id != "gone") redis.Command({"SET", "auction:" + id, RecordText(end)});
    redis.Command({"ZADD", "auctions:ends", std::to_string(end), id});
  }
  const std::string sooner = ExpectedOne({"sooner", "", R"("sooner")"}, now + 100);
  const std::string later = ExpectedOne({"later", "", R"("later")"}, now + 200);
  // The unlimited list skips both ended and gone and is ordered soonest first; ?limit=1 keeps only
  // the soonest.
  for (const auto& [query, expected] :
       {std::pair<std::string, std::string>{"", "{\"auctions\":[" + sooner + "," + later + "],"},
        {"?limit=1", "{\"auctions\":[" + sooner + "],"}}) {
    Answer list = Get(server->port, "/api/auctions" + query);
    EXPECT_EQ(list.body.substr(0, expected.size()), expected) << query;
  }
  // An ended auction can still be read by its id.
  EXPECT_EQ(Get(server->port, "/api/auctions/ended").body,
            ExpectedOne({"ended", "", R"("ended")"}, now - 1));
  EXPECT_EQ(Get(server->port, "/api/auctions/gone").statusLine, "HTTP/1.1 404 Not Found");

  // With Redis killed, both the list and a single read answer 503 with a JSON error.
  redis.Kill();
  for (const std::string target : {"/api/auctions", "/api/auctions/sooner"}) {
    Answer down = Get(server->port, target);
    EXPECT_EQ(down.statusLine, "HTTP/1.1 503 Service Unavailable") << target;
    EXPECT_EQ(down.body, R"({"error":"auction store unavailable"})") << target;
  }
}

}  // namespace
