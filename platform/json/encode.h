#pragma once

// Writing values as JSON text: records described with DescribeJson (see record.h), null
// (nullptr, null pointers, empty optionals), booleans, integers, floating-point numbers,
// texts, arrays (any range), maps with text keys, and Members lists.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"

namespace platform::json {

template <class T>
void WriteValue(Writer& writer, const T& value);

// One member of an object whose values differ in type, e.g. {{"data", bid}, {"type", "X"}}.
// It refers to its value, so the list must be written within the expression that makes it.
class Member {
 public:
  template <class V>
  Member(std::string_view key, const V& value)
      : key_(key),
        value_(&value),
        write_([](Writer& w, const void* v) { WriteValue(w, *static_cast<const V*>(v)); }) {}

  std::string_view key() const { return key_; }
  void WriteTo(Writer& writer) const { write_(writer, value_); }

 private:
  std::string_view key_;
  const void* value_;
  void (*write_)(Writer&, const void*);
};

using Members = std::initializer_list<Member>;

// Writes the members in byte order of their keys, whatever order they were given in.
void WriteMembers(Writer& writer, Members members);

namespace detail {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
concept CharType = std::same_as<T, char> || std::same_as<T, signed char> ||
    std::same_as<T, unsigned char> || std::same_as<T, char8_t> || std::same_as<T, char16_t> ||
    std::same_as<T, char32_t> || std::same_as<T, wchar_t>;

template <class T>
concept TextMap = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&std::convertible_to<const typename T::key_type&, std::string_view>;

template <class T>
void WriteRecord(Writer& writer, const T& record) {
  constexpr const auto& description = kDescription<T>;
  writer.Raw('{');
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (((I == 0 ? void() : writer.Raw(',')), writer.Raw('"'),
      writer.Raw(std::get<I>(description.fields).key), writer.Raw("\":"),
      WriteValue(writer, record.*(std::get<I>(description.fields).member))),
     ...);
  }
  (std::make_index_sequence<description.size>());
  writer.Raw('}');
}

template <class T>
void WriteMap(Writer& writer, const T& map) {
  auto writeEntry = [&](std::string_view key, const auto& value, bool first) {
    if (!first) writer.Raw(',');
    writer.String(key);
    writer.Raw(':');
    WriteValue(writer, value);
  };
  writer.Raw('{');
  // std::less on std::string already orders keys byte-wise.
  if constexpr (std::same_as<T, std::map<std::string, typename T::mapped_type>>) {
    bool first = true;
    for (const auto& [key, value] : map) {
      writeEntry(key, value, first);
      first = false;
    }
  } else {
    std::vector<const typename T::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
      return std::string_view(a->first) < std::string_view(b->first);
    });
    for (std::size_t i = 0; i < entries.size(); ++i)
      writeEntry(entries[i]->first, entries[i]->second, i == 0);
  }
  writer.Raw('}');
}

template <class T>
void WriteArray(Writer& writer, const T& range) {
  writer.Raw('[');
  bool first = true;
  for (const auto& element : range) {
    if (!first) writer.Raw(',');
    first = false;
    WriteValue(writer, element);
  }
  writer.Raw(']');
}

}  // namespace detail

template <class T>
void WriteValue(Writer& writer, const T& value) {
  if constexpr (std::same_as<T, std::nullptr_t>) {
    writer.Null();
  } else if constexpr (std::same_as<T, bool>) {
    writer.Bool(value);
  } else if constexpr (std::same_as<T, Members>) {
    WriteMembers(writer, value);
  } else if constexpr (std::same_as<T, const char*> || std::same_as<T, char*>) {
    if (value == nullptr) {
      writer.Null();
    } else {
      writer.String(value);
    }
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    writer.String(std::string_view(value));
  } else if constexpr (detail::CharType<T>) {
    static_assert(sizeof(T) == 0, "a single character has no JSON form; use a text");
  } else if constexpr (std::signed_integral<T>) {
    writer.Int(value);
  } else if constexpr (std::unsigned_integral<T>) {
    writer.Uint(value);
  } else if constexpr (std::same_as<T, float> || std::same_as<T, double>) {
    writer.Number(value);
  } else if constexpr (std::is_pointer_v<T>) {
    if (value == nullptr) {
      writer.Null();
    } else {
      WriteValue(writer, *value);
    }
  } else if constexpr (detail::kIsOptional<T>) {
    if (value.has_value()) {
      WriteValue(writer, *value);
    } else {
      writer.Null();
    }
  } else if constexpr (Described<T>) {
    detail::WriteRecord(writer, value);
  } else if constexpr (detail::TextMap<T>) {
    detail::WriteMap(writer, value);
  } else if constexpr (std::ranges::input_range<const T>) {
    detail::WriteArray(writer, value);
  } else {
    static_assert(sizeof(T) == 0, "this type has no JSON form");
  }
}

// The compact JSON text of `value`, or an error when it holds a number JSON cannot express
// (NaN or an infinity).
template <class T>
Result<std::string> Encode(const T& value) {
  Result<std::string> result;
  result.value.reserve(128);
  Writer writer(result.value);
  WriteValue(writer, value);
  if (writer.error()) {
    result.error = writer.error();
    result.value.clear();
  }
  return result;
}

// An object of mixed members: Encode({{"data", bid}, {"type", "BID_UPDATE"}}).
inline Result<std::string> Encode(Members members) {
  return Encode<Members>(members);
}

}  // namespace platform::json
