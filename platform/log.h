#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

// The process-wide logger: one line per message on standard error, prefixed with the local
// date and time ("2024/03/05 14:07:09 message"), each line written whole.
namespace platform::log {

// Writes one line; a line feed is added when the message does not end with one.
void Print(std::string_view message);

// Writes the line, then ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

// Writes "<where>: <what the exception says>" as one line, for the edge of a task that ends
// on an exception nothing expected, which would otherwise vanish unseen; nothing for a null
// pointer. An exception of no standard type is written as "unknown exception".
void PrintException(std::string_view where, std::exception_ptr failure);

// Where finished lines go: standard error unless a test replaces it. Pass nullptr to
// restore standard error.
void SetOutput(std::function<void(std::string_view line)> output);

// "%.2f": the nearest decimal with two digits after the point (ties to even), never an
// exponent: 2.675 -> "2.67", 1e21 -> "1000000000000000000000.00".
std::string Fixed2(double value);

// "%q": the text in double quotes, with backslash escapes for quotes, backslashes and
// control characters.
std::string Quote(std::string_view text);

// Peer-supplied text made safe for a log line: control characters (below 0x20, and 0x7F)
// are written as escapes, so that one log line stays one line.
std::string Escape(std::string_view text);

}  // namespace platform::log
