#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/response_writer.h"

namespace platform::http {

// The answer a handler builds; the connection sends it once the handler has returned.
class Response final : public ResponseWriter {
 public:
  explicit Response(std::function<Result<Hijacked>()> hijack) : hijack_(std::move(hijack)) {}

  void SetHeader(std::string name, std::string value) override;
  // The first status set stays; a Write before any sets 200.
  void WriteHeader(int status) override;
  void Write(std::string_view body) override;
  Result<Hijacked> Hijack() override;

  bool TakenOver() const { return hijacked_; }
  // The status Serialize sends: 200 when the handler set none.
  int Status() const { return status_ == 0 ? 200 : status_; }

  // The answer's bytes, for a request of `method` and `version` (10 or 11); `close` says
  // whether the connection ends after it, and becomes true when the handler asked for that.
  std::string Serialize(std::string_view method, unsigned version, bool& close) const;

 private:
  const std::string* Header(std::string_view name) const;

  std::function<Result<Hijacked>()> hijack_;
  bool hijacked_ = false;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

// The standard reason phrase of a status code ("Bad Request"), or empty for an unknown code.
std::string_view ReasonPhrase(int status);

// "200 OK"-style text for a status code.
std::string StatusText(int status);

// For a resource that is only read: true for GET and HEAD; otherwise answers 405 with
// `Allow: GET, HEAD` and gives false.
bool AllowOnlyGetOrHead(ResponseWriter& w, std::string_view method);

// The answer to a request that cannot be served, after which the connection closes:
// `text` ("400 Bad Request: reason") is both the status line's text and the body.
std::string ErrorAnswer(std::string_view text);

}  // namespace platform::http
