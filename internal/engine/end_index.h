#pragma once

// Auctions ordered by end time, then by id byte by byte (the order a Redis sorted set keeps
// for equal scores), with the rank of any position in O(log n): how many have ended is one
// lookup, not a walk.

#include <cstddef>
#include <cstdint>
#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace velmora::engine {

class EndIndex {
 public:
  // An auction's place: its end time in seconds and its id. The id's bytes belong to the
  // caller and must outlive the entry.
  using Entry = std::pair<std::int64_t, std::string_view>;

  void Add(std::int64_t endTime, std::string_view id) { entries_.insert(Entry{endTime, id}); }
  void Remove(std::int64_t endTime, std::string_view id) { entries_.erase(Entry{endTime, id}); }

  // The entry with the oldest end time, if any.
  std::optional<Entry> Oldest() const {
    if (entries_.empty()) return std::nullopt;
    return *entries_.begin();
  }

  std::size_t Size() const { return entries_.size(); }

  // How many end before `time`, i.e. have ended when the clock shows `time`.
  std::size_t CountEndingBefore(std::int64_t time) const {
    return entries_.order_of_key(Entry{time, std::string_view()});
  }

  // Calls `visit` for each entry that ends at `time` or later, soonest first, until it has
  // been called `limit` times.
  template <class Visit>
  void VisitFrom(std::int64_t time, std::size_t limit, Visit&& visit) const {
    auto it = entries_.lower_bound(Entry{time, std::string_view()});
    for (std::size_t n = 0; n < limit && it != entries_.end(); ++n, ++it) visit(*it);
  }

 private:
  __gnu_pbds::tree<Entry, __gnu_pbds::null_type, std::less<Entry>, __gnu_pbds::rb_tree_tag,
                   __gnu_pbds::tree_order_statistics_node_update>
      entries_;
};

}  // namespace velmora::engine
