#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>

namespace platform::http {

inline constexpr std::size_t kDefaultMaxHeadMemory = std::size_t{256} << 20;

// One limit on the bytes that unfinished request heads hold over every connection. The head
// limit is per connection and there is no time limit, so without it enough slow peers could
// hold any amount. When a head grows the total past the limit, the largest heads are shed
// until it fits: a short head, the kind every ordinary client sends, is never the one turned
// away. Used from the one thread that serves the connections.
class HeadBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HeadBudget(std::size_t limit) : limit_(limit) {}
  HeadBudget(const HeadBudget&) = delete;
  HeadBudget& operator=(const HeadBudget&) = delete;

  // One connection's unfinished head, counted from Hold until it is destroyed or shed.
  class Head {
   public:
    // `shed` runs when the head is chosen to go; it must make the connection stop reading.
    Head(HeadBudget& budget, std::string peer, std::function<void()> shed)
        : budget_(budget), peer_(std::move(peer)), shed_(std::move(shed)) {}
    ~Head() { budget_.Remove(*this); }
    Head(const Head&) = delete;
    Head& operator=(const Head&) = delete;

    // The head now holds `bytes`; may shed heads, this one included.
    void Hold(std::size_t bytes) { budget_.Update(*this, bytes); }
    bool Shed() const { return shedDone_; }

   private:
    friend class HeadBudget;
    HeadBudget& budget_;
    std::string peer_;
    std::function<void()> shed_;
    std::size_t bytes_ = 0;
    bool held_ = false;  // counted in the budget's total
    bool shedDone_ = false;
  };

  std::size_t Total() const { return total_; }
  // Heads shed since the budget was made.
  std::uint64_t ShedCount() const { return shedCount_; }
  // `now` for tests of the log's pace.
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  void Update(Head& head, std::size_t bytes);
  void Remove(Head& head);
  void ShedLargest();

  std::size_t limit_;
  std::size_t total_ = 0;
  std::uint64_t shedCount_ = 0;
  std::set<std::pair<std::size_t, Head*>> heads_;  // by size, the largest last
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  Clock::time_point lastLog_{};
  bool logged_ = false;
};

}  // namespace platform::http
