// What the fuzz targets share: a check that stops the run with a message
// when a property does not hold, and small helpers that state the expected
// results without going through the code under test.
#ifndef APISIGN_FUZZ_CHECK_H_
#define APISIGN_FUZZ_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apisign/field_store.h"
#include "apisign/query.h"

// Stops the fuzzer on the spot, naming the property that failed; libFuzzer
// then saves the input as a crash artifact.
#define FUZZ_CHECK(cond)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, \
                   #cond);                                                     \
      std::fflush(stderr);                                                     \
      __builtin_trap();                                                        \
    }                                                                          \
  } while (0)

namespace fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return size == 0
             ? std::string_view()
             : std::string_view(reinterpret_cast<const char*>(data), size);
}

inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A plain decoder for one query component ("+" is a blank, "%XX" a byte);
// false at the first "%" without two hexadecimal digits after it.
inline bool PlainDecode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      *out += ' ';
    } else if (in[i] != '%') {
      *out += in[i];
    } else if (i + 2 < in.size() && HexDigit(in[i + 1]) >= 0 &&
               HexDigit(in[i + 2]) >= 0) {
      *out += static_cast<char>(HexDigit(in[i + 1]) * 16 + HexDigit(in[i + 2]));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

// Byte-wise order with every byte taken as unsigned.
inline bool UnsignedLess(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

using Fields = std::map<std::string, std::vector<std::string>>;

// Every live field of `q` with all its values.
inline Fields AllFields(const apisign::QueryValues& q) {
  Fields f;
  const apisign::detail::FieldStore& store = apisign::detail::Store(q);
  store.ForEachValue(
      [&](apisign::detail::FieldStore::FieldId id, std::string_view v) {
        f[std::string(store.Name(id))].emplace_back(v);
      });
  return f;
}

// `s` with every byte escaped as "%XX".
inline std::string EscapeAll(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    out += {'%', kHex[c >> 4], kHex[c & 15]};
  }
  return out;
}

// Fields holding these name-value pairs in this order, made by reading them.
inline apisign::QueryValues MakeFields(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string text;
  for (const auto& [name, value] : pairs) {
    if (!text.empty()) text += '&';
    text.append(EscapeAll(name)).append("=").append(EscapeAll(value));
  }
  apisign::ReadResult r = apisign::ReadQuery(text);
  return std::move(r.values);
}

// `text` with every ";" made "&" and every "%" without two hexadecimal
// digits after it made "+": a text that reads cleanly.
inline std::string Readable(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == ';') {
      out[i] = '&';
    } else if (out[i] == '%' &&
               (i + 2 >= out.size() || HexDigit(out[i + 1]) < 0 ||
                HexDigit(out[i + 2]) < 0)) {
      out[i] = '+';
    }
  }
  return out;
}

}  // namespace fuzz

#endif  // APISIGN_FUZZ_CHECK_H_
