#include "platform/metrics/handler.h"

#include <string>

#include "platform/http/response.h"

namespace platform::metrics {
namespace {

boost::asio::awaitable<void> Serve(const Registry& registry, http::ResponseWriter& w,
                                   const http::Request& r) {
  if (!http::AllowOnlyGetOrHead(w, r.method)) co_return;
  w.SetHeader("Content-Type", std::string(kTextContentType));
  w.WriteHeader(200);
  // Written for HEAD too: the server leaves the body out and states its length.
  w.Write(registry.Text());
  co_return;
}

}  // namespace

http::Handler Handler(const Registry& registry) {
  // Not a coroutine itself, so that the coroutine holds the registry rather than this closure.
  return [&registry](http::ResponseWriter& w, const http::Request& r) {
    return Serve(registry, w, r);
  };
}

}  // namespace platform::metrics
