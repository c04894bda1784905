#pragma once

// One scenario's outcome: figures for the table and the JSON line, and every problem the
// checks found (a run with a problem has failed).

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace loadgen {

class Report {
 public:
  Report(std::string scenario, std::string label)
      : scenario_(std::move(scenario)), label_(std::move(label)) {}

  // A figure: `key` in the JSON line, `title` and `shown` in the table.
  void Number(const std::string& key, const std::string& title, double value, int decimals,
              const std::string& unit = "");
  void Integer(const std::string& key, const std::string& title, std::int64_t value,
               const std::string& unit = "");
  void Text(const std::string& key, const std::string& title, const std::string& value);
  // A table line with no JSON field (for figures that are already there).
  void Line(const std::string& title, const std::string& shown);
  void Missing(const std::string& key, const std::string& title);  // null in JSON

  void Problem(const std::string& what);
  void Warn(const std::string& what);
  bool Ok() const { return problemCount_ == 0; }

  void Print(std::FILE* out) const;  // the table, then the JSON line

 private:
  std::string scenario_, label_;
  std::vector<std::pair<std::string, std::string>> json_;   // key, raw JSON value
  std::vector<std::pair<std::string, std::string>> lines_;  // title, shown value
  std::vector<std::string> problems_, warnings_;
  std::int64_t problemCount_ = 0;
};

std::string JsonString(const std::string& text);
std::string Fixed(double value, int decimals);

}  // namespace loadgen
