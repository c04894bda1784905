#pragma once

// Latency histogram in nanoseconds: exact below 128 ns, then 64 buckets per power of two
// (within 1.6%), so millions of samples cost a fixed 23 KiB.

#include <bit>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace loadgen {

class Histogram {
 public:
  Histogram() : counts_(kBuckets, 0) {}

  void Record(std::int64_t ns) {
    std::uint64_t v = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
    ++counts_[Index(v)];
    ++count_;
    if (v > max_) max_ = v;
  }

  std::uint64_t Count() const { return count_; }
  std::uint64_t Max() const { return max_; }

  // The value at quantile q (0..1): the upper bound of the bucket holding that rank,
  // never above the largest value seen.
  std::uint64_t Quantile(double q) const {
    if (count_ == 0) return 0;
    auto rank = static_cast<std::uint64_t>(q * static_cast<double>(count_));
    if (rank < 1) rank = 1;
    if (rank > count_) rank = count_;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) return Upper(i) < max_ ? Upper(i) : max_;
    }
    return max_;
  }

  // Lines of "<latency in microseconds> <fraction of samples at or below it>".
  void WriteCdf(std::FILE* out) const {
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      if (counts_[i] == 0) continue;
      seen += counts_[i];
      std::uint64_t upper = Upper(i) < max_ ? Upper(i) : max_;
      std::fprintf(out, "%.3f %.7f\n", static_cast<double>(upper) / 1e3,
                   static_cast<double>(seen) / static_cast<double>(count_));
    }
  }

 private:
  static constexpr std::size_t kBuckets = 64 * 60 + 128;

  static std::size_t Index(std::uint64_t v) {
    if (v < 128) return static_cast<std::size_t>(v);
    int shift = 63 - std::countl_zero(v) - 6;
    return static_cast<std::size_t>(64 * shift) + static_cast<std::size_t>(v >> shift);
  }

  static std::uint64_t Upper(std::size_t index) {
    if (index < 128) return index;
    std::size_t shift = index / 64 - 1;
    std::uint64_t top = index - 64 * shift;
    return ((top + 1) << shift) - 1;
  }

  std::vector<std::uint64_t> counts_;
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace loadgen
