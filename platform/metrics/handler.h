#pragma once

// Serves a registry's metrics over HTTP.

#include "platform/http/server.h"
#include "platform/metrics/registry.h"

namespace platform::metrics {

// Answers GET and HEAD with the registry's text, every other method with 405. The registry
// must outlive the handler.
http::Handler Handler(const Registry& registry);

}  // namespace platform::metrics
