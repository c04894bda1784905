/*
 * Formats each message as a stamped line and writes it under one process-wide mutex, either to the
 * function set by SetOutput or to standard error, so lines from different threads never
 * interleave. Stamp caches its text per thread and takes no lock. Quote and Escape share
 * AppendEscape for control bytes; Quote also escapes quotes and backslashes and adds the
 * surrounding quotes, while Escape changes control bytes only.
 */
#include "platform/log.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/ascii.h"

namespace platform::log {
namespace {

std::mutex& Lock() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(std::string_view)>& Output() {
  static std::function<void(std::string_view)> output;
  return output;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // Stops on an error or a zero-byte write, dropping the rest of the line; partial writes loop
    // until all bytes are out.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The date and time as a line starts with them; worked out once per second, as a busy
// service writes many lines in each.
std::string_view Stamp() {
  struct Cached {
    std::time_t second = -1;
    char text[32];
    std::size_t size = 0;
  };
  // thread_local, so concurrent callers neither share nor lock the cache.
  thread_local Cached cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached.second) {
    std::tm local{};
    localtime_r(&now, &local);
    cached.size = std::strftime(cached.text, sizeof cached.text, "%Y/%m/%d %H:%M:%S ", &local);
    cached.second = now;
  }
  return {cached.text, cached.size};
}

std::string Line(std::string_view message) {
  const std::string_view stamp = Stamp();
  std::string line;
  line.reserve(stamp.size() + message.size() + 1);
  line += stamp;
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  // Any other control byte becomes \x and two hex digits: 0x01 gives "\x01".
  out += "\\x";
  out += kLowerHexDigits[c >> 4];
  out += kLowerHexDigits[c & 0xF];
}

}  // namespace

void Print(std::string_view message) {
  std::string line = Line(message);
  // Held across the write as well, so a replacement output receives one whole line at a time.
  std::lock_guard guard(Lock());
  if (Output()) {
    Output()(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

void Fatal(std::string_view message) {
  Print(message);
  std::exit(1);
}

void PrintException(std::string_view where, std::exception_ptr failure) {
  if (!failure) return;
  std::string what;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  // Only the exception's text is escaped; `where` is written as given.
  Print(std::string(where) + ": " + Escape(what));
}

void SetOutput(std::function<void(std::string_view line)> output) {
  std::lock_guard guard(Lock());
  Output() = std::move(output);
}

std::string Fixed2(double value) {
  // The largest double has 309 digits before the point.
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  return std::string(buffer, result.ptr);
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      AppendEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string Escape(std::string_view text) {
  const auto plain = [](unsigned char c) { return c >= 0x20 && c != 0x7F; };
  // Fast path: text with nothing to escape is copied once; bytes from 0x80 up count as plain and
  // pass unchanged.
  if (std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      AppendEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace platform::log
