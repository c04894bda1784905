/*
 * Builds a histogram with one count per bound plus the +Inf bucket, ending the process when any
 * bound is NaN, infinite or not above the one before.
 */
#include "platform/metrics/metric.h"

#include <cmath>

#include "platform/log.h"

namespace platform::metrics {

Histogram::Histogram(std::vector<double> upperBounds)
    : upperBounds_(std::move(upperBounds)), counts_(upperBounds_.size() + 1, 0) {
  for (std::size_t i = 0; i < upperBounds_.size(); ++i) {
    if (!std::isfinite(upperBounds_[i]) || (i > 0 && upperBounds_[i] <= upperBounds_[i - 1])) {
      log::Fatal("metrics: histogram bounds must be finite and strictly increasing");
    }
  }
}

}  // namespace platform::metrics
