#include "platform/timer_heap.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <utility>

namespace platform {

namespace asio = boost::asio;

void TimerHeap::Entry::Arm(TimerHeap& heap, TimePoint deadline) {
  if (heap_ == &heap) {
    const TimePoint before = std::exchange(deadline_, deadline);
    if (deadline < before) {
      heap.SiftUp(index_);
      heap.Schedule();
    } else {
      heap.SiftDown(index_);
    }
    return;
  }
  Cancel();
  deadline_ = deadline;
  heap.Insert(*this);
}

void TimerHeap::Entry::Cancel() {
  if (heap_) heap_->Remove(*this);
}

// The timer is made here so that its own service is created first and so outlives this one.
TimerHeap::TimerHeap(asio::execution_context& context)
    : service(context), timer_(static_cast<asio::io_context&>(context)) {}

TimerHeap& TimerHeap::Of(const asio::any_io_executor& executor) {
  return asio::use_service<TimerHeap>(asio::query(executor, asio::execution::context));
}

void TimerHeap::Insert(Entry& entry) {
  entry.heap_ = this;
  entries_.push_back(&entry);
  Place(&entry, entries_.size() - 1);
  SiftUp(entry.index_);
  Schedule();
}

// Leaves the timer as it is: a wake that finds nothing due only sets it again.
void TimerHeap::Remove(Entry& entry) {
  const std::size_t index = entry.index_;
  entry.heap_ = nullptr;
  Entry* last = entries_.back();
  entries_.pop_back();
  if (last == &entry) return;
  Place(last, index);
  SiftUp(index);
  SiftDown(last->index_);
}

void TimerHeap::SiftUp(std::size_t index) {
  Entry* entry = entries_[index];
  while (index > 0) {
    const std::size_t parent = (index - 1) / 2;
    if (!(entry->deadline_ < entries_[parent]->deadline_)) break;
    Place(entries_[parent], index);
    index = parent;
  }
  Place(entry, index);
}

void TimerHeap::SiftDown(std::size_t index) {
  Entry* entry = entries_[index];
  for (;;) {
    std::size_t child = 2 * index + 1;
    if (child >= entries_.size()) break;
    if (child + 1 < entries_.size() && entries_[child + 1]->deadline_ < entries_[child]->deadline_)
      ++child;
    if (!(entries_[child]->deadline_ < entry->deadline_)) break;
    Place(entries_[child], index);
    index = child;
  }
  Place(entry, index);
}

void TimerHeap::Place(Entry* entry, std::size_t index) {
  entries_[index] = entry;
  entry->index_ = index;
}

void TimerHeap::Schedule() {
  if (entries_.empty() || !(entries_.front()->deadline_ < scheduled_)) return;
  scheduled_ = entries_.front()->deadline_;
  timer_.expires_at(scheduled_);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    // A wait replaced by an earlier one is cancelled; the replacement fires instead.
    if (ec != asio::error::operation_aborted) Fire();
  });
}

void TimerHeap::Fire() {
  scheduled_ = TimePoint::max();
  const TimePoint now = Clock::now();
  while (!entries_.empty() && entries_.front()->deadline_ <= now) {
    Entry* entry = entries_.front();
    Remove(*entry);
    entry->Expired();
  }
  Schedule();
}

// Entries that outlive the io_context's handlers find themselves disarmed.
void TimerHeap::shutdown() {
  for (Entry* entry : entries_) entry->heap_ = nullptr;
  entries_.clear();
  timer_.cancel();
}

}  // namespace platform
