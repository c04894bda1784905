/*
 * Tests the platform log helpers: Fixed2 two-decimal formatting, Quote and Escape, and line output
 * from Print, PrintException and Fatal. The output tests route lines through SetOutput into a
 * local vector. Each resets output with nullptr before the vector goes out of scope, because the
 * lambda holds a reference to it.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <exception>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace log = platform::log;

TEST(LogTest, Fixed2IsExactWithTiesToEven) {
  // The binary value is rounded exactly, with ties going to the even digit. 0.125 is exact and
  // ties to "0.12", while 0.375 gives "0.38". 2.675 is stored slightly below, so it gives "2.67".
  // -0.001 keeps its sign as "-0.00".
  const std::vector<std::pair<double, std::string>> cases = {
      {1000, "1000.00"},     {999.999, "1000.00"}, {2.675, "2.67"},
      {0.125, "0.12"},       {0.375, "0.38"},      {1250.5, "1250.50"},
      {-5, "-5.00"},         {0, "0.00"},          {1e21, "1000000000000000000000.00"},
      {1250.125, "1250.12"}, {-0.001, "-0.00"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(log::Fixed2(value), expected) << value;
}

TEST(LogTest, Fixed2OfLargestDouble) {
  // The largest double has 309 integer digits; with ".00" that makes 312 characters.
  std::string text = log::Fixed2(1.7976931348623157e308);
  EXPECT_EQ(text.size(), 309u + 3u);
  EXPECT_EQ(text.substr(0, 5), "17976");
  EXPECT_EQ(text.substr(text.size() - 3), ".00");
}

TEST(LogTest, QuoteEscapes) {
  EXPECT_EQ(log::Quote(":8080"), "\":8080\"");
  EXPECT_EQ(log::Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(log::Quote(std::string("\x01", 1)), "\"\\x01\"");
}

TEST(LogTest, EscapeKeepsOneLine) {
  EXPECT_EQ(log::Escape("u1"), "u1");
  EXPECT_EQ(log::Escape("a\nb\rc\x7f"), "a\\nb\\rc\\x7f");
  EXPECT_EQ(log::Escape("caf\xc3\xa9 <b>"), "caf\xc3\xa9 <b>")
      << "printable bytes stay as they are";
}

TEST(LogTest, LineHasDatePrefixAndOneLineFeed) {
  std::vector<std::string> lines;
  log::SetOutput([&](std::string_view line) { lines.emplace_back(line); });
  log::Print("hello");
  log::Print("already ended\n");
  log::Print("");
  log::SetOutput(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  // The stamp "YYYY/MM/DD HH:MM:SS " is 20 characters, hence substr(20) for the message. One line
  // feed is added only when missing, and an empty message still makes a line.
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  EXPECT_EQ(lines[0].substr(20), "hello\n");
  EXPECT_EQ(lines[1].substr(20), "already ended\n");
  EXPECT_EQ(lines[2].substr(20), "\n");
}

TEST(LogTest, PrintExceptionWritesOneEscapedLineAndNothingForNoException) {
  std::vector<std::string> lines;
  log::SetOutput([&](std::string_view line) { lines.emplace_back(line); });
  // The message is escaped onto one line, and a non-standard exception prints "unknown exception".
  // A null exception_ptr writes nothing, so only two lines appear.
  log::PrintException("task", std::make_exception_ptr(std::runtime_error("bad\nthing")));
  log::PrintException("task", std::make_exception_ptr(42));
  log::PrintException("task", nullptr);
  log::SetOutput(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(20), "task: bad\\nthing\n");
  EXPECT_EQ(lines[1].substr(20), "task: unknown exception\n");
}

TEST(LogTest, FatalWritesLineAndExitsWithStatusOne) {
  // EXPECT_EXIT runs Fatal in a child process, requires exit status 1 and matches the stamped line
  // against its standard error.
  EXPECT_EXIT(log::Fatal("ListenAndServe: boom"), ::testing::ExitedWithCode(1),
              R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ListenAndServe: boom)");
}

}  // namespace
