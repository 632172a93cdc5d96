// Micro-benchmarks of the tool's hot paths, each next to a peer in the same
// run: Md5Data against OpenSSL's MD5, ReadQuery against Boost.URL decoding
// the same text into the same kind of map (checked equal before the run),
// Verify against Sign on the same example, ReplayCache::Claim on a million
// live tokens.
// WriteQuery, GenSignForURL and JoinFirstValues run on the same two query
// shapes and report MB/s. The benchmarks of one request per call also
// report the heap blocks a call takes ("allocs", allocations.h).
//
//   build/bench/bench/api_bench
//
// Throughput is in bytes of the query text (ReadQuery, Boost.URL), of the
// text written (WriteQuery) or of the signing string (GenSignForURL).
#define OPENSSL_SUPPRESS_DEPRECATED  // MD5(): the one-shot call without a
                                     // context
#include <openssl/md5.h>

#include <benchmark/benchmark.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <boost/url.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "allocations.h"
#include "apisign/field_store.h"
#include "apisign/kernels.h"
#include "apisign/name_order.h"
#include "apisign/query.h"
#include "apisign/query_codec.h"
#include "apisign/query_internal.h"
#include "apisign/sign.h"
#include "apisign/sign_internal.h"
#include "apisign/sign_text.h"
#include "apisign/source.h"
#include "apisign/verify.h"
#include "reference.h"

namespace {

constexpr size_t kKiB = size_t{1} << 10;
constexpr size_t kMiB = size_t{1} << 20;

// ---------------------------------------------------------------------------
// Inputs. The same bytes on every run: mt19937 is fully defined.

std::string RandomBytes(size_t n) {
  std::mt19937 gen(20240828);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

constexpr char kAlnum[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr char kHex[] = "0123456789ABCDEF";

// `n` bytes of an escaped value: mostly letters and digits, with "+" blanks
// and "%XX" escapes of any byte (about one byte in five escaped).
std::string EscapedValue(std::mt19937& gen, size_t n) {
  std::string s;
  s.reserve(n + 2);
  while (s.size() < n) {
    const uint32_t r = gen() % 100;
    if (r < 20) {
      const uint32_t b = gen() & 0xff;
      s += '%';
      s += kHex[b >> 4];
      s += kHex[b & 0xf];
    } else if (r < 25) {
      s += '+';
    } else {
      s += kAlnum[gen() % 62];
    }
  }
  return s;
}

// A few long escaped values, about `total` bytes of text in all, with the
// secret and t the tool needs.
std::string LongValuesQuery(size_t total) {
  std::mt19937 gen(1);
  std::string q = "t=1724774400000&secret=s3cr%2Bt%21&";
  const char* names[] = {"payload", "comment", "data"};
  const size_t each = total / 3;
  for (const char* name : names) {
    q += name;
    q += '=';
    q += EscapedValue(gen, each);
    q += '&';
  }
  q.pop_back();
  return q;
}

// `count` short fields with distinct names in shuffled order, plus the
// secret and t.
std::string ShortFieldsQuery(size_t count) {
  std::mt19937 gen(2);
  std::vector<std::string> pairs;
  pairs.reserve(count + 2);
  for (size_t i = 0; i < count; ++i) {
    std::string p = "k";
    p += std::to_string(i);
    p += '=';
    p += EscapedValue(gen, 4 + gen() % 9);
    pairs.push_back(std::move(p));
  }
  pairs.push_back("secret=s3cr%2Bt%21");
  pairs.push_back("t=1724774400000");
  std::shuffle(pairs.begin(), pairs.end(), gen);
  std::string q;
  for (const std::string& p : pairs) {
    if (!q.empty()) q += '&';
    q += p;
  }
  return q;
}

const std::string& LongQuery() {
  static const std::string q = LongValuesQuery(kMiB);
  return q;
}

const std::string& ShortQuery() {
  static const std::string q = ShortFieldsQuery(100000);
  return q;
}

// The size of bench/e2e.py's short file, for the kernels that run once
// over the whole text.
const std::string& MillionFieldsQuery() {
  static const std::string q = ShortFieldsQuery(1000000);
  return q;
}

// 0: long values, 1: short fields, 2: a million short fields.
const std::string& Shape(int64_t shape) {
  if (shape == 2) return MillionFieldsQuery();
  return shape == 0 ? LongQuery() : ShortQuery();
}

void ShapeArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("shape")->Arg(0)->Arg(1);  // 0: long values, 1: short fields
}

// ShapeArgs and a third shape (see the benchmark), in microseconds.
void KernelArgs(benchmark::internal::Benchmark* b) {
  ShapeArgs(b);
  b->Arg(2)->Unit(benchmark::kMicrosecond);
}

// ---------------------------------------------------------------------------
// MD5

void BM_Md5Data(benchmark::State& state) {
  const std::string data = RandomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string hex = apisign::Md5Data(data);
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          state.range(0));
}

// OpenSSL's MD5, with the same lowercase hex text made from its digest.
void BM_OpenSslMd5(benchmark::State& state) {
  const std::string data = RandomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    unsigned char md[MD5_DIGEST_LENGTH];
    MD5(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    std::string hex(32, '\0');
    for (size_t i = 0; i < MD5_DIGEST_LENGTH; ++i) {
      hex[2 * i] = "0123456789abcdef"[md[i] >> 4];
      hex[2 * i + 1] = "0123456789abcdef"[md[i] & 0xf];
    }
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          state.range(0));
}

BENCHMARK(BM_Md5Data)->Arg(64)->Arg(kKiB)->Arg(kMiB);
BENCHMARK(BM_OpenSslMd5)->Arg(64)->Arg(kKiB)->Arg(kMiB);

// ---------------------------------------------------------------------------
// One request signed per call: the tool's own example, as a program that
// links the library signs it.

constexpr std::string_view kExample =
    "start_time=1724774400000&end_time=1724860799999&channel=0&"
    "t=1724844092298&secret=3a1b7c0e5d2f9a4b8c6e1d0f7a3b5c92";

// The example with a value that needs escapes, "+" blanks and UTF-8: the
// small-text route decodes and escapes each name and value.
constexpr std::string_view kEscapedExample =
    "start_time=1724774400000&end_time=1724860799999&channel=0&"
    "keyword=caf%C3%A9+au+lait&t=1724844092298&"
    "secret=3a1b7c0e5d2f9a4b8c6e1d0f7a3b5c92";

// Reports the heap blocks taken per iteration since `before`.
void ReportAllocations(benchmark::State& state, size_t before) {
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(bench::AllocationsSoFar() - before),
      benchmark::Counter::kAvgIterations);
}

// Signs `text` with `sign` once an iteration.
void SignEach(benchmark::State& state,
              apisign::SignResult (*sign)(std::string_view),
              std::string_view text) {
  const size_t before = bench::AllocationsSoFar();
  for (auto _ : state) {
    apisign::SignResult r = sign(text);
    benchmark::DoNotOptimize(r);
  }
  ReportAllocations(state, before);
}

void BM_SignExample(benchmark::State& state) {
  SignEach(state, apisign::Sign, kExample);
}

void BM_SignEscapedExample(benchmark::State& state) {
  SignEach(state, apisign::Sign, kEscapedExample);
}

// The work of a call alone, without the overwrite of the stack it used:
// what the overwrite costs is the difference.
void BM_SignExampleUnscrubbed(benchmark::State& state) {
  SignEach(state, apisign::detail::SignUnscrubbed, kExample);
}

// MD5 of the example's signing string alone: the floor of a call.
void BM_Md5ExampleSigningString(benchmark::State& state) {
  apisign::ReadResult r = apisign::ReadQuery(kExample);
  const std::string signing =
      apisign::GenSignForURL(
          std::string(apisign::FirstValue(r.values, "secret")), r.values)
          .signing;
  const size_t before = bench::AllocationsSoFar();
  for (auto _ : state) {
    std::string hex = apisign::Md5Data(signing);
    benchmark::DoNotOptimize(hex);
  }
  ReportAllocations(state, before);
}

// The same job with peers: Boost.URL reads and decodes the fields into a
// std::map (sorted by name), the checks, the signing string, OpenSSL's MD5,
// and the written query string escaped as the tool escapes it.
std::string PeerSign(std::string_view text) {
  std::map<std::string, std::vector<std::string>> fields;
  const boost::urls::params_view params(text, boost::urls::encoding_opts(true));
  for (boost::urls::param p : params) {
    fields[std::move(p.key)].push_back(std::move(p.value));
  }
  auto first = [&fields](const std::string& name) -> std::string {
    const auto it = fields.find(name);
    return it == fields.end() || it->second.empty() ? std::string()
                                                    : it->second.front();
  };
  const std::string secret = first("secret");
  if (secret.empty() || first("t").empty() || !first("token").empty()) {
    return {};
  }
  fields["secret"] = {secret};
  std::string signing;
  for (const auto& [name, values] : fields) {
    if (!signing.empty()) signing += '&';
    signing.append(name).append("=").append(values.front());
  }
  unsigned char md[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(signing.data()), signing.size(),
      md);
  std::string token(32, '\0');
  for (size_t i = 0; i < MD5_DIGEST_LENGTH; ++i) {
    token[2 * i] = "0123456789abcdef"[md[i] >> 4];
    token[2 * i + 1] = "0123456789abcdef"[md[i] & 0xf];
  }
  fields.erase("secret");
  fields["token"] = {token};
  std::string query;
  auto escape = [&query](const std::string& s) {
    for (const char c : s) {
      const auto b = static_cast<unsigned char>(c);
      if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~') {
        query += c;
      } else if (c == ' ') {
        query += '+';
      } else {
        query += '%';
        query += kHex[b >> 4];
        query += kHex[b & 0xf];
      }
    }
  };
  for (const auto& [name, values] : fields) {
    for (const std::string& v : values) {
      if (!query.empty()) query += '&';
      escape(name);
      query += '=';
      escape(v);
    }
  }
  return query;
}

void BM_PeerSignExample(benchmark::State& state) {
  const size_t before = bench::AllocationsSoFar();
  for (auto _ : state) {
    std::string q = PeerSign(kExample);
    benchmark::DoNotOptimize(q);
  }
  ReportAllocations(state, before);
}

// ---------------------------------------------------------------------------
// The server's side: Verify on the example's signed query, at now = t, with
// the matching key last among `state.range(0)` keys (every key is tried
// whichever matches).

constexpr std::string_view kExampleKey = "3a1b7c0e5d2f9a4b8c6e1d0f7a3b5c92";
const std::chrono::system_clock::time_point kExampleT{
    std::chrono::milliseconds(1724844092298)};

void BM_VerifyExample(benchmark::State& state) {
  const std::string query = apisign::Sign(kExample).query;
  const auto count = static_cast<size_t>(state.range(0));
  std::vector<std::string> others;
  for (size_t i = 1; i < count; ++i) {
    others.push_back("9f8e7d6c5b4a39281706f5e4d3c2b1a" + std::to_string(i));
  }
  std::vector<apisign::VerifyKey> keys;
  for (const std::string& other : others) keys.push_back({other, "old"});
  keys.push_back({kExampleKey, "current"});
  const apisign::VerifyOptions options;
  const size_t before = bench::AllocationsSoFar();
  for (auto _ : state) {
    apisign::VerifyResult r = apisign::Verify(query, keys, options, kExampleT);
    benchmark::DoNotOptimize(r);
  }
  ReportAllocations(state, before);
}

// Tokens of 32 hexadecimal digits, `count` of them side by side, the same
// on every run.
std::vector<char> Tokens(size_t count) {
  std::vector<char> tokens(32 * count);
  uint64_t x = 20240828;
  for (size_t i = 0; i < tokens.size(); i += 16) {  // splitmix64, 16 digits
    x += 0x9e3779b97f4a7c15u;
    uint64_t z = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    for (size_t k = 0; k < 16; ++k) {
      tokens[i + k] = "0123456789abcdef"[(z >> (4 * k)) & 15];
    }
  }
  return tokens;
}

std::string_view TokenAt(const std::vector<char>& tokens, size_t i) {
  return {tokens.data() + 32 * i, 32};
}

// Bytes the heap holds in use, where the C library tells.
size_t HeapInUse() {
#if defined(__GLIBC__)
  return mallinfo2().uordblks;
#else
  return 0;
#endif
}

constexpr size_t kLiveTokens = 1000000;

// Claims of tokens the guard holds (kSeen), on a guard of a million live
// tokens, in a random order; reports the heap bytes it takes per token.
void BM_ReplayCacheClaimSeen(benchmark::State& state) {
  const std::vector<char> tokens = Tokens(kLiveTokens);
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  const size_t heap_before = HeapInUse();
  apisign::ReplayCache cache(kLiveTokens);
  for (size_t i = 0; i < kLiveTokens; ++i) {
    if (cache.Claim(TokenAt(tokens, i), later) !=
        apisign::ClaimOutcome::kFresh) {
      state.SkipWithError("a token was not fresh");
      return;
    }
  }
  const size_t heap_after = HeapInUse();
  std::vector<uint32_t> order(kLiveTokens);
  for (uint32_t i = 0; i < kLiveTokens; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  size_t i = 0;
  for (auto _ : state) {
    const apisign::ClaimOutcome o =
        cache.Claim(TokenAt(tokens, order[i]), later);
    benchmark::DoNotOptimize(o);
    if (++i == kLiveTokens) i = 0;
  }
  state.counters["bytes_per_token"] =
      static_cast<double>(heap_after - heap_before) / kLiveTokens;
}

// Fresh claims on a guard of a million places that holds 900,000 live
// tokens and takes the next 100,000 (a fixed count of iterations).
void BM_ReplayCacheClaimFresh(benchmark::State& state) {
  constexpr size_t kFresh = 100000;
  const std::vector<char> tokens = Tokens(kLiveTokens);
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  apisign::ReplayCache cache(kLiveTokens);
  for (size_t i = 0; i < kLiveTokens - kFresh; ++i) {
    cache.Claim(TokenAt(tokens, i), later);
  }
  size_t i = kLiveTokens - kFresh;
  for (auto _ : state) {
    const apisign::ClaimOutcome o = cache.Claim(TokenAt(tokens, i++), later);
    if (o != apisign::ClaimOutcome::kFresh) {
      state.SkipWithError("a token was not fresh");
      break;
    }
  }
}

BENCHMARK(BM_VerifyExample)->ArgName("keys")->Arg(1)->Arg(2)->Arg(4);
BENCHMARK(BM_ReplayCacheClaimSeen);
BENCHMARK(BM_ReplayCacheClaimFresh)->Iterations(100000);

BENCHMARK(BM_SignExample);
BENCHMARK(BM_SignEscapedExample);
BENCHMARK(BM_SignExampleUnscrubbed);
BENCHMARK(BM_Md5ExampleSigningString);
BENCHMARK(BM_PeerSignExample);

// ---------------------------------------------------------------------------
// Reading a query

void BM_ReadQuery(benchmark::State& state) {
  const std::string& text = Shape(state.range(0));
  for (auto _ : state) {
    apisign::ReadResult r = apisign::ReadQuery(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

using BoostFields = std::unordered_map<std::string, std::vector<std::string>>;

// Boost.URL: the text parsed and checked as query parameters, each key and
// value decoded with "+" as a blank, gathered like ReadQuery gathers them.
// The map is sized from the parameter count up front.
BoostFields BoostRead(std::string_view text) {
  BoostFields fields;
  const boost::urls::params_view params(text, boost::urls::encoding_opts(true));
  fields.reserve(params.size());
  for (boost::urls::param p : params) {
    fields[std::move(p.key)].push_back(std::move(p.value));
  }
  return fields;
}

void BM_BoostUrlRead(benchmark::State& state) {
  const std::string& text = Shape(state.range(0));
  for (auto _ : state) {
    BoostFields f = BoostRead(text);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_ReadQuery)->Apply(ShapeArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoostUrlRead)->Apply(ShapeArgs)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Writing and signing

void BM_WriteQuery(benchmark::State& state) {
  const apisign::QueryValues fields =
      apisign::ReadQuery(Shape(state.range(0))).values;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = apisign::WriteQuery(fields);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Each call signs a fresh copy of the fields, as a run does: the names are
// sorted by the first signing of a QueryValues.
void BM_GenSignForURL(benchmark::State& state) {
  const apisign::QueryValues read =
      apisign::ReadQuery(Shape(state.range(0))).values;
  const std::string secret(apisign::FirstValue(read, "secret"));
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    apisign::QueryValues fields = read;
    state.ResumeTiming();
    apisign::Signature sig = apisign::GenSignForURL(secret, fields);
    bytes += sig.signing.size();
    benchmark::DoNotOptimize(sig);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The signing string alone, as GenSignForURL can build it with one call.
void BM_JoinFirstValues(benchmark::State& state) {
  const apisign::QueryValues fields =
      apisign::ReadQuery(Shape(state.range(0))).values;
  size_t bytes = 0;
  for (auto _ : state) {
    size_t pos = 0;
    size_t len = 0;
    apisign::detail::SecretBytes text =
        apisign::detail::JoinFirstValues(fields, "secret", &pos, &len);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_WriteQuery)->Apply(ShapeArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GenSignForURL)->Apply(ShapeArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JoinFirstValues)->Apply(ShapeArgs)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// The kernels against their plain references: decoding the long shape's
// text in place, escaping it, and sorting the short shape's names.

// Decoding with each variant this build has and this processor runs
// (state.range(0) indexes AvailableKernels), and with the reference (-1).
void BM_Decode(benchmark::State& state) {
  const std::vector<const apisign::detail::Kernels*> variants =
      apisign::detail::AvailableKernels();
  const int64_t which = state.range(0);
  if (which >= static_cast<int64_t>(variants.size())) {
    state.SkipWithError("no such variant here");
    return;
  }
  const auto decode = which < 0 ? apisign::detail::DecodeInPlaceReference
                                : variants[static_cast<size_t>(which)]->decode;
  state.SetLabel(which < 0
                     ? "reference"
                     : std::string(variants[static_cast<size_t>(which)]->name));
  const std::string& text = LongQuery();
  std::string buffer;
  for (auto _ : state) {
    buffer = text;
    char* in = buffer.data();
    char* out = buffer.data();
    const char* const end = in + buffer.size();
    while (in < end) {  // past each ";" or bad escape, of which there are none
      if (decode(&in, end, &out, true) != apisign::detail::Decoded::kOk) {
        *out++ = *in++;
      }
    }
    benchmark::DoNotOptimize(buffer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

template <bool kFast>
void BM_Escape(benchmark::State& state) {
  const std::string& text = LongQuery();
  std::string out(3 * text.size(), '\0');
  for (auto _ : state) {
    char* end = kFast
                    ? apisign::detail::WriteEscaped(out.data(), text)
                    : apisign::detail::WriteEscapedReference(out.data(), text);
    benchmark::DoNotOptimize(end);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

template <bool kFast>
void BM_SortNames(benchmark::State& state) {
  const apisign::QueryValues values = apisign::ReadQuery(ShortQuery()).values;
  const apisign::detail::FieldStore& q = apisign::detail::Store(values);
  std::vector<uint32_t> all;
  for (uint32_t f = 0; f < q.Values(); ++f) all.push_back(f);
  const auto name = [](const void* owner, uint32_t f) {
    return static_cast<const apisign::detail::FieldStore*>(owner)->Name(f);
  };
  for (auto _ : state) {
    std::vector<uint32_t> ids = all;
    if (kFast) {
      apisign::detail::SortByName(ids, name, &q);
    } else {
      apisign::detail::SortByNameReference(ids, name, &q);
    }
    benchmark::DoNotOptimize(ids);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(all.size()));
}

// 800,000 fields of 16-byte segments, read; then 20,000 new names set on
// them and deleted again. The changes must cost less than the reading.
const std::string& SixteenByteFields() {
  static const std::string text = [] {
    std::string t;
    for (int64_t i = 0; i < 800000; ++i) {
      const std::string number = std::to_string(1000000 + i * 7919 % 800000);
      t.append("f").append(number).append("=vvvvvvv&");
    }
    return t;
  }();
  return text;
}

void BM_ReadSixteenByteFields(benchmark::State& state) {
  const std::string& text = SixteenByteFields();
  for (auto _ : state) {
    apisign::ReadResult r = apisign::ReadQuery(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 800000);
}

void BM_SetAndDeleteNewNames(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i) {
    names.push_back(
        std::string("n").append(std::to_string(i * 104729 % 1000003)));
  }
  for (auto _ : state) {
    state.PauseTiming();
    apisign::ReadResult r = apisign::ReadQuery(SixteenByteFields());
    state.ResumeTiming();
    for (const std::string& n : names) apisign::SetField(r.values, n, "v");
    for (const std::string& n : names) apisign::DeleteField(r.values, n);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    r = apisign::ReadResult();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 40000);
}

BENCHMARK(BM_ReadSixteenByteFields)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetAndDeleteNewNames)->Unit(benchmark::kMillisecond);

// The process's resident memory in KiB (Linux), or 0.
int64_t ResidentKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long long kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr &&
         std::sscanf(line, "VmRSS: %lld", &kib) != 1) {
  }
  std::fclose(f);
  return kib;
}

// Fields a server keeps and changes without end, on the example read:
// SetField of one name again and again (kNewNames false), or a new name
// each time set and then removed. Each iteration makes 1,000,000 calls on
// fresh fields, then 2,000,000 on other fresh fields, each timed; the
// counters are the best of each over the iterations, their ratio (2 when
// a call costs the same however many came before it), the most bytes the
// container held and the most the process grew by in one run.
template <bool kNewNames>
void BM_KeptFields(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  double best[2] = {1e30, 1e30};
  size_t held = 0;
  int64_t grown = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const size_t calls = size_t{1000000} << k;
      apisign::QueryValues q = apisign::ReadQuery(kExample).values;
      const int64_t resident = ResidentKiB();
      char name[24] = "n";
      const auto start = Clock::now();
      for (size_t i = 0; i < calls; ++i) {
        if constexpr (kNewNames) {
          const char* end = std::to_chars(name + 1, name + sizeof name, i).ptr;
          const std::string_view n(name, static_cast<size_t>(end - name));
          apisign::SetField(q, n, "value");
          apisign::DeleteField(q, n);
        } else {
          apisign::SetField(q, "name", i % 2 ? "value" : "another value");
        }
      }
      const std::chrono::duration<double> took = Clock::now() - start;
      best[k] = std::min(best[k], took.count());
      held = std::max(held, apisign::detail::Store(q).BytesHeld());
      grown = std::max(grown, ResidentKiB() - resident);
    }
  }
  state.counters["1M_ms"] = 1e3 * best[0];
  state.counters["2M_ms"] = 1e3 * best[1];
  state.counters["2M/1M"] = best[1] / best[0];
  state.counters["held_KiB"] = static_cast<double>(held) / 1024;
  state.counters["grown_KiB"] = static_cast<double>(grown);
}

BENCHMARK(BM_KeptFields<false>)
    ->Name("BM_KeptFields/one_name")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_KeptFields<true>)
    ->Name("BM_KeptFields/new_names")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// Finding the secrets' values for the echo, on both shapes.
void BM_SecretValueSpans(benchmark::State& state) {
  const std::string& text = Shape(state.range(0));
  for (auto _ : state) {
    std::vector<apisign::detail::Span> spans =
        apisign::detail::SecretValueSpans(text);
    benchmark::DoNotOptimize(spans);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_SecretValueSpans)->Apply(KernelArgs);
BENCHMARK(BM_Decode)->Arg(-1)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Escape<true>)->Name("BM_Escape/fast");
BENCHMARK(BM_Escape<false>)->Name("BM_Escape/reference");
BENCHMARK(BM_SortNames<true>)->Name("BM_SortNames/fast");
BENCHMARK(BM_SortNames<false>)->Name("BM_SortNames/reference");

// Both readers must give the same fields, or the comparison means nothing.
bool SameFields(const std::string& text) {
  using Ordered = std::map<std::string, std::vector<std::string>>;
  const apisign::ReadResult ours = apisign::ReadQuery(text);
  const BoostFields theirs = BoostRead(text);
  Ordered mine;
  const apisign::detail::FieldStore& store =
      apisign::detail::Store(ours.values);
  store.ForEachValue(
      [&](apisign::detail::FieldStore::FieldId f, std::string_view v) {
        mine[std::string(store.Name(f))].emplace_back(v);
      });
  return ours.err.empty() && mine == Ordered(theirs.begin(), theirs.end());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string signed_example = apisign::Sign(kExample).query;
  if (PeerSign(kExample) != signed_example ||
      PeerSign(kEscapedExample) != apisign::Sign(kEscapedExample).query) {
    std::fprintf(stderr,
                 "apisign::Sign and the peers signed the example apart\n");
    return 1;
  }
  if (!apisign::Verify(signed_example, {{kExampleKey, "current"}}, {},
                       kExampleT)
           .ok()) {
    std::fprintf(stderr, "apisign::Verify refused the signed example\n");
    return 1;
  }
  if (!SameFields(LongQuery()) || !SameFields(ShortQuery())) {
    std::fprintf(stderr, "ReadQuery and Boost.URL read different fields\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
