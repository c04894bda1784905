/*
 * Serves two read-only JSON routes over an AuctionSource: an exact route for the live list and a
 * prefix route for single auctions. Register builds one immutable Routes object, and both handler
 * lambdas share it, so the source and origin list live as long as the router keeps the handlers.
 * Each handler sets the common headers first, so any answer it writes also carries them. It then
 * checks the method, parses the target and awaits the source. A store failure gives 503, a bad
 * request 400, an absent or unusable record 404, and success 200.
 */
#include "internal/api/api.h"

#include <charconv>
#include <optional>
#include <utility>

#include "internal/api/records.h"
#include "platform/http/path.h"
#include "platform/http/response.h"
#include "platform/websocket/handshake.h"

namespace velmora::api {

namespace asio = boost::asio;
namespace http = platform::http;
using repository::ReadFailure;

namespace {

constexpr std::string_view listPath = "/api/auctions";
constexpr std::string_view auctionPrefix = "/api/auctions/";

// Every answer here, errors included, is JSON; the type is set before the status is written.
void Answer(http::ResponseWriter& w, int status, std::string body) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

// Both kinds of failure give 503, and only the message tells a timeout from any other failure.
// Callers have already ruled out kNone.
void StoreFailed(http::ResponseWriter& w, ReadFailure failure) {
  Answer(w, 503,
         failure == ReadFailure::kTimedOut ? R"({"error":"auction store timed out"})"
                                           : R"({"error":"auction store unavailable"})");
}

// The limit asked for: absent gives the default; anything but a whole number from 1 to the
// maximum gives nothing.
std::optional<std::size_t> ListLimit(std::string_view query) {
  std::optional<std::string> text = http::QueryValue(query, "limit");
  // Absent gives defaultListLimit, 100.
  if (!text) return defaultListLimit;
  std::size_t limit = 0;
  const char* end = text->data() + text->size();
  // For example, "50" gives 50. "" is refused, "5x" stops short of the end, "0" and "1001" fall
  // outside 1..1000, and "-3" or an overflowing number make from_chars fail.
  auto [stop, ec] = std::from_chars(text->data(), end, limit);
  if (text->empty() || ec != std::errc() || stop != end || limit < 1 || limit > maxListLimit) {
    return std::nullopt;
  }
  return limit;
}

// What every answer carries, whatever its status: no caching, and for a page of an allowed
// origin the permission to read it.
void CommonHeaders(http::ResponseWriter& w, const http::Request& r,
                   const std::vector<std::string>& allowedOrigins) {
  // Set unconditionally and first, so even refused requests are never cached.
  w.SetHeader("Cache-Control", "no-store");
  // With no allowed origins, no cross-origin header is ever written.
  if (allowedOrigins.empty()) return;
  std::optional<std::string_view> origin = r.Get("Origin");
  // Both conditions must hold: an Origin header is present, and OriginAllowed accepts the request.
  if (!origin || !platform::websocket::OriginAllowed(r, allowedOrigins)) return;
  // Echoes the request's own origin rather than a wildcard, so the answer differs by origin and
  // Vary says so.
  w.SetHeader("Access-Control-Allow-Origin", std::string(*origin));
  w.SetHeader("Vary", "Origin");
}

// Shared state of both handlers, used only through const methods.
struct Routes {
  std::shared_ptr<AuctionSource> source;
  std::vector<std::string> allowedOrigins;

  asio::awaitable<void> One(http::ResponseWriter& w, const http::Request& r) const {
    CommonHeaders(w, r, allowedOrigins);
    if (!http::AllowOnlyGetOrHead(w, r.method)) co_return;
    // Routed by prefix, so everything after "/api/auctions/" is the id; for example
    // "/api/auctions/a%2Fb" gives "a/b".
    std::string_view path = http::SplitTarget(r.target).path;
    // The server refuses malformed escapes before routing; this guards the rule here too.
    std::optional<std::string> id = http::PercentDecode(path.substr(auctionPrefix.size()));
    if (!id) {
      Answer(w, 400, R"({"error":"malformed auction id"})");
      co_return;
    }
    auto found = co_await source->Find(*id);
    // Failure is checked before the value, so a store error never reads as a missing auction.
    if (found.failure != ReadFailure::kNone) {
      StoreFailed(w, found.failure);
      co_return;
    }
    std::optional<std::string> body;
    if (found.value) body = AuctionJson(*id, *found.value);
    // Stays empty both when the auction is absent and when its stored text is not an object with
    // members; both give 404.
    if (!body) {
      Answer(w, 404, R"({"error":"no such auction"})");
      co_return;
    }
    Answer(w, 200, std::move(*body));
  }

  asio::awaitable<void> List(http::ResponseWriter& w, const http::Request& r) const {
    CommonHeaders(w, r, allowedOrigins);
    if (!http::AllowOnlyGetOrHead(w, r.method)) co_return;
    // Only the query part of the target is parsed for the limit.
    std::optional<std::size_t> limit = ListLimit(http::SplitTarget(r.target).query);
    if (!limit) {
      Answer(w, 400, R"({"error":"limit must be a whole number from 1 to 1000"})");
      co_return;
    }
    auto live = co_await source->Live(*limit);
    if (live.failure != ReadFailure::kNone) {
      StoreFailed(w, live.failure);
      co_return;
    }
    // LiveAuctionsJson leaves out records that are not objects with members, so fewer than the
    // limit may appear.
    Answer(w, 200, LiveAuctionsJson(live.value));
  }
};

}  // namespace

void Register(http::Router& router, std::shared_ptr<AuctionSource> source,
              std::vector<std::string> allowedOrigins) {
  // One const Routes is shared by both lambdas, each holding a copy of the pointer, which keeps
  // the source alive.
  auto routes =
      std::make_shared<const Routes>(Routes{std::move(source), std::move(allowedOrigins)});
  router.Handle(std::string(listPath), [routes](http::ResponseWriter& w, const http::Request& r) {
    return routes->List(w, r);
  });
  router.HandlePrefix(
      std::string(auctionPrefix),
      [routes](http::ResponseWriter& w, const http::Request& r) { return routes->One(w, r); });
}

}  // namespace velmora::api
