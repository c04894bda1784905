/*
 * Keeps metric families by name, each with a type, a help text and a list of labelled series, and
 * renders them in the Prometheus text format. A series holds either the address of a Counter,
 * Gauge or Histogram, which the registry reads but does not own, so each must stay alive while
 * Text can run, or a Reader called on each Text. add ends the process through log::Fatal when a
 * name or label is invalid or a series repeats.
 */
#include "platform/metrics/registry.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "platform/log.h"

namespace platform::metrics {
namespace {

// Letters and underscore, plus colon in metric names only; digits may follow but not lead.
bool NameStart(char c, bool colonAllowed) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colonAllowed && c == ':');
}

bool ValidName(std::string_view name, bool colonAllowed) {
  if (name.empty() || !NameStart(name[0], colonAllowed)) return false;
  for (char c : name) {
    if (!NameStart(c, colonAllowed) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

void AppendUnsigned(std::string& out, std::uint64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// The shortest digits that read back as the same double, in plain decimals unless the
// magnitude is very small or very large; the format's words for the rest.
void AppendDouble(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    const double magnitude = std::fabs(value);
    // Zero and magnitudes in [1e-4, 1e21) use the shortest fixed digits (0.5 gives "0.5"), others
    // the shortest scientific form (0.00005 gives "5e-05").
    const bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e21);
    char digits[64];
    auto end = std::to_chars(digits, digits + sizeof digits, value,
                             plain ? std::chars_format::fixed : std::chars_format::scientific)
                   .ptr;
    out.append(digits, end);
  }
}

// In HELP lines only backslash and line feed are escaped; in label values the quote too.
void AppendEscaped(std::string& out, std::string_view text, bool quoteToo) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quoteToo) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// `{a="x",le="0.5"}`, or nothing when there are no labels at all.
void AppendLabels(std::string& out, const Labels& labels, const std::string* le = nullptr) {
  // A histogram bucket always gets braces, since its le is passed even when the series has no
  // labels.
  if (labels.empty() && !le) return;
  out += '{';
  bool first = true;
  auto one = [&](std::string_view name, std::string_view value) {
    if (!first) out += ',';
    first = false;
    out += name;
    out += "=\"";
    AppendEscaped(out, value, true);
    out += '"';
  };
  for (const auto& [name, value] : labels) one(name, value);
  if (le) one("le", *le);
  out += '}';
}

void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const Labels& labels, const std::string* le = nullptr) {
  out += name;
  out += suffix;
  AppendLabels(out, labels, le);
  out += ' ';
}

void AppendHistogram(std::string& out, std::string_view name, const Labels& labels,
                     const Histogram& histogram) {
  const auto& bounds = histogram.UpperBounds();
  const auto& counts = histogram.BucketCounts();
  std::uint64_t cumulative = 0;
  std::string le;
  // One line per bound plus the +Inf line, with counts summed as they go because the format's
  // buckets are cumulative: counts {2, 3, 1} for bounds {0.1, 1} give 2, 5 and 6.
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    cumulative += counts[i];
    le.clear();
    if (i < bounds.size()) {
      AppendDouble(le, bounds[i]);
    } else {
      le = "+Inf";
    }
    AppendSample(out, name, "_bucket", labels, &le);
    AppendUnsigned(out, cumulative);
    out += '\n';
  }
  AppendSample(out, name, "_sum", labels);
  AppendDouble(out, histogram.Sum());
  out += '\n';
  AppendSample(out, name, "_count", labels);
  // The +Inf total equals the number of observations, so it doubles as _count.
  AppendUnsigned(out, cumulative);
  out += '\n';
}

}  // namespace

void Registry::Add(std::string_view name, std::string_view help, const Counter& counter,
                   Labels labels) {
  add(name, help, Type::kCounter, std::move(labels), &counter);
}

void Registry::Add(std::string_view name, std::string_view help, const Gauge& gauge,
                   Labels labels) {
  add(name, help, Type::kGauge, std::move(labels), &gauge);
}

void Registry::Add(std::string_view name, std::string_view help, const Histogram& histogram,
                   Labels labels) {
  add(name, help, Type::kHistogram, std::move(labels), &histogram);
}

void Registry::AddCounterReader(std::string_view name, std::string_view help, Reader read,
                                Labels labels) {
  add(name, help, Type::kCounter, std::move(labels), std::move(read));
}

void Registry::AddGaugeReader(std::string_view name, std::string_view help, Reader read,
                              Labels labels) {
  add(name, help, Type::kGauge, std::move(labels), std::move(read));
}

void Registry::add(std::string_view name, std::string_view help, Type type, Labels labels,
                   Source source) {
  const std::string where = "metrics: " + std::string(name) + ": ";
  if (!ValidName(name, true)) log::Fatal(where + "invalid metric name");
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string& label = labels[i].first;
    // Label names may not hold a colon or start with "__".
    if (!ValidName(label, false) || label.starts_with("__")) {
      log::Fatal(where + "invalid label name " + label);
    }
    // le would clash with the bucket label that AppendHistogram adds.
    if (type == Type::kHistogram && label == "le")
      log::Fatal(where + "a histogram has no le label");
    for (std::size_t j = 0; j < i; ++j) {
      if (labels[j].first == label) log::Fatal(where + "label " + label + " given twice");
    }
  }
  // Inserts a family only when the name is new; an existing one must match in type and help, and
  // its series list then gains this one.
  auto [it, added] = families_.try_emplace(std::string(name), Family{type, std::string(help), {}});
  Family& family = it->second;
  if (!added && (family.type != type || family.help != help)) {
    log::Fatal(where + "added again with another type or help");
  }
  for (const Series& series : family.series) {
    // Equal label lists in one family would write two samples with the same name and labels.
    if (series.labels == labels) log::Fatal(where + "the same labels added twice");
  }
  // The source is stored as given, a pointer or the reader itself.
  family.series.push_back(Series{std::move(labels), std::move(source)});
}

std::string Registry::Text() const {
  std::string out;
  for (const auto& [name, family] : families_) {
    std::string samples;
    for (const Series& series : family.series) {
      // Counters are written as integers, gauges and reader values as doubles.
      if (auto* counter = std::get_if<const Counter*>(&series.source)) {
        AppendSample(samples, name, "", series.labels);
        AppendUnsigned(samples, (*counter)->Value());
      } else if (auto* gauge = std::get_if<const Gauge*>(&series.source)) {
        AppendSample(samples, name, "", series.labels);
        AppendDouble(samples, (*gauge)->Value());
      } else if (auto* histogram = std::get_if<const Histogram*>(&series.source)) {
        AppendHistogram(samples, name, series.labels, **histogram);
        // AppendHistogram ends each of its own lines, so the line feed below is skipped.
        continue;
      } else {
        std::optional<double> value = std::get<Reader>(series.source)();
        // A reader with nothing to report drops its series from this scrape.
        if (!value) continue;
        AppendSample(samples, name, "", series.labels);
        AppendDouble(samples, *value);
      }
      samples += '\n';
    }
    // A family with no samples at all, for example when every reader failed, gets no HELP or TYPE
    // lines either.
    if (samples.empty()) continue;
    out += "# HELP ";
    out += name;
    out += ' ';
    AppendEscaped(out, family.help, false);
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += family.type == Type::kCounter ? "counter"
           : family.type == Type::kGauge ? "gauge"
                                         : "histogram";
    out += '\n';
    out += samples;
  }
  return out;
}

}  // namespace platform::metrics
