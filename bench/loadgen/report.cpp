#include "bench/loadgen/report.h"

#include <cmath>

namespace loadgen {

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void Report::Number(const std::string& key, const std::string& title, double value, int decimals,
                    const std::string& unit) {
  if (!std::isfinite(value)) {
    Missing(key, title);
    return;
  }
  json_.emplace_back(key, Fixed(value, decimals < 3 ? 3 : decimals));
  if (!title.empty()) lines_.emplace_back(title, Fixed(value, decimals) + unit);
}

void Report::Integer(const std::string& key, const std::string& title, std::int64_t value,
                     const std::string& unit) {
  json_.emplace_back(key, std::to_string(value));
  if (!title.empty()) lines_.emplace_back(title, std::to_string(value) + unit);
}

void Report::Text(const std::string& key, const std::string& title, const std::string& value) {
  json_.emplace_back(key, JsonString(value));
  if (!title.empty()) lines_.emplace_back(title, value);
}

void Report::Line(const std::string& title, const std::string& shown) {
  lines_.emplace_back(title, shown);
}

void Report::Missing(const std::string& key, const std::string& title) {
  json_.emplace_back(key, "null");
  if (!title.empty()) lines_.emplace_back(title, "n/a");
}

void Report::Problem(const std::string& what) {
  ++problemCount_;
  if (problems_.size() < 10) problems_.push_back(what);
}

void Report::Warn(const std::string& what) {
  warnings_.push_back(what);
}

void Report::Print(std::FILE* out) const {
  std::fprintf(out, "== %s against %s ==\n", scenario_.c_str(), label_.c_str());
  for (const auto& [title, shown] : lines_) {
    std::fprintf(out, "  %-34s %s\n", title.c_str(), shown.c_str());
  }
  for (const auto& w : warnings_) std::fprintf(out, "  WARNING: %s\n", w.c_str());
  for (const auto& p : problems_) std::fprintf(out, "  FAILED: %s\n", p.c_str());
  if (problemCount_ > static_cast<std::int64_t>(problems_.size())) {
    std::fprintf(out, "  FAILED: ... %lld problems in all\n",
                 static_cast<long long>(problemCount_));
  }
  std::fprintf(out, "  %-34s %s\n", "result", Ok() ? "PASS" : "FAIL");
  std::string line = "{\"scenario\":";
  line += JsonString(scenario_);
  line += ",\"label\":";
  line += JsonString(label_);
  line += Ok() ? ",\"ok\":true" : ",\"ok\":false";
  for (const auto& [key, value] : json_) {
    line += ',';
    line += JsonString(key);
    line += ':';
    line += value;
  }
  auto list = [&line](const char* key, const std::vector<std::string>& items) {
    line += ",\"";
    line += key;
    line += "\":[";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) line += ',';
      line += JsonString(items[i]);
    }
    line += ']';
  };
  list("problems", problems_);
  list("warnings", warnings_);
  line += '}';
  std::fprintf(out, "%s\n", line.c_str());
  std::fflush(out);
}

}  // namespace loadgen
