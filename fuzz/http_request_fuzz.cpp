// HTTP request heads on any bytes: the parser fed in pieces must read the same request as
// when fed at once, and a parsed request must be routed by the matching rules, with path
// cleaning checked against a plain restatement of it.
//
// Input: the first byte is the size of the pieces the head arrives in (0: all at once).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/socket_pair.h"
#include "platform/http/connection.h"
#include "platform/http/path.h"
#include "platform/http/request_parser.h"
#include "platform/http/router.h"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;

struct Parsed {
  bool failed = false;
  bool complete = false;
  http::Request request;
};

// Feeds the bytes as the server does: whatever has arrived, keeping what the parser left.
Parsed Parse(std::string_view input, std::size_t piece) {
  http::RequestParser parser("127.0.0.1:1");
  parser.header_limit(static_cast<std::uint32_t>(4 * http::kMaxHeadBytes));
  parser.body_limit(boost::none);
  if (piece == 0) piece = input.size() + 1;
  std::string pending;
  Parsed parsed;
  for (std::size_t at = 0; at < input.size() && !parser.is_header_done(); at += piece) {
    pending += input.substr(at, piece);
    boost::beast::error_code ec;
    std::size_t used = parser.Put(asio::buffer(pending), ec);
    pending.erase(0, used);
    if (ec && ec != boost::beast::http::error::need_more) {
      parsed.failed = true;
      return parsed;
    }
  }
  parsed.complete = parser.is_header_done();
  parsed.request = parser.request();
  return parsed;
}

bool SameRequest(const http::Request& a, const http::Request& b) {
  return a.method == b.method && a.target == b.target && a.version == b.version &&
         a.headers == b.headers;
}

// ---- Path cleaning, restated ----------------------------------------------------------

// Rooted, with empty and "." segments dropped and ".." taking back one segment (never the
// root); a final slash is kept unless the result is the root itself.
std::string CleanedPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(start, slash - start);
    start = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string out;
  for (std::string_view segment : kept) out += "/" + std::string(segment);
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

// ---- Routing ---------------------------------------------------------------------------

class RecordingWriter : public http::ResponseWriter {
 public:
  void SetHeader(std::string name, std::string value) override { headers[name] = value; }
  void WriteHeader(int code) override {
    if (status == 0) status = code;
  }
  void Write(std::string_view text) override {
    if (status == 0) status = 200;
    body += text;
  }
  platform::Result<http::Hijacked> Hijack() override { return {{}, platform::Error("no")}; }

  std::map<std::string, std::string> headers;
  int status = 0;
  std::string body;
};

// The route the last request reached, by its pattern.
std::string reachedRoute;

const http::Router& Routes() {
  static const http::Router router = [] {
    http::Router routes;
    for (std::string pattern : {"/ws", "/health"}) {
      // The router keeps the handler, and with it `pattern`, for the life of the process.
      routes.Handle(
          pattern,
          [pattern](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
            reachedRoute = pattern;
            w.Write("reached");
            co_return;
          });
    }
    return routes;
  }();
  return router;
}

std::string PercentEscapeHigh(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

void CheckRoute(const http::Request& request) {
  reachedRoute.clear();
  const http::Router& router = Routes();
  const std::string& reached = reachedRoute;
  RecordingWriter writer;
  bool done = false;
  auto& io = velmora::fuzz::Loop();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await http::Route(router, writer, request);
        done = true;
      },
      asio::detached);
  io.restart();
  io.run_for(std::chrono::seconds(10));
  FUZZ_CHECK(done, "routing hangs");

  if (request.target == "*") {
    FUZZ_CHECK(reached.empty());
    if (request.method == "OPTIONS") {
      FUZZ_CHECK(writer.status == 0 && writer.headers["Content-Length"] == "0");
    } else {
      FUZZ_CHECK(writer.status == 400 && writer.body.empty());
    }
    return;
  }
  const http::TargetParts parts = http::SplitTarget(request.target);
  FUZZ_CHECK(request.target.find(parts.path) != std::string::npos);
  if (request.method != "CONNECT") {
    const std::string cleaned = CleanedPath(parts.path);
    FUZZ_CHECK(http::CleanPath(parts.path) == cleaned, std::string(parts.path) + " -> " + cleaned);
    FUZZ_CHECK(http::CleanPath(cleaned) == cleaned, cleaned);
    if (cleaned != parts.path) {
      const std::string location = PercentEscapeHigh(
          parts.query.empty() ? cleaned : cleaned + "?" + std::string(parts.query));
      FUZZ_CHECK(reached.empty() && writer.status == 301, request.target);
      FUZZ_CHECK(writer.headers["Location"] == location, writer.headers["Location"]);
      for (unsigned char c : location) FUZZ_CHECK(c > 0x20 && c < 0x7F, "a raw byte in Location");
      return;
    }
  }
  if (parts.path == "/ws" || parts.path == "/health") {
    FUZZ_CHECK(reached == parts.path && writer.status == 200, request.target);
  } else {
    FUZZ_CHECK(reached.empty() && writer.status == 404, request.target);
    FUZZ_CHECK(writer.body == "404 page not found\n");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return -1;
  const std::size_t piece = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Parsed whole = Parse(input, 0);
  const Parsed pieces = Parse(input, piece);
  // Beast may wait for more bytes, in pieces, where it refuses the same head at once (a CR
  // not followed by LF after a header line): only completed heads are compared.
  FUZZ_CHECK(whole.complete == pieces.complete, "the head completes only in one of the ways");
  if (!whole.complete) return 0;
  FUZZ_CHECK(SameRequest(whole.request, pieces.request),
             "the head reads differently when it arrives in pieces");
  // Higher minor versions are served as HTTP/1.1; other majors never make a request.
  FUZZ_CHECK(whole.request.version == 10 || whole.request.version == 11,
             std::to_string(whole.request.version));
  CheckRoute(whole.request);
  return 0;
}
