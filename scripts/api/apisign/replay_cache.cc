// ReplayCache: the tokens claimed and when each claim ends, in one hash
// table of 24-byte slots (the token's 16 bytes and its expiry) with linear
// probing, behind one mutex.
//
// The table holds at most max_entries tokens, live or expired; a claim
// takes an expired slot on its probe path when it finds one, else an empty
// slot. When no slot may be taken, the table is made afresh with the live
// tokens alone (twice as large while it may still grow). Made afresh at its
// largest, it notes when at least a sixteenth of its tokens will have
// expired if fewer have already; until then a claim that finds no place is
// refused at once, so that making the table afresh never costs more than
// sixteen claims' worth each.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "apisign/sign.h"
#include "apisign/verify.h"

namespace apisign {
namespace {

using Clock = std::chrono::system_clock;

struct Slot {
  uint64_t lo;
  uint64_t hi;
  int64_t expires;  // Clock ticks since the epoch; kEmpty for no token
};
static_assert(sizeof(Slot) == 24);

constexpr int64_t kEmpty = INT64_MIN;
constexpr size_t kFirstSlots = 64;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16 bytes a token stands for: those of its 32 hexadecimal digits (of
// either case), or else the MD5 digest of its bytes.
std::array<uint8_t, 16> TokenBytes(std::string_view token) {
  std::array<uint8_t, 16> bytes{};
  bool hex = token.size() == 32;
  for (size_t i = 0; hex && i < 16; ++i) {
    const int hi = HexValue(token[2 * i]);
    const int lo = HexValue(token[2 * i + 1]);
    hex = hi >= 0 && lo >= 0;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return hex ? bytes : Md5Digest(token);
}

// The high 64 bits of a * b.
uint64_t MulHigh(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__)
  // __extension__ keeps -Wpedantic quiet about the 128-bit type.
  __extension__ typedef unsigned __int128 Wide;  // NOLINT(modernize-use-using)
  return static_cast<uint64_t>((static_cast<Wide>(a) * b) >> 64);
#else
  const uint64_t a_lo = a & 0xffffffffu, a_hi = a >> 32;
  const uint64_t b_lo = b & 0xffffffffu, b_hi = b >> 32;
  const uint64_t mid1 = a_hi * b_lo, mid2 = a_lo * b_hi;
  const uint64_t carry =
      ((a_lo * b_lo >> 32) + (mid1 & 0xffffffffu) + (mid2 & 0xffffffffu)) >> 32;
  return a_hi * b_hi + (mid1 >> 32) + (mid2 >> 32) + carry;
#endif
}

}  // namespace

struct ReplayCache::State {
  std::mutex mutex;
  size_t max_entries = 0;
  size_t most_slots = 0;  // the table's largest size
  std::vector<Slot> slots;
  size_t used = 0;  // slots holding a token, live or expired
  // While the table is at its largest and full: no new table before then.
  int64_t hold_until = kEmpty;

  // How many tokens a table of `n` slots takes: three quarters of it, and
  // never more than max_entries.
  size_t Room(size_t n) const { return std::min(max_entries, n / 4 * 3); }

  // The token's first slot: its bytes are a digest already, so any 64 of
  // them are spread evenly; mapped onto the table by a multiplication.
  size_t Home(uint64_t lo) const {
    return static_cast<size_t>(MulHigh(lo, slots.size()));
  }
  size_t Next(size_t i) const { return i + 1 == slots.size() ? 0 : i + 1; }

  // The slot of (lo, hi), or the empty slot where it would go.
  size_t Probe(uint64_t lo, uint64_t hi, int64_t now, size_t* expired) const {
    size_t i = Home(lo);
    for (;; i = Next(i)) {
      const Slot& s = slots[i];
      if (s.expires == kEmpty || (s.lo == lo && s.hi == hi)) return i;
      if (s.expires < now && *expired == SIZE_MAX) *expired = i;
    }
  }

  // Makes the table afresh with the live tokens alone, in the smallest size
  // that leaves room for as many again (or the largest), and notes when a
  // table at its largest and full may be made afresh next.
  void Rebuild(int64_t now) {
    std::vector<Slot> live;
    for (const Slot& s : slots) {
      if (s.expires != kEmpty && s.expires >= now) live.push_back(s);
    }
    size_t n = kFirstSlots;
    while (n < most_slots && Room(n) < 2 * live.size() + 1) {
      n = n > most_slots / 2 ? most_slots : 2 * n;
    }
    slots.assign(n, Slot{0, 0, kEmpty});
    used = 0;
    for (const Slot& s : live) {
      size_t i = Home(s.lo);
      while (slots[i].expires != kEmpty) i = Next(i);
      slots[i] = s;
      ++used;
    }
    hold_until = kEmpty;
    const size_t batch = std::max<size_t>(1, Room(n) / 16);
    if (n == most_slots && Room(n) - used < batch) {
      // The expiry by which a sixteenth of the live tokens are gone.
      // (None when it holds no token: then it can hold none.)
      std::vector<int64_t> ends;
      ends.reserve(live.size());
      for (const Slot& s : live) ends.push_back(s.expires);
      if (ends.empty()) {
        hold_until = INT64_MAX;
        return;
      }
      const size_t k = std::min(batch, ends.size()) - 1;
      std::nth_element(ends.begin(), ends.begin() + static_cast<ptrdiff_t>(k),
                       ends.end());
      hold_until = ends[k];
    }
  }
};

ReplayCache::ReplayCache(size_t max_entries)
    : state_(std::make_unique<State>()) {
  state_->max_entries = max_entries;
  // Four slots for every three tokens, a load of 3/4 at most (and a bound
  // past any heap's size when max_entries is larger).
  const size_t most =
      max_entries > SIZE_MAX / 8 ? SIZE_MAX / 8 : max_entries / 3 * 4 + 4;
  state_->most_slots = std::max(kFirstSlots, most);
}

ReplayCache::~ReplayCache() = default;

ClaimOutcome ReplayCache::Claim(std::string_view token,
                                Clock::time_point expires) {
  const std::array<uint8_t, 16> bytes = TokenBytes(token);
  uint64_t lo = 0;
  uint64_t hi = 0;
  std::memcpy(&lo, bytes.data(), 8);
  std::memcpy(&hi, bytes.data() + 8, 8);
  const int64_t until = expires.time_since_epoch().count();
  const int64_t now = Clock::now().time_since_epoch().count();

  State& s = *state_;
  const std::lock_guard<std::mutex> lock(s.mutex);
  if (s.slots.empty()) s.slots.assign(kFirstSlots, Slot{0, 0, kEmpty});
  size_t expired = SIZE_MAX;
  size_t at = s.Probe(lo, hi, now, &expired);
  Slot& found = s.slots[at];
  if (found.expires != kEmpty) {
    // The token is here: a live claim stands, an expired one is renewed.
    if (found.expires >= now) return ClaimOutcome::kSeen;
    found.expires = std::max(found.expires, until);
    return ClaimOutcome::kFresh;
  }
  // A claim that has already ended needs no slot.
  if (until < now) return ClaimOutcome::kFresh;
  if (expired != SIZE_MAX) {
    s.slots[expired] = Slot{lo, hi, until};
    return ClaimOutcome::kFresh;
  }
  if (s.used >= s.Room(s.slots.size())) {
    const bool largest = s.slots.size() == s.most_slots;
    if (largest && now <= s.hold_until) return ClaimOutcome::kUnavailable;
    s.Rebuild(now);
    if (s.used >= s.Room(s.slots.size())) return ClaimOutcome::kUnavailable;
    at = s.Probe(lo, hi, now, &expired);
  }
  s.slots[at] = Slot{lo, hi, until};
  ++s.used;
  return ClaimOutcome::kFresh;
}

}  // namespace apisign
