/*
 * A background thread accepts loopback connections, connects each one to the target port, and
 * copies bytes both ways between the two sockets. BlackHole and Cut run on the test's thread and
 * only store the current count of links made in an atomic threshold. On every pass the forwarding
 * thread compares each link's id with those thresholds, so a command reaches exactly the links
 * that existed when it was called. A link leaves the list once both of its sockets are closed; the
 * destructor stops and joins the thread, which closes whatever links remain.
 */
#include "tests/support/tcp_proxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace velmora::testing {
namespace {

// Bounds how long a new command or the stop flag waits before the loop sees it: about 20 ms.
constexpr int kPollMillis = 20;

int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends until every byte is out; when send fails, the rest is dropped without notice. MSG_NOSIGNAL
// keeps a write to a closed peer from raising SIGPIPE.
void SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Ids count accepted links from 0 in order; -1 marks a side that is closed.
struct Link {
  std::uint64_t id;
  int client;
  int server;
};

void CloseLink(Link& link) {
  if (link.client >= 0) ::close(link.client);
  if (link.server >= 0) ::close(link.server);
  link.client = link.server = -1;
}

}  // namespace

// The zeroed address has port 0, so the kernel picks a free port, which getsockname reads back.
// The thread starts last, once listener_ and port_ are set.
TcpProxy::TcpProxy(int targetPort) : target_(targetPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0) {
    throw std::runtime_error("proxy: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

// With links 0 to 2 made, the threshold becomes 3: those three are dropped, and link 3 onward is
// forwarded.
void TcpProxy::BlackHole(bool repliesOnly) {
  (repliesOnly ? muteBelow_ : silenceBelow_) = linksMade_.load();
}

void TcpProxy::Cut() {
  cutBelow_ = linksMade_.load();
}

// One thread polls the listener and every link; it ends with the proxy.
void TcpProxy::run() {
  std::vector<Link> links;
  char chunk[65536];
  while (!stop_) {
    // A cut link has both sides closed, so the same pass removes it from the list.
    std::erase_if(links, [this](Link& link) {
      if (link.id < cutBelow_) CloseLink(link);
      return link.client < 0 && link.server < 0;
    });
    // Index 0 is the listener; link i has its client at 1 + 2i and its server at 2 + 2i. A closed
    // side is -1, which poll ignores.
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    for (const Link& link : links) {
      fds.push_back({link.client, POLLIN, 0});
      fds.push_back({link.server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), kPollMillis) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int client = ::accept(listener_, nullptr, nullptr);
      int server = client >= 0 ? ConnectTo(target_) : -1;
      if (server >= 0) {
        links.push_back({linksMade_, client, server});
        ++linksMade_;
      } else if (client >= 0) {
        ::close(client);
      }
    }
    // The bound on fds.size() skips a link accepted in this pass, which has no entries in fds yet.
    for (std::size_t i = 0; i < links.size() && 1 + 2 * i + 1 < fds.size(); ++i) {
      Link& link = links[i];
      const bool silenced = link.id < silenceBelow_;
      for (bool fromServer : {false, true}) {
        const pollfd& ready = fds[1 + 2 * i + (fromServer ? 1 : 0)];
        // POLLHUP and POLLERR also lead to recv, so an end or reset is seen as n <= 0.
        if (ready.fd < 0 || !(ready.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int from = fromServer ? link.server : link.client;
        int to = fromServer ? link.client : link.server;
        if (from < 0) continue;
        // Data to be dropped is still read, so the sender's bytes drain instead of filling the
        // socket buffers.
        ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
        const bool dropped = silenced || (fromServer && link.id < muteBelow_);
        if (n <= 0) {
          // A black hole passes no close on either.
          if (dropped) {
            ::close(from);
            (fromServer ? link.server : link.client) = -1;
          } else {
            CloseLink(link);
          }
          // Leaves the link for this pass, since the other entry may refer to a socket just
          // closed.
          break;
        }
        if (!dropped && to >= 0) SendAll(to, chunk, static_cast<std::size_t>(n));
      }
    }
  }
  // Runs once stop_ is set.
  for (Link& link : links) CloseLink(link);
}

}  // namespace velmora::testing
