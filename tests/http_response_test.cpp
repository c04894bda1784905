/*
 * Checks how a response filled in by a handler becomes HTTP/1.x bytes. A handler callback fills a
 * Response through the ResponseWriter calls. Serialize then renders it for a given request method
 * and version, and may raise the connection's close flag. Each generated Date header is checked
 * against the fixed GMT form and masked by WithoutDate, so answers can be compared as whole
 * strings. Further tests cover HttpDate, the ready-made ErrorAnswer and the once-only Hijack.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "platform/http/date.h"
#include "platform/http/response.h"

namespace {

namespace http = platform::http;
using namespace std::string_literals;

// The answer with its Date header's value replaced by "DATE", after checking its form.
std::string WithoutDate(std::string answer) {
  // The pattern requires three-letter day and month names, a two-digit day, a four-digit year, the
  // GMT suffix and the header's CRLF, so a Date in any other form is left in place and the
  // comparison fails.
  static const std::regex date(
      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
  std::string replaced = std::regex_replace(answer, date, "Date: DATE\r\n");
  // regex_replace returns the input unchanged when nothing matched; this check turns a missing or
  // malformed Date into an explicit failure rather than a confusing string diff.
  EXPECT_NE(replaced, answer) << "no Date header in " << answer;
  return replaced;
}

http::Response NewResponse() {
  // The hijack callback yields an empty Result, so these responses own no real connection.
  return http::Response([] { return platform::Result<http::Hijacked>{}; });
}

TEST(HttpDateTest, UsesTheFixedGmtForm) {
  EXPECT_EQ(http::HttpDate(std::chrono::system_clock::from_time_t(784111777)),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http::HttpDate(std::chrono::system_clock::from_time_t(0)),
            "Thu, 01 Jan 1970 00:00:00 GMT");
}

struct SerializeCase {
  std::string name;
  std::string method = "GET";
  // Two-digit version: 11 renders as HTTP/1.1 and 10 as HTTP/1.0 in the expected answers.
  unsigned version = 11;
  // close is the connection's close flag on entry; closeAfter is the value Serialize must leave in
  // it.
  bool close = false;
  std::function<void(http::ResponseWriter&)> handler;
  std::string answer;
  bool closeAfter = false;

  friend void PrintTo(const SerializeCase& c, std::ostream* out) { *out << c.name; }
};

class SerializeTest : public ::testing::TestWithParam<SerializeCase> {};

TEST_P(SerializeTest, Writes) {
  const SerializeCase& c = GetParam();
  http::Response response = NewResponse();
  c.handler(response);
  // Serialize takes the flag by reference and may set it, so a copy is passed in and then compared
  // with closeAfter.
  bool close = c.close;
  EXPECT_EQ(WithoutDate(response.Serialize(c.method, c.version, close)), c.answer);
  EXPECT_EQ(close, c.closeAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SerializeTest,
    ::testing::Values(
        SerializeCase{"TextBodyIsSniffed", "GET", 11, false, [](auto& w) { w.Write("hi"); },
                      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "Content-Length: 2\r\nDate: DATE\r\n\r\nhi"},
        SerializeCase{"BinaryBodyIsSniffed", "GET", 11, false,
                      [](auto& w) { w.Write(std::string("\0\1", 2)); },
                      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                      "Content-Length: 2\r\nDate: DATE\r\n\r\n\0\1"s},
        SerializeCase{"EmptyBodyHasZeroLength", "POST", 11, false,
                      [](auto& w) { w.WriteHeader(301); },
                      "HTTP/1.1 301 Moved Permanently\r\nContent-Length: 0\r\nDate: DATE\r\n\r\n"},
        SerializeCase{"HeadKeepsHeadersDropsBody", "HEAD", 11, false,
                      [](auto& w) {
                        // For HEAD the 14-byte body still yields Content-Length: 14, but its bytes
                        // are not sent.
                        w.SetHeader("Content-Type", "text/plain; charset=utf-8");
                        w.Write("Velmora Online");
                      },
                      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "Content-Length: 14\r\nDate: DATE\r\n\r\n"},
        SerializeCase{"HeadWithoutBodyStatesNoLength", "HEAD", 11, false,
                      [](auto& w) { w.WriteHeader(301); },
                      "HTTP/1.1 301 Moved Permanently\r\nDate: DATE\r\n\r\n"},
        SerializeCase{"HeadMayStateItsLength", "HEAD", 11, false,
                      [](auto& w) { w.SetHeader("content-length", "42"); },
                      "HTTP/1.1 200 OK\r\nContent-Length: 42\r\nDate: DATE\r\n\r\n"},
        SerializeCase{"LengthIsTheBodysOwn", "GET", 11, false,
                      [](auto& w) {
                        // The handler's own Content-Length is replaced by the real body size, 3
                        // here, while its Content-Type is kept as given.
                        w.SetHeader("Content-Length", "99");
                        w.SetHeader("Content-Type", "x/y");
                        w.Write("abc");
                      },
                      "HTTP/1.1 200 OK\r\nContent-Type: x/y\r\nContent-Length: 3\r\n"
                      "Date: DATE\r\n\r\nabc"},
        SerializeCase{"NoContentHasNoBody", "GET", 11, false,
                      [](auto& w) {
                        // Under 204 the written text is discarded, and neither a length nor a
                        // sniffed type is emitted.
                        w.WriteHeader(204);
                        w.Write("dropped");
                      },
                      "HTTP/1.1 204 No Content\r\nDate: DATE\r\n\r\n"},
        SerializeCase{"FirstStatusStays", "GET", 11, false,
                      [](auto& w) {
                        // Write fixes status 200 before WriteHeader runs, so the later 404 is
                        // ignored.
                        w.Write("x");
                        w.WriteHeader(404);
                      },
                      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "Content-Length: 1\r\nDate: DATE\r\n\r\nx"},
        SerializeCase{"SetHeaderReplaces", "GET", 11, false,
                      [](auto& w) {
                        w.SetHeader("X-A", "1");
                        // The lower-case name replaces the earlier X-A, and the CR and LF in the
                        // value each come out as a space, which keeps the injected text on the X-A
                        // line.
                        w.SetHeader("x-a", "2\r\nInjected: yes");
                        // 477 has no reason phrase, so the status line falls back to the text
                        // "status code 477".
                        w.WriteHeader(477);
                      },
                      "HTTP/1.1 477 status code 477\r\nX-A: 2  Injected: yes\r\n"
                      "Content-Length: 0\r\nDate: DATE\r\n\r\n"},
        SerializeCase{"Http10KeepAlive", "GET", 10, false, [](auto&) {},
                      "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nDate: DATE\r\n"
                      "Connection: keep-alive\r\n\r\n"},
        SerializeCase{"Http10Close", "GET", 10, true, [](auto&) {},
                      "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nDate: DATE\r\n\r\n", true},
        SerializeCase{"Http11Close", "GET", 11, true, [](auto&) {},
                      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: DATE\r\n"
                      "Connection: close\r\n\r\n",
                      true},
        SerializeCase{"HandlerAsksToClose", "GET", 11, false,
                      [](auto& w) {
                        // A handler-set Connection: close is emitted as given and also raises the
                        // close flag, as closeAfter true shows.
                        w.SetHeader("Connection", "close");
                        w.WriteHeader(400);
                      },
                      "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n"
                      "Date: DATE\r\n\r\n",
                      true}),
    [](const auto& info) { return info.param.name; });

TEST(ErrorAnswerTest, StatusTextIsAlsoTheBody) {
  // The argument becomes both the whole status line and the body; 38 is the byte length of that
  // text, and the answer asks for the connection to close.
  EXPECT_EQ(WithoutDate(http::ErrorAnswer("400 Bad Request: malformed Host header")),
            "HTTP/1.1 400 Bad Request: malformed Host header\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: DATE\r\n"
            "Content-Length: 38\r\n\r\n400 Bad Request: malformed Host header");
}

TEST(HijackTest, TakesTheConnectionOnce) {
  int calls = 0;
  http::Response response([&calls] {
    ++calls;
    return platform::Result<http::Hijacked>{};
  });
  // The first Hijack succeeds and marks the response taken over; the second fails with a fixed
  // message without running the callback again, which calls == 1 confirms.
  EXPECT_FALSE(response.Hijack().error);
  EXPECT_TRUE(response.TakenOver());
  EXPECT_EQ(response.Hijack().error.Message(), "http: connection has been hijacked");
  EXPECT_EQ(calls, 1);
}

}  // namespace
