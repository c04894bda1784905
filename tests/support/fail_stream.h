#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

// Counts a stream's operations and makes the n-th one (from 0) fail; with `sticky`, every one
// from the n-th on, as a connection that broke stays broken.
class FailCount {
 public:
  static constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

  explicit FailCount(std::size_t n = kNever, bool sticky = false,
                     boost::system::error_code error = boost::asio::error::connection_reset)
      : n_(n), sticky_(sticky), error_(error) {}

  // Counts one operation; true, with `ec` set to the error, when it is to fail.
  bool Fail(boost::system::error_code& ec) {
    const std::size_t index = operations_++;
    if (index != n_ && !(sticky_ && index > n_)) return false;
    ec = error_;
    return true;
  }
  // Whether an operation has failed.
  bool Reached() const { return n_ != kNever && operations_ > n_; }
  const boost::system::error_code& Error() const { return error_; }

 private:
  std::size_t n_;
  bool sticky_;
  boost::system::error_code error_;
  std::size_t operations_ = 0;
};

// One end of a connection held in memory, with the operations of a non-blocking socket that
// BasicConn uses. Everything runs on one io_context: completions are posted, never run
// inside the call that starts or ends an operation. Reads, writes and waits count against
// the end's FailCount; available, shutdown and close do not, as they cannot fail on a socket
// that is open.
class FailStream {
 public:
  using executor_type = boost::asio::io_context::executor_type;
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

  // Two connected ends.
  static std::pair<FailStream, FailStream> Pair(executor_type executor);

  FailStream(FailStream&& other) noexcept = default;
  FailStream& operator=(FailStream&& other) = delete;
  // Closes this end.
  ~FailStream();

  executor_type get_executor() const;
  FailCount& Failures();
  // Most bytes this end holds unread: the other end's writes beyond them are partial or wait.
  void SetRoom(std::size_t bytes);
  // Most bytes one read of this end takes.
  void SetReadSize(std::size_t bytes);
  // How many operations of either end wait.
  std::size_t PendingOperations() const;

  // Always non-blocking: a read or write that cannot proceed gives would_block.
  void non_blocking(bool, boost::system::error_code& ec) { ec = {}; }
  std::size_t available(boost::system::error_code& ec) const;
  bool is_open() const;
  void shutdown(boost::asio::socket_base::shutdown_type what, boost::system::error_code& ec);
  void close(boost::system::error_code& ec);

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    if (Failures().Fail(ec)) return 0;
    return ReadNow(Flat<boost::asio::mutable_buffer>(buffers), ec);
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    if (Failures().Fail(ec)) return 0;
    return WriteNow(Flat<boost::asio::const_buffer>(buffers), ec);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, std::vector<boost::asio::const_buffer> flat) {
          Start(std::make_unique<WriteOp<decltype(handler)>>(get_executor(), std::move(handler),
                                                             std::move(flat)));
        },
        token, Flat<boost::asio::const_buffer>(buffers));
  }

  template <class Token>
  auto async_wait(boost::asio::socket_base::wait_type what, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, what](auto handler) {
          Start(std::make_unique<WaitOp<decltype(handler)>>(get_executor(), std::move(handler),
                                                            what));
        },
        token);
  }

 private:
  struct State;

  // An operation that has to wait. Each one completes once, by posting its handler.
  class Pending {
   public:
    explicit Pending(executor_type executor) : executor(executor) {}
    virtual ~Pending() = default;
    // Completes with the outcome the operation has now, unless it must wait on.
    virtual bool TryComplete(FailStream::State& state, int side) = 0;
    virtual void Complete(boost::system::error_code ec) = 0;

    std::uint64_t id = 0;
    executor_type executor;
  };

  template <class Handler>
  class WaitOp final : public Pending {
   public:
    WaitOp(executor_type executor, Handler handler, boost::asio::socket_base::wait_type what)
        : Pending(executor), handler_(std::move(handler)), what_(what) {}
    bool TryComplete(State& state, int side) override {
      boost::system::error_code ec;
      if (!Ready(state, side, what_, ec)) return false;
      Complete(ec);
      return true;
    }
    void Complete(boost::system::error_code ec) override {
      boost::asio::post(executor, boost::asio::append(std::move(handler_), ec));
    }
    Handler& handler() { return handler_; }

   private:
    Handler handler_;
    boost::asio::socket_base::wait_type what_;
  };

  template <class Handler>
  class WriteOp final : public Pending {
   public:
    WriteOp(executor_type executor, Handler handler, std::vector<boost::asio::const_buffer> buffers)
        : Pending(executor), handler_(std::move(handler)), buffers_(std::move(buffers)) {}
    bool TryComplete(State& state, int side) override {
      boost::system::error_code ec;
      const std::size_t n = Write(state, side, buffers_, ec);
      if (ec == boost::asio::error::would_block) return false;
      Post(ec, n);
      return true;
    }
    void Complete(boost::system::error_code ec) override { Post(ec, 0); }
    Handler& handler() { return handler_; }

   private:
    void Post(boost::system::error_code ec, std::size_t n) {
      boost::asio::post(executor, boost::asio::append(std::move(handler_), ec, n));
    }

    Handler handler_;
    std::vector<boost::asio::const_buffer> buffers_;
  };

  // Ends the operation `id` of side `side` with operation_aborted, if it is still pending.
  struct Canceller {
    std::weak_ptr<State> state;
    int side;
    std::uint64_t id;
    void operator()(boost::asio::cancellation_type) const;
  };

  FailStream(std::shared_ptr<State> state, int side) : state_(std::move(state)), side_(side) {}

  template <class Buffer, class Buffers>
  static std::vector<Buffer> Flat(const Buffers& buffers) {
    return std::vector<Buffer>(boost::asio::buffer_sequence_begin(buffers),
                               boost::asio::buffer_sequence_end(buffers));
  }

  // The operation fails now if its turn has come; otherwise it completes now or waits.
  template <class Op>
  void Start(std::unique_ptr<Op> op) {
    boost::system::error_code failed;
    if (Failures().Fail(failed)) return op->Complete(failed);
    auto slot = boost::asio::get_associated_cancellation_slot(op->handler());
    const std::uint64_t id = Enqueue(std::move(op));
    if (slot.is_connected() && id != 0) slot.template emplace<Canceller>(state_, side_, id);
  }
  // Keeps `op` unless it completes at once; gives its id, or 0 when it completed.
  std::uint64_t Enqueue(std::unique_ptr<Pending> op);

  std::size_t ReadNow(const std::vector<boost::asio::mutable_buffer>& buffers,
                      boost::system::error_code& ec);
  std::size_t WriteNow(const std::vector<boost::asio::const_buffer>& buffers,
                       boost::system::error_code& ec);
  static std::size_t Write(State& state, int side,
                           const std::vector<boost::asio::const_buffer>& buffers,
                           boost::system::error_code& ec);
  static bool Ready(State& state, int side, boost::asio::socket_base::wait_type what,
                    boost::system::error_code& ec);

  std::shared_ptr<State> state_;
  int side_;
};

}  // namespace velmora::testing
