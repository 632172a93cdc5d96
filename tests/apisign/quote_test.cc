/*
 * Checks that quoting arbitrary bytes as a C-style literal, and reading that literal back, are
 * exact inverses. A fixed table pins the expected output and is run in both directions, and
 * separate tests cover the printable/non-printable boundary and the literals the reader must
 * refuse. The last tests have no expected strings: they feed exhaustive short texts and seeded
 * random texts through one helper, which checks quote, unquote and quote again. Those loops rely
 * on the helper's fatal assertions and ask after a call whether one has failed.
 */
#include "apisign/quote.h"
#include "reference.h"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace apisign::detail {
namespace {

using namespace std::string_view_literals;

// One row of the table. The views point at string literals, which live for the whole program, so
// copying a row into a test parameter is fine.
struct QuoteCase {
  // Becomes the test's name once CaseName has replaced its punctuation, so two rows must still
  // differ after that: gtest refuses duplicate parameter names.
  std::string_view name;
  // Input bytes. The sv suffix keeps the full length, so "a\0b"sv is three bytes rather than
  // stopping at the NUL. A \x escape in a literal takes every hex digit that follows, which is why
  // rows with 'A' or 'b' after such a byte are split into adjacent literals.
  std::string_view text;
  // Expected result with its surrounding quotes. Raw literals spell escapes out, so \x80 there is
  // four characters; rows whose bytes must pass through unchanged use ordinary literals, where
  // \xc3 is one byte.
  std::string_view quoted;
};

// Every escape form and every kind of byte that is not UTF-8.
constexpr QuoteCase kQuoteCases[] = {
    {"empty", ""sv, R"("")"sv},
    {"plain", "abc xyz"sv, R"("abc xyz")"sv},
    {"quote and backslash", R"(a"b\c)"sv, R"("a\"b\\c")"sv},
    {"only escapes needing a backslash", R"("\)"sv, R"("\"\\")"sv},
    {"printable ASCII edges", " ~"sv, R"(" ~")"sv},
    {"named controls", "\a\b\f\n\r\t\v"sv, R"("\a\b\f\n\r\t\v")"sv},
    {"NUL", "a\0b"sv, R"("a\x00b")"sv},
    {"other C0 controls", "\x01\x1b\x1f"sv, R"("\x01\x1b\x1f")"sv},
    {"DEL", "\x7f"sv, R"("\x7f")"sv},

    // Printable non-ASCII stays as its own bytes.
    {"e acute", "caf\xc3\xa9"sv, "\"caf\xc3\xa9\""sv},
    {"CJK", "\xe4\xb8\xad"sv, "\"\xe4\xb8\xad\""sv},
    {"emoji U+1F600", "\xf0\x9f\x98\x80"sv, "\"\xf0\x9f\x98\x80\""sv},
    {"combining U+0301 after e", "e\xcc\x81"sv, "\"e\xcc\x81\""sv},
    {"combining U+0301 alone", "\xcc\x81"sv, "\"\xcc\x81\""sv},
    {"U+07FF, last 2-byte", "\xdf\xbf"sv, "\"\xdf\xbf\""sv},
    {"U+0800, first 3-byte", "\xe0\xa0\x80"sv, "\"\xe0\xa0\x80\""sv},
    {"U+FFFD", "\xef\xbf\xbd"sv, "\"\xef\xbf\xbd\""sv},
    {"U+10000, first 4-byte", "\xf0\x90\x80\x80"sv, "\"\xf0\x90\x80\x80\""sv},

    // Valid UTF-8, not printable.
    {"U+0080 C1 control", "\xc2\x80"sv, R"("\u0080")"sv},
    {"U+009F C1 control", "\xc2\x9f"sv, R"("\u009f")"sv},
    {"U+00A0 no-break space", "\xc2\xa0"sv, R"("\u00a0")"sv},
    {"U+00AD soft hyphen", "\xc2\xad"sv, R"("\u00ad")"sv},
    {"U+0378 unassigned", "\xcd\xb8"sv, R"("\u0378")"sv},
    {"U+200B zero width space", "\xe2\x80\x8b"sv, R"("\u200b")"sv},
    {"U+2028 line separator", "\xe2\x80\xa8"sv, R"("\u2028")"sv},
    {"U+2029 paragraph separator", "\xe2\x80\xa9"sv, R"("\u2029")"sv},
    {"U+3000 ideographic space", "\xe3\x80\x80"sv, R"("\u3000")"sv},
    {"U+D7FF just below surrogates", "\xed\x9f\xbf"sv, R"("\ud7ff")"sv},
    {"U+E000 private use", "\xee\x80\x80"sv, R"("\ue000")"sv},
    {"U+FEFF byte order mark", "\xef\xbb\xbf"sv, R"("\ufeff")"sv},
    {"U+FFFF noncharacter", "\xef\xbf\xbf"sv, R"("\uffff")"sv},
    {"U+E0001 language tag", "\xf3\xa0\x80\x81"sv, R"("\U000e0001")"sv},
    {"U+F0000 private use", "\xf3\xb0\x80\x80"sv, R"("\U000f0000")"sv},
    {"U+10FFFF", "\xf4\x8f\xbf\xbf"sv, R"("\U0010ffff")"sv},

    // Not UTF-8: one \x per byte, resuming at the next byte.
    {"lone continuation", "\x80"sv, R"("\x80")"sv},
    {"continuations between ASCII",
     "a\x80\xbf"
     "b"sv,
     R"("a\x80\xbfb")"sv},
    {"truncated 2-byte at end", "a\xc3"sv, R"("a\xc3")"sv},
    {"truncated 3-byte at end", "\xe4\xb8"sv, R"("\xe4\xb8")"sv},
    {"truncated 4-byte at end", "\xf0\x9f\x98"sv, R"("\xf0\x9f\x98")"sv},
    {"truncated 2-byte then ASCII",
     "\xc3"
     "A"sv,
     R"("\xc3A")"sv},
    {"truncated 3-byte then ASCII",
     "\xe4\xb8"
     "A"sv,
     R"("\xe4\xb8A")"sv},
    {"truncated 4-byte then ASCII",
     "\xf0\x9f\x98"
     "A"sv,
     R"("\xf0\x9f\x98A")"sv},
    {"truncated then a valid character", "\xe4\xc3\xa9"sv,
     "\"\\xe4\xc3\xa9\""sv},
    {"truncated then a quote", "\xc3\""sv, R"("\xc3\"")"sv},
    {"overlong C0 80", "\xc0\x80"sv, R"("\xc0\x80")"sv},
    {"overlong C1 BF", "\xc1\xbf"sv, R"("\xc1\xbf")"sv},
    {"overlong E0 80 80", "\xe0\x80\x80"sv, R"("\xe0\x80\x80")"sv},
    {"overlong E0 9F BF", "\xe0\x9f\xbf"sv, R"("\xe0\x9f\xbf")"sv},
    {"overlong F0 8F BF BF", "\xf0\x8f\xbf\xbf"sv, R"("\xf0\x8f\xbf\xbf")"sv},
    {"surrogate ED A0 80", "\xed\xa0\x80"sv, R"("\xed\xa0\x80")"sv},
    {"surrogate ED BF BF", "\xed\xbf\xbf"sv, R"("\xed\xbf\xbf")"sv},
    {"above U+10FFFF", "\xf4\x90\x80\x80"sv, R"("\xf4\x90\x80\x80")"sv},
    {"F5 lead", "\xf5\x80\x80\x80"sv, R"("\xf5\x80\x80\x80")"sv},
    {"F8 to FF", "\xf8\xfb\xfc\xfe\xff"sv, R"("\xf8\xfb\xfc\xfe\xff")"sv},

    // What a bad query escape looks like in its failure message.
    {"percent then half a character", "%\xe4\xb8"sv, R"("%\xe4\xb8")"sv},
    {"percent then a character", "%\xc3\xa9"sv, "\"%\xc3\xa9\""sv},
    {"percent then tab", "%\t1"sv, R"("%\t1")"sv},
};

class QuoteTextTest : public testing::TestWithParam<QuoteCase> {};

// Runs each row forwards, then reads back the expected literal instead of QuoteText's result, so a
// fault in one direction can't hide one in the other.
TEST_P(QuoteTextTest, Quotes) {
  const QuoteCase& c = GetParam();
  EXPECT_EQ(QuoteText(c.text), c.quoted);
  std::string back;
  ASSERT_TRUE(UnquoteText(c.quoted, &back)) << c.quoted;
  EXPECT_EQ(back, c.text);
}

// gtest accepts only ASCII letters, digits and underscores in these names. "U+07FF, last 2-byte"
// becomes "U_07FF__last_2_byte".
std::string CaseName(const testing::TestParamInfo<QuoteCase>& info) {
  std::string name;
  for (char ch : info.param.name) {
    // Plain range comparisons don't depend on the locale and are well defined for a negative char,
    // which std::isalnum is not.
    const bool alnum = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') ||
                       (ch >= 'A' && ch <= 'Z');
    name += alnum ? ch : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, QuoteTextTest, testing::ValuesIn(kQuoteCases),
                         CaseName);

// Rows sit on both sides of a change where possible, such as 0xD7A3 and 0xD7A4. U+0020 is the one
// space separator here expected to be printable. The rows marked Cn depend on the Unicode data in
// use: a code point assigned later would change its expected value.
TEST(IsPrintableTest, KnownCategoriesAtRangeEdges) {
  struct Case {
    // Not limited to real code points: the final row goes past U+10FFFF, and IsPrintable must
    // answer false there too.
    char32_t c;
    bool printable;
  };
  constexpr Case kCases[] = {
      {0x00, false},     {0x1F, false},       {0x20, true},     // Cc | Zs space
      {0x7E, true},      {0x7F, false},                         // Sm ~ | Cc
      {0x9F, false},     {0xA0, false},       {0xA1, true},     // Cc | Zs | Po
      {0xAC, true},      {0xAD, false},       {0xAE, true},     // Sm | Cf | So
      {0x01C5, true},                                           // Lt
      {0x0377, true},    {0x0378, false},     {0x037A, true},   // Ll | Cn | Lm
      {0x0301, true},    {0x20DD, true},      {0x0903, true},   // Mn, Me, Mc
      {0x2160, true},    {0x00B2, true},                        // Nl, No
      {0x00AB, true},    {0x00BB, true},      {0x203F, true},   // Pi, Pf, Pc
      {0x1680, false},   {0x2000, false},     {0x3000, false},  // Zs
      {0x2028, false},   {0x2029, false},                       // Zl, Zp
      {0x200B, false},   {0x200D, false},     {0xFEFF, false},  // Cf
      {0x3400, true},    {0x4DBF, true},                        // CJK Ext A
      {0x4E00, true},    {0x9FFF, true},                        // CJK
      {0xABFF, false},   {0xAC00, true},                        // Cn | Hangul
      {0xD7A3, true},    {0xD7A4, false},                       // Hangul | Cn
      {0xD800, false},   {0xDBFF, false},     {0xDC00, false},  // Cs
      {0xDFFF, false},   {0xE000, false},     {0xF8FF, false},  // Cs | Co
      {0xF900, true},                                           // CJK compat
      {0xFFFC, true},    {0xFFFD, true},                        // So
      {0xFFFE, false},   {0xFFFF, false},                       // Cn
      {0x10000, true},   {0x1F600, true},                       // Lo, So
      {0x17000, true},   {0x187F7, true},     {0x187F8, false},   // Tangut | Cn
      {0x20000, true},   {0x2A6DF, true},     {0x2A6E0, false},   // Ext B | Cn
      {0x323AF, true},   {0x323B0, false},                        // Ext H | Cn
      {0xE0001, false},  {0xE0100, true},                         // Cf | Mn
      {0xE01EF, true},   {0xE01F0, false},                        // Mn | Cn
      {0xF0000, false},  {0x10FFFD, false},   {0x10FFFF, false},  // Co | Cn
      {0x110000, false}, {0xFFFFFFFF, false},                     // no such
  };
  for (const Case& c : kCases) {
    // The cast makes the value print as a hex number; since C++20, streaming a char32_t to a
    // narrow stream does not compile.
    EXPECT_EQ(IsPrintable(c.c), c.printable)
        << "U+" << std::hex << static_cast<std::uint32_t>(c.c);
  }
}

TEST(UnquoteTextTest, ReadsEitherHexCase) {
  std::string out;
  ASSERT_TRUE(UnquoteText(R"("\xAB\u00E9\U0001F600")", &out));
  EXPECT_EQ(out, "\xab\xc3\xa9\xf0\x9f\x98\x80");
}

// The rows cover missing, shared or early quotes, a backslash that consumes the closing quote, an
// unknown escape, too few or bad hex digits, and escapes naming surrogates or values above
// U+10FFFF.
TEST(UnquoteTextTest, RejectsWhatIsNotALiteral) {
  constexpr std::string_view kBad[] = {
      "",
      R"(")",
      "abc",
      R"("abc)",
      R"(abc")",
      R"("a"b")",
      R"("\")",
      R"("\q")",
      R"("\x4")",
      R"("\x4g")",
      R"("\u12")",
      R"("\u12z4")",
      R"("\U0001f60")",
      R"("\ud800")",
      R"("\udfff")",
      R"("\U00110000")",
      R"("\Uffffffff")",
  };
  for (std::string_view quoted : kBad) {
    // A non-empty start value shows that failure leaves the output untouched, even when a good
    // prefix such as the 'a' in "a"b" was read first.
    std::string out = "kept";
    EXPECT_FALSE(UnquoteText(quoted, &out)) << quoted;
    EXPECT_EQ(out, "kept") << quoted;
  }
}

// Quoting must read back to the same bytes, and what it writes must be all
// printable (quoting it again only adds backslashes before '"' and '\').
void ExpectRoundTrip(std::string_view text) {
  // An ASSERT leaves only this function, not its caller, so loops calling it have to test
  // HasFatalFailure themselves.
  const std::string quoted = QuoteText(text);
  std::string back;
  ASSERT_TRUE(UnquoteText(quoted, &back)) << quoted;
  ASSERT_EQ(back, text) << quoted;

  // Builds the expected second quoting by hand. For the text a"b, quoted is "a\"b" and requoted is
  // "\"a\\\"b\"". Had the first pass let a raw tab or stray byte through, the second would escape
  // it and the two would differ.
  std::string requoted = "\"";
  for (char ch : quoted) {
    if (ch == '"' || ch == '\\') requoted += '\\';
    requoted += ch;
  }
  requoted += '"';
  ASSERT_EQ(QuoteText(quoted), requoted) << quoted;
}

TEST(QuoteRoundTripTest, AllOneAndTwoByteTexts) {
  for (int a = 0; a < 256; ++a) {
    // There is no terminating NUL, so the view below needs its explicit length; that also lets the
    // zero byte be tested.
    const char one[] = {static_cast<char>(a)};
    ExpectRoundTrip(std::string_view(one, 1));
    for (int b = 0; b < 256; ++b) {
      const char two[] = {static_cast<char>(a), static_cast<char>(b)};
      ExpectRoundTrip(std::string_view(two, 2));
      // Stops at the first bad text instead of reporting up to 65,792 of them.
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

// Appends the UTF-8 form of `c`, or the surrogate's three bytes for
// D800-DFFF (not UTF-8, which is the point).
void AppendEncoded(std::string& s, std::uint32_t c) {
  // Each branch is chosen by how many payload bits fit: 7, 11, 16, then 21. U+00E9 takes the
  // second: E9 >> 6 is 3, giving C3, and E9 & 3F is 29, giving A9. Callers must keep c at or below
  // 0x10FFFF.
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Surrogates land here unfiltered: D800 becomes ED A0 80.
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
}

TEST(QuoteRoundTripTest, RandomTexts) {
  // mt19937's output is fixed by the standard, unlike the distributions, so
  // the same texts come out with any standard library.
  std::mt19937 rng(20240828);
  for (int n = 0; n < 5000; ++n) {
    std::string text;
    // Zero to eleven pieces, so empty texts occur as well. Pieces are joined without separators,
    // so a cut-off character may be followed by bytes that happen to complete it.
    const std::uint32_t pieces = rng() % 12;
    for (std::uint32_t p = 0; p < pieces; ++p) {
      switch (rng() % 4) {
        case 0:  // any byte
          text += static_cast<char>(rng() % 256);
          break;
        case 1:  // ASCII, controls included
          text += static_cast<char>(rng() % 128);
          break;
        case 2:  // a whole character, any code point, surrogates included
          AppendEncoded(text, rng() % 0x110000);
          break;
        default: {  // the start of one, cut short
          std::string whole;
          // Starting at 0x80 guarantees at least two bytes, so the modulus on the next line is
          // never zero.
          AppendEncoded(whole, 0x80 + rng() % (0x110000 - 0x80));
          // Keeps between one byte and all but the last: one or two bytes of a three-byte
          // character, always one of a two-byte character.
          text += whole.substr(0, 1 + rng() % (whole.size() - 1));
          break;
        }
      }
    }
    ExpectRoundTrip(text);
    if (testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace apisign::detail
