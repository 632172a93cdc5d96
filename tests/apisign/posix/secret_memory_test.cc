// What Sign and Verify leave in this process's memory: after either returns,
// no run of a secret's bytes lies in the stack below the caller or in a heap
// block it freed, nor, after Sign, in a vector register, which the next call
// bound on first use saves on the stack. The memory is read through
// /proc/self/mem, mapping by mapping; the secret is kept XOR-ed with a key,
// so the test itself never holds its bytes in a row outside the text it
// hands to Sign, which it wipes first.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apisign/kernels.h"
#include "apisign/query.h"
#include "apisign/secret.h"
#include "apisign/sign.h"
#include "apisign/sign_text.h"
#include "apisign/verify.h"
#include "apisign/verify_internal.h"
#include "gtest/gtest.h"

namespace apisign::detail {
namespace {

using detail::SecretBytes;

// A byte string stored as masked ^ key, so that its bytes never stand
// together in memory but where a text is built from it.
struct Needle {
  std::vector<unsigned char> masked;
  std::vector<unsigned char> key;
  size_t size() const { return masked.size(); }
  unsigned char operator[](size_t i) const {
    return static_cast<unsigned char>(masked[i] ^ key[i]);
  }
};

std::mt19937_64& Rng() {
  static std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// `prefix`, then `n` fresh letters and digits, then `suffix`.
Needle Fresh(std::string_view prefix, size_t n, std::string_view suffix = "") {
  static constexpr std::string_view kAlnum =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  Needle needle;
  auto put = [&needle](unsigned char c) {
    const auto k = static_cast<unsigned char>(Rng()() | 1);
    needle.key.push_back(k);
    needle.masked.push_back(static_cast<unsigned char>(c ^ k));
  };
  for (const char c : prefix) put(static_cast<unsigned char>(c));
  for (size_t i = 0; i < n; ++i) {
    put(static_cast<unsigned char>(kAlnum[Rng()() % kAlnum.size()]));
  }
  for (const char c : suffix) put(static_cast<unsigned char>(c));
  return needle;
}

// Text built for Sign in a buffer that wipes itself when freed.
struct Text {
  SecretBytes bytes;
  Text& operator<<(std::string_view s) {
    detail::Append(bytes, s);
    return *this;
  }
  // The needle's bytes, from `from` to `to`, escaped "%XX" where `escape`
  // says so.
  Text& Put(const Needle& n, size_t from, size_t to, bool escape_all = false) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (size_t i = from; i < to; ++i) {
      const unsigned char c = n[i];
      if (escape_all) {
        bytes.push_back('%');
        bytes.push_back(kHex[c >> 4]);
        bytes.push_back(kHex[c & 15]);
      } else {
        bytes.push_back(static_cast<char>(c));
      }
    }
    return *this;
  }
  Text& operator<<(const Needle& n) { return Put(n, 0, n.size()); }
  std::string_view view() const { return detail::View(bytes); }
};

// Looks for runs of `window` bytes of each needle in this process's
// writable memory: the heap, the stack and anonymous mappings. Everything it
// needs is allocated when it is made, so that a scan takes no heap block
// (one freed by the code under test among them) and writes over nothing.
class Scanner {
 public:
  Scanner(const std::vector<Needle>& needles, size_t window)
      : needles_(needles), maps_(size_t{1} << 20), chunk_(kChunk) {
    found_.reserve(kMaxFound);
    for (size_t k = 0; k < needles_.size(); ++k) {
      const size_t w = std::min(window, needles_[k].size());
      windows_.push_back(w);
      for (size_t s = 0; s + w <= needles_[k].size(); ++s) {
        starts_[needles_[k][s]].push_back({k, s});
      }
    }
    // One scan before the call binds the system calls the scan makes: a
    // call bound on first use saves every vector register on the stack,
    // and those saves are not what this test looks at.
    Scan();
  }

  // "mapping+offset" of each run found (at most kMaxFound).
  // An address in the frame of Sign's caller, for telling how deep below
  // it a copy on the stack lies.
  void SetCaller(uintptr_t caller) { caller_ = caller; }

  std::vector<std::string> Scan() {
    found_.clear();
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    size_t size = 0;
    for (ssize_t n = 1; n > 0 && size < maps_.size();
         size += static_cast<size_t>(n)) {
      n = read(fd, maps_.data() + size, maps_.size() - size);
      if (n < 0) n = 0;
    }
    close(fd);
    const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(mem, 0);
    for (size_t line = 0; line < size;) {
      size_t end = line;
      while (end < size && maps_[end] != '\n') ++end;
      ScanMapping(mem, std::string_view(maps_.data() + line, end - line));
      line = end + 1;
    }
    close(mem);
    std::vector<std::string> out;
    const auto own = reinterpret_cast<uintptr_t>(chunk_.data());
    for (const Found& f : found_) {
      // The scan's own copy of the last chunk it read is no finding.
      if (f.offset >= own && f.offset < own + chunk_.size()) continue;
      std::string at = std::string(kKinds[f.kind]) + "+" +
                       std::to_string(f.offset - f.begin_offset);
      // On the stack, how far below the caller's frame.
      if (f.kind == 2 && caller_ != 0) {
        at += " (" +
              std::to_string(static_cast<int64_t>(caller_) -
                             static_cast<int64_t>(f.offset)) +
              " below the caller)";
      }
      out.push_back(at);
    }
    return out;
  }

 private:
  static constexpr size_t kChunk = size_t{1} << 20;
  static constexpr size_t kMaxFound = 64;
  static constexpr const char* kKinds[] = {"anonymous", "[heap]", "[stack]"};
  struct Start {
    size_t needle;
    size_t at;
  };
  struct Found {
    int kind;
    uint64_t offset;        // its address
    uint64_t begin_offset;  // its mapping's
  };

  // One line of /proc/self/maps: "begin-end perms offset dev inode [name]".
  void ScanMapping(int mem, std::string_view line) {
    size_t pos = 0;
    auto word = [&] {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      const size_t from = pos;
      while (pos < line.size() && line[pos] != ' ') ++pos;
      return line.substr(from, pos - from);
    };
    const std::string_view range = word();
    const std::string_view perms = word();
    for (int i = 0; i < 3; ++i) word();
    const std::string_view name = word();
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') return;
    int kind = 0;
    if (name == "[heap]") {
      kind = 1;
    } else if (name == "[stack]") {
      kind = 2;
    } else if (!name.empty()) {
      return;
    }
    const size_t dash = range.find('-');
    const uint64_t begin = Hex(range.substr(0, dash));
    const uint64_t end = Hex(range.substr(dash + 1));
    // Chunks overlap by the longest window, so no run is cut in two.
    const size_t overlap = *std::max_element(windows_.begin(), windows_.end());
    for (uint64_t at = begin; at < end; at += kChunk - overlap) {
      const auto want =
          static_cast<size_t>(std::min<uint64_t>(kChunk, end - at));
      const ssize_t got =
          pread(mem, chunk_.data(), want, static_cast<off_t>(at));
      if (got <= 0) return;
      const auto n = static_cast<size_t>(got);
      for (size_t i = 0; i < n; ++i) {
        for (const Start& s : starts_[chunk_[i]]) {
          const Needle& needle = needles_[s.needle];
          const size_t w = windows_[s.needle];
          if (i + w > n) continue;
          size_t j = 1;
          while (j < w && chunk_[i + j] == needle[s.at + j]) ++j;
          if (j == w && found_.size() < kMaxFound) {
            found_.push_back({kind, at + i, begin});
          }
        }
      }
      if (at + want >= end) return;
    }
  }

  static uint64_t Hex(std::string_view s) {
    uint64_t v = 0;
    for (const char c : s) {
      v = v * 16 +
          static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }

  const std::vector<Needle>& needles_;
  uintptr_t caller_ = 0;
  std::vector<size_t> windows_;
  std::vector<Start> starts_[256];
  std::vector<char> maps_;
  std::vector<unsigned char> chunk_;
  std::vector<Found> found_;
};

// A call bound on first use: the function of a small library linked for
// lazy binding (lazy_probe.cc), loaded afresh by each LazyProbe, so that its
// first call goes through the dynamic linker's binding, which saves the
// vector registers on the stack (all of them, on x86-64 with glibc).
class LazyProbe {
 public:
  LazyProbe() : library_(dlopen(APISIGN_LAZY_PROBE, RTLD_LAZY | RTLD_LOCAL)) {
    EXPECT_NE(library_, nullptr) << dlerror();
    if (library_ != nullptr) {
      probe_ = reinterpret_cast<int (*)()>(
          dlsym(library_, "apisign_test_lazy_probe"));
    }
    EXPECT_NE(probe_, nullptr);
  }
  ~LazyProbe() {
    if (library_ != nullptr) dlclose(library_);
  }
  LazyProbe(const LazyProbe&) = delete;
  LazyProbe& operator=(const LazyProbe&) = delete;

  // Makes the call, from 8 KiB below the caller's frame, so that what the
  // binding saves lies below the frames the scan takes afterwards. Touches
  // no vector register on its way.
  void Call() const {
    if (probe_ != nullptr) CallBelow(probe_);
  }

  // Whether this process binds calls at load time, which leaves no call to
  // bind later.
  static bool BindsNow() {
    const char* now = std::getenv("LD_BIND_NOW");
    return now != nullptr && *now != '\0';
  }

 private:
  [[gnu::noinline]] static void CallBelow(int (*probe)()) {
    char pad[8192];
    __asm__ __volatile__("" : : "r"(pad) : "memory");
    probe();
  }

  void* library_;
  int (*probe_)() = nullptr;
};

// Whether the register clear of this build reaches every vector register
// the processor has. A build without the instruction-set variants
// (-DAPISIGN_SIMD=OFF) clears xmm0-15 alone: on a processor with AVX the
// wider registers, which the C library's own copies use, stay as they were.
bool ClearReachesEveryRegister() {
#if defined(__x86_64__)
  return !__builtin_cpu_supports("avx") ||
         std::string_view(ActiveKernels().name) != "portable";
#else
  return true;
#endif
}

// Signs `text` as a caller would, makes a call bound on first use straight
// after (before anything else can overwrite a vector register Sign left
// the secret in), wipes and frees the text, and returns where the process's
// memory still holds runs of `window` bytes of a needle.
std::vector<std::string> LeftAfterSign(Text text,
                                       const std::vector<Needle>& needles,
                                       size_t window = 8) {
  const LazyProbe probe;
  Scanner scanner(needles, window);
  volatile char here = 0;
  scanner.SetCaller(reinterpret_cast<uintptr_t>(&here));
  {
    const SignResult result = Sign(text.view());
    if (ClearReachesEveryRegister()) probe.Call();
    SecretBytes().swap(text.bytes);  // the caller's copy, wiped as it goes
  }
  return scanner.Scan();
}

#if defined(__SANITIZE_ADDRESS__)
#define APISIGN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define APISIGN_TEST_SANITIZED 1
#endif
#endif

class SignLeavesNoSecret : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(APISIGN_TEST_SANITIZED)
    GTEST_SKIP() << "the sanitizers keep freed blocks and frames of their own";
#endif
  }
};

TEST_F(SignLeavesNoSecret, Plain) {
  const Needle secret = Fresh("", 32);
  Text example;
  example << "start_time=1724774400000&end_time=1724860799999&channel=0&"
             "t=1724844092298&secret="
          << secret;
  EXPECT_EQ(LeftAfterSign(std::move(example), {secret}),
            std::vector<std::string>{});

  Text shortest;
  shortest << "secret=" << secret << "&t=1";
  EXPECT_EQ(LeftAfterSign(std::move(shortest), {secret}),
            std::vector<std::string>{});
}

TEST_F(SignLeavesNoSecret, EscapedAndRepeated) {
  const Needle secret = Fresh("", 24);
  Text escaped;
  escaped << "t=1&secret=";
  escaped.Put(secret, 0, secret.size(), true) << "&a=1";
  EXPECT_EQ(LeftAfterSign(std::move(escaped), {secret}),
            std::vector<std::string>{});

  // A repeated name, and a second secret value, which signs nothing.
  const Needle second = Fresh("", 24);
  Text twice;
  twice << "secret=" << secret << "&t=1&t=2&b=1&b=2&secret=" << second;
  EXPECT_EQ(LeftAfterSign(std::move(twice), {secret, second}),
            std::vector<std::string>{});
}

TEST_F(SignLeavesNoSecret, ManyFieldsAndLongValues) {
  const Needle secret = Fresh("", 32);
  Text many;
  for (int i = 0; i < 5000; ++i) many << "f" << std::to_string(i) << "=v&";
  many << "secret=" << secret << "&t=1";
  EXPECT_EQ(LeftAfterSign(std::move(many), {secret}),
            std::vector<std::string>{});

  const std::string value(size_t{1} << 20, 'v');
  Text longer;
  longer << "a=" << value << "&secret=" << secret << "&t=1&b=" << value;
  EXPECT_EQ(LeftAfterSign(std::move(longer), {secret}),
            std::vector<std::string>{});
}

// A secret of one to three bytes is looked for with the bytes around it
// that the text and the signing string hold ("ecret=Qz&t=1").
TEST_F(SignLeavesNoSecret, ShortSecrets) {
  for (size_t n = 1; n <= 3; ++n) {
    const Needle around = Fresh("ecret=", n, "&t=1");
    Text text;
    text << "s";
    text.Put(around, 0, around.size());
    EXPECT_EQ(LeftAfterSign(std::move(text), {around}, around.size() - 1),
              std::vector<std::string>{})
        << n << " bytes";
  }
}

// Separators inside the secret, escaped (they sign) and as written (the
// reading fails, and the failure's scan of the text decodes names inside
// the secret's value).
TEST_F(SignLeavesNoSecret, SeparatorsInTheSecret) {
  for (const std::string_view sep : {"%3B", "%0D", "%0A", ";", "\r", "\n"}) {
    const Needle head = Fresh("", 16);
    const Needle tail = Fresh("", 16);
    Text text;
    text << "t=1&secret=" << head << sep << tail << "&a=1";
    EXPECT_EQ(LeftAfterSign(std::move(text), {head, tail}),
              std::vector<std::string>{})
        << sep;
  }
  // A line break in the secret, then a name longer than any before that
  // ends in "t=", so that the scan's scratch grows while it holds the
  // secret's bytes (the scan runs when the reading fails: the ";").
  const Needle inside = Fresh("", 16, "t=1");
  Text grows;
  grows << "secret=abc\nAAAAAAAAAAAAAAAAAAAAAAAA" << inside << "&t=1&"
        << std::string(80, 'b') << "t=2;";
  EXPECT_EQ(LeftAfterSign(std::move(grows), {inside}),
            std::vector<std::string>{});
  // A bad escape inside the secret.
  const Needle head = Fresh("", 16);
  const Needle tail = Fresh("", 16);
  Text bad;
  bad << "t=1&secret=" << head << "%zz" << tail;
  EXPECT_EQ(LeftAfterSign(std::move(bad), {head, tail}),
            std::vector<std::string>{});
}

#if defined(__x86_64__)
// Puts 16 bytes into xmm8, and into xmm24 where the processor has AVX-512
// (glibc's copies use xmm16-31 there), where nothing in between overwrites
// them.
[[gnu::noinline]] void LoadXmm8(const void* p) {
  __asm__ __volatile__("movdqu (%0), %%xmm8" : : "r"(p) : "xmm8");
}
[[gnu::noinline, gnu::target("avx512f")]] void LoadXmm24(const void* p) {
  __asm__ __volatile__("vmovdqu64 (%0), %%xmm24" : : "r"(p) : "xmm24");
}

// The probe the tests above make after Sign sees the vector registers:
// bytes left in one before its call are on the stack after it. Without
// this the tests could not tell a register that Sign leaves holding the
// secret.
TEST_F(SignLeavesNoSecret, ProbeSeesVectorRegisters) {
  if (LazyProbe::BindsNow()) GTEST_SKIP() << "LD_BIND_NOW binds every call";
  std::vector<void (*)(const void*)> loads = {LoadXmm8};
  if (__builtin_cpu_supports("avx512f")) loads.push_back(LoadXmm24);
  for (size_t i = 0; i < loads.size(); ++i) {
    const std::vector<Needle> marker = {Fresh("", 16)};
    const LazyProbe probe;
    Scanner scanner(marker, 16);
    {
      Text bytes;
      bytes << marker[0];
      loads[i](bytes.view().data());
    }
    probe.Call();
    const std::vector<std::string> found = scanner.Scan();
    EXPECT_FALSE(found.empty()) << "register " << i;
    for (const std::string& at : found) {
      EXPECT_EQ(at.rfind("[stack]", 0), 0u) << at;
    }
  }
}
#endif

// The query Sign gives for `fields` and the secret `key`, which is written
// into a text that wipes itself.
std::string SignedWith(std::string_view fields, const Needle& key, size_t from,
                       size_t to) {
  Text text;
  text << fields << "&secret=";
  text.Put(key, from, to);
  const SignResult r = Sign(text.view());
  EXPECT_EQ(r.err, "");
  return r.query;
}

constexpr int64_t kT = 1724844092298;
const std::chrono::system_clock::time_point kAtT{std::chrono::milliseconds(kT)};

// Verifies `query` with the keys `parts` of `keys` (each the bytes [from,
// to) of a needle) as a server would, wipes and frees its copy of the keys,
// and returns where the process's memory still holds runs of `window` bytes
// of a needle.
struct KeyPart {
  const Needle* needle;
  size_t from;
  size_t to;
};
std::vector<std::string> LeftAfterVerify(const std::string& query,
                                         const std::vector<KeyPart>& parts,
                                         const VerifyOptions& options,
                                         Verdict expected,
                                         const std::vector<Needle>& needles,
                                         size_t window = 8) {
  Text keys_text;
  std::vector<std::pair<size_t, size_t>> at;
  for (const KeyPart& p : parts) {
    const size_t begin = keys_text.bytes.size();
    keys_text.Put(*p.needle, p.from, p.to);
    at.emplace_back(begin, keys_text.bytes.size() - begin);
  }
  std::vector<VerifyKey> keys;
  for (const auto& [begin, size] : at) {
    keys.push_back({keys_text.view().substr(begin, size), "label"});
  }
  Scanner scanner(needles, window);
  volatile char here = 0;
  scanner.SetCaller(reinterpret_cast<uintptr_t>(&here));
  {
    const VerifyResult result = Verify(query, keys, options, kAtT);
    EXPECT_EQ(result.verdict, expected) << result.err;
    keys.clear();
    SecretBytes().swap(keys_text.bytes);  // the caller's copy, wiped as it goes
  }
  return scanner.Scan();
}

const std::string kFields =
    "start_time=1724774400000&end_time=1724860799999&channel=0&t=" +
    std::to_string(kT);

TEST_F(SignLeavesNoSecret, VerifyLeavesNoKey) {
  const Needle key = Fresh("", 32);
  const Needle other = Fresh("", 32);
  const std::string query = SignedWith(kFields, key, 0, key.size());
  EXPECT_EQ(LeftAfterVerify(query, {{&key, 0, key.size()}}, {}, Verdict::kValid,
                            {key}),
            std::vector<std::string>{});
  // Every key tried, the matching one last; the signing string explained;
  // a claim made after the checks.
  VerifyOptions explain;
  explain.explain = true;
  explain.claim = [](std::string_view, std::chrono::system_clock::time_point) {
    return ClaimOutcome::kFresh;
  };
  EXPECT_EQ(
      LeftAfterVerify(query, {{&other, 0, other.size()}, {&key, 0, key.size()}},
                      explain, Verdict::kValid, {key, other}),
      std::vector<std::string>{});
  // No key matches.
  EXPECT_EQ(LeftAfterVerify(query, {{&other, 0, other.size()}}, explain,
                            Verdict::kMismatch, {key, other}),
            std::vector<std::string>{});
}

TEST_F(SignLeavesNoSecret, VerifyLongKeysAndManyFields) {
  // A key of more than one MD5 block, hashed straight from the caller's
  // bytes, and one that the fields after it push out of the buffered block.
  const Needle longer = Fresh("", 150);
  std::string many = kFields;
  for (int i = 0; i < 3000; ++i) many += "&z" + std::to_string(i) + "=v";
  EXPECT_EQ(LeftAfterVerify(SignedWith(kFields, longer, 0, longer.size()),
                            {{&longer, 0, longer.size()}}, {}, Verdict::kValid,
                            {longer}),
            std::vector<std::string>{});
  const Needle key = Fresh("", 24);
  VerifyOptions explain;
  explain.explain = true;
  EXPECT_EQ(
      LeftAfterVerify(SignedWith(many, key, 0, key.size()),
                      {{&longer, 0, longer.size()}, {&key, 0, key.size()}},
                      explain, Verdict::kValid, {key, longer}),
      std::vector<std::string>{});
}

// A key of one to three bytes is looked for with the bytes around it that
// the signing string holds ("ecret=Qz&t=1724844092298").
TEST_F(SignLeavesNoSecret, VerifyShortKeys) {
  for (size_t n = 1; n <= 3; ++n) {
    const Needle around = Fresh("ecret=", n, "&t=" + std::to_string(kT));
    const std::string query =
        SignedWith("t=" + std::to_string(kT), around, 6, 6 + n);
    EXPECT_EQ(LeftAfterVerify(query, {{&around, 6, 6 + n}}, {}, Verdict::kValid,
                              {around}, around.size() - 1),
              std::vector<std::string>{})
        << n << " bytes";
  }
}

// The fields a program keeps after it has signed with GenSignForURL, or set,
// replaced and removed a secret in them, hold no byte of the secret, and no
// heap block they freed held one unwiped: the heap is scanned while the
// fields are alive. What the caller holds (the text, its copy of the secret,
// Signature::signing) it wipes first.
class FieldsLeaveNoSecret : public SignLeavesNoSecret {};

// The example without its secret.
constexpr std::string_view kUnsigned =
    "start_time=1724774400000&end_time=1724860799999&channel=0&"
    "t=1724844092298";

// Signs `q` as a caller does with a secret it holds in `held` (or, null,
// with the fields' own), writes the query string and wipes the signing
// string and `held`; returns what `scanner` then finds outside the stack
// (GenSignForURL, unlike Sign, leaves its stack to the caller).
std::vector<std::string> SignAndScan(QueryValues& q, Text* held,
                                     Scanner& scanner) {
  {
    Signature sig = GenSignForURL(
        held != nullptr ? held->view() : FirstValue(q, "secret"), q);
    SetField(q, "token", sig.token);
    const std::string query = WriteQuery(q);
    EXPECT_EQ(query.find("secret"), std::string::npos);
    Wipe(sig.signing.data(), sig.signing.size());
    if (held != nullptr) SecretBytes().swap(held->bytes);
  }
  std::vector<std::string> found = scanner.Scan();
  std::erase_if(
      found, [](const std::string& at) { return at.starts_with("[stack]"); });
  return found;
}

TEST_F(FieldsLeaveNoSecret, GenSignForURL) {
  const std::vector<Needle> needles = {Fresh("", 32)};
  const Needle& secret = needles[0];
  std::string many;
  for (int i = 0; i < 5000; ++i) {
    many.append("f").append(std::to_string(i)).append("=v&");
  }
  for (const std::string& text : {std::string(kUnsigned), many + "t=1"}) {
    Scanner scanner(needles, 8);
    Text held;
    held << secret;
    QueryValues q = ReadQuery(text).values;
    EXPECT_EQ(SignAndScan(q, &held, scanner), std::vector<std::string>{})
        << text.size();
    EXPECT_EQ(q.size(), text == many + "t=1" ? 5002u : 5u);
  }
  // The secret read with the fields, and a second value of it.
  Scanner scanner(needles, 8);
  Text text;
  text << kUnsigned << "&secret=" << secret << "&secret=x";
  QueryValues q = ReadQuery(text.view()).values;
  SecretBytes().swap(text.bytes);
  EXPECT_EQ(SignAndScan(q, nullptr, scanner), std::vector<std::string>{});
}

TEST_F(FieldsLeaveNoSecret, SetReplacedAndRemovedThenCompacted) {
  const std::vector<Needle> needles = {Fresh("", 32), Fresh("", 32)};
  const Needle& secret = needles[0];
  const Needle& as_name = needles[1];
  Scanner scanner(needles, 8);
  Text text;
  text << kUnsigned << "&read=" << secret << "&" << as_name << "=1";
  QueryValues q = ReadQuery(text.view()).values;
  SecretBytes().swap(text.bytes);
  {
    Text held;
    held << secret;
    SetField(q, "read", "replaced");  // a value read, replaced
    SetField(q, "set", held.view());  // set, then replaced
    SetField(q, "set", "replaced");
    SetField(q, "t", held.view());  // a name read: set, then removed
    DeleteField(q, "t");
    SetField(q, "new", held.view());  // a new name: set, then removed
    DeleteField(q, "new");
    SetField(q, held.view(), "v");  // as a new name, removed
    DeleteField(q, held.view());
    SecretBytes().swap(held.bytes);
  }
  // The values at once, everywhere; a removed name that the sorted front
  // lists stays until the order is made afresh.
  Text name;
  name << as_name;
  DeleteField(q, name.view());
  SecretBytes().swap(name.bytes);
  // The calls leave their stack to the caller, as GenSignForURL does.
  std::vector<std::string> found = scanner.Scan();
  std::erase_if(
      found, [](const std::string& at) { return at.starts_with("[stack]"); });
  EXPECT_EQ(found.size(), as_name.size() - 8 + 1)  // one run, each window
      << ::testing::PrintToString(found);
  // New names set and removed until the dead set later are compacted.
  for (int i = 0; i < 20000; ++i) {
    const std::string n = std::string("n").append(std::to_string(i));
    SetField(q, n, "value");
    DeleteField(q, n);
  }
  found = scanner.Scan();
  std::erase_if(
      found, [](const std::string& at) { return at.starts_with("[stack]"); });
  EXPECT_EQ(found, std::vector<std::string>{});
  EXPECT_EQ(WriteQuery(q),
            "channel=0&end_time=1724860799999&read=replaced&set=replaced&"
            "start_time=1724774400000");
}

// The stack Sign's work takes stays inside what Sign overwrites. The stack
// below this frame is painted first; the deepest byte that no longer holds
// the paint tells how deep the work went.
constexpr size_t kPainted = size_t{256} * 1024;
constexpr unsigned char kPaint = 0xA5;
uintptr_t painted_low = 0;

[[gnu::noinline]] void PaintStack() {
  volatile unsigned char below[kPainted];
  for (size_t i = 0; i < kPainted; ++i) below[i] = kPaint;
  painted_low = reinterpret_cast<uintptr_t>(&below[0]);
}

// How many bytes of the painted stack, counted from its top, were used.
size_t DeepestUse() {
  const uintptr_t low = painted_low;
  std::vector<unsigned char> copy(kPainted);
  const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(mem, 0);
  EXPECT_EQ(pread(mem, copy.data(), kPainted, static_cast<off_t>(low)),
            static_cast<ssize_t>(kPainted));
  close(mem);
  size_t i = 0;
  while (i < kPainted && copy[i] == kPaint) ++i;
  return kPainted - i;
}

TEST_F(SignLeavesNoSecret, StackUseInsideTheScrub) {
  std::string many;
  for (int i = 0; i < 5000; ++i)
    many.append("f").append(std::to_string(i)).append("=v%41&");
  const std::string texts[] = {
      "secret=s&t=1",
      "start_time=1724774400000&end_time=1724860799999&channel=0&"
      "t=1724844092298&secret=abc",
      many + "secret=s&t=1&t=2",
      "secret=" + std::string(size_t{1} << 20, 'v') + "&t=1",
      "t=1&secret=a;b",
      "t=1&secret=a%zz",
  };
  for (const std::string& text : texts) {
    PaintStack();
    const SignResult result = detail::SignUnscrubbed(text);
    const size_t used = DeepestUse();
    EXPECT_LT(used, detail::kSignScrubDepth) << text.substr(0, 40);
    EXPECT_GT(used, 0u);
  }
}

TEST_F(SignLeavesNoSecret, VerifyStackUseInsideTheScrub) {
  std::string many = kFields;
  for (int i = 0; i < 5000; ++i) many += "&f" + std::to_string(i) + "=v%41";
  const std::string queries[] = {
      Sign(kFields + "&secret=abc").query,
      Sign(many + "&secret=abc").query,
      Sign(kFields + "&v=" + std::string(size_t{1} << 20, 'v') + "&secret=abc")
          .query,
      Sign(kFields + "&a=%FF&secret=abc").query,
      kFields + "&a=%zz",
  };
  VerifyOptions explain;
  explain.explain = true;
  const std::vector<VerifyKey> keys = {
      {"k1", "1"}, {"k2", "2"}, {"k3", "3"}, {"abc", "4"}};
  for (const std::string& query : queries) {
    PaintStack();
    const VerifyChecked checked =
        detail::VerifyUnscrubbed(query, keys, explain, kAtT);
    const size_t used = DeepestUse();
    EXPECT_LT(used, detail::kSignScrubDepth) << query.substr(0, 40);
    EXPECT_GT(used, 0u);
  }
}

}  // namespace
}  // namespace apisign::detail
