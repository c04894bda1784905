#pragma once

// A set of named metrics and the text that exposes them to a Prometheus scrape.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/metrics/metric.h"

namespace platform::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

// Read at each scrape; nullopt leaves the series out of that scrape.
using Reader = std::function<std::optional<double>()>;

// The registry refers to the metrics it is given and owns none of them: they must outlive it.
// Series that share a name form one family, which must keep one type and one help text;
// families are written in name order, each family's series in the order they were added.
// A name or label that breaks the format's rules is a programming error and ends the process.
class Registry {
 public:
  void Add(std::string_view name, std::string_view help, const Counter& counter,
           Labels labels = {});
  void Add(std::string_view name, std::string_view help, const Gauge& gauge, Labels labels = {});
  void Add(std::string_view name, std::string_view help, const Histogram& histogram,
           Labels labels = {});
  void AddCounterReader(std::string_view name, std::string_view help, Reader read,
                        Labels labels = {});
  void AddGaugeReader(std::string_view name, std::string_view help, Reader read,
                      Labels labels = {});

  // Every metric in the text exposition format, version 0.0.4.
  std::string Text() const;

 private:
  enum class Type { kCounter, kGauge, kHistogram };
  using Source = std::variant<const Counter*, const Gauge*, const Histogram*, Reader>;
  struct Series {
    Labels labels;
    Source source;
  };
  struct Family {
    Type type;
    std::string help;
    std::vector<Series> series;
  };

  void add(std::string_view name, std::string_view help, Type type, Labels labels, Source source);

  std::map<std::string, Family, std::less<>> families_;
};

// The Content-Type of Registry::Text.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace platform::metrics
