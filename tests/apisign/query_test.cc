#include "apisign/query.h"
#include "apisign/field_store.h"
#include "apisign/query_codec.h"
#include "apisign/query_internal.h"
#include "apisign/sign_internal.h"
#include "query_fields.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace apisign {
namespace {

using namespace std::string_literals;

using detail::BadEscapeText;
using detail::DecodeComponent;
using detail::JoinFirstValues;
using testing::Fields;
using testing::Sorted;

// The signing string's text of `q`, with nothing marked.
std::string Joined(const QueryValues& q) {
  return std::string(detail::View(JoinFirstValues(q, "", nullptr, nullptr)));
}

// `text` in a buffer of the kind the tool reads files into.
detail::SecretBytes Bytes(std::string_view text) {
  return detail::SecretBytes(text.begin(), text.end());
}

QueryValues Make(const Fields& f) { return testing::MakeFields(f); }

std::vector<std::string> SortedNames(const QueryValues& q) {
  std::vector<std::string> names;
  for (std::string_view n : FieldNames(q)) names.emplace_back(n);
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------
// DecodeComponent

TEST(DecodeComponent, DecodesEscapesAndBlanks) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"+", " "},
      {"a++b+", "a  b "},
      {"%41", "A"},
      {"%2b", "+"},
      {"%2B", "+"},      // an escaped "+" stays a plus, not a blank
      {"%252B", "%2B"},  // decoded once only
      {"%00", "\0"s},
      {"%ff", "\xff"},
      {"%FF", "\xff"},
      {"%7f%80", "\x7f\x80"},
      {"a%20b+c", "a b c"},
      {"%C3%A9", "\xC3\xA9"},
      {"%e4%B8%aD", "\xE4\xB8\xAD"},
      {"%26%3D%3B", "&=;"},
      {"\t\r\n \x80", "\t\r\n \x80"},  // other bytes pass through
  };
  for (const Case& c : cases) {
    std::string out = "left over";  // decoding replaces what was there
    std::string_view bad;
    EXPECT_TRUE(DecodeComponent(c.in, out, &bad)) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(DecodeComponent, ReportsFirstBadEscape) {
  struct Case {
    std::string in;
    size_t at;  // where the bad "%" stands in the input
    std::string bad;
  };
  const Case cases[] = {
      {"%", 0, "%"},           {"50%", 2, "%"},
      {"%4", 0, "%4"},         {"%zz1", 0, "%zz"},
      {"%4g1", 0, "%4g"},      {"%g4", 0, "%g4"},
      {"%+20", 0, "%+2"},      {"%%41", 0, "%%4"},
      {"%4%41", 0, "%4%"},  // the walk does not restart at the second "%"
      {"%41%", 3, "%"},     // good escapes before it are skipped
      {"%41%g", 3, "%g"},      {"+%2B%2x%zz", 4, "%2x"},
      {"a b%\t1", 3, "%\t1"},  {"%\xC3\xA9", 0, "%\xC3\xA9"},
      {"%\0\0"s, 0, "%\0\0"s},
  };
  for (const Case& c : cases) {
    std::string out;
    std::string_view bad;
    EXPECT_FALSE(DecodeComponent(c.in, out, &bad)) << c.in;
    EXPECT_EQ(bad, c.bad) << c.in;
    // The sequence is a view into the input, not into a temporary.
    EXPECT_EQ(bad.data(), c.in.data() + c.at) << c.in;
  }
}

// ---------------------------------------------------------------------------
// BadEscapeText: the sequence is shown quoted, so any bytes stay readable.

TEST(BadEscapeText, QuotesTheSequence) {
  struct Case {
    std::string seq;
    std::string text;
  };
  const Case cases[] = {
      {"%", R"(invalid URL escape "%")"},
      {"%zz", R"(invalid URL escape "%zz")"},
      {"%\t1", R"(invalid URL escape "%\t1")"},
      {"%\r\n", R"(invalid URL escape "%\r\n")"},
      {"%\"", R"(invalid URL escape "%\"")"},
      {"%\\", R"(invalid URL escape "%\\")"},
      {"%\0"s, R"(invalid URL escape "%\x00")"},
      {"%\x7f", R"(invalid URL escape "%\x7f")"},
      {"%\xC3\xA9", "invalid URL escape \"%\xC3\xA9\""},
      {"%\xE4\xB8", R"(invalid URL escape "%\xe4\xb8")"},
      {"%\xC2\xA0", R"(invalid URL escape "%\u00a0")"},
      {"%\xC2\xAD", R"(invalid URL escape "%\u00ad")"},
      {"%\xFF", R"(invalid URL escape "%\xff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(BadEscapeText(c.seq), c.text);
}

// ---------------------------------------------------------------------------
// ReadQuery and WriteQuery on clean input: the fields read, and the text
// written back from them.

struct CleanCase {
  std::string in;
  Fields fields;
  std::string out;
};

TEST(ReadQuery, CleanTextReadsAndWritesBack) {
  const CleanCase cases[] = {
      // Empty segments add nothing.
      {"", {}, ""},
      {"&", {}, ""},
      {"&&&", {}, ""},
      {"a=1&&b=2&", {{"a", {"1"}}, {"b", {"2"}}}, "a=1&b=2"},
      {"&b=2&a=1", {{"a", {"1"}}, {"b", {"2"}}}, "a=1&b=2"},
      // Missing "=" or empty parts.
      {"a", {{"a", {""}}}, "a="},
      {"a=", {{"a", {""}}}, "a="},
      {"=v", {{"", {"v"}}}, "=v"},
      {"=", {{"", {""}}}, "="},
      {"b=1&=v", {{"", {"v"}}, {"b", {"1"}}}, "=v&b=1"},
      {"a=b=c", {{"a", {"b=c"}}}, "a=b%3Dc"},
      // Repeated names keep their values in order.
      {"a=1&a=2&a=3", {{"a", {"1", "2", "3"}}}, "a=1&a=2&a=3"},
      {"a=&a=1", {{"a", {"", "1"}}}, "a=&a=1"},
      {"a=2&b=x&a=1", {{"a", {"2", "1"}}, {"b", {"x"}}}, "a=2&a=1&b=x"},
      // Names are compared after decoding.
      {"a=1&%61=2", {{"a", {"1", "2"}}}, "a=1&a=2"},
      {"a+b=c+d", {{"a b", {"c d"}}}, "a+b=c+d"},
      {"a%20b=c%20d", {{"a b", {"c d"}}}, "a+b=c+d"},
      {"a+b=1&a%20b=2&a b=3", {{"a b", {"1", "2", "3"}}}, "a+b=1&a+b=2&a+b=3"},
      {"%3D=1", {{"=", {"1"}}}, "%3D=1"},
      // Escapes of the separators are data.
      {"x=%2B", {{"x", {"+"}}}, "x=%2B"},
      {"x=%2b", {{"x", {"+"}}}, "x=%2B"},
      {"q=a%26b%3Dc%3Bd", {{"q", {"a&b=c;d"}}}, "q=a%26b%3Dc%3Bd"},
      {"a=1%3Bb=2", {{"a", {"1;b=2"}}}, "a=1%3Bb%3D2"},
      // Escaping on the way out.
      {"x=a%2cb", {{"x", {"a,b"}}}, "x=a%2Cb"},
      {"x=a,b", {{"x", {"a,b"}}}, "x=a%2Cb"},
      {"x=~", {{"x", {"~"}}}, "x=~"},
      {"x=AZaz09-._~", {{"x", {"AZaz09-._~"}}}, "x=AZaz09-._~"},
      {"x=*", {{"x", {"*"}}}, "x=%2A"},
      {"x=%25", {{"x", {"%"}}}, "x=%25"},
      {"x=/?#[]@!$'()",
       {{"x", {"/?#[]@!$'()"}}},
       "x=%2F%3F%23%5B%5D%40%21%24%27%28%29"},
      {"x=\xC3\xA9", {{"x", {"\xC3\xA9"}}}, "x=%C3%A9"},
      {"x=%FF", {{"x", {"\xFF"}}}, "x=%FF"},
      {"x=%00", {{"x", {"\0"s}}}, "x=%00"},
      {"%00=%00%00&%00a=1",
       {{"\0"s, {"\0\0"s}}, {"\0a"s, {"1"}}},
       "%00=%00%00&%00a=1"},
      // White space is ordinary data.
      {"a=1\r\nb=2", {{"a", {"1\r\nb=2"}}}, "a=1%0D%0Ab%3D2"},
      {" a\t= b", {{" a\t", {" b"}}}, "+a%09=+b"},
      // Sorted by decoded name.
      {"x!z=1&x+y=2", {{"x y", {"2"}}, {"x!z", {"1"}}}, "x+y=2&x%21z=1"},
  };
  for (const CleanCase& c : cases) {
    ReadResult r = ReadQuery(c.in);
    EXPECT_EQ(r.err, "") << c.in;
    EXPECT_EQ(Sorted(r.values), c.fields) << c.in;
    EXPECT_EQ(WriteQuery(r.values), c.out) << c.in;
  }
}

TEST(ReadQuery, NulBytesInsideTheText) {
  // A raw NUL does not end the text.
  ReadResult r = ReadQuery("a\0b=c\0&d=\0"s);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Sorted(r.values), (Fields{{"a\0b"s, {"c\0"s}}, {"d", {"\0"s}}}));
  EXPECT_EQ(WriteQuery(r.values), "a%00b=c%00&d=%00");
}

// ---------------------------------------------------------------------------
// ReadQuery failures: the failure text, and the clean segments still kept.

TEST(ReadQuery, Failures) {
  const std::string semi(kSemicolonFailure);
  struct Case {
    std::string in;
    std::string err;
    Fields fields;
  };
  const Case cases[] = {
      {"a=1;b=2", semi, {}},
      {";", semi, {}},
      {"&;&", semi, {}},
      {"a=1;b=2&c=3", semi, {{"c", {"3"}}}},
      {"c=3&a;", semi, {{"c", {"3"}}}},
      {"a=%zz;", semi, {}},  // the ";" is seen before the escape
      {"a=50%", R"(invalid URL escape "%")", {}},
      {"a=%4", R"(invalid URL escape "%4")", {}},
      {"a=%zz1", R"(invalid URL escape "%zz")", {}},
      {"a=%4g1", R"(invalid URL escape "%4g")", {}},
      {"a=%+20", R"(invalid URL escape "%+2")", {}},
      {"ab%4=1", R"(invalid URL escape "%4")", {}},  // the name ends at "="
      {"ab%=1", R"(invalid URL escape "%")", {}},
      {"a=%4&b=1", R"(invalid URL escape "%4")", {{"b", {"1"}}}},
      {"a=%\t1", R"(invalid URL escape "%\t1")", {}},
      // A name's bad escape comes before its value's.
      {"%zz=%yy", R"(invalid URL escape "%zz")", {}},
      // The first bad escape in the text is kept.
      {"a=%zz&b=%yy", R"(invalid URL escape "%zz")", {}},
      {"a=%yy&%zz", R"(invalid URL escape "%yy")", {}},
      // A semicolon anywhere wins over bad escapes, before or after it.
      {"a=%zz&b=1;2", semi, {}},
      {"a=1;2&b=%zz", semi, {}},
      {"a=%zz&b;&c=%yy&d=4", semi, {{"d", {"4"}}}},
      // A bad value adds nothing, not even its name.
      {"a=%yy", R"(invalid URL escape "%yy")", {}},
      {"a=1&a=%yy&a=2", R"(invalid URL escape "%yy")", {{"a", {"1", "2"}}}},
      {"ok=1&a=%zz&b=2&c",
       R"(invalid URL escape "%zz")",
       {{"ok", {"1"}}, {"b", {"2"}}, {"c", {""}}}},
  };
  for (const Case& c : cases) {
    ReadResult r = ReadQuery(c.in);
    EXPECT_EQ(r.err, c.err) << c.in;
    EXPECT_EQ(r.failure,
              c.err == semi ? Failure::kSemicolon : Failure::kBadEscape)
        << c.in;
    EXPECT_EQ(Sorted(r.values), c.fields) << c.in;
  }
}

// Where the reported bad escape stands, so the run can tell whether it lies
// inside a masked secret.
TEST(ReadQuery, BadEscapePosition) {
  constexpr size_t none = std::string_view::npos;
  const std::pair<std::string_view, size_t> cases[] = {
      {"a=%zz&b=%yy", 2}, {"%zz=%yy", 0},        {"a=1&a=%yy&a=2", 6},
      {"x=%41%g", 5},     {"a=%zz&b=1;2", none}, {"a=1", none},
  };
  for (const auto& [in, at] : cases) {
    EXPECT_EQ(ReadQuery(in).bad_escape_at, at) << in;
  }
}

// A plain model of reading: cut at each "&", refuse a segment with ";",
// split at the first "=", decode both parts byte by byte.
struct ModelResult {
  Fields fields;
  std::string err;
  size_t bad_escape_at = std::string_view::npos;
};

ModelResult ModelRead(std::string_view text) {
  ModelResult r;
  bool semicolon = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    const std::string_view seg = text.substr(pos, amp - pos);
    const size_t seg_at = pos;
    pos = amp + 1;
    if (seg.empty()) continue;
    if (seg.find(';') != std::string_view::npos) {
      semicolon = true;
      continue;
    }
    const size_t eq = seg.find('=');
    std::string parts[2] = {std::string(seg.substr(0, eq)),
                            eq == std::string_view::npos
                                ? std::string()
                                : std::string(seg.substr(eq + 1))};
    bool ok = true;
    for (int i = 0; i < 2 && ok; ++i) {
      std::string& part = parts[i];
      char* in = part.data();
      char* out = part.data();
      if (detail::DecodeInPlaceReference(&in, part.data() + part.size(), &out,
                                         false) != detail::Decoded::kOk) {
        ok = false;
        if (r.err.empty()) {
          const size_t at = static_cast<size_t>(in - part.data());
          const size_t part_at = seg_at + (i == 0 ? 0 : eq + 1);
          const std::string_view written = text.substr(part_at);
          r.err = BadEscapeText(
              written.substr(at, std::min<size_t>(3, part.size() - at)));
          r.bad_escape_at = part_at + at;
        }
      }
      part.resize(static_cast<size_t>(out - part.data()));
    }
    if (ok) r.fields[parts[0]].push_back(parts[1]);
  }
  if (semicolon) {
    r.err = kSemicolonFailure;
    r.bad_escape_at = std::string_view::npos;
  }
  return r;
}

// Segments of every kind with their "&", "=", escapes and ";" on each side
// of 64-byte block edges (the AVX-512 decoder takes 64 bytes at once): read
// as the plain model reads them, the same fields, the same failure text and
// the same bad escape position.
TEST(ReadQuery, SegmentsAroundBlockEdgesReadAsTheModel) {
  const std::string tails[] = {
      "",    "&",     "&&&",   "=",      "==",        "=v",          "k",
      "k=",  "k=v=w", "k=%41", "k=%4",   "k=%zz&q=1", "%zz=1",       "k%3D=%3D",
      "k=+", "k=a;b", "k;",    "k=%41%", "k=1&k=2",   "k=%4;&q=%yy", "&=&k",
  };
  // The first segment: a name alone, a name and a value, or escapes.
  const auto filler = [](size_t n, int kind) {
    std::string f;
    while (f.size() < n) {
      f += kind == 0 ? "x" : kind == 1 ? (f.empty() ? "f=" : "v") : "%41";
    }
    return f.substr(0, n);
  };
  for (size_t n : {0, 1, 2, 3, 60, 61, 62, 63, 64, 65, 66, 67, 125, 126, 127,
                   128, 129, 130}) {
    for (int kind : {0, 1, 2}) {
      for (const std::string& tail : tails) {
        for (const std::string& text :
             {filler(n, kind) + tail + "&z=9", filler(n, kind) + "&" + tail,
              filler(n, kind) + "&" + filler(n, kind) + "=" + tail}) {
          const ModelResult want = ModelRead(text);
          const ReadResult got = ReadQuery(text);
          ASSERT_EQ(got.err, want.err) << text;
          ASSERT_EQ(got.bad_escape_at, want.bad_escape_at) << text;
          ASSERT_EQ(Sorted(got.values), want.fields) << text;
        }
      }
    }
  }
  // And a few read out in full.
  const std::string x63(63, 'x');
  const ReadResult r = ReadQuery(x63 + "&a=%3D=&" + x63 + "=%4&b=%41");
  EXPECT_EQ(r.err, R"(invalid URL escape "%4")");
  EXPECT_EQ(r.bad_escape_at, 64 + 7 + 64);
  EXPECT_EQ(Sorted(r.values),
            (Fields{{x63, {""}}, {"a", {"=="}}, {"b", {"A"}}}));
}

// Reading in place: only the stretch given is read, positions count from
// its start, and the fields outlive the string they were read from.
TEST(ReadQuery, InPlaceReadsTheStretchGiven) {
  struct Case {
    std::string buffer;
    size_t pos;
    size_t count;
    Fields fields;
    size_t bad_escape_at;
  };
  constexpr size_t none = std::string_view::npos;
  const Case cases[] = {
      {"  a=%41&b  ", 2, 7, {{"a", {"A"}}, {"b", {""}}}, none},
      {"x=1&a=%4&b=2", 4, 8, {{"b", {"2"}}}, 2},
      {"a=1&b=2", 0, 3, {{"a", {"1"}}}, none},
      {"a=1", 3, 0, {}, none},
  };
  for (const Case& c : cases) {
    ReadResult r;
    { r = detail::ReadQuery(Bytes(c.buffer), c.pos, c.count); }
    EXPECT_EQ(Sorted(r.values), c.fields) << c.buffer;
    EXPECT_EQ(r.bad_escape_at, c.bad_escape_at) << c.buffer;
  }
}

// ---------------------------------------------------------------------------
// Field access

TEST(FieldAccess, FirstValue) {
  QueryValues q = Make({{"a", {"1", "2"}}, {"e", {"", "x"}}});
  EXPECT_EQ(FirstValue(q, "a"), "1");
  EXPECT_EQ(FirstValue(q, "e"), "");
  EXPECT_EQ(FirstValue(q, "missing"), "");
  EXPECT_EQ(FirstValue(q, "A"), "");  // names are case sensitive
}

TEST(FieldAccess, HasFieldAndValues) {
  QueryValues q = ReadQuery("a=1&e=&a=2&b=3&a=").values;
  SetField(q, "b", "x");  // a value set later
  struct Case {
    std::string_view name;
    bool has;
    std::vector<std::string_view> values;
  };
  // "e" has an empty value, which is there, unlike an absent name.
  const Case cases[] = {
      {"a", true, {"1", "2", ""}}, {"e", true, {""}}, {"b", true, {"x"}},
      {"missing", false, {}},      {"A", false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasField(q, c.name), c.has) << c.name;
    EXPECT_EQ(Values(q, c.name), c.values) << c.name;
  }
  DeleteField(q, "a");
  EXPECT_FALSE(HasField(q, "a"));
  EXPECT_TRUE(Values(q, "a").empty());
  SetField(q, "a", "again");
  EXPECT_EQ(Values(q, "a"), std::vector<std::string_view>{"again"});
}

TEST(FieldAccess, FieldNamesInNameOrder) {
  QueryValues q = ReadQuery("b=1&a=2&b=3").values;
  SetField(q, "z", "");
  SetField(q, "c", "");
  SetField(q, "\xff", "");
  SetField(q, "", "");
  EXPECT_EQ(FieldNames(q),
            (std::vector<std::string_view>{"", "a", "b", "c", "z", "\xff"}));
}

TEST(Describe, EveryFailureHasItsOwnLine) {
  const Failure all[] = {Failure::kNone,      Failure::kBadEscape,
                         Failure::kSemicolon, Failure::kMissingSecret,
                         Failure::kMissingT,  Failure::kTokenGiven};
  std::vector<std::string_view> texts;
  for (Failure f : all) {
    const std::string_view text = Describe(f);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), std::string_view::npos);
    texts.push_back(text);
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end());
  EXPECT_EQ(Describe(Failure::kMissingT),
            "the query has no field `t` with a value");
}

TEST(FieldAccess, SetFieldReplacesEveryValue) {
  QueryValues q = ReadQuery("a=1&a=2&a=3&b=4").values;
  SetField(q, "a", "x");
  SetField(q, "new", "");
  SetField(q, "\0"s, "z");
  EXPECT_EQ(
      Sorted(q),
      (Fields{{"\0"s, {"z"}}, {"a", {"x"}}, {"b", {"4"}}, {"new", {""}}}));
  EXPECT_EQ(WriteQuery(q), "%00=z&a=x&b=4&new=");
}

TEST(FieldAccess, DeleteField) {
  QueryValues q = ReadQuery("a=1&a=2&b=3&=4").values;
  DeleteField(q, "a");
  DeleteField(q, "missing");
  EXPECT_EQ(Sorted(q), (Fields{{"", {"4"}}, {"b", {"3"}}}));
  DeleteField(q, "");
  EXPECT_EQ(WriteQuery(q), "b=3");
}

TEST(FieldAccess, FieldNamesListsEachNameOnce) {
  QueryValues q = ReadQuery("b=1&a=2&b=3&=4&a").values;
  EXPECT_EQ(SortedNames(q), (std::vector<std::string>{"", "a", "b"}));
  EXPECT_TRUE(FieldNames(QueryValues{}).empty());
}

// ---------------------------------------------------------------------------
// WriteQuery on fields built directly

TEST(WriteQuery, OrdersNamesByUnsignedBytes) {
  struct Case {
    Fields fields;
    std::string out;
  };
  const Case cases[] = {
      {{{"b", {"1"}}, {"B", {"2"}}, {"a", {"3"}}, {"_x", {"4"}}},
       "B=2&_x=4&a=3&b=1"},
      {{{"token", {"1"}}, {"t", {"2"}}}, "t=2&token=1"},
      {{{"ab", {""}}, {"a", {""}}, {"a\0"s, {""}}}, "a=&a%00=&ab="},
      // Bytes from 0x80 up sort after ASCII.
      {{{"\x80", {"1"}}, {"z", {"2"}}, {"\xFF", {"3"}}, {"\x7F", {"4"}}},
       "z=2&%7F=4&%80=1&%FF=3"},
  };
  for (const Case& c : cases) EXPECT_EQ(WriteQuery(Make(c.fields)), c.out);
}

// Enough names for the sort to work a byte at a time, many of them alike in
// their first eight bytes or more (where the sort falls back on whole
// names), with bytes from all over the range and names that are prefixes
// of others. Both texts made in name order must agree with std::map's.
TEST(WriteQuery, OrdersManyNamesSharingLongPrefixes) {
  std::mt19937 rng(2024);
  const std::string alphabet =
      "\x00\x01"
      "a"
      "\x7f\x80\xff"s;
  const std::string stems[] = {"", "k", "prefix__", "prefix__prefix__"};
  Fields model;
  for (int i = 0; i < 3000; ++i) {
    std::string name = stems[rng() % 4];
    for (unsigned len = rng() % 11; len > 0; --len)
      name.push_back(alphabet[rng() % alphabet.size()]);
    model[name].push_back(std::to_string(i));
  }
  std::string written;
  std::string joined;
  for (const auto& [name, values] : model) {
    if (!joined.empty()) joined += '&';
    joined += name + "=" + values.front();
    for (const std::string& v : values) {
      if (!written.empty()) written += '&';
      written += name + "=" + v;
    }
  }
  // Into the map in a shuffled order, not the model's.
  std::vector<std::pair<std::string, std::vector<std::string>>> shuffled(
      model.begin(), model.end());
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  const QueryValues q = testing::MakeFields(shuffled);
  EXPECT_EQ(Joined(q), joined);
  ReadResult back = ReadQuery(WriteQuery(q));
  ASSERT_EQ(back.err, "");
  EXPECT_EQ(Sorted(back.values), model);
  // Only the escapes tell the written text from the joined one.
  std::string unescaped;
  ASSERT_TRUE(DecodeComponent(WriteQuery(q), unescaped, nullptr));
  EXPECT_EQ(unescaped, written);
}

// Values of every length up to a few hundred bytes, each byte value at
// every position, against escaping done the plain way, one byte at a time.
TEST(WriteQuery, EscapesValuesOfEveryLength) {
  auto escape = [](std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out.push_back(ch);
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out += {'%', kHex[c >> 4], kHex[c & 15]};
      }
    }
    return out;
  };
  for (size_t n = 0; n <= 600; ++n) {
    for (int shift = 0; shift < 256; shift += n < 70 ? 3 : 37) {
      std::string v;
      for (size_t i = 0; i < n; ++i)
        v.push_back(static_cast<char>((i * 37 + shift) % 256));
      ASSERT_EQ(WriteQuery(Make({{"a", {v}}})), "a=" + escape(v)) << n;
    }
    const std::string plain(n, 'p');  // no byte needs an escape
    ASSERT_EQ(WriteQuery(Make({{"a", {plain}}})), "a=" + plain) << n;
  }
}

// Removed and replaced fields leave nothing behind, in particular no "&"
// out of place, whether or not a name came more than once.
TEST(WriteQuery, RemovedFieldsWriteNothing) {
  struct Case {
    std::string in;
    std::vector<std::string> removed;
    std::string out;
  };
  const Case cases[] = {
      {"a=1", {"a"}, ""},
      {"a=1&b=1", {"a"}, "b=1"},
      {"a=1&b=2&c=3", {"b"}, "a=1&c=3"},
      {"a=1&b=2&c=3", {"c", "a"}, "b=2"},
      {"a=1&b=2&a=3", {"a"}, "b=2"},
      {"a=1&b=2&a=3&c=4&b=5", {"b"}, "a=1&a=3&c=4"},
      {"a=1&a=2", {"a"}, ""},
  };
  for (const Case& c : cases) {
    QueryValues q = ReadQuery(c.in).values;
    for (const std::string& name : c.removed) DeleteField(q, name);
    EXPECT_EQ(WriteQuery(q), c.out) << c.in;
    std::string joined;
    for (const auto& [name, values] : Sorted(q)) {
      if (!joined.empty()) joined += '&';
      joined.append(name).append("=").append(values.front());
    }
    EXPECT_EQ(Joined(q), joined) << c.in;
  }
  // Replaced: the new value takes the old ones' place in the order.
  QueryValues q = ReadQuery("b=1&a=2&b=3&c=4").values;
  SetField(q, "b", "x");
  EXPECT_EQ(WriteQuery(q), "a=2&b=x&c=4");
  SetField(q, "a", "y");
  SetField(q, "0", "z");
  SetField(q, "d", "w");
  EXPECT_EQ(WriteQuery(q), "0=z&a=y&b=x&c=4&d=w");
  EXPECT_EQ(Joined(q), "0=z&a=y&b=x&c=4&d=w");
}

// ---------------------------------------------------------------------------
// Whatever WriteQuery writes reads back to the same fields, with no failure.

std::string AllBytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

TEST(RoundTrip, WrittenTextReadsBackTheSameFields) {
  const std::string all = AllBytes();
  Fields one_byte_names;
  for (int b = 0; b < 256; ++b) {
    std::string byte(1, static_cast<char>(b));
    one_byte_names[byte] = {byte, byte + byte, ""};
  }
  const Fields sets[] = {
      {{all, {all, "", all + all}}},
      one_byte_names,
      {{"", {"", "&", "=", ";", "%", "+", " ", "%25", "%zz", "a=b&c;d"}}},
      {{"a", {"1"}},
       {"a ", {"2"}},
       {"a+", {"3"}},
       {"a\0"s, {"4"}},
       {"a%", {"5"}},
       {"a&b", {"6"}},
       {"a=b", {"7"}},
       {"a;b", {"8"}}},
      {{"\r\n", {"\t", "\x7f\x80\xff"}}, {"\xC3\xA9", {"\xE4\xB8\xAD"}}},
  };
  for (const Fields& f : sets) {
    std::string text = WriteQuery(Make(f));
    ReadResult r = ReadQuery(text);
    EXPECT_EQ(r.err, "") << text;
    EXPECT_EQ(Sorted(r.values), f) << text;
    EXPECT_EQ(WriteQuery(r.values), text);
  }
}

// ---------------------------------------------------------------------------
// Large inputs

// How the text of AgreesWithAnOrderedMap is made: each name is `prefix`
// and a number, each value a number and `padding`.
struct MapCase {
  const char* prefix;
  size_t padding;
  unsigned changed_names = 3000;  // the changes draw names from [0, this)
  int read = 20000;               // fields read first
  uint64_t narrow_end = 0;        // if not 0, the container's narrow end
};

class QueryValuesTest : public ::testing::TestWithParam<MapCase> {};

// Short segments, read through the index; longer ones, read without
// lookups, the sort finding the repeated names, with names of a few bytes
// or sharing their first eight; records wide from the text read on, and
// records that widen as the values set grow.
INSTANTIATE_TEST_SUITE_P(Shapes, QueryValuesTest,
                         ::testing::Values(MapCase{"n", 0}, MapCase{"n", 20},
                                           MapCase{"name_of_a_field_", 20},
                                           MapCase{"n", 0, 30000},
                                           MapCase{"n", 0, 30000, 0},
                                           MapCase{"n", 0, 3000, 20000, 64},
                                           MapCase{"n", 0, 30000, 0, 4096}));

// QueryValues against std::map under a random mix of replacing, removing
// and looking up fields read from a text with many repeated names, before
// and after the names are sorted, with the written text checked at the end.
// Changes to names never read (the shapes of 30000 names) go to the order's
// tail, through its hash once it is long, and merge into the order; where
// nothing was read, the dead set later are compacted away again and again.
TEST_P(QueryValuesTest, AgreesWithAnOrderedMap) {
  std::mt19937 rng(12345);
  // Few distinct names, so that the same ones come back after removing;
  // the empty name and a NUL byte included.
  auto random_name = [&](unsigned range) {
    const unsigned k = rng() % range;
    std::string name;
    if (k != 0) name.append(GetParam().prefix).append(std::to_string(k));
    if (k % 97 == 1) name.push_back('\0');
    return name;
  };
  std::string text;
  Fields model;
  for (int i = 0; i < GetParam().read; ++i) {
    const std::string name = random_name(3000);
    const std::string value =
        std::to_string(i) + std::string(GetParam().padding, 'v');
    model[name].push_back(value);
    text.append(testing::PlainEscape(name)).append("=").append(value);
    text.push_back('&');
  }
  QueryValues q;
  if (GetParam().narrow_end != 0) {
    detail::Store(q).SetNarrowEnd(GetParam().narrow_end);
  }
  ASSERT_EQ(
      detail::ReadQueryInto(detail::Store(q), Bytes(text), 0, text.size()).err,
      "");
  ASSERT_EQ(Sorted(q), model);
  for (int step = 0; step < 40000; ++step) {
    const std::string name = random_name(GetParam().changed_names);
    if (step % 8000 == 0) {
      ASSERT_EQ(Sorted(q), model) << step;
      // Each name once, with its first value.
      std::string joined;
      std::vector<std::string> names;
      for (const auto& [name, values] : model) {
        joined.append(name).append("=").append(values.front()).append("&");
        names.push_back(name);
      }
      if (!joined.empty()) joined.pop_back();
      ASSERT_EQ(Joined(q), joined) << step;
      // In name order as they come, names set later among them.
      const std::vector<std::string_view> listed = FieldNames(q);
      ASSERT_EQ(std::vector<std::string>(listed.begin(), listed.end()), names)
          << step;
    }
    switch (rng() % 4) {
      case 0: {
        const std::string value = std::to_string(step) + "v";
        SetField(q, name, value);
        model[name] = {value};
        break;
      }
      case 1:
        DeleteField(q, name);
        model.erase(name);
        break;
      default: {
        const auto want = model.find(name);
        ASSERT_EQ(FirstValue(q, name),
                  want == model.end() ? "" : want->second.front())
            << step;
        ASSERT_EQ(detail::Store(q).Find(name) == detail::FieldStore::kNoField,
                  want == model.end())
            << step;
        ASSERT_EQ(HasField(q, name), want != model.end()) << step;
        const std::vector<std::string_view> values = Values(q, name);
        ASSERT_EQ(
            std::vector<std::string>(values.begin(), values.end()),
            want == model.end() ? std::vector<std::string>() : want->second)
            << step;
      }
    }
    ASSERT_EQ(q.size(), model.size()) << step;
  }
  ASSERT_EQ(Sorted(q), model);
  if (GetParam().narrow_end != 0) {
    EXPECT_TRUE(detail::Store(q).Wide());
  }

  // Written in name order, every value, whatever order they were read in.
  std::string want;
  for (const auto& [name, values] : model) {
    for (const std::string& v : values) {
      if (!want.empty()) want += '&';
      const size_t nul = name.find('\0');
      want.append(name, 0, nul);
      if (nul != std::string::npos) want.append("%00");
      want.push_back('=');
      want.append(v);
    }
  }
  EXPECT_EQ(WriteQuery(q), want);
}

TEST(LargeInput, ManyRepeatedNames) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "a=1&";
  ReadResult r = ReadQuery(text);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.values.size(), 1u);
  EXPECT_EQ(Sorted(r.values).at("a"), std::vector<std::string>(100000, "1"));
  text.pop_back();  // written back without the trailing "&"
  EXPECT_EQ(WriteQuery(r.values), text);
}

TEST(LargeInput, MultiMegabyteValues) {
  // Plain bytes, blanks and every escape in long values.
  std::string plain(8 << 20, 'x');
  std::string mixed;
  for (int i = 0; i < (4 << 20); ++i) mixed.push_back(static_cast<char>(i * 7));
  QueryValues q = Make({{"p", {plain}}, {"m", {mixed, plain}}});
  std::string text = WriteQuery(q);
  ReadResult r = ReadQuery(text);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(Sorted(r.values) == Sorted(q));  // too large to print on failure

  std::string blanks = "v=" + std::string(3 << 20, '+');
  r = ReadQuery(blanks);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(FirstValue(r.values, "v") == std::string(3 << 20, ' '));

  // A bad escape at the very end of a long value.
  r = ReadQuery("a=1&v=" + plain + "%4");
  EXPECT_EQ(r.err, R"(invalid URL escape "%4")");
  EXPECT_EQ(Sorted(r.values), (Fields{{"a", {"1"}}}));
}

// Names of a gigabyte and more, and fields past 4 GiB of text: their
// records are two words, with 64-bit positions. These need several
// gigabytes of memory and a few seconds, so they run only with
// API_HUGE_TESTS set.
TEST(HugeInput, GigabyteNamesAndFieldsPastFourGiB) {
  if (std::getenv("API_HUGE_TESTS") == nullptr) {
    GTEST_SKIP() << "set API_HUGE_TESTS=1 to run";
  }
  {
    const std::string longest((size_t{1} << 30) - 2, 'n');  // kept in place
    const std::string longer = longest + "nn";              // kept aside
    std::string text = "a=1&" + longer + "=v&b=2&" + longest + "=ww&c=3";
    ReadResult r = detail::ReadQuery(Bytes(text), 0, text.size());
    ASSERT_EQ(r.err, "");
    QueryValues& q = r.values;
    ASSERT_EQ(q.size(), 5u);
    EXPECT_TRUE(FirstValue(q, longer) == "v");
    EXPECT_TRUE(FirstValue(q, longest) == "ww");
    EXPECT_EQ(FirstValue(q, "b"), "2");
    EXPECT_EQ(FirstValue(q, "c"), "3");
    EXPECT_TRUE(WriteQuery(q) ==
                "a=1&b=2&c=3&" + longest + "=ww&" + longer + "=v");
  }
  {
    // A value of over 4 GiB, fields after it, then names that come again.
    const size_t big = (size_t{1} << 32) + 5;
    std::string text = "a=1&v=";
    text.append(big, 'x');
    text += "&b=2&c=3&a=4&v=5&b=";
    ReadResult r = detail::ReadQuery(Bytes(text), 0, text.size());
    ASSERT_EQ(r.err, "");
    QueryValues& q = r.values;
    ASSERT_EQ(q.size(), 4u);
    const std::string_view v = FirstValue(q, "v");
    EXPECT_EQ(v.size(), big);
    EXPECT_EQ(v.find_first_not_of('x'), std::string_view::npos);
    EXPECT_EQ(FirstValue(q, "b"), "2");
    EXPECT_EQ(FirstValue(q, "c"), "3");
    std::vector<std::string> values;  // every value in name order, the
                                      // long one by size
    const detail::FieldStore& store = detail::Store(q);
    store.ForEachValue(
        [&](detail::FieldStore::FieldId f, std::string_view value) {
          values.push_back(std::string(store.Name(f)) + "=" +
                           (value.size() > 100 ? std::to_string(value.size())
                                               : std::string(value)));
        });
    EXPECT_EQ(values,
              (std::vector<std::string>{"a=1", "a=4", "b=2", "b=", "c=3",
                                        "v=" + std::to_string(big), "v=5"}));
    SetField(q, "token", "t");
    DeleteField(q, "v");
    EXPECT_EQ(FirstValue(q, "token"), "t");
    EXPECT_EQ(WriteQuery(q), "a=1&a=4&b=2&b=&c=3&token=t");
  }
}

// A text that ends just short of FieldStore::kNarrowEnd is read into
// records of one word, one that ends there into records of two; values set
// until the side store passes it widen the records. (API_HUGE_TESTS.)
TEST(HugeInput, RecordsEitherSideOfTheNarrowEnd) {
  if (std::getenv("API_HUGE_TESTS") == nullptr) {
    GTEST_SKIP() << "set API_HUGE_TESTS=1 to run";
  }
  constexpr size_t kEnd = detail::FieldStore::kNarrowEnd;
  for (const size_t size : {kEnd - 1, kEnd}) {
    std::string text = "a=1&v=";
    text.append(size - text.size() - 4, 'x');
    text += "&b=";
    text.push_back(size == kEnd ? '2' : '&');
    ASSERT_EQ(text.size(), size);
    ReadResult r = detail::ReadQuery(Bytes(text), 0, text.size());
    std::string().swap(text);
    ASSERT_EQ(r.err, "");
    const QueryValues& q = r.values;
    EXPECT_EQ(detail::Store(q).Wide(), size == kEnd);
    EXPECT_EQ(FirstValue(q, "v").size(), size - 10);
    EXPECT_EQ(FirstValue(q, "b"), size == kEnd ? "2" : "");
    EXPECT_EQ(FieldNames(q), (std::vector<std::string_view>{"a", "b", "v"}));
  }
  QueryValues q = ReadQuery("a=1&b=2").values;
  const std::string half(kEnd / 2 - 8, 'y');
  SetField(q, "c", half);
  SetField(q, "d", half);
  EXPECT_FALSE(detail::Store(q).Wide());
  SetField(q, "e", "zzzzzzzzzzzzzzzz");  // the side store ends past 2 GiB
  EXPECT_TRUE(detail::Store(q).Wide());
  DeleteField(q, "a");
  SetField(q, "c", "short");
  EXPECT_EQ(FirstValue(q, "b"), "2");
  EXPECT_EQ(FirstValue(q, "c"), "short");
  EXPECT_TRUE(FirstValue(q, "d") == half);
  EXPECT_EQ(FirstValue(q, "e"), "zzzzzzzzzzzzzzzz");
  EXPECT_EQ(q.size(), 4u);
}

// An escape, a bad escape or a ";" after every length of plain run up to a
// few kilobytes, in a name and in a value: long parts are decoded in pieces,
// and what stands across the end of a piece must read as it does anywhere.
TEST(LargeInput, EscapesAfterRunsOfEveryLength) {
  for (size_t n = 0; n <= 3100; ++n) {
    std::string run;  // "x+x+...": its blanks must come out too
    for (size_t i = 0; i < n; ++i) run.push_back(i % 2 ? '+' : 'x');
    std::string plain = run;
    std::replace(plain.begin(), plain.end(), '+', ' ');
    const std::string clean = run + "%41+%7e";
    const std::string want = plain + "A ~";
    ReadResult r = ReadQuery(clean + "=" + clean + "&b=" + clean);
    ASSERT_EQ(r.err, "") << n;
    ASSERT_TRUE(Sorted(r.values).at(want) == std::vector<std::string>{want})
        << n;
    ASSERT_TRUE(FirstValue(r.values, "b") == want) << n;

    for (const std::string& bad : {run + "%4", run + "%4g", run + "%"}) {
      r = ReadQuery("a=" + bad + "&b=1");
      ASSERT_EQ(r.err, BadEscapeText(bad.substr(n))) << n;
      ASSERT_EQ(Sorted(r.values), (Fields{{"b", {"1"}}})) << n;
      r = ReadQuery(bad + "=1&b=1");
      ASSERT_EQ(r.err, BadEscapeText(bad.substr(n))) << n;
    }
    r = ReadQuery("a=" + run + "%4;" + "&b=1");
    ASSERT_EQ(r.err, kSemicolonFailure) << n;
    ASSERT_EQ(Sorted(r.values), (Fields{{"b", {"1"}}})) << n;
  }
}

}  // namespace
}  // namespace apisign
