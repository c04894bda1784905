/*
 * Response collects a handler's status, headers and body, and Serialize turns them into HTTP/1.x
 * bytes. It adds Content-Type, Content-Length, Date and Connection where the handler left them
 * out. A handler's Content-Length is only passed on for a bodiless HEAD answer; otherwise the
 * body's real size is sent. The free functions give status texts, a 405 guard, and ErrorAnswer, a
 * whole closing answer built without a Response.
 */
#include "platform/http/response.h"

#include <boost/beast/http/status.hpp>
#include <chrono>

#include "platform/ascii.h"
#include "platform/http/date.h"
#include "platform/http/token_list.h"

namespace platform::http {
namespace {

// Line breaks would split a header into two.
std::string HeaderSafe(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

bool BodyAllowed(int status) {
  // 1xx, 204 and 304 answers carry neither body nor Content-Length.
  return !(status / 100 == 1 || status == 204 || status == 304);
}

// Text unless the first bytes look binary; enough for the bodies this server sends.
std::string_view SniffContentType(std::string_view body) {
  for (unsigned char c : body.substr(0, 512)) {
    // Only the first 512 bytes are examined. Any control byte other than tab, LF, CR, form feed or
    // escape marks the body as binary.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0C && c != 0x1B) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace

void Response::SetHeader(std::string name, std::string value) {
  // One entry per name, matched case-insensitively; a replacement keeps the first entry's place in
  // the order.
  for (auto& [key, existing] : headers_) {
    if (EqualFold(key, name)) {
      existing = std::move(value);
      return;
    }
  }
  headers_.emplace_back(std::move(name), std::move(value));
}

void Response::WriteHeader(int status) {
  // Later calls and codes outside 100..999 are ignored: WriteHeader(42) leaves status_ at 0, which
  // Status reports as 200.
  if (status_ == 0 && status >= 100 && status <= 999) status_ = status;
}

void Response::Write(std::string_view body) {
  // This locks in 200, so a WriteHeader after the first Write has no effect.
  if (status_ == 0) status_ = 200;
  body_ += body;
}

Result<Hijacked> Response::Hijack() {
  if (hijacked_) return {{}, Error("http: connection has been hijacked")};
  Result<Hijacked> result = hijack_();
  // A failed takeover leaves hijacked_ false, so it can be tried again.
  if (!result.error) hijacked_ = true;
  return result;
}

const std::string* Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (EqualFold(key, name)) return &value;
  }
  return nullptr;
}

std::string Response::Serialize(std::string_view method, unsigned version, bool& close) const {
  const int status = Status();
  const bool head = method == "HEAD";
  const bool bodyAllowed = BodyAllowed(status);
  // close is only ever raised here, never cleared: the caller's own value stands.
  if (const std::string* connection = Header("Connection");
      connection && ListHasToken(*connection, "close")) {
    close = true;
  }

  std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += StatusText(status);
  out += "\r\n";
  auto add = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  for (const auto& [name, value] : headers_) {
    // The handler's Content-Length is written below, or replaced by the body's size.
    if (EqualFold(name, "Content-Length")) continue;
    add(HeaderSafe(name), HeaderSafe(value));
  }
  if (bodyAllowed) {
    if (!body_.empty() && !Header("Content-Type")) add("Content-Type", SniffContentType(body_));
    // A HEAD handler may state the length of the body it leaves out.
    if (head && body_.empty()) {
      if (const std::string* length = Header("Content-Length"))
        add("Content-Length", HeaderSafe(*length));
    } else {
      add("Content-Length", std::to_string(body_.size()));
    }
  }
  if (!Header("Date")) add("Date", HttpDate(std::chrono::system_clock::now()));
  // HTTP/1.1 stays open by default, so closing must be stated; HTTP/1.0 closes by default, so
  // staying open must be stated.
  if (close && version >= 11 && !Header("Connection")) add("Connection", "close");
  if (!close && version == 10 && !Header("Connection")) add("Connection", "keep-alive");
  out += "\r\n";
  if (bodyAllowed && !head) out += body_;
  return out;
}

std::string_view ReasonPhrase(int status) {
  auto reason = boost::beast::http::obsolete_reason(
      boost::beast::http::int_to_status(static_cast<unsigned>(status)));
  // This is Beast's text for a code it does not know.
  if (reason == "<unknown-status>") return {};
  return {reason.data(), reason.size()};
}

std::string StatusText(int status) {
  std::string text = std::to_string(status) + " ";
  std::string_view reason = ReasonPhrase(status);
  // An unknown code such as 799 gives "799 status code 799".
  if (reason.empty()) return text + "status code " + std::to_string(status);
  return text + std::string(reason);
}

bool AllowOnlyGetOrHead(ResponseWriter& w, std::string_view method) {
  if (method == "GET" || method == "HEAD") return true;
  w.SetHeader("Allow", "GET, HEAD");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(405);
  // The body is "Method Not Allowed\n".
  w.Write(std::string(ReasonPhrase(405)) + "\n");
  return false;
}

std::string ErrorAnswer(std::string_view text) {
  std::string out = "HTTP/1.1 ";
  out += text;
  out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ";
  out += HttpDate(std::chrono::system_clock::now());
  // The body is `text` itself, so its size is the length.
  out += "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n";
  out += text;
  return out;
}

}  // namespace platform::http
