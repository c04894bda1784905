/*
 * Exercises request routing. CleanPath normalises paths, SplitTarget separates path from query,
 * and Route dispatches a Request through a Router. Route either runs a handler or answers itself
 * with a 404, a 301 redirect, or the replies to a "*" target. Routes are registered as exact paths
 * with Handle or as subtrees with HandlePrefix. Each Route coroutine runs to completion on a local
 * io_context, and RecordingWriter captures what the router wrote, so its own answers can be told
 * apart from a route having run. PercentDecode and QueryValue are checked against tables of edge
 * cases.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/http/path.h"
#include "platform/http/router.h"

namespace {

namespace http = platform::http;

struct CleanCase {
  std::string path;
  std::string cleaned;
};

class CleanPathTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanPathTest, Cleans) {
  EXPECT_EQ(http::CleanPath(GetParam().path), GetParam().cleaned) << GetParam().path;
}

// An empty or relative path gains a leading slash, and runs of slashes collapse. A "." segment
// vanishes, and ".." removes the previous segment but never climbs above the root. A trailing
// slash in the input survives, while a path ending in "." or ".." gets none. Percent-escapes are
// left alone, so "%2E%2E" is not a step up.
INSTANTIATE_TEST_SUITE_P(
    Paths, CleanPathTest,
    ::testing::Values(CleanCase{"", "/"}, CleanCase{"/", "/"}, CleanCase{"health", "/health"},
                      CleanCase{"//health", "/health"}, CleanCase{"/health/", "/health/"},
                      CleanCase{"/a//b///c", "/a/b/c"}, CleanCase{"/./a", "/a"},
                      CleanCase{"/a/.", "/a"}, CleanCase{"/a/./", "/a/"}, CleanCase{"/a/..", "/"},
                      CleanCase{"/a/../", "/"}, CleanCase{"/a/../ws", "/ws"},
                      CleanCase{"/../a", "/a"}, CleanCase{"/../../a/b/../c", "/a/c"},
                      CleanCase{"/a/b/c/../../d/", "/a/d/"}, CleanCase{"..", "/"},
                      CleanCase{"/...", "/..."}, CleanCase{"/.a/..b", "/.a/..b"},
                      CleanCase{"///", "/"}, CleanCase{"/%2E%2E/x", "/%2E%2E/x"}));

TEST(SplitTargetTest, SeparatesPathAndQuery) {
  struct Case {
    std::string target, path, query;
  };
  // Only the first "?" splits, and an empty query stays empty. Absolute-form targets lose scheme
  // and authority, leaving an empty path when none follows. An authority-form target is kept whole
  // as the path.
  for (const Case& c :
       {Case{"/a?b=1", "/a", "b=1"}, Case{"/a", "/a", ""}, Case{"/a?b?c", "/a", "b?c"},
        Case{"/a?", "/a", ""}, Case{"http://example.com/ws?x", "/ws", "x"},
        Case{"http://example.com", "", ""}, Case{"example.com:443", "example.com:443", ""}}) {
    http::TargetParts parts = http::SplitTarget(c.target);
    EXPECT_EQ(parts.path, c.path) << c.target;
    EXPECT_EQ(parts.query, c.query) << c.target;
  }
}

// Records what a handler answers.
class RecordingWriter : public http::ResponseWriter {
 public:
  // Names are stored exactly as given, with no case folding, so expected header maps must match
  // the router's spelling letter for letter.
  void SetHeader(std::string name, std::string value) override { headers[name] = value; }
  void WriteHeader(int s) override {
    // Like a real response, the first status wins and a Write implies 200.
    if (status == 0) status = s;
  }
  void Write(std::string_view text) override {
    if (status == 0) status = 200;
    body += text;
  }
  // Hijack always fails here, so a route cannot take the connection in these tests.
  platform::Result<http::Hijacked> Hijack() override { return {{}, platform::Error("not here")}; }

  std::optional<std::string> Header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }

  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

struct RouteCase {
  std::string method;
  std::string target;
  std::string reached;  // the route that ran, or "" when the router answered itself
  int status = 200;     // when the router answered itself
  std::map<std::string, std::string> headers = {};
  std::string body = "";
  unsigned version = 11;

  friend void PrintTo(const RouteCase& c, std::ostream* out) {
    *out << c.method << " " << c.target << " HTTP/" << c.version / 10 << "." << c.version % 10;
  }
};

class RouteTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTest, Matches) {
  const RouteCase& c = GetParam();
  std::string reached;
  http::Router router;
  // Each route only records its name, so reached stays empty when the router answers on its own.
  auto route = [&reached](std::string name) {
    return [&reached, name](http::ResponseWriter&,
                            const http::Request&) -> boost::asio::awaitable<void> {
      reached = name;
      co_return;
    };
  };
  router.Handle("/ws", route("/ws"));
  router.Handle("/health", route("/health"));
  router.Handle("/api/auctions", route("/api/auctions"));
  // The two prefixes overlap; the cases below show the longer one wins for paths under
  // /api/auctions/.
  router.HandlePrefix("/api/auctions/", route("/api/auctions/..."));
  router.HandlePrefix("/api/", route("/api/..."));

  http::Request request;
  request.method = c.method;
  request.target = c.target;
  request.version = c.version;
  RecordingWriter writer;
  boost::asio::io_context context;
  // detached discards any exception; these routes do not throw, and run() returns once the Route
  // coroutine has finished.
  boost::asio::co_spawn(context, http::Route(router, writer, request), boost::asio::detached);
  context.run();

  EXPECT_EQ(reached, c.reached);
  if (!c.reached.empty()) {
    // When a route ran, the router itself must have written nothing, since the recording routes
    // write nothing either.
    EXPECT_EQ(writer.status, 0);
    EXPECT_TRUE(writer.headers.empty());
    return;
  }
  // The OPTIONS "*" answer sets a header but no status, so an unset status counts as the implicit
  // 200.
  EXPECT_EQ(writer.status == 0 ? 200 : writer.status, c.status);
  EXPECT_EQ(writer.headers, c.headers);
  EXPECT_EQ(writer.body, c.body);
}

const std::map<std::string, std::string> kNotFoundHeaders{
    {"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
const std::string kNotFound = "404 page not found\n";

RouteCase NotFound(std::string method, std::string target) {
  return {std::move(method), std::move(target), "", 404, kNotFoundHeaders, kNotFound};
}

RouteCase Redirect(std::string method, std::string target, std::string location) {
  RouteCase c{std::move(method), std::move(target), "", 301, {{"Location", location}}};
  // Only GET and HEAD redirects carry a Content-Type, and only GET has the HTML body, so other
  // methods get the Location header alone.
  if (c.method == "GET" || c.method == "HEAD") {
    c.headers["Content-Type"] = "text/html; charset=utf-8";
  }
  if (c.method == "GET") c.body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
  return c;
}

// Matching ignores the method and the query, is exact and case-sensitive, and does not decode
// percent-escapes. A path that cleans to something else gets a 301 to the cleaned path plus the
// original query, with no "?" when the query is empty, whether or not a route exists. For "*",
// OPTIONS gets 200 and other methods 400, with Connection: close only under HTTP/1.1.
INSTANTIATE_TEST_SUITE_P(
    Requests, RouteTest,
    ::testing::Values(
        RouteCase{"GET", "/health", "/health"}, RouteCase{"POST", "/health", "/health"},
        RouteCase{"PUT", "/health", "/health"}, RouteCase{"DELETE", "/health", "/health"},
        RouteCase{"HEAD", "/health", "/health"}, RouteCase{"BREW", "/health", "/health"},
        RouteCase{"GET", "/health?probe=1", "/health"}, RouteCase{"GET", "/ws", "/ws"},
        RouteCase{"POST", "/ws?x=1", "/ws"},
        RouteCase{"GET", "http://example.com/health", "/health"}, NotFound("GET", "/health/"),
        NotFound("GET", "/Health"), NotFound("GET", "/healthz"), NotFound("GET", "/"),
        NotFound("GET", "/ws/"), NotFound("GET", "/WS"), NotFound("HEAD", "/nothing"),
        NotFound("GET", "/%68ealth"), NotFound("GET", "/a/%2E%2E/health"),
        Redirect("GET", "//health", "/health"), Redirect("GET", "/a/../ws?x=1", "/ws?x=1"),
        Redirect("HEAD", "//health", "/health"), Redirect("POST", "/./health", "/health"),
        Redirect("DELETE", "/ws/../health?a=b&c", "/health?a=b&c"), Redirect("GET", "/a/..?", "/"),
        Redirect("GET", "health", "/health"), Redirect("GET", "http://example.com", "/"),
        // CONNECT is matched on its path as sent.
        RouteCase{"CONNECT", "/health", "/health"}, NotFound("CONNECT", "//health"),
        NotFound("CONNECT", "example.com:443"),
        RouteCase{"OPTIONS", "*", "", 200, {{"Content-Length", "0"}}},
        RouteCase{"GET", "*", "", 400, {{"Connection", "close"}}},
        RouteCase{"POST", "*", "", 400, {{"Connection", "close"}}},
        RouteCase{"GET", "*", "", 400, {}, "", 10}, RouteCase{"OPTIONS", "/health", "/health"},
        // Subtrees: the exact route first, then the longest prefix; escapes stay as sent, so
        // an encoded slash or dot-dot is the handler's to read, never a path step.
        RouteCase{"GET", "/api/auctions", "/api/auctions"},
        RouteCase{"GET", "/api/auctions?limit=5", "/api/auctions"},
        RouteCase{"GET", "/api/auctions/", "/api/auctions/..."},
        RouteCase{"GET", "/api/auctions/a1", "/api/auctions/..."},
        RouteCase{"GET", "/api/auctions/a%2Fb", "/api/auctions/..."},
        RouteCase{"GET", "/api/auctions/a/b", "/api/auctions/..."},
        RouteCase{"GET", "/api/auctions/%2E%2E", "/api/auctions/..."},
        RouteCase{"GET", "/api/auctions/%2e%2e/x", "/api/auctions/..."},
        RouteCase{"GET", "/api/auctionsX", "/api/..."}, RouteCase{"GET", "/api/", "/api/..."},
        NotFound("GET", "/api"), NotFound("GET", "/apix"), NotFound("GET", "/API/auctions/a"),
        Redirect("GET", "/api/auctions/x/..", "/api/auctions"),
        Redirect("GET", "/api/auctions//x", "/api/auctions/x"),
        Redirect("GET", "/api/auctions/./x", "/api/auctions/x")));

TEST(PercentDecodeTest, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  // Hex digits of either case decode, and "+" stays literal. Decoding is a single pass, so "%2525"
  // yields "%25", and raw bytes and %00 pass through. Any "%" not followed by two hex digits makes
  // the whole result nullopt.
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"a1", "a1"},
           {"a%2Fb", "a/b"},
           {"a%2fb", "a/b"},
           {"%2E%2E", ".."},
           {"a+b", "a+b"},
           {"%20", " "},
           {"%25", "%"},
           {"%2525", "%25"},
           {"%E2%80%AEevil",
            "\xE2\x80\xAE"
            "evil"},
           {"%00", std::string(1, '\0')},
           {"%FF%fe", "\xFF\xFE"},
           {"\xC3\xA9", "\xC3\xA9"},
           {"%", std::nullopt},
           {"%2", std::nullopt},
           {"a%2", std::nullopt},
           {"%G0", std::nullopt},
           {"%0G", std::nullopt},
           {"%%41", std::nullopt},
       }) {
    EXPECT_EQ(http::PercentDecode(c.text), c.decoded) << c.text;
  }
}

TEST(QueryValueTest, Table) {
  struct Case {
    std::string query;
    std::optional<std::string> limit;
  };
  // The first pair whose decoded name equals "limit" exactly wins, and a bare name yields an empty
  // value. Here "+" decodes to a space, though PercentDecode keeps it. Empty pairs are skipped,
  // and a pair that fails to decode is passed over instead of ending the search.
  for (const Case& c : std::vector<Case>{
           {"", std::nullopt},
           {"limit=5", "5"},
           {"a=1&limit=5&b=2", "5"},
           {"limit=5&limit=6", "5"},
           {"limit", ""},
           {"limit=", ""},
           {"limits=5", std::nullopt},
           {"Limit=5", std::nullopt},
           {"li%6Dit=5", "5"},
           {"limit=1+0", "1 0"},
           {"limit=%31", "1"},
           {"limit=%zz&limit=7", "7"},
           {"&&limit=3&", "3"},
           {"x=%&limit=4", "4"},
       }) {
    EXPECT_EQ(http::QueryValue(c.query, "limit"), c.limit) << c.query;
  }
}

TEST(RouteTest, RedirectEscapesTheTarget) {
  http::Router router;
  http::Request request;
  request.method = "GET";
  // The double slash forces a redirect even though no route is registered; the target mixes
  // HTML-special characters with two non-ASCII bytes.
  request.target = "//x/<b>&\"'\xC3\xA9";
  RecordingWriter writer;
  boost::asio::io_context context;
  boost::asio::co_spawn(context, http::Route(router, writer, request), boost::asio::detached);
  context.run();
  EXPECT_EQ(writer.status, 301);
  // Location percent-encodes only the non-ASCII bytes, while the HTML body also escapes angle
  // brackets, the ampersand and both quote characters.
  EXPECT_EQ(writer.Header("Location"), "/x/<b>&\"'%C3%A9");
  EXPECT_EQ(writer.body,
            "<a href=\"/x/&lt;b&gt;&amp;&#34;&#39;%C3%A9\">Moved Permanently</a>.\n\n");
}

TEST(RouteTest, HandlerFailureReachesTheCaller) {
  http::Router router;
  router.Handle("/boom",
                [](http::ResponseWriter&, const http::Request&) -> boost::asio::awaitable<void> {
                  // Because of the co_return, the lambda is a coroutine, so the exception is
                  // raised when Route awaits it rather than when it is created.
                  throw std::runtime_error("boom");
                  co_return;
                });
  http::Request request;
  request.method = "GET";
  request.target = "/boom";
  RecordingWriter writer;
  boost::asio::io_context context;
  std::string failure;
  // Unlike detached, this completion handler receives the exception that escaped Route, showing
  // the router passes handler failures on instead of absorbing them.
  boost::asio::co_spawn(context, http::Route(router, writer, request),
                        [&failure](std::exception_ptr e) {
                          try {
                            if (e) std::rethrow_exception(e);
                          } catch (const std::exception& caught) {
                            failure = caught.what();
                          }
                        });
  context.run();
  EXPECT_EQ(failure, "boom");
}

}  // namespace
