#include "internal/demo/demo.h"

#include "platform/http/response.h"

namespace velmora::demo {

boost::asio::awaitable<void> ServePage(platform::http::ResponseWriter& w,
                                       const platform::http::Request& r) {
  if (!platform::http::AllowOnlyGetOrHead(w, r.method)) co_return;
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  // The page is part of the binary: a new build may bring a new page.
  w.SetHeader("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.Write(Page());
  co_return;
}

}  // namespace velmora::demo
