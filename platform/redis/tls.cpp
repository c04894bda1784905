/*
 * Builds a TLS client context: at least TLS 1.2, peer verification, trust from a CA file or the
 * system store, and an optional client certificate with its key. Each failing step returns at once
 * with no context, the file at fault, and "path: reason".
 */
#include "platform/redis/tls.h"

#include <openssl/err.h>

#include <boost/asio/ssl/context.hpp>
#include <fstream>

namespace platform::redis {
namespace {

namespace ssl = boost::asio::ssl;

// OpenSSL's reason for the last failure, as "no such file" texts read.
std::string Reason(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Checked before each OpenSSL load, so that a missing or unreadable file gets a plain "cannot be
// read".
bool Readable(const std::string& path) {
  std::ifstream file(path);
  return file.good();
}

TlsContextResult Fail(TlsFile which, const std::string& path, const std::string& why) {
  return {nullptr, which, Error(path + ": " + why)};
}

}  // namespace

TlsContextResult NewTlsContext(const TlsFiles& files) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  context->set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  if (files.ca.empty()) {
    context->set_default_verify_paths(ec);
    if (ec) return Fail(TlsFile::kCa, "the system's trust store", Reason(ec));
  } else {
    if (!Readable(files.ca)) return Fail(TlsFile::kCa, files.ca, "cannot be read");
    context->load_verify_file(files.ca, ec);
    if (ec) return Fail(TlsFile::kCa, files.ca, Reason(ec));
  }
  if (!files.cert.empty()) {
    if (!Readable(files.cert)) return Fail(TlsFile::kCert, files.cert, "cannot be read");
    context->use_certificate_chain_file(files.cert, ec);
    if (ec) return Fail(TlsFile::kCert, files.cert, Reason(ec));
  }
  if (!files.key.empty()) {
    if (!Readable(files.key)) return Fail(TlsFile::kKey, files.key, "cannot be read");
    context->use_private_key_file(files.key, ssl::context::pem, ec);
    if (ec) return Fail(TlsFile::kKey, files.key, Reason(ec));
  }
  // Checked after both loads, so an unreadable or malformed file is reported before a missing
  // partner. A certificate and a key must come together.
  if (files.cert.empty() != files.key.empty()) {
    return files.cert.empty() ? Fail(TlsFile::kKey, files.key, "given without a certificate")
                              : Fail(TlsFile::kCert, files.cert, "given without its key");
  }
  if (!files.cert.empty() && SSL_CTX_check_private_key(context->native_handle()) != 1) {
    // Drops the error OpenSSL queued for the mismatch, so that it is not reported with a later,
    // unrelated failure on this thread.
    ERR_clear_error();
    return Fail(TlsFile::kKey, files.key, "does not match the certificate");
  }
  return {context, TlsFile::kNone, {}};
}

}  // namespace platform::redis
