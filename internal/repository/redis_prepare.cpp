#include "internal/repository/redis_prepare.h"

#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/redis/client.h"

namespace velmora::repository {

namespace asio = boost::asio;
namespace log = platform::log;
namespace redis = platform::redis;

namespace {

constexpr std::chrono::seconds setupTimeout{2};

// The library's name, from the source's first line ("#!lua name=velmora").
std::string LibraryName(std::string_view source) {
  constexpr std::string_view marker = "name=";
  std::string_view firstLine = source.substr(0, source.find('\n'));
  std::size_t at = firstLine.find(marker);
  if (at == std::string_view::npos) return {};
  std::string_view name = firstLine.substr(at + marker.size());
  return std::string(name.substr(0, name.find(' ')));
}

// Whether the server already holds this very library. A server that is full refuses
// FUNCTION LOAD, even of a library it has, and must not keep an instance from connecting.
asio::awaitable<bool> AlreadyLoaded(redis::Conn& conn, std::string_view source) {
  std::string name = LibraryName(source);
  if (name.empty()) co_return false;
  std::vector<std::string> list{"FUNCTION", "LIST", "LIBRARYNAME", name, "WITHCODE"};
  redis::CallResult result = co_await conn.Call(std::move(list), setupTimeout);
  if (result.failure != redis::Failure::kNone) co_return false;
  // [[ "library_name", name, ..., "library_code", code ], ...]; the name is a pattern.
  for (const redis::Reply& library : result.reply.elements) {
    const auto& fields = library.elements;
    bool sameName = false;
    bool sameCode = false;
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
      if (fields[i].text == "library_name") sameName = fields[i + 1].text == name;
      if (fields[i].text == "library_code") sameCode = fields[i + 1].text == source;
    }
    if (sameName && sameCode) co_return true;
  }
  co_return false;
}

asio::awaitable<platform::Error> LoadFunction(redis::Conn& conn, std::string_view source) {
  std::vector<std::string> load{"FUNCTION", "LOAD", "REPLACE", std::string(source)};
  platform::Error error = redis::ErrorOf(co_await conn.Call(std::move(load), setupTimeout));
  if (error && co_await AlreadyLoaded(conn, source)) co_return platform::Error();
  co_return error;
}

// An evicted auction is a lost one, and an evicted stream entry an update never delivered.
// Managed servers may refuse CONFIG: then there is nothing to say.
asio::awaitable<void> WarnOfEviction(redis::Conn& conn) {
  std::vector<std::string> get{"CONFIG", "GET", "maxmemory-policy"};
  redis::CallResult result = co_await conn.Call(std::move(get), setupTimeout);
  if (result.failure != redis::Failure::kNone || result.reply.elements.size() != 2) co_return;
  const std::string& policy = result.reply.elements[1].text;
  if (policy == "noeviction") co_return;
  log::Print("Redis: maxmemory-policy is " + log::Escape(policy) +
             "; auctions need noeviction, or a full server evicts them");
}

}  // namespace

asio::awaitable<std::optional<bool>> IsMaster(redis::Conn& conn) {
  std::vector<std::string> role{"ROLE"};
  redis::CallResult result = co_await conn.Call(std::move(role), setupTimeout);
  if (result.failure != redis::Failure::kNone || result.reply.elements.empty() ||
      !result.reply.elements[0].IsText()) {
    co_return std::nullopt;
  }
  co_return result.reply.elements[0].text == "master";
}

asio::awaitable<platform::Error> PrepareBidsConnection(redis::Conn& conn, std::string_view source,
                                                       ServerState& state) {
  // A server that does not answer ROLE (an ACL may forbid it) is taken for a master: its
  // refusals, if any, show with the first bid.
  std::optional<bool> master = co_await IsMaster(conn);
  state.replica = master.has_value() && !*master;
  state.functionLoaded = false;
  if (state.replica) {
    log::Print("Redis: the server is a read-only replica; bids wait for a master");
    co_return platform::Error();
  }
  // Loaded on every connection, so that a server restarted without its data, or one that
  // never had the function, has it before the first bid.
  if (platform::Error error = co_await LoadFunction(conn, source)) co_return error;
  state.functionLoaded = true;
  co_await WarnOfEviction(conn);
  co_return platform::Error();
}

}  // namespace velmora::repository
