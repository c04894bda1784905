#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <vector>

namespace platform {

// The deadlines of every object on one io_context, served by one Asio timer: a deadline
// costs its owner a few words instead of a timer and a pending operation each, which
// matters to the many idle connections that each keep two or three armed for minutes.
class TimerHeap : public boost::asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // One deadline, kept inside its owner. Expired runs on the io_context's thread once the
  // deadline has passed, unless the entry was cancelled or re-armed before; destroying an
  // armed entry cancels it.
  class Entry {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // Arms the entry, or moves the deadline of an armed one.
    void Arm(TimerHeap& heap, TimePoint deadline);
    void Cancel();
    bool Armed() const { return heap_ != nullptr; }
    TimePoint Deadline() const { return deadline_; }

   protected:
    ~Entry() { Cancel(); }
    // May arm, cancel or destroy any entry, this one included.
    virtual void Expired() = 0;

   private:
    friend class TimerHeap;
    TimerHeap* heap_ = nullptr;
    TimePoint deadline_{};
    std::size_t index_ = 0;  // in heap_->entries_
  };

  inline static boost::asio::execution_context::id id;

  // `context` must be an io_context.
  explicit TimerHeap(boost::asio::execution_context& context);

  static TimerHeap& Of(const boost::asio::any_io_executor& executor);

 private:
  void Insert(Entry& entry);
  void Remove(Entry& entry);
  void SiftUp(std::size_t index);
  void SiftDown(std::size_t index);
  void Place(Entry* entry, std::size_t index);
  // Sets the timer for the earliest deadline when that is earlier than it is set for.
  void Schedule();
  void Fire();
  void shutdown() override;

  std::vector<Entry*> entries_;  // a binary min-heap on the deadline
  boost::asio::steady_timer timer_;
  TimePoint scheduled_ = TimePoint::max();  // what timer_ waits for; max when it waits for none
};

}  // namespace platform
