#pragma once

// How a record type describes itself to the JSON reader and writer: once, as an ordered list
// of fields, each a JSON key and a member pointer. A record opts in by declaring, in its own
// namespace, a constexpr function found by argument-dependent lookup:
//
//   constexpr auto DescribeJson(const Bid*) {
//     using platform::json::Field;
//     return platform::json::Record("Bid", Field("auction_id", &Bid::AuctionID),
//                                   Field("amount", &Bid::Amount));
//   }

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>

namespace platform::json {

template <class T, class M>
struct Field {
  // Keys are written without escaping and matched with ASCII-only case folding, so they are
  // restricted to characters that need neither.
  consteval Field(const char* jsonKey, M T::*pointer) : key(jsonKey), member(pointer) {
    if (key.empty()) throw "JSON key must not be empty";
    for (char c : key) {
      bool plain =
          c > 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
      if (!plain) throw "JSON key must be printable ASCII that needs no escaping";
    }
  }

  std::string_view key;
  M T::*member;
};

template <class T, class... M>
struct RecordDescription {
  using Type = T;
  static constexpr std::size_t size = sizeof...(M);

  std::string_view name;  // the record's name in error messages, e.g. "Bid"
  std::tuple<Field<T, M>...> fields;
  std::array<std::string_view, sizeof...(M)> keys;
};

template <class T, class... M>
consteval RecordDescription<T, M...> Record(const char* name, Field<T, M>... fields) {
  return {name, {fields...}, {fields.key...}};
}

template <class T>
concept Described = requires {
  DescribeJson(static_cast<const T*>(nullptr));
};

template <Described T>
inline constexpr auto kDescription = DescribeJson(static_cast<const T*>(nullptr));

}  // namespace platform::json
