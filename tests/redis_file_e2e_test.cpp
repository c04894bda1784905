// The Redis address given in a file: the password reaches Redis and nowhere a local user can
// read it (the command line, the log).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/redis_server.h"
#include "tests/support/redis_url_file.h"
#include "tests/support/server_process.h"
#include "tests/support/ws_client.h"

namespace {

using velmora::testing::RedisServer;
using velmora::testing::RunningServer;
using velmora::testing::ServerProcess;
using velmora::testing::WaitForCount;
using velmora::testing::WsClient;
using namespace std::chrono_literals;

// The tests search the command line and the log for this exact text.
constexpr char kPassword[] = "pw-7c1e9a";

using RedisFileE2eTest = velmora::testing::RedisUrlFileTest;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads raw bytes, since /proc cmdline separates arguments with NUL characters.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(RedisFileE2eTest, ThePasswordLogsInButStaysOffTheCommandLineAndTheLog) {
  RedisServer redis;
  redis.Command({"CONFIG", "SET", "requirepass", kPassword});
  // Empty user, the password, the server address and database 3; mode 0600 keeps the file private
  // to its owner.
  Write("redis://:" + std::string(kPassword) + "@" + redis.Address() + "/3\n", 0600);

  RunningServer instance({"-store", "redis", "-redis-file", path_});
  // Two connect lines naming the address show the instance logged in through the file's URL.
  ASSERT_TRUE(WaitForCount(instance.process, "Redis: connected to " + redis.Address(), 2))
      << instance.process.Stderr();
  WsClient bidder(instance.port);
  ASSERT_TRUE(bidder.Upgrade()) << bidder.Response();
  bidder.SendText(R"({"auction_id":"a","user_id":"u","amount":1500})");
  auto update = bidder.ReadNonPing(5s, true);
  // Redis refuses every command without the password: an accepted bid means it logged in.
  ASSERT_TRUE(update);
  EXPECT_NE(update->payload.find(R"("type":"BID_UPDATE")"), std::string::npos) << update->payload;

  // The command line must carry the file's path but not the password it holds.
  std::string cmdline = ReadFile("/proc/" + std::to_string(instance.process.Pid()) + "/cmdline");
  EXPECT_NE(cmdline.find(path_), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(kPassword), std::string::npos) << cmdline;
  // The log must not contain the password either.
  EXPECT_EQ(instance.process.Stderr().find(kPassword), std::string::npos);
}

TEST_F(RedisFileE2eTest, AFileOthersCanReadStopsTheStart) {
  // Mode 0644 lets other users read the file, which must stop the start.
  Write("redis://:" + std::string(kPassword) + "@127.0.0.1:1\n", 0644);
  ServerProcess process({"-addr", "127.0.0.1:" + std::to_string(velmora::testing::FreePort()),
                         "-store", "redis", "-redis-file", path_});
  // Exit code 2, and the log is exactly the one line naming the file and the remedy.
  EXPECT_EQ(process.WaitForExit(), 2);
  EXPECT_EQ(process.Stderr(), "-redis-file " + path_ + ": readable by other users; chmod 600\n");
}

}  // namespace
