#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/error.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"

namespace platform::json {

// Reads one JSON text into `record`: the text must be an object or null, members are
// applied in order, keys are matched exactly or under simple case folding, unknown members
// are skipped and null members leave their field alone. On a syntax error `record` is left
// untouched. On a value of the wrong kind for its field the later members are still applied
// and the first such error is returned; the record should then be dropped.
template <Described T>
Error Decode(std::string_view text, T& record) {
  constexpr const auto& description = kDescription<T>;
  // Members go into a copy so that a syntax error found late leaves `record` as it was.
  T scratch = record;
  Reader reader(text, description.name);
  if (reader.OpenRecord()) {
    std::string_view key;
    while (reader.NextKey(key)) {
      int index = MatchKey(key, description.keys);
      bool matched = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return ((index == static_cast<int>(I) &&
                 (reader.Read(scratch.*(std::get<I>(description.fields).member),
                              std::get<I>(description.fields).key),
                  true)) ||
                ...);
      }
      (std::make_index_sequence<description.size>());
      if (!matched) reader.Skip();
    }
  }
  Error error = reader.Finish();
  if (!reader.SyntaxFailed()) record = std::move(scratch);
  return error;
}

}  // namespace platform::json
