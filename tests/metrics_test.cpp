/*
 * Checks the metrics library in four ways. Parameterized cases fill a fresh registry and compare
 * its whole exposition text. Death tests confirm that invalid names, labels, duplicates and
 * histogram bounds end the process with code 1 and a matching message. The /proc stat parser is
 * run on built lines, and the process metrics are read for this test binary itself. The registry
 * refers to metrics it does not own, so the helpers keep every counter, gauge and histogram in
 * function-level statics that outlive the registries built from them.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "platform/metrics/metric.h"
#include "platform/metrics/process.h"
#include "platform/metrics/registry.h"

namespace {

namespace pm = platform::metrics;

// A registry built by `fill`, and the exact text it must expose.
struct TextCase {
  // This name becomes the test's name suffix through the naming lambda at the end of the
  // instantiation.
  std::string name;
  // This runs against an empty registry before Text is called.
  std::function<void(pm::Registry&)> fill;
  // This is the full text expected, compared byte for byte.
  std::string text;
};

class RegistryTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(RegistryTextTest, WritesTheExpositionFormat) {
  pm::Registry registry;
  // A fresh registry is made for each case, so families from one case never leak into another.
  GetParam().fill(registry);
  EXPECT_EQ(registry.Text(), GetParam().text);
}

// The metrics the cases refer to must outlive their registries.
pm::Counter& CounterOf(std::uint64_t value) {
  // The map is keyed by value, so repeated calls with the same value return the same counter.
  static std::map<std::uint64_t, pm::Counter> counters;
  pm::Counter& counter = counters[value];
  // Counters only grow from zero, so the first call tops the counter up to value and later calls
  // change nothing. For value 3, it adds 3 once.
  if (counter.Value() != value) counter.Add(value - counter.Value());
  return counter;
}

pm::Gauge& GaugeOf(double value) {
  // Each call makes a new gauge, and the unique_ptr keeps its address stable when the vector
  // grows, so registries can keep referring to it.
  static std::vector<std::unique_ptr<pm::Gauge>> gauges;
  gauges.push_back(std::make_unique<pm::Gauge>());
  gauges.back()->Set(value);
  return *gauges.back();
}

// Bounds 0.5, 1 and 2.5 after 0.5 (on a bound: its bucket), 0.75, 3 and -1.
pm::Histogram& SampleHistogram() {
  // The histogram is built once and shared. The buckets are cumulative: 0.5 and -1 fall at or
  // below 0.5 (2), adding 0.75 gives 3 at bound 1, bound 2.5 stays at 3, and +Inf counts all 4.
  // The sum is 0.5 + 0.75 + 3 - 1 = 3.25.
  static pm::Histogram histogram = [] {
    pm::Histogram h({0.5, 1, 2.5});
    for (double v : {0.5, 0.75, 3.0, -1.0}) h.Observe(v);
    return h;
  }();
  return histogram;
}

std::string GaugeText(std::string value) {
  // One gauge family named g with help g, followed by the single sample line with the given value
  // text.
  return "# HELP g g\n# TYPE g gauge\ng " + value + "\n";
}

TextCase GaugeCase(std::string name, double value, std::string text) {
  // The lambda captures value, so GaugeOf runs when the case fills its registry, not when the list
  // is built.
  return {std::move(name), [value](pm::Registry& r) { r.Add("g", "g", GaugeOf(value)); },
          GaugeText(std::move(text))};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryTextTest,
    ::testing::Values(
        TextCase{"CounterWithoutLabels",
                 [](pm::Registry& r) { r.Add("requests_total", "Requests.", CounterOf(3)); },
                 "# HELP requests_total Requests.\n# TYPE requests_total counter\n"
                 "requests_total 3\n"},
        TextCase{"LargestCounterExact",
                 [](pm::Registry& r) {
                   // The largest uint64 must be printed as an integer; going through a double
                   // would round it.
                   r.Add("c_total", "c", CounterOf(std::numeric_limits<std::uint64_t>::max()));
                 },
                 "# HELP c_total c\n# TYPE c_total counter\nc_total 18446744073709551615\n"},
        TextCase{
            "LabelValuesEscaped",
            [](pm::Registry& r) {
              // Backslash, double quote and line feed are escaped in label values, while spaces,
              // commas and single quotes stay as written.
              r.Add("c_total", "c", CounterOf(1), {{"path", "a\\b\"c\nd"}, {"plain", "x y,z='w'"}});
            },
            "# HELP c_total c\n# TYPE c_total counter\n"
            "c_total{path=\"a\\\\b\\\"c\\nd\",plain=\"x y,z='w'\"} 1\n"},
        TextCase{"HelpEscapesBackslashAndLineFeedButNotQuotes",
                 [](pm::Registry& r) { r.Add("c_total", "one\\two\nthree \"q\"", CounterOf(0)); },
                 "# HELP c_total one\\\\two\\nthree \"q\"\n# TYPE c_total counter\nc_total 0\n"},
        TextCase{"SeriesOfOneFamilyShareItsHeaderInTheOrderAdded",
                 [](pm::Registry& r) {
                   r.Add("bids_total", "Bids.", CounterOf(5), {{"result", "too_low"}});
                   // Series within one family keep the order in which they were added, not label
                   // order, so accepted comes after too_low.
                   r.Add("bids_total", "Bids.", CounterOf(7), {{"result", "accepted"}});
                 },
                 "# HELP bids_total Bids.\n# TYPE bids_total counter\n"
                 "bids_total{result=\"too_low\"} 5\nbids_total{result=\"accepted\"} 7\n"},
        TextCase{"FamiliesInNameOrder",
                 [](pm::Registry& r) {
                   // b is added first, yet the families come out sorted by name.
                   r.Add("b", "b", GaugeOf(2));
                   r.Add("a_total", "a", CounterOf(1));
                 },
                 "# HELP a_total a\n# TYPE a_total counter\na_total 1\n"
                 "# HELP b b\n# TYPE b gauge\nb 2\n"},
        TextCase{"Histogram", [](pm::Registry& r) { r.Add("d_seconds", "d", SampleHistogram()); },
                 "# HELP d_seconds d\n# TYPE d_seconds histogram\n"
                 "d_seconds_bucket{le=\"0.5\"} 2\nd_seconds_bucket{le=\"1\"} 3\n"
                 "d_seconds_bucket{le=\"2.5\"} 3\nd_seconds_bucket{le=\"+Inf\"} 4\n"
                 "d_seconds_sum 3.25\nd_seconds_count 4\n"},
        TextCase{"HistogramLabelsBeforeLe",
                 [](pm::Registry& r) {
                   // Given labels come before le on the bucket lines, and the sum and count lines
                   // carry only the given labels.
                   r.Add("d_seconds", "d", SampleHistogram(), {{"op", "bid"}});
                 },
                 "# HELP d_seconds d\n# TYPE d_seconds histogram\n"
                 "d_seconds_bucket{op=\"bid\",le=\"0.5\"} 2\n"
                 "d_seconds_bucket{op=\"bid\",le=\"1\"} 3\n"
                 "d_seconds_bucket{op=\"bid\",le=\"2.5\"} 3\n"
                 "d_seconds_bucket{op=\"bid\",le=\"+Inf\"} 4\n"
                 "d_seconds_sum{op=\"bid\"} 3.25\nd_seconds_count{op=\"bid\"} 4\n"},
        TextCase{"EmptyHistogramStillHasEveryBucket",
                 [](pm::Registry& r) {
                   // Every bucket is still written when nothing has been observed, and 0.00001 is
                   // printed as 1e-05.
                   static pm::Histogram empty({0.00001, 0.0001});
                   r.Add("e_seconds", "e", empty);
                 },
                 "# HELP e_seconds e\n# TYPE e_seconds histogram\n"
                 "e_seconds_bucket{le=\"1e-05\"} 0\ne_seconds_bucket{le=\"0.0001\"} 0\n"
                 "e_seconds_bucket{le=\"+Inf\"} 0\ne_seconds_sum 0\ne_seconds_count 0\n"},
        TextCase{
            "ReadersAtScrapeTimeAndLeftOutWhenUnreadable",
            [](pm::Registry& r) {
              r.AddGaugeReader("r", "r", [] { return std::optional<double>(4.5); }, {{"k", "yes"}});
              r.AddGaugeReader("r", "r", [] { return std::optional<double>(); }, {{"k", "no"}});
              // A reader is called at each scrape, and an empty result drops its series. A family
              // left with no series, like u_total, loses its HELP and TYPE lines too.
              r.AddCounterReader("u_total", "u", [] { return std::optional<double>(); });
            },
            "# HELP r r\n# TYPE r gauge\nr{k=\"yes\"} 4.5\n"},
        GaugeCase("Zero", 0, "0"), GaugeCase("NegativeFraction", -1.5, "-1.5"),
        GaugeCase("WholeNumber", 123456789, "123456789"), GaugeCase("SmallPlain", 0.0001, "0.0001"),
        GaugeCase("Tiny", 0.000025, "2.5e-05"), GaugeCase("Huge", 1e21, "1e+21"),
        GaugeCase("ShortestDigits", 0.1 + 0.2, "0.30000000000000004"),
        GaugeCase("NaN", std::nan(""), "NaN"),
        GaugeCase("PlusInf", std::numeric_limits<double>::infinity(), "+Inf"),
        GaugeCase("MinusInf", -std::numeric_limits<double>::infinity(), "-Inf")),
    [](const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; });

TEST(RegistryTest, ReadsCountersAtEachScrape) {
  pm::Registry registry;
  pm::Counter counter;
  registry.Add("n_total", "n", counter);
  counter.Inc();
  // The leading line feed makes sure the whole sample line is matched. The value is read from the
  // counter at each Text call, not copied when the counter is added.
  EXPECT_NE(registry.Text().find("\nn_total 1\n"), std::string::npos);
  counter.Add(41);
  EXPECT_NE(registry.Text().find("\nn_total 42\n"), std::string::npos);
}

// Each way of breaking the format's rules at registration ends the process.
struct BadAdd {
  // This name becomes the test's name suffix.
  std::string name;
  // This runs inside the death test's child process.
  std::function<void()> add;
  // This is a regular expression that the child's standard error must match.
  std::string message;
};

class RegistryMisuseTest : public ::testing::TestWithParam<BadAdd> {};

TEST_P(RegistryMisuseTest, EndsTheProcess) {
  // EXPECT_EXIT runs the call in a child process, so the parent's state is not affected.
  EXPECT_EXIT(GetParam().add(), ::testing::ExitedWithCode(1), GetParam().message);
}

// These are at namespace scope so that they outlive the short-lived registries that the lambdas
// create.
pm::Counter misuseCounter;
pm::Gauge misuseGauge;

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryMisuseTest,
    ::testing::Values(
        BadAdd{"NameStartsWithDigit", [] { pm::Registry().Add("1x", "h", misuseCounter); },
               "invalid metric name"},
        BadAdd{"NameWithDash", [] { pm::Registry().Add("a-b", "h", misuseCounter); },
               "invalid metric name"},
        BadAdd{"ReservedLabel",
               [] {
                 // Label names starting with a double underscore are rejected.
                 pm::Registry().Add("a", "h", misuseCounter, {{"__x", "v"}});
               },
               "invalid label name __x"},
        BadAdd{"LabelWithColon",
               [] {
                 pm::Registry().Add("a", "h", misuseCounter, {{"a:b", "v"}});
               },
               "invalid label name a:b"},
        BadAdd{"HistogramWithLe",
               [] {
                 // le is reserved for the bucket bounds a histogram writes itself.
                 pm::Registry().Add("a", "h", SampleHistogram(), {{"le", "1"}});
               },
               "a histogram has no le label"},
        BadAdd{"LabelTwice",
               [] {
                 pm::Registry().Add("a", "h", misuseCounter, {{"k", "1"}, {"k", "2"}});
               },
               "label k given twice"},
        BadAdd{"SameNameOtherType",
               [] {
                 pm::Registry r;
                 r.Add("a", "h", misuseCounter, {{"k", "1"}});
                 // Reusing a family name requires the same type and help, even when the labels
                 // differ.
                 r.Add("a", "h", misuseGauge, {{"k", "2"}});
               },
               "added again with another type or help"},
        BadAdd{"SameLabelsTwice",
               [] {
                 pm::Registry r;
                 r.Add("a", "h", misuseCounter, {{"k", "1"}});
                 // A second series with an identical label set is rejected.
                 r.Add("a", "h", misuseCounter, {{"k", "1"}});
               },
               "the same labels added twice"},
        BadAdd{"UnsortedBounds",
               [] {
                 // The bounds are checked when the histogram is built, before any registry sees
                 // it.
                 pm::Histogram h({1, 0.5});
               },
               "strictly increasing"},
        BadAdd{"InfiniteBound",
               [] {
                 // An infinite bound is refused, since the +Inf bucket is always written by the
                 // histogram itself.
                 pm::Histogram h({1, std::numeric_limits<double>::infinity()});
               },
               "must be finite"}),
    [](const ::testing::TestParamInfo<BadAdd>& info) { return info.param.name; });

struct StatCase {
  std::string name;
  std::string text;
  // Empty means that parsing must fail.
  std::optional<pm::ProcStat> stat;
};

class ProcStatTest : public ::testing::TestWithParam<StatCase> {};

TEST_P(ProcStatTest, Parses) {
  std::optional<pm::ProcStat> stat = pm::ParseProcStat(GetParam().text);
  // The result is found or not found exactly as the case expects, and the fields are compared only
  // when found.
  ASSERT_EQ(stat.has_value(), GetParam().stat.has_value());
  if (!stat) return;
  EXPECT_EQ(stat->userTicks, GetParam().stat->userTicks);
  EXPECT_EQ(stat->systemTicks, GetParam().stat->systemTicks);
  EXPECT_EQ(stat->startTicks, GetParam().stat->startTicks);
  EXPECT_EQ(stat->residentPages, GetParam().stat->residentPages);
}

// Fields 14, 15, 22 and 24 are 140, 150, 220 and 240; the rest as the kernel writes them.
std::string StatLine(std::string command) {
  // The command is wrapped in parentheses as the kernel writes it, and the rest of the line
  // matches the shown layout field for field.
  return "4242 (" + command +
         ") S 1 4242 4242 0 -1 4194560 1000 0 0 0 140 150 0 0 20 0 1 0 220 9000000 240 "
         "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 17 1 0 0 0 0 0\n";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ProcStatTest,
    ::testing::Values(StatCase{"Plain", StatLine("velmora"), pm::ProcStat{140, 150, 220, 240}},
                      StatCase{"CommandWithSpacesAndParentheses", StatLine("a) (b c) 7 8"),
                               pm::ProcStat{140, 150, 220, 240}},
                      StatCase{"Truncated",
                               "4242 (velmora) S 1 4242 4242 0 -1 4194560 1000 0 0 0 140",
                               std::nullopt},
                      StatCase{"NoCommand", "4242 velmora S 1 2 3", std::nullopt},
                      StatCase{"NotNumbers",
                               StatLine("x").replace(StatLine("x").find(" 140 "), 5, " abc "),
                               std::nullopt}),
    [](const ::testing::TestParamInfo<StatCase>& info) { return info.param.name; });

// The value of the one sample named `name` in `text`.
std::optional<double> Sample(const std::string& text, const std::string& name) {
  // This returns the first line that begins with the name and a space, so HELP and TYPE lines,
  // which start with #, and longer names sharing the prefix are skipped.
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(name + " ")) return std::stod(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

TEST(ProcessMetricsTest, DescribeThisProcess) {
  pm::Registry registry;
  pm::AddProcessMetrics(registry);
  const std::string text = registry.Text();

  // CPU time is only required to be non-negative, since a short test may use almost none.
  auto cpu = Sample(text, "process_cpu_seconds_total");
  ASSERT_TRUE(cpu) << text;
  EXPECT_GE(*cpu, 0);

  auto resident = Sample(text, "process_resident_memory_bytes");
  ASSERT_TRUE(resident) << text;
  EXPECT_GT(*resident, 1 << 20);  // this test binary alone holds more

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto start = Sample(text, "process_start_time_seconds");
  ASSERT_TRUE(start) << text;
  // The start time must be no later than now plus one second of rounding, and within the last
  // hour.
  EXPECT_LE(*start, now + 1);
  EXPECT_GT(*start, now - 3600);

  rlimit limit{};
  // The soft limit, rlim_cur, is what process_max_fds must report.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  auto maxFds = Sample(text, "process_max_fds");
  ASSERT_TRUE(maxFds) << text;
  EXPECT_EQ(*maxFds, static_cast<double>(limit.rlim_cur));

  // One more open descriptor shows as one more.
  auto before = Sample(registry.Text(), "process_open_fds");
  ASSERT_TRUE(before) << text;
  FILE* extra = std::fopen("/dev/null", "r");
  ASSERT_NE(extra, nullptr);
  // Text is called while the file is still open, showing that open descriptors are counted at
  // scrape time.
  auto after = Sample(registry.Text(), "process_open_fds");
  std::fclose(extra);
  ASSERT_TRUE(after);
  // This relies on nothing else in the process opening or closing a descriptor between the two
  // scrapes.
  EXPECT_EQ(*after, *before + 1);
}

}  // namespace
