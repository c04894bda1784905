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

  // Passes over the queue after which deferred work runs even though hand-offs keep coming,
  // so that a steady stream of them cannot hold it back for long.
  static constexpr int kMaxPasses = 64;

  inline static boost::asio::execution_context::id id;

  explicit Quiet(boost::asio::execution_context& context) : service(context) {}

  static Quiet& Of(const boost::asio::any_io_executor& executor) {
    return boost::asio::use_service<Quiet>(
        boost::asio::query(executor, boost::asio::execution::context));
  }

  // A hand-off counts from when it is posted until it runs.
  void HandOffPosted() { ++handOffs_; }
  void HandOffRan() { --handOffs_; }

  // Runs `task` on `executor`'s thread once no hand-off is pending; once, however often it
  // is deferred meanwhile.
  void Defer(const boost::asio::any_io_executor& executor, Task* task) {
    if (std::exchange(task->deferred_, true)) return;
    tasks_.push_back(task);
    if (flushPosted_) return;
    flushPosted_ = true;
    passes_ = 0;
    PostFlush(executor);
  }

  void Withdraw(Task* task) {
    task->deferred_ = false;
    std::replace(tasks_.begin(), tasks_.end(), task, static_cast<Task*>(nullptr));
    std::replace(running_.begin(), running_.end(), task, static_cast<Task*>(nullptr));
  }

 private:
  void PostFlush(const boost::asio::any_io_executor& executor) {
    boost::asio::post(executor, [this, executor] { Flush(executor); });
  }

  void Flush(const boost::asio::any_io_executor& executor) {
    if (handOffs_ > 0 && ++passes_ < kMaxPasses) {
      PostFlush(executor);
      return;
    }
    flushPosted_ = false;
    // Tasks deferred while these run wait for the next flush; one that is destroyed meanwhile
    // leaves a null behind.
    std::swap(running_, tasks_);
    for (std::size_t i = 0; i < running_.size(); ++i) {
      if (Task* task = std::exchange(running_[i], nullptr)) {
        task->deferred_ = false;
        task->RunWhenQuiet();
      }
    }
    running_.clear();
  }

  // Tasks still deferred are forgotten, so that none that outlives the service calls back.
  void shutdown() override {
    for (Task* task : tasks_) {
      if (task) task->deferred_ = false;
    }
    tasks_.clear();
    running_.clear();
  }

  std::size_t handOffs_ = 0;
  bool flushPosted_ = false;
  int passes_ = 0;
  std::vector<Task*> tasks_;
  std::vector<Task*> running_;  // kept, with its capacity, between flushes
};

}  // namespace platform
