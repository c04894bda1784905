#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <cstddef>
#include <utility>
#include <vector>

namespace platform {

// Work put off until the tasks of one io_context have stopped handing work to one another.
//
// A task resumed by a hand-off (a channel, a lock) is posted to the back of the queue, so a
// chain of hand-offs advances one step per pass over the queue. A writer woken on every
// message it is given runs before the next step of the chain that gives it the next
// message, and sends each alone. Deferred until the hand-offs have settled, it finds all
// that piled up meanwhile and sends it in one write.
//
// Deferred tasks run first in, first out, a turn of at most kTasksPerTurn at a time, and
// every turn waits for the hand-offs to settle. Between two turns the loop polls its sockets
// and runs what they woke, so that a message read while a thousand writers take their turns
// is passed along at once and joins what every writer whose turn has not come yet sends,
// instead of waiting unread until all of them have written.
class Quiet : public boost::asio::execution_context::service {
 public:
  // Something deferred. One destroyed while Deferred() must Withdraw first.
  class Task {
   public:
    virtual void RunWhenQuiet() = 0;
    bool Deferred() const { return deferred_; }

   protected:
    ~Task() = default;

   private:
    friend class Quiet;
    bool deferred_ = false;
  };

  // Passes over the queue after which a turn runs even though hand-offs keep coming, so
  // that a steady stream of them cannot hold deferred work back for long; each turn waits
  // anew.
  static constexpr int kMaxPasses = 64;
  // Tasks run in one turn: enough that the pass between two turns (a poll of the sockets,
  // about a microsecond) costs little beside them (a write each, some ten), few enough that
  // the loop looks at its sockets again within a millisecond.
  static constexpr std::size_t kTasksPerTurn = 64;

  inline static boost::asio::execution_context::id id;

  // `context` must be an io_context.
  explicit Quiet(boost::asio::execution_context& context);

  static Quiet& Of(const boost::asio::any_io_executor& executor) {
    return boost::asio::use_service<Quiet>(
        boost::asio::query(executor, boost::asio::execution::context));
  }

  // A hand-off counts from when it is posted until it runs.
  void HandOffPosted() { ++handOffs_; }
  void HandOffRan() { --handOffs_; }

  // Runs `task` on the io_context's thread once no hand-off is pending and the tasks deferred
  // before it have run; once, however often it is deferred meanwhile. Every broadcast defers
  // each client's writer, so this takes no executor to build and touches nothing but the
  // task and the queue.
  void Defer(Task* task) {
    if (std::exchange(task->deferred_, true)) return;
    waiting_.push_back(task);
    if (turnPosted_) return;
    turnPosted_ = true;
    passes_ = 0;
    PostTurn();
  }

  void Withdraw(Task* task) {
    task->deferred_ = false;
    std::replace(waiting_.begin(), waiting_.end(), task, static_cast<Task*>(nullptr));
    std::replace(running_.begin(), running_.end(), task, static_cast<Task*>(nullptr));
  }

 private:
  void PostTurn() {
    boost::asio::post(executor_, [this] { Turn(); });
  }

  // running_[next_..] run first, then what was deferred since running_ was filled
  // (waiting_), so that every task waits at most one round of the others.
  void Turn() {
    if (handOffs_ > 0 && ++passes_ < kMaxPasses) {
      PostTurn();
      return;
    }
    passes_ = 0;
    if (next_ == running_.size()) {
      running_.clear();
      next_ = 0;
      std::swap(running_, waiting_);
    }
    // Tasks deferred while these run go to waiting_; one that is destroyed meanwhile leaves
    // a null behind.
    const std::size_t end = std::min(running_.size(), next_ + kTasksPerTurn);
    while (next_ < end) {
      if (Task* task = std::exchange(running_[next_++], nullptr)) {
        task->deferred_ = false;
        task->RunWhenQuiet();
      }
    }
    if (next_ == running_.size() && waiting_.empty()) {
      running_.clear();
      next_ = 0;
      turnPosted_ = false;
      return;
    }
    PostTurn();
  }

  // Tasks still deferred are forgotten, so that none that outlives the service calls back.
  void shutdown() override {
    for (Task* task : waiting_) {
      if (task) task->deferred_ = false;
    }
    for (Task* task : running_) {
      if (task) task->deferred_ = false;
    }
    waiting_.clear();
    running_.clear();
    next_ = 0;
  }

  boost::asio::any_io_executor executor_;  // the io_context's
  std::size_t handOffs_ = 0;
  bool turnPosted_ = false;
  int passes_ = 0;
  std::vector<Task*> waiting_;
  std::vector<Task*> running_;  // the round under way; kept, with its capacity, between rounds
  std::size_t next_ = 0;        // running_'s next task
};

}  // namespace platform
