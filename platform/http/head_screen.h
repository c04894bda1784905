#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::http {

// Reads a request head ahead of Beast's parser, one whole line at a time, and lets the
// parser see only lines it has read. It mends three places where the parser alone answers
// wrongly:
// - A line that ends in a bare LF is refused as soon as the LF arrives; the parser would
//   wait for a CR LF CR LF that never comes.
// - HTTP/1.2 to HTTP/1.9 are rewritten in place to HTTP/1.1, the highest minor version
//   served; a major version of 2 or more is rewritten too and marked, so that the request
//   line is still checked in full before the request is refused as unsupported.
// - Connection and Proxy-Connection are renamed in place to names the parser does not
//   know, since it refuses a value that is not a clean token list. Such values belong to
//   whoever reads the header (the WebSocket checks read lists their own way); RealName
//   gives each field its name back, in the order the fields came. Only the first byte of
//   each renamed name is kept aside.
// Bytes after the head are not looked at.
class HeadScreen {
 public:
  // Screens the lines of `unparsed` (the input from where the parser stands, which this
  // may rewrite) that are complete and not yet screened. Gives how many leading bytes the
  // parser may be shown, or nothing (npos) when a line ends in a bare LF.
  std::size_t Screen(char* unparsed, std::size_t size);
  // The parser used `n` of the bytes it was shown.
  void Consumed(std::size_t n);

  bool HeadEnded() const { return headEnded_; }
  bool OnRequestLine() const { return !sawRequestLine_; }
  bool VersionUnsupported() const { return versionUnsupported_; }

  // A field's name as the peer sent it, given the name the parser reports; called once for
  // each field of the head, in order.
  std::string RealName(std::string_view reported);

 private:
  void ScreenRequestLine(char* line, std::size_t length);
  void ScreenFieldLine(char* line, std::size_t length);

  std::size_t screened_ = 0;    // leading bytes of the unparsed input already screened
  std::size_t searchFrom_ = 0;  // where the unfinished line's end is still to be sought
  bool sawRequestLine_ = false;
  bool headEnded_ = false;
  bool versionUnsupported_ = false;
  std::string firstBytes_;  // the first byte of each renamed field's name, in order
  std::size_t nextFirstByte_ = 0;
};

}  // namespace platform::http
