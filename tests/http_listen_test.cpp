/*
 * Checks how http::Listen turns an address text into a listening socket or an error message.
 * Refused texts must give exact error strings. The other tests bind real sockets, mostly on port 0
 * so the system picks a free port, read that port back from the reported address, prove it by
 * connecting over IPv4 loopback, and then close the descriptor themselves.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/http/listen.h"

namespace {

namespace http = platform::http;

struct RefusedCase {
  std::string addr;
  std::string error;
};

class RefusedAddressTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedAddressTest, GivesTheNetworkLayersText) {
  platform::Result<http::Listener> listener = http::Listen(GetParam().addr);
  ASSERT_TRUE(listener.error) << GetParam().addr;
  EXPECT_EQ(listener.error.Message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, RefusedAddressTest,
    ::testing::Values(
        RefusedCase{"8080", "listen tcp: address 8080: missing port in address"},
        RefusedCase{"-redis", "listen tcp: address -redis: missing port in address"},
        RefusedCase{"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
        RefusedCase{"::1", "listen tcp: address ::1: too many colons in address"},
        RefusedCase{"a:b:80", "listen tcp: address a:b:80: too many colons in address"},
        RefusedCase{"[::1", "listen tcp: address [::1: missing ']' in address"},
        RefusedCase{"[::1]", "listen tcp: address [::1]: missing port in address"},
        RefusedCase{"[::1]x:80", "listen tcp: address [::1]x:80: missing port in address"},
        RefusedCase{"[::1]:80:81", "listen tcp: address [::1]:80:81: too many colons in address"},
        RefusedCase{"a]:80", "listen tcp: address a]:80: unexpected ']' in address"},
        RefusedCase{"a[:80", "listen tcp: address a[:80: unexpected '[' in address"},
        RefusedCase{":99999", "listen tcp: address 99999: invalid port"},
        RefusedCase{":65536", "listen tcp: address 65536: invalid port"},
        RefusedCase{":-1", "listen tcp: address -1: invalid port"},
        RefusedCase{":123456789012345678901234567890",
                    "listen tcp: address 123456789012345678901234567890: invalid port"},
        RefusedCase{":nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
        RefusedCase{"nosuchhost.invalid:80", "listen tcp: lookup nosuchhost.invalid: no such host"},
        RefusedCase{"192.0.2.1:0",
                    "listen tcp 192.0.2.1:0: bind: cannot assign requested address"}));

int Port(const std::string& address) {
  return std::stoi(address.substr(address.rfind(':') + 1));
}

// Whether a client can connect to 127.0.0.1:port.
bool Connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(ListenTest, EmptyHostIsEveryAddressBothFamilies) {
  platform::Result<http::Listener> listener = http::Listen(":0");
  ASSERT_FALSE(listener.error) << listener.error.Message();
  // The empty host is reported as [::], yet an IPv4 client reaches it, so one socket serves both
  // families.
  EXPECT_EQ(listener.value.address, "[::]:" + std::to_string(Port(listener.value.address)));
  EXPECT_TRUE(Connects(Port(listener.value.address)));
  ::close(listener.value.fd);
}

TEST(ListenTest, LoopbackByAddressAndByName) {
  // Every spelling, including the IPv4-mapped form, must be reported as plain 127.0.0.1.
  for (std::string addr : {"127.0.0.1:0", "localhost:0", "[::ffff:127.0.0.1]:0"}) {
    platform::Result<http::Listener> listener = http::Listen(addr);
    ASSERT_FALSE(listener.error) << addr << ": " << listener.error.Message();
    EXPECT_EQ(listener.value.address, "127.0.0.1:" + std::to_string(Port(listener.value.address)))
        << addr;
    EXPECT_TRUE(Connects(Port(listener.value.address))) << addr;
    ::close(listener.value.fd);
  }
}

TEST(ListenTest, PortTakenIsBindError) {
  platform::Result<http::Listener> first = http::Listen("127.0.0.1:0");
  ASSERT_FALSE(first.error);
  std::string addr = first.value.address;
  // addr carries the concrete port picked for the first listener, so the second bind hits that
  // port while it is still held.
  platform::Result<http::Listener> second = http::Listen(addr);
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error.Message(), "listen tcp " + addr + ": bind: address already in use");
  ::close(first.value.fd);
}

TEST(ListenTest, ServiceNameIsAPort) {
  // Port 80 may be taken or forbidden here; either way the text names port 80.
  platform::Result<http::Listener> listener = http::Listen("127.0.0.1:http");
  if (listener.error) {
    // rfind from position 0 can only match at the start, so this checks that the message begins
    // with the prefix naming port 80.
    EXPECT_EQ(listener.error.Message().rfind("listen tcp 127.0.0.1:80: bind: ", 0), 0u)
        << listener.error.Message();
  } else {
    EXPECT_EQ(listener.value.address, "127.0.0.1:80");
    ::close(listener.value.fd);
  }
}

}  // namespace
