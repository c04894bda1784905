#include "platform/http/head_screen.h"

#include <cassert>
#include <cstring>
#include <string>

#include "platform/ascii.h"

namespace platform::http {
namespace {

// A hidden field is renamed in place by putting this byte for its first: the name keeps its
// length and its other bytes, and the parser knows no field of that name.
constexpr char kStandInByte = '~';

constexpr std::string_view kHiddenNames[] = {"Connection", "Proxy-Connection"};

// Whether `name` has the shape of a stand-in: the stand-in byte, then the rest of a hidden
// field's name.
bool LooksLikeStandIn(std::string_view name) {
  if (name.empty() || name[0] != kStandInByte) return false;
  for (std::string_view hidden : kHiddenNames) {
    if (EqualFold(name.substr(1), hidden.substr(1))) return true;
  }
  return false;
}

}  // namespace

std::size_t HeadScreen::Screen(char* unparsed, std::size_t size) {
  while (!headEnded_ && searchFrom_ < size) {
    const void* found = std::memchr(unparsed + searchFrom_, '\n', size - searchFrom_);
    if (!found) {
      searchFrom_ = size;
      break;
    }
    const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(found) - unparsed);
    if (lf == screened_ || unparsed[lf - 1] != '\r') return std::string::npos;
    char* line = unparsed + screened_;
    const std::size_t length = lf - 1 - screened_;
    if (!sawRequestLine_) {
      ScreenRequestLine(line, length);
      sawRequestLine_ = true;
    } else if (length == 0) {
      headEnded_ = true;
    } else {
      ScreenFieldLine(line, length);
    }
    screened_ = searchFrom_ = lf + 1;
  }
  return screened_;
}

void HeadScreen::Consumed(std::size_t n) {
  assert(n <= screened_);
  screened_ -= n;
  searchFrom_ -= n;
}

// The parser reads the version as the line's last eight bytes, "HTTP/" DIGIT "." DIGIT.
void HeadScreen::ScreenRequestLine(char* line, std::size_t length) {
  constexpr std::size_t kVersionLength = 8;
  if (length <= kVersionLength) return;
  char* version = line + length - kVersionLength;
  if (version[-1] != ' ' || std::string_view(version, 5) != "HTTP/" || !IsDigit(version[5]) ||
      version[6] != '.' || !IsDigit(version[7])) {
    return;
  }
  char& major = version[5];
  char& minor = version[7];
  if (major >= '2') {
    versionUnsupported_ = true;
    major = '1';
    minor = '1';
  } else if (major == '1' && minor > '1') {
    minor = '1';
  }
}

void HeadScreen::ScreenFieldLine(char* line, std::size_t length) {
  // A line that starts with a blank continues the field before it.
  if (line[0] == ' ' || line[0] == '\t') return;
  const void* colon = std::memchr(line, ':', length);
  if (!colon) return;
  const std::string_view name(line,
                              static_cast<std::size_t>(static_cast<const char*>(colon) - line));
  // A peer's own field of a stand-in's shape is recorded too, so that RealName, which
  // cannot tell the two apart, gives every such field back as it was.
  if (LooksLikeStandIn(name)) {
    firstBytes_ += name[0];
    return;
  }
  for (std::string_view hidden : kHiddenNames) {
    if (EqualFold(name, hidden)) {
      firstBytes_ += name[0];
      line[0] = kStandInByte;
      return;
    }
  }
}

std::string HeadScreen::RealName(std::string_view reported) {
  if (!LooksLikeStandIn(reported) || nextFirstByte_ >= firstBytes_.size()) {
    return std::string(reported);
  }
  std::string name(reported);
  name[0] = firstBytes_[nextFirstByte_++];
  return name;
}

}  // namespace platform::http
