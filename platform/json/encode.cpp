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
  std::stable_sort(order, order + count,
                   [](const Member* a, const Member* b) { return a->key() < b->key(); });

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
