#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/http/server.h"

namespace platform::http {

// Passes an answer through to another writer and remembers its status, for a caller that
// counts answers by status.
class StatusRecorder : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter& inner) : inner_(inner) {}

  void SetHeader(std::string name, std::string value) override {
    inner_.SetHeader(std::move(name), std::move(value));
  }
  void WriteHeader(int status) override {
    status_ = status;
    inner_.WriteHeader(status);
  }
  void Write(std::string_view body) override { inner_.Write(body); }
  Result<Hijacked> Hijack() override { return inner_.Hijack(); }

  // The status set through this writer; 0 when none was.
  int Status() const { return status_; }

 private:
  ResponseWriter& inner_;
  int status_ = 0;
};

}  // namespace platform::http
