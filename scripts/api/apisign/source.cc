#include "source.h"

#include <cstring>
#include <string>

#include "query_codec.h"
#include "run_checks.h"
#include "secret.h"

namespace apisign::detail {
namespace {

// Length of the White_Space character that starts at p (n bytes available),
// or 0. Every such character begins with a byte that cannot continue another
// UTF-8 sequence, so a match is a whole character in any decoding of the
// surrounding text.
size_t SpaceAt(const unsigned char* p, size_t n) {
  if (n == 0) return 0;
  const unsigned char b = p[0];
  if ((b >= 0x09 && b <= 0x0D) || b == 0x20) return 1;
  if (b == 0xC2) {
    return n >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
  }
  if (n < 3) return 0;
  if (b == 0xE1) return p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;  // U+1680
  if (b == 0xE3) return p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;  // U+3000
  if (b != 0xE2) return 0;
  if (p[1] == 0x80) {
    const unsigned char c = p[2];
    // U+2000..U+200A, U+2028, U+2029, U+202F
    return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3
                                                                           : 0;
  }
  return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;  // U+205F
}

// Length of the White_Space character that ends at p + n, or 0.
size_t SpaceBefore(const unsigned char* p, size_t n) {
  for (size_t len = 1; len <= 3 && len <= n; ++len) {
    if (SpaceAt(p + n - len, len) == len) return len;
  }
  return 0;
}

constexpr std::string_view kSecret = detail::kSecretField;

// The longest name that can decode to "secret" escapes every letter.
constexpr size_t kLongestName = 3 * kSecret.size();

bool IsPieceEnd(char c) {
  return c == '&' || c == ';' || c == '\r' || c == '\n';
}

// Whether `b` is trimmed from a piece's name: a blank, a tab, or a byte of
// a UTF-16 byte-order mark (FF FE or FE FF) as the file held it.
bool IsNameBlank(char b) {
  return b == ' ' || b == '\t' || b == '\xFF' || b == '\xFE';
}

// `name` without blanks, tabs, byte-order marks (U+FEFF in UTF-8) and the
// bytes of UTF-16 byte-order marks at either end.
std::string_view TrimNameMarks(std::string_view name) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  for (;;) {
    if (!name.empty() && IsNameBlank(name.front())) {
      name.remove_prefix(1);
    } else if (name.starts_with(kBom)) {
      name.remove_prefix(kBom.size());
    } else {
      break;
    }
  }
  for (;;) {
    if (!name.empty() && IsNameBlank(name.back())) {
      name.remove_suffix(1);
    } else if (name.ends_with(kBom)) {
      name.remove_suffix(kBom.size());
    } else {
      return name;
    }
  }
}

// Whether `name` is "secret" with its ASCII letters in any case.
bool IsSecretAnyCase(std::string_view name) {
  if (name.size() != kSecret.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSecret[i]) return false;
  }
  return true;
}

// Whether a name that ends just before `eq` could be judged "secret" by
// IsSecretPieceName, judged by its last byte: a "t" or "T", a blank ("+"
// too), a tab, the last byte of a byte-order mark (UTF-8 or UTF-16), a NUL
// (UTF-16), or an escape ("%" and two digits). Rules out nearly every other
// name before its start is even looked for. `begin` is where the text
// starts.
bool MayEndSecretName(const char* begin, const char* eq) {
  if (eq - begin < static_cast<std::ptrdiff_t>(kSecret.size())) return false;
  const auto last = static_cast<unsigned char>(eq[-1]);
  if (last == 't' || last == 'T' || last == ' ' || last == '+' ||
      last == '\t' || last == 0xBF || last == 0xFE || last == 0xFF ||
      last == 0) {
    return true;
  }
  const bool digit = (last >= '0' && last <= '9') ||
                     (last >= 'a' && last <= 'f') ||
                     (last >= 'A' && last <= 'F');
  return digit && eq[-3] == '%';
}

// Decodes a written name into `decoded`, which may come to hold a secret's
// bytes ("secret=a;b=c" decodes a name inside a value); false on a bad
// escape.
bool DecodeName(std::string_view name, detail::SecretBytes& decoded) {
  decoded.assign(name.begin(), name.end());
  char* in = decoded.data();
  char* out = in;
  if (detail::DecodeInPlace(&in, in + decoded.size(), &out, false) !=
      detail::Decoded::kOk) {
    return false;
  }
  decoded.resize(static_cast<size_t>(out - decoded.data()));
  return true;
}

// Whether a segment's written name decodes to "secret" (`decoded` is room
// to decode it in).
bool IsSecretSegmentName(std::string_view name, detail::SecretBytes& decoded) {
  return name == kSecret ||
         (DecodeName(name, decoded) && detail::View(decoded) == kSecret);
}

// Whether a piece's written name is the secret's as a user may have meant
// it: decoded, then what follows its last "?" (a whole URL pasted in), then
// without NUL bytes (a file saved as UTF-16), then trimmed (TrimNameMarks),
// it is "secret" in any case of its letters. `decoded` is room to work in.
bool IsSecretPieceName(std::string_view name, detail::SecretBytes& decoded) {
  if (!DecodeName(name, decoded)) return false;
  if (const size_t q = detail::View(decoded).rfind('?');
      q != std::string_view::npos) {
    decoded.erase(decoded.begin(),
                  decoded.begin() + static_cast<std::ptrdiff_t>(q + 1));
  }
  std::erase(decoded, '\0');
  return IsSecretAnyCase(TrimNameMarks(detail::View(decoded)));
}

// The value parts of every "&"-separated segment whose name, decoded, is
// "secret" and whose value part is not empty: the secret values a reading
// takes.
std::vector<Span> SegmentSpans(std::string_view source) {
  std::vector<Span> spans;
  detail::SecretBytes decoded;
  size_t pos = 0;
  while (pos <= source.size()) {
    size_t amp = source.find('&', pos);
    if (amp == std::string_view::npos) amp = source.size();
    const std::string_view segment = source.substr(pos, amp - pos);
    // A name that decodes to "secret" starts with "s" or with the escape of
    // one; checking that first keeps the rest off nearly every segment.
    // Only a name this short can be the secret's, so only that far is "="
    // looked for.
    const size_t eq =
        segment.empty() || (segment[0] != 's' && segment[0] != '%')
            ? std::string_view::npos
            : segment.substr(0, kLongestName + 1).find('=');
    if (eq != std::string_view::npos && eq + 1 < segment.size() &&
        eq >= kSecret.size() &&
        IsSecretSegmentName(segment.substr(0, eq), decoded)) {
      spans.push_back({pos + eq + 1, segment.size() - eq - 1});
    }
    pos = amp + 1;
  }
  return spans;
}

// The value parts of the pieces between "&", ";", CR and LF whose name is
// the secret's as IsSecretPieceName judges it and whose value part is not
// empty: secrets as a user may have meant them, on lines of their own,
// after a ";", behind a byte-order mark, at the end of a pasted URL, with
// capitals, or in a file saved as UTF-16.
//
// Goes from one "=" to the next with memchr. Where the bytes before an "="
// could end a secret's name, the name runs back to its piece's start; when
// that walk reaches the previous "=" first, the "=" is not its piece's first
// and starts no value. So every byte is looked at once going forward and at
// most once going back, and only a secret's value is walked to its end.
std::vector<Span> PieceSpans(std::string_view source) {
  std::vector<Span> spans;
  // What is decoded may lie inside a secret's value ("secret=a;b=c").
  detail::SecretBytes decoded;
  const char* const begin = source.data();
  const char* const end = begin + source.size();
  const char* from = begin;       // where the search for the next "=" starts
  bool from_starts_piece = true;  // whether a piece starts at `from`
  while (from < end) {
    const void* hit = std::memchr(from, '=', static_cast<size_t>(end - from));
    if (hit == nullptr) break;
    const char* const eq = static_cast<const char*>(hit);
    const char* const search_from = from;
    const bool search_from_starts_piece = from_starts_piece;
    from = eq + 1;
    from_starts_piece = false;
    if (!MayEndSecretName(begin, eq)) continue;
    const char* name = eq;
    while (name > search_from && !IsPieceEnd(name[-1])) --name;
    if (name == search_from && !search_from_starts_piece)
      continue;  // not the first "="
    if (!IsSecretPieceName({name, static_cast<size_t>(eq - name)}, decoded)) {
      continue;
    }
    const char* value_end = eq + 1;
    while (value_end < end && !IsPieceEnd(*value_end)) ++value_end;
    if (value_end > eq + 1) {
      spans.push_back({static_cast<size_t>(eq + 1 - begin),
                       static_cast<size_t>(value_end - eq - 1)});
    }
    from = value_end + (value_end < end ? 1 : 0);
    from_starts_piece = true;
  }
  return spans;
}

// The union of the segments' spans and the pieces', in text order.
std::vector<Span> JoinSpans(std::vector<Span> segments,
                            const std::vector<Span>& pieces) {
  if (pieces.empty()) return segments;
  // A piece lies inside one segment, and its value part ends where the
  // segment's does or earlier, so a piece's span either lies inside a
  // segment's span or apart from every one: the union keeps the segments'
  // spans and the pieces' that lie apart.
  std::vector<Span> spans;
  spans.reserve(segments.size() + pieces.size());
  size_t next = 0;  // in segments
  for (const Span& p : pieces) {
    while (next < segments.size() &&
           segments[next].pos + segments[next].len <= p.pos) {
      spans.push_back(segments[next++]);
    }
    const bool inside = next < segments.size() && segments[next].pos <= p.pos;
    if (!inside) spans.push_back(p);
  }
  spans.insert(spans.end(),
               segments.begin() + static_cast<std::ptrdiff_t>(next),
               segments.end());
  return spans;
}

}  // namespace

std::string_view TrimSpace(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t begin = 0;
  size_t end = bytes.size();
  while (size_t len = SpaceAt(p + begin, end - begin)) begin += len;
  while (size_t len = SpaceBefore(p + begin, end - begin)) end -= len;
  return bytes.substr(begin, end - begin);
}

std::vector<Span> SecretValueSpans(std::string_view source) {
  return JoinSpans(SegmentSpans(source), PieceSpans(source));
}

bool InSpans(const std::vector<Span>& spans, size_t pos) {
  for (const Span& s : spans) {
    if (pos >= s.pos && pos - s.pos < s.len) return true;
  }
  return false;
}

}  // namespace apisign::detail
