// Test helpers for QueryValues: fields made by reading a text escaped the
// plain way, and all of a container's fields as an ordered map.
#ifndef APISIGN_TESTS_QUERY_FIELDS_H_
#define APISIGN_TESTS_QUERY_FIELDS_H_

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apisign/field_store.h"
#include "apisign/query.h"

namespace apisign::testing {

using Fields = std::map<std::string, std::vector<std::string>>;

// `s` escaped byte by byte: "%XX" for every byte but letters and digits.
inline std::string PlainEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
        (c >= 'a' && c <= 'z')) {
      out.push_back(ch);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Fields with these values, in this order, made the way a user makes them:
// by reading a query string.
template <typename List>
QueryValues MakeFields(const List& list) {
  std::string text;
  for (const auto& [name, values] : list) {
    for (const std::string& v : values) {
      if (!text.empty()) text += '&';
      text += PlainEscape(name) + "=" + PlainEscape(v);
    }
  }
  ReadResult r = ReadQuery(text);
  return std::move(r.values);
}

// Every live field with all its values.
inline Fields Sorted(const QueryValues& q) {
  Fields f;
  const detail::FieldStore& store = detail::Store(q);
  store.ForEachValue([&](detail::FieldStore::FieldId id, std::string_view v) {
    f[std::string(store.Name(id))].emplace_back(v);
  });
  return f;
}

}  // namespace apisign::testing

#endif  // APISIGN_TESTS_QUERY_FIELDS_H_
