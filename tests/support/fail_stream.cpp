/*
 * Provides two connected in-memory stream ends that share one State, with each end writing into
 * its peer's inbox. Writes are capped by the peer's `room` and reads by the reader's `readSize`.
 * An operation that cannot finish at once is queued as a Pending on its own side. Any step that
 * may unblock queued work calls Poll, which retries queued operations until none can progress.
 * Closing aborts the closing end's own queued operations. A Canceller finds a queued operation by
 * id through a weak pointer, so cancelling after the state is gone does nothing.
 */
#include "tests/support/fail_stream.h"

#include <algorithm>

namespace velmora::testing {

namespace asio = boost::asio;
using boost::system::error_code;

// Both ends hold this state; a FailStream's `side_` (0 or 1) picks its Side, and `1 - side_` picks
// its peer.
struct FailStream::State {
  struct Side {
    std::string inbox;  // sent to this end, not yet read
    // The most bytes this end's inbox may hold; the peer's writes stop there.
    std::size_t room = kUnlimited;
    // Caps how many bytes one read takes from the inbox.
    std::size_t readSize = kUnlimited;
    bool closed = false;
    bool sendShut = false;     // this end sends nothing more: its peer reads the end
    bool receiveShut = false;  // this end reads the end once its inbox is empty
    FailCount failures;
    // This end's queued operations; their ids let a Canceller find them.
    std::list<std::unique_ptr<Pending>> pending;
  };

  explicit State(executor_type executor) : executor(executor) {}

  // Completes every pending operation that can complete now. A write that completes may let
  // a wait of the other end complete, and a read may make room for a write: hence the rounds.
  void Poll() {
    // Rounds repeat until one completes nothing, because a completion on one side can unblock the
    // other.
    for (bool progress = true; progress;) {
      progress = false;
      for (int side = 0; side < 2; ++side) {
        auto& pending = sides[side].pending;
        for (auto it = pending.begin(); it != pending.end();) {
          if ((*it)->TryComplete(*this, side)) {
            it = pending.erase(it);
            progress = true;
          } else {
            ++it;
          }
        }
      }
    }
  }

  executor_type executor;
  Side sides[2];
  // Starts at 1 because Enqueue returns 0 for an operation that completed at once.
  std::uint64_t nextId = 1;
};

std::pair<FailStream, FailStream> FailStream::Pair(executor_type executor) {
  auto state = std::make_shared<State>(executor);
  return {FailStream(state, 0), FailStream(state, 1)};
}

FailStream::~FailStream() {
  // A stream whose `state_` is null, such as one moved from, is skipped; an end already closed is
  // not closed twice.
  if (!state_ || state_->sides[side_].closed) return;
  error_code ignored;
  close(ignored);
}

FailStream::executor_type FailStream::get_executor() const {
  return state_->executor;
}

FailCount& FailStream::Failures() {
  return state_->sides[side_].failures;
}

void FailStream::SetRoom(std::size_t bytes) {
  state_->sides[side_].room = bytes;
  // More room in this inbox may let the peer's queued writes proceed, hence the Poll.
  state_->Poll();
}

void FailStream::SetReadSize(std::size_t bytes) {
  state_->sides[side_].readSize = bytes;
}

std::size_t FailStream::PendingOperations() const {
  return state_->sides[0].pending.size() + state_->sides[1].pending.size();
}

std::size_t FailStream::available(error_code& ec) const {
  const State::Side& me = state_->sides[side_];
  ec = me.closed ? error_code(asio::error::bad_descriptor) : error_code();
  return me.closed ? 0 : me.inbox.size();
}

bool FailStream::is_open() const {
  return !state_->sides[side_].closed;
}

void FailStream::shutdown(asio::socket_base::shutdown_type what, error_code& ec) {
  State::Side& me = state_->sides[side_];
  ec = {};
  if (me.closed) {
    ec = asio::error::bad_descriptor;
    return;
  }
  // shutdown_both passes both tests and sets both flags.
  if (what != asio::socket_base::shutdown_send) me.receiveShut = true;
  if (what != asio::socket_base::shutdown_receive) me.sendShut = true;
  state_->Poll();
}

void FailStream::close(error_code& ec) {
  State::Side& me = state_->sides[side_];
  ec = {};
  if (me.closed) {
    ec = asio::error::bad_descriptor;
    return;
  }
  me.closed = true;
  // Setting `sendShut` makes the peer read end-of-file once its inbox is empty. Swapping the list
  // out before aborting means handlers see this end's queue already empty.
  me.sendShut = true;
  for (auto& op : std::exchange(me.pending, {})) op->Complete(asio::error::operation_aborted);
  state_->Poll();
}

std::uint64_t FailStream::Enqueue(std::unique_ptr<Pending> op) {
  // An operation that completes at once is never queued or given an id. The Poll still runs, since
  // this operation may have unblocked others.
  if (op->TryComplete(*state_, side_)) {
    state_->Poll();
    return 0;
  }
  op->id = state_->nextId++;
  const std::uint64_t id = op->id;
  state_->sides[side_].pending.push_back(std::move(op));
  return id;
}

std::size_t FailStream::ReadNow(const std::vector<asio::mutable_buffer>& buffers, error_code& ec) {
  State::Side& me = state_->sides[side_];
  const State::Side& peer = state_->sides[1 - side_];
  ec = {};
  if (me.closed) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  // An empty buffer returns 0 with no error, even when end-of-file or would_block would apply.
  if (asio::buffer_size(buffers) == 0) return 0;
  if (!me.inbox.empty()) {
    const std::size_t n = asio::buffer_copy(
        buffers, asio::buffer(me.inbox.data(), std::min(me.inbox.size(), me.readSize)));
    me.inbox.erase(0, n);
    state_->Poll();
    return n;
  }
  // End-of-file comes only once the inbox is empty, so bytes sent before a shutdown are still
  // read.
  if (peer.sendShut || me.receiveShut) {
    ec = asio::error::eof;
  } else {
    ec = asio::error::would_block;
  }
  return 0;
}

std::size_t FailStream::WriteNow(const std::vector<asio::const_buffer>& buffers, error_code& ec) {
  const std::size_t n = Write(*state_, side_, buffers, ec);
  // Only moved bytes can unblock a read of the peer, so nothing moved means no Poll.
  if (n > 0) state_->Poll();
  return n;
}

std::size_t FailStream::Write(State& state, int side,
                              const std::vector<asio::const_buffer>& buffers, error_code& ec) {
  const State::Side& me = state.sides[side];
  State::Side& peer = state.sides[1 - side];
  ec = {};
  if (me.closed) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  if (me.sendShut || peer.closed) {
    ec = asio::error::broken_pipe;
    return 0;
  }
  const std::size_t total = asio::buffer_size(buffers);
  if (total == 0) return 0;
  const std::size_t held = peer.inbox.size();
  // A room of 0 blocks every write.
  if (held >= peer.room) {
    ec = asio::error::would_block;
    return 0;
  }
  // With a room of 8, 5 bytes held and 10 offered, 3 bytes are written and the caller sees a
  // partial write.
  const std::size_t n = std::min(total, peer.room - held);
  peer.inbox.resize(held + n);
  asio::buffer_copy(asio::buffer(peer.inbox.data() + held, n), buffers);
  return n;
}

bool FailStream::Ready(State& state, int side, asio::socket_base::wait_type what, error_code& ec) {
  const State::Side& me = state.sides[side];
  const State::Side& peer = state.sides[1 - side];
  ec = {};
  // A closed end counts as ready, so a queued wait completes, with bad_descriptor.
  if (me.closed) {
    ec = asio::error::bad_descriptor;
    return true;
  }
  switch (what) {
    case asio::socket_base::wait_read:
      return !me.inbox.empty() || peer.sendShut || me.receiveShut;
    case asio::socket_base::wait_write:
      // Shut or broken ends count as writable, so the write that follows reports broken_pipe
      // instead of waiting.
      return me.sendShut || peer.closed || peer.inbox.size() < peer.room;
    case asio::socket_base::wait_error:
      return false;
  }
  return false;
}

void FailStream::Canceller::operator()(asio::cancellation_type) const {
  const std::shared_ptr<State> locked = state.lock();
  if (!locked) return;
  auto& pending = locked->sides[side].pending;
  const auto it =
      std::find_if(pending.begin(), pending.end(), [this](const auto& op) { return op->id == id; });
  // An operation that has already completed is no longer queued, so a late cancel does nothing.
  if (it == pending.end()) return;
  std::unique_ptr<Pending> op = std::move(*it);
  pending.erase(it);
  op->Complete(asio::error::operation_aborted);
}

}  // namespace velmora::testing
