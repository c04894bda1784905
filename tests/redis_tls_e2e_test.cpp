// Instances on a Redis that speaks TLS: certificates made by the openssl command for the
// test, a redis-server with a TLS port, and the checks a client of it must make.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/redis_server.h"
#include "tests/support/server_process.h"
#include "tests/support/ws_client.h"

namespace {

using velmora::testing::FreePort;
using velmora::testing::HttpGet;
using velmora::testing::RedisServer;
using velmora::testing::RunningServer;
using velmora::testing::ServerProcess;
using velmora::testing::WaitForCount;
using velmora::testing::WsClient;
using namespace std::chrono_literals;

// Runs the openssl command; throws when it fails.
void OpenSsl(std::vector<std::string> args) {
  ServerProcess openssl(std::move(args), "/usr/bin/openssl");
  if (openssl.WaitForExit(30s) != 0) throw std::runtime_error("openssl: " + openssl.Stderr());
}

// A folder of keys and certificates: two CAs, server certificates signed by the first for
// this host and for another, and a client certificate signed by the first.
class Certificates {
 public:
  Certificates() {
    char folder[] = "/tmp/velmora-tls-XXXXXX";
    if (::mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = folder;
    MakeCa("ca");
    MakeCa("other-ca");
    Sign("server", "ca", "subjectAltName=IP:127.0.0.1,DNS:localhost");
    Sign("elsewhere", "ca", "subjectAltName=DNS:elsewhere.example");
    Sign("client", "ca", "extendedKeyUsage=clientAuth");
  }
  ~Certificates() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::string Path(const std::string& file) const { return folder_ + "/" + file; }

 private:
  void MakeCa(const std::string& name) {
    OpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", Path(name + ".key"), "-out", Path(name + ".crt"), "-days", "2", "-subj",
             "/CN=" + name});
  }
  void Sign(const std::string& name, const std::string& ca, const std::string& extension) {
    OpenSsl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", Path(name + ".key"), "-out", Path(name + ".csr"), "-subj", "/CN=" + name});
    std::ofstream(Path(name + ".ext")) << extension << "\n";
    OpenSsl({"x509", "-req", "-in", Path(name + ".csr"), "-CA", Path(ca + ".crt"), "-CAkey",
             Path(ca + ".key"), "-CAcreateserial", "-out", Path(name + ".crt"), "-days", "2",
             "-extfile", Path(name + ".ext")});
  }

  std::string folder_;
};

// A redis-server with a TLS port beside its plain one (which the test's own commands use).
struct TlsRedis {
  TlsRedis(const Certificates& certs, const std::string& server, bool authClients)
      : tlsPort(FreePort()),
        redis(false, {"--tls-port", std::to_string(tlsPort), "--tls-cert-file",
                      certs.Path(server + ".crt"), "--tls-key-file", certs.Path(server + ".key"),
                      "--tls-ca-cert-file", certs.Path("ca.crt"), "--tls-auth-clients",
                      authClients ? "yes" : "no"}) {}
  int tlsPort;
  RedisServer redis;
};

std::string BidText(const std::string& user, int amount) {
  return R"({"auction_id":"t","user_id":")" + user + R"(","amount":)" + std::to_string(amount) +
         "}";
}

TEST(RedisTlsTest, ConnectsOnlyToAServerItCanVerify) {
  Certificates certs;
  struct Case {
    std::string what;
    std::string server;  // whose certificate the server shows
    bool authClients;
    std::string host;
    std::string ca;
    bool clientCert;
    std::string logged;  // empty: it connects; else a text of the failure's log line
  };
  const std::vector<Case> cases = {
      {"the right CA", "server", false, "127.0.0.1", "ca", false, ""},
      {"the right CA, by name", "server", false, "localhost", "ca", false, ""},
      {"another CA", "server", false, "127.0.0.1", "other-ca", false,
       "certificate verify failed: self-signed certificate in certificate chain"},
      {"a certificate for another host", "elsewhere", false, "127.0.0.1", "ca", false,
       "certificate verify failed: IP address mismatch"},
      {"a client certificate asked for and given", "server", true, "127.0.0.1", "ca", true, ""},
      {"a client certificate asked for and not given", "server", true, "127.0.0.1", "ca", false,
       "Redis: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsRedis server(certs, c.server, c.authClients);
    std::vector<std::string> args{
        "-store",        "redis",
        "-redis",        "rediss://" + c.host + ":" + std::to_string(server.tlsPort),
        "-redis-tls-ca", certs.Path(c.ca + ".crt")};
    if (c.clientCert) {
      args.insert(args.end(), {"-redis-tls-cert", certs.Path("client.crt"), "-redis-tls-key",
                               certs.Path("client.key")});
    }
    RunningServer instance(args);
    auto& log = instance.process;
    if (c.logged.empty()) {
      ASSERT_TRUE(WaitForCount(log, "Redis: connected to ", 2)) << log.Stderr();
      // The bid goes through the bids connection, its update back through the feed's.
      WsClient client(instance.port);
      ASSERT_TRUE(client.Upgrade());
      client.SendText(BidText("ann", 1100));
      auto update = client.ReadNonPing(5s, true);
      ASSERT_TRUE(update);
      EXPECT_NE(update->payload.find(R"("user_id":"ann","amount":1100,)"), std::string::npos)
          << update->payload;
      continue;
    }
    // Two failed attempts of each connection, and none made.
    EXPECT_TRUE(WaitForCount(log, c.logged, 4, 10s)) << log.Stderr();
    EXPECT_EQ(log.CountLines("Redis: connected to "), 0) << log.Stderr();
    EXPECT_EQ(HttpGet(instance.port, "/ready").first, 503);
  }
}

}  // namespace
