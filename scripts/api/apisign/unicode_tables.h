// Tables behind IsPrintable, written by gen_unicode_tables.py into
// unicode_tables.cc. Internal to quote.cc and its tests.
#ifndef APISIGN_DETAIL_UNICODE_TABLES_H_
#define APISIGN_DETAIL_UNICODE_TABLES_H_

#include <cstdint>
#include <span>

namespace apisign::detail {

// An inclusive range of code points.
struct PrintableRange16 {
  std::uint16_t first;
  std::uint16_t last;
};
struct PrintableRange32 {
  std::uint32_t first;
  std::uint32_t last;
};

// Printable code points, sorted, with no two ranges touching:
// kPrintable16 below U+10000, kPrintable32 from U+10000 on.
extern const std::span<const PrintableRange16> kPrintable16;
extern const std::span<const PrintableRange32> kPrintable32;

}  // namespace apisign::detail

#endif  // APISIGN_DETAIL_UNICODE_TABLES_H_
