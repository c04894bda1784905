#include "internal/demo/demo.h"

namespace velmora::demo {

boost::asio::awaitable<void> ServePage(platform::http::ResponseWriter& w,
                                       const platform::http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.SetHeader("Allow", "GET, HEAD");
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(405);
    w.Write("405 method not allowed\n");
    co_return;
  }
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  // The page is part of the binary: a new build may bring a new page.
  w.SetHeader("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.Write(Page());
  co_return;
}

}  // namespace velmora::demo
