#pragma once

// The three kinds of metric a registry exposes. Each is a plain value, to be touched from
// the one thread that runs every task: counting costs an add, with no atomics and no locks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::metrics {

// Only goes up.
class Counter {
 public:
  void Inc() { ++value_; }
  void Add(std::uint64_t n) { value_ += n; }
  std::uint64_t Value() const { return value_; }

 private:
  std::uint64_t value_ = 0;
};

// Goes up and down.
class Gauge {
 public:
  void Set(double value) { value_ = value; }
  void Add(double delta) { value_ += delta; }
  double Value() const { return value_; }

 private:
  double value_ = 0;
};

// Counts observations into buckets by upper bound (an observation equal to a bound falls in
// that bound's bucket), with their sum. The bounds are fixed when it is made.
class Histogram {
 public:
  // `upperBounds` must be finite and strictly increasing; the +Inf bucket is implied.
  explicit Histogram(std::vector<double> upperBounds);

  void Observe(double value) {
    std::size_t bucket = 0;
    while (bucket < upperBounds_.size() && value > upperBounds_[bucket]) ++bucket;
    ++counts_[bucket];
    sum_ += value;
  }
  void ObserveDuration(std::chrono::steady_clock::duration elapsed) {
    Observe(std::chrono::duration<double>(elapsed).count());
  }

  const std::vector<double>& UpperBounds() const { return upperBounds_; }
  // Per bucket, not cumulative; one more than UpperBounds, the last for +Inf.
  const std::vector<std::uint64_t>& BucketCounts() const { return counts_; }
  double Sum() const { return sum_; }

 private:
  std::vector<double> upperBounds_;
  std::vector<std::uint64_t> counts_;
  double sum_ = 0;
};

}  // namespace platform::metrics
