// The field container as a long-running program keeps it: the bytes it
// holds stay bounded under endless changes, removed and replaced values are
// overwritten at once, views hold across what their contract allows, the
// records widen past 2 GiB of positions, and the query string written part
// by part is the one WriteQuery writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apisign/field_store.h"
#include "apisign/query.h"
#include "apisign/query_internal.h"
#include "query_fields.h"

namespace apisign {
namespace {

using detail::FieldStore;
using testing::Fields;
using testing::Sorted;

constexpr std::string_view kExample =
    "start_time=1724774400000&end_time=1724860799999&channel=0&"
    "t=1724844092298";

const FieldStore& StoreOf(const QueryValues& q) { return detail::Store(q); }

// "n" and the decimal digits of `i`, in `buf`.
std::string_view Numbered(char (&buf)[24], size_t i) {
  buf[0] = 'n';
  const auto end = std::to_chars(buf + 1, buf + sizeof buf, i).ptr;
  return std::string_view(buf, static_cast<size_t>(end - buf));
}

// ---------------------------------------------------------------------------
// Bounded memory

// Two million changes of each shape a server makes to a query it keeps,
// each on the example read: the container's buffers never hold much more
// than they did before the changes (the process-wide bound is 8 MiB).
TEST(KeptFields, TwoMillionChangesHoldBoundedBytes) {
  constexpr size_t kChanges = 2000000;
  constexpr size_t kBound = size_t{64} * 1024;
  const Fields example = Sorted(ReadQuery(kExample).values);
  char buf[24];
  {
    // One name set again and again, values of changing length.
    QueryValues q = ReadQuery(kExample).values;
    const size_t before = StoreOf(q).BytesHeld();
    size_t most = before;
    std::string value;
    for (size_t i = 0; i < kChanges; ++i) {
      value.assign(1 + i % 40, static_cast<char>('a' + i % 26));
      SetField(q, "name", value);
      most = std::max(most, StoreOf(q).BytesHeld());
    }
    EXPECT_LT(most - before, kBound);
    Fields want = example;
    want["name"] = {value};
    EXPECT_EQ(Sorted(q), want);
  }
  {
    // A new name each time, set and then removed.
    QueryValues q = ReadQuery(kExample).values;
    const size_t before = StoreOf(q).BytesHeld();
    size_t most = before;
    for (size_t i = 0; i < kChanges; ++i) {
      const std::string_view name = Numbered(buf, i);
      SetField(q, name, "value");
      DeleteField(q, name);
      most = std::max(most, StoreOf(q).BytesHeld());
    }
    EXPECT_LT(most - before, kBound);
    EXPECT_EQ(Sorted(q), example);
  }
}

// On a large query read, changes hold at most a few times what reading
// took, whatever their number; the changed names live in the sorted front
// and in the tail.
TEST(KeptFields, ChangesOnALargeQueryHoldBoundedBytes) {
  std::string text;
  for (size_t i = 0; i < 100000; ++i) {
    text.append("k").append(std::to_string(i)).append("=v&");
  }
  QueryValues q = ReadQuery(text).values;
  const size_t read = StoreOf(q).BytesHeld();
  size_t most = read;
  char buf[24];
  for (size_t i = 0; i < 1000000; ++i) {
    const std::string_view name = Numbered(buf, i);
    SetField(q, name, "value");
    DeleteField(q, name);
    SetField(q, std::string("k").append(std::to_string(i % 1000)), "replaced");
    most = std::max(most, StoreOf(q).BytesHeld());
  }
  EXPECT_LT(most, 3 * read);
  EXPECT_EQ(q.size(), 100000u);
  EXPECT_EQ(FirstValue(q, "k999"), "replaced");
  EXPECT_EQ(FirstValue(q, "k1000"), "v");
}

// ---------------------------------------------------------------------------
// Overwritten at once

// The dead records read keep their place in the text read, and their bytes
// are zeros from the moment they die: the value always, the name too once
// nothing compares it (a replaced name's first record, and every dead name
// once the order is made afresh).
TEST(KeptFields, RemovedAndReplacedBytesReadAreOverwritten) {
  QueryValues q =
      ReadQuery("gone=removed1&kept=1&twice=first&twice=second&zz=x").values;
  DeleteField(q, "gone");
  SetField(q, "twice", "new");
  std::vector<std::pair<std::string, std::string>> dead;
  StoreOf(q).Corrections([](std::string_view, std::string_view) {},
                         [&](std::string_view name, std::string_view value) {
                           dead.emplace_back(name, value);
                         });
  // The sorted front still lists "gone" and the second "twice".
  const std::vector<std::pair<std::string, std::string>> want = {
      {"gone", std::string(8, '\0')},
      {std::string(5, '\0'), std::string(5, '\0')},
      {"twice", std::string(6, '\0')}};
  EXPECT_EQ(dead, want);
  EXPECT_EQ(WriteQuery(q), "kept=1&twice=new&zz=x");
}

// ---------------------------------------------------------------------------
// Views

// What the views' contract allows: a view from FirstValue or FieldNames
// stays valid across reads of the same fields (WriteQuery, lookups, walks),
// copies made of them and moves of the QueryValues, until the fields next
// change. Under AddressSanitizer a view read past its life fails the run.
// (A change to any field may move every value set later, or compact: a view
// taken before SetField or DeleteField, of any field, is not read after.)
TEST(Views, HoldAcrossReadsCopiesAndMoves) {
  QueryValues q = ReadQuery("b=22&a=1&c=3&a=4").values;
  SetField(q, "set", "hello");  // in the side store
  SetField(q, "c", "x");        // replaces a value read
  const std::string_view a = FirstValue(q, "a");
  const std::string_view set = FirstValue(q, "set");
  const std::string_view c = FirstValue(q, "c");
  const std::vector<std::string_view> names = FieldNames(q);
  auto check = [&] {
    EXPECT_EQ(a, "1");
    EXPECT_EQ(set, "hello");
    EXPECT_EQ(c, "x");
    EXPECT_EQ(names, (std::vector<std::string_view>{"a", "b", "c", "set"}));
  };
  EXPECT_EQ(WriteQuery(q), "a=1&a=4&b=22&c=x&set=hello");
  EXPECT_EQ(FirstValue(q, "missing"), "");
  EXPECT_EQ(FieldNames(q).size(), 4u);
  check();
  {
    QueryValues copy = q;
    SetField(copy, "set", "other");  // the copy's own bytes change
    DeleteField(copy, "a");
    QueryValues assigned;
    assigned = q;
    check();
  }
  check();
  QueryValues moved = std::move(q);
  check();
  QueryValues assigned_from_move;
  assigned_from_move = std::move(moved);
  check();
  EXPECT_EQ(FirstValue(assigned_from_move, "set").data(), set.data());
}

// ---------------------------------------------------------------------------
// Wide records

// Records past the narrow end are wide: a text read that long, or a side
// store that grows that long, which widens every record once. Fields,
// lookups and writing are as with narrow records; here the narrow end is
// made small.
TEST(KeptFields, RecordsWidenPastTheNarrowEnd) {
  const std::string text = "b=2&a=1&a=3&" + std::string(100, 'c') + "=x";
  for (const uint64_t narrow_end : {uint64_t{16}, uint64_t{200}}) {
    QueryValues q;
    detail::Store(q).SetNarrowEnd(narrow_end);
    const ReadResult r = detail::ReadQueryInto(
        detail::Store(q), detail::SecretBytes(text.begin(), text.end()), 0,
        text.size());
    ASSERT_EQ(r.err, "");
    EXPECT_EQ(StoreOf(q).Wide(), narrow_end == 16);
    SetField(q, "d", std::string(250, 'v'));  // past 200: widens
    EXPECT_TRUE(StoreOf(q).Wide());
    SetField(q, "a", "5");
    DeleteField(q, "b");
    const Fields want = {{std::string(100, 'c'), {"x"}},
                         {"a", {"5"}},
                         {"d", {std::string(250, 'v')}}};
    EXPECT_EQ(Sorted(q), want);
    const QueryValues copy = q;
    EXPECT_EQ(Sorted(copy), want);
    EXPECT_EQ(WriteQuery(q),
              "a=5&" + std::string(100, 'c') + "=x&d=" + std::string(250, 'v'));
  }
}

}  // namespace
}  // namespace apisign
