#include "platform/json/encode.h"

#include <algorithm>
#include <array>
#include <vector>

namespace platform::json {

void WriteMembers(Writer& writer, Members members) {
  // Sort pointers, not members: most lists are a handful long and fit on the stack.
  constexpr std::size_t kInline = 16;
  std::array<const Member*, kInline> inlineOrder;
  std::vector<const Member*> heapOrder;
  const Member** order = inlineOrder.data();
  if (members.size() > kInline) {
    heapOrder.resize(members.size());
    order = heapOrder.data();
  }
  std::size_t count = 0;
  for (const Member& member : members) order[count++] = &member;
  // Insertion sort: stable, and no scratch buffer as std::stable_sort would take.
  for (std::size_t i = 1; i < count; ++i) {
    const Member* member = order[i];
    std::size_t j = i;
    for (; j > 0 && member->key() < order[j - 1]->key(); --j) order[j] = order[j - 1];
    order[j] = member;
  }

  writer.Raw('{');
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) writer.Raw(',');
    writer.String(order[i]->key());
    writer.Raw(':');
    order[i]->WriteTo(writer);
  }
  writer.Raw('}');
}

}  // namespace platform::json
