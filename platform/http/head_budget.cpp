/*
 * Keeps every held head in a set ordered by size, with a running total kept in step. Update
 * re-enters a head at its new size, then sheds from the set's largest end while the total is over
 * the limit.
 */
#include "platform/http/head_budget.h"

#include <iterator>

#include "platform/log.h"

namespace platform::http {

void HeadBudget::Update(Head& head, std::size_t bytes) {
  if (head.shedDone_) return;
  // Taking the old entry out first makes the new size replace it: a head held at 100 and then at
  // 300 bytes counts 300, not 400.
  Remove(head);
  head.bytes_ = bytes;
  head.held_ = true;
  heads_.emplace(bytes, &head);
  total_ += bytes;
  while (total_ > limit_ && !heads_.empty()) ShedLargest();
}

void HeadBudget::Remove(Head& head) {
  if (!head.held_) return;
  heads_.erase({head.bytes_, &head});
  total_ -= head.bytes_;
  head.bytes_ = 0;
  head.held_ = false;
}

void HeadBudget::ShedLargest() {
  Head& largest = *std::prev(heads_.end())->second;
  Remove(largest);
  largest.shedDone_ = true;
  ++shedCount_;
  const Clock::time_point now = now_();
  // A flood of big heads would otherwise write a line per connection.
  if (!logged_ || now - lastLog_ >= std::chrono::seconds(1)) {
    logged_ = true;
    lastLog_ = now;
    log::Print("http: request heads over budget; closed " + largest.peer_);
  }
  largest.shed_();
}

}  // namespace platform::http
