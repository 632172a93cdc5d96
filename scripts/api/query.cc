// Reading and writing query strings. Everything runs in linear passes that
// jump between the bytes that matter ("&", "=", ";", "%", "+") with memchr,
// and copies the runs in between as whole blocks.
#include "query.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "quote.h"

namespace api {
namespace {

// Value of a hexadecimal digit, or -1 for any other byte.
constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= '0' && c <= '9') {
      t[c] = static_cast<int8_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      t[c] = static_cast<int8_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      t[c] = static_cast<int8_t>(c - 'A' + 10);
    } else {
      t[c] = -1;
    }
  }
  return t;
}();

// Bytes each input byte takes once written: 1 for the unreserved characters
// and the blank (written as "+"), 3 for everything that becomes "%XX".
constexpr std::array<uint8_t, 256> kEscapedLen = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                 (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                 c == '~' || c == ' ';
    t[c] = plain ? 1 : 3;
  }
  return t;
}();

constexpr char kUpperHex[] = "0123456789ABCDEF";

inline unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

// Appends `run` to `out` with every "+" turned into a blank.
void AppendWithBlanks(std::string& out, std::string_view run) {
  for (;;) {
    size_t plus = run.find('+');
    if (plus == std::string_view::npos) {
      out.append(run);
      return;
    }
    out.append(run.data(), plus);
    out.push_back(' ');
    run.remove_prefix(plus + 1);
  }
}

size_t EscapedSize(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += kEscapedLen[Byte(c)];
  return n;
}

// Writes the escaped form of `s` at `p` and returns the end of what it wrote.
char* WriteEscaped(char* p, std::string_view s) {
  for (char c : s) {
    unsigned char b = Byte(c);
    if (kEscapedLen[b] == 1) {
      *p++ = b == ' ' ? '+' : c;
    } else {
      p[0] = '%';
      p[1] = kUpperHex[b >> 4];
      p[2] = kUpperHex[b & 0xF];
      p += 3;
    }
  }
  return p;
}

}  // namespace

bool DecodeComponent(std::string_view in, std::string& out,
                     std::string_view* bad) {
  out.clear();
  out.reserve(in.size());  // decoding never makes a component longer
  size_t pos = 0;
  for (;;) {
    size_t pct = in.find('%', pos);
    if (pct == std::string_view::npos) {
      AppendWithBlanks(out, in.substr(pos));
      return true;
    }
    AppendWithBlanks(out, in.substr(pos, pct - pos));
    if (pct + 2 >= in.size() || kHexValue[Byte(in[pct + 1])] < 0 ||
        kHexValue[Byte(in[pct + 2])] < 0) {
      // The "%" and up to two bytes after it, cut short by the end.
      if (bad != nullptr) *bad = in.substr(pct, 3);
      return false;
    }
    out.push_back(static_cast<char>(kHexValue[Byte(in[pct + 1])] << 4 |
                                    kHexValue[Byte(in[pct + 2])]));
    pos = pct + 3;
  }
}

std::string BadEscapeText(std::string_view bad_sequence) {
  std::string text = "invalid URL escape ";
  text += QuoteText(bad_sequence);
  return text;
}

ReadResult ReadQuery(std::string_view text) {
  ReadResult result;
  auto& fields = result.values.fields;
  bool semicolon = false;
  std::string name;  // reused for every segment; only new names are copied
  std::string_view bad;

  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view segment = text.substr(0, amp);
    text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);

    if (segment.find(';') != std::string_view::npos) {
      semicolon = true;
      continue;
    }
    if (segment.empty()) continue;

    size_t eq = segment.find('=');
    std::string_view raw_name = segment.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos
                                     ? std::string_view()
                                     : segment.substr(eq + 1);

    // Only the first bad escape is reported, so later ones are not quoted.
    if (!DecodeComponent(raw_name, name, &bad)) {
      if (result.err.empty()) result.err = BadEscapeText(bad);
      continue;
    }
    std::string value;
    if (!DecodeComponent(raw_value, value, &bad)) {
      if (result.err.empty()) result.err = BadEscapeText(bad);
      continue;
    }

    // One lookup; the name is copied only when it is new.
    fields.try_emplace(name).first->second.push_back(std::move(value));
  }

  // A semicolon anywhere outranks every bad escape.
  if (semicolon) result.err = kSemicolonFailure;
  return result;
}

std::string_view FirstValue(const QueryValues& q, std::string_view name) {
  auto it = q.fields.find(name);
  if (it == q.fields.end() || it->second.empty()) return {};
  return it->second.front();
}

void SetField(QueryValues& q, std::string_view name, std::string value) {
  auto it = q.fields.find(name);
  if (it == q.fields.end()) {
    it = q.fields.emplace(std::string(name), std::vector<std::string>()).first;
  }
  it->second.clear();
  it->second.push_back(std::move(value));
}

void DeleteField(QueryValues& q, std::string_view name) {
  auto it = q.fields.find(name);
  if (it != q.fields.end()) q.fields.erase(it);
}

std::vector<std::string_view> FieldNames(const QueryValues& q) {
  std::vector<std::string_view> names;
  names.reserve(q.fields.size());
  for (const auto& [name, values] : q.fields) names.push_back(name);
  return names;
}

std::string WriteQuery(const QueryValues& q) {
  using Entry = std::pair<const std::string, std::vector<std::string>>;
  std::vector<const Entry*> entries;
  entries.reserve(q.fields.size());
  for (const Entry& e : q.fields) entries.push_back(&e);
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned char, so 0x80 and above sort after ASCII and a prefix comes
  // first.
  std::sort(entries.begin(), entries.end(),
            [](const Entry* a, const Entry* b) { return a->first < b->first; });

  // First pass sizes the text exactly, second pass fills it in place.
  size_t size = 0;
  for (const Entry* e : entries) {
    size_t name_size = EscapedSize(e->first);
    for (const std::string& v : e->second) {
      size += 1 + name_size + 1 + EscapedSize(v);  // "&" name "=" value
    }
  }
  if (size == 0) return {};
  std::string text(size - 1, '\0');  // the first pair has no "&"

  char* p = text.data();
  for (const Entry* e : entries) {
    for (const std::string& v : e->second) {
      if (p != text.data()) *p++ = '&';
      p = WriteEscaped(p, e->first);
      *p++ = '=';
      p = WriteEscaped(p, v);
    }
  }
  return text;
}

}  // namespace api
