#pragma once

// Reading a secret (a password, an address with credentials) from a file rather than the
// command line, where every local user can see it.

#include <string>

namespace platform {

enum class SecretStatus {
  kRead,
  kUnreadable,    // missing, not a file, or not readable by this process
  kOpenToOthers,  // the file's mode lets its group or other users read it
};

struct Secret {
  SecretStatus status = SecretStatus::kRead;
  std::string value;   // the first line, its line end and trailing blanks removed
  std::string reason;  // why, when kUnreadable: "open PATH: No such file or directory"
};

// Reads the first line of the file at `path`. A file that other users may read is refused
// without reading it, as ssh does with private keys: its secret is already out.
Secret ReadSecretLine(const std::string& path);

}  // namespace platform
