// ReadQuery on any bytes, checked against a plain model of the query form,
// WriteQuery's text read back, the run's steps on the text read in place,
// amid other bytes, against the same on a copy, and changes to the fields
// read against the same changes to the model.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apisign/field_store.h"
#include "apisign/kernels.h"
#include "apisign/query.h"
#include "apisign/query_codec.h"
#include "apisign/query_internal.h"
#include "apisign/quote.h"
#include "apisign/sign.h"
#include "apisign/sign_internal.h"
#include "check.h"
#include "reference.h"

namespace {

using fuzz::Fields;

bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

bool UpperHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Calls `fn(segment)` for every "&"-separated segment, empty ones included.
template <typename Fn>
void ForEachSegment(std::string_view text, Fn fn) {
  size_t pos = 0;
  for (;;) {
    const size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      fn(text.substr(pos));
      return;
    }
    fn(text.substr(pos, amp - pos));
    pos = amp + 1;
  }
}

// The first "%" in `component` without two hex digits after it, with at most
// two bytes after it; false when every escape is whole.
bool FirstBadEscape(std::string_view component, std::string_view* bad) {
  for (size_t i = component.find('%'); i != std::string_view::npos;
       i = component.find('%', i + 1)) {
    if (i + 2 >= component.size() || fuzz::HexDigit(component[i + 1]) < 0 ||
        fuzz::HexDigit(component[i + 2]) < 0) {
      *bad = component.substr(i, 3);
      return true;
    }
  }
  return false;
}

// What a reading should give: every clean segment's decoded name and value,
// the semicolon failure if any segment holds ";", else the first bad escape.
struct Model {
  Fields fields;
  bool semicolon = false;
  bool bad_found = false;
  std::string_view bad;
};

Model ReadModel(std::string_view text) {
  Model m;
  if (text.empty()) return m;
  ForEachSegment(text, [&](std::string_view segment) {
    if (segment.find(';') != std::string_view::npos) {
      m.semicolon = true;
      return;
    }
    if (segment.empty()) return;
    const size_t eq = segment.find('=');
    const std::string_view raw_name = segment.substr(0, eq);
    const std::string_view raw_value = eq == std::string_view::npos
                                           ? std::string_view()
                                           : segment.substr(eq + 1);
    std::string name;
    std::string value;
    if (!fuzz::PlainDecode(raw_name, &name) ||
        !fuzz::PlainDecode(raw_value, &value)) {
      std::string_view bad;
      if (!FirstBadEscape(raw_name, &bad)) FirstBadEscape(raw_value, &bad);
      if (!m.bad_found) m.bad_found = true, m.bad = bad;
      return;
    }
    m.fields[name].push_back(value);
  });
  return m;
}

void CheckFailureText(const Model& m, const std::string& err) {
  if (m.semicolon) {
    FUZZ_CHECK(err == apisign::kSemicolonFailure);
    return;
  }
  if (!m.bad_found) {
    FUZZ_CHECK(err.empty());
    return;
  }
  constexpr std::string_view kPrefix = "invalid URL escape \"";
  FUZZ_CHECK(err.size() > kPrefix.size() && err.starts_with(kPrefix) &&
             err.ends_with('"'));
  const std::string_view quoted =
      std::string_view(err).substr(kPrefix.size() - 1);
  std::string sequence;
  FUZZ_CHECK(apisign::detail::UnquoteText(quoted, &sequence));
  FUZZ_CHECK(!sequence.empty() && sequence.size() <= 3 && sequence[0] == '%');
  FUZZ_CHECK(sequence == m.bad);
}

// The written text: only unreserved bytes, "%XX" with uppercase digits, "+",
// "=" and "&"; one "=" per pair; names in ascending byte order.
void CheckWrittenText(const std::string& written) {
  for (size_t i = 0; i < written.size(); ++i) {
    const char c = written[i];
    if (c == '%') {
      FUZZ_CHECK(i + 2 < written.size() && UpperHex(written[i + 1]) &&
                 UpperHex(written[i + 2]));
      i += 2;
    } else {
      FUZZ_CHECK(Unreserved(c) || c == '+' || c == '=' || c == '&');
    }
  }
  if (written.empty()) return;
  std::string previous;
  bool first = true;
  ForEachSegment(written, [&](std::string_view pair) {
    const size_t eq = pair.find('=');
    FUZZ_CHECK(eq != std::string_view::npos &&
               pair.find('=', eq + 1) == std::string_view::npos);
    std::string name;
    FUZZ_CHECK(fuzz::PlainDecode(pair.substr(0, eq), &name));
    FUZZ_CHECK(first || !fuzz::UnsignedLess(name, previous));
    previous = std::move(name);
    first = false;
  });
}

// Every decoding variant this build has and this processor runs against
// the plain reference on the same bytes (with and without watching for
// ";"), and escaping and counting segments against their references.
void CheckKernels(std::string_view text) {
  namespace detail = apisign::detail;
  const size_t n = text.size();
  for (const apisign::detail::Kernels* kernels :
       apisign::detail::AvailableKernels()) {
    for (bool watch : {false, true}) {
      std::string want(text);
      char* in = want.data();
      char* out = want.data();
      const apisign::detail::Decoded d =
          apisign::detail::DecodeInPlaceReference(&in, want.data() + n, &out,
                                                  watch);
      const auto read = static_cast<size_t>(in - want.data());
      const auto written = static_cast<size_t>(out - want.data());

      std::string same(text);
      in = same.data();
      out = same.data();
      FUZZ_CHECK(kernels->decode(&in, same.data() + n, &out, watch) == d);
      FUZZ_CHECK(static_cast<size_t>(in - same.data()) == read);
      FUZZ_CHECK(static_cast<size_t>(out - same.data()) == written);
      FUZZ_CHECK(same.compare(0, written, want, 0, written) == 0);
      // What was not read is as it was.
      FUZZ_CHECK(same.compare(read, std::string::npos, text.substr(read)) == 0);
    }
  }
  std::string want(3 * n, '\0');
  const auto size = static_cast<size_t>(
      apisign::detail::WriteEscapedReference(want.data(), text) - want.data());
  FUZZ_CHECK(apisign::detail::EscapedSize(text) == size);
  // Exactly as long as the text: anything written past it shows.
  std::string escaped(size, '\0');
  FUZZ_CHECK(apisign::detail::WriteEscaped(escaped.data(), text) ==
             escaped.data() + size);
  FUZZ_CHECK(escaped.compare(0, size, want, 0, size) == 0);
  size_t segments = 0;
  for (size_t i = 0; i < n; ++i) {
    segments += text[i] != '&' && (i == 0 || text[i - 1] == '&');
  }
  FUZZ_CHECK(apisign::detail::CountSegments(text) == segments);
}

// The run's steps after reading `text` cleanly: sign, set the token, write;
// the same whether the text is read from a copy or in place, amid other
// bytes, as the tool reads its file.
void CheckSignedWriting(std::string_view text) {
  std::string plain;
  {
    apisign::ReadResult r = apisign::ReadQuery(text);
    const apisign::Signature sig = apisign::GenSignForURL(
        apisign::FirstValue(r.values, "secret"), r.values);
    apisign::SetField(r.values, "token", sig.token);
    plain = apisign::WriteQuery(r.values);
  }
  apisign::detail::SecretBytes buffer;
  apisign::detail::Append(buffer, " \n");
  apisign::detail::Append(buffer, text);
  apisign::detail::Append(buffer, "\r\n");
  apisign::ReadResult r =
      apisign::detail::ReadQuery(std::move(buffer), 2, text.size());
  apisign::detail::SecretSignature sig = apisign::detail::SignFields(
      apisign::FirstValue(r.values, "secret"), r.values);
  apisign::SetField(r.values, "token", sig.token);
  FUZZ_CHECK(apisign::WriteQuery(r.values) == plain);
}

// The fields read from `text` into a container whose records are wide
// from a position the text chooses (from reading on, or once values set
// grow past it), then changed name by name as the model is: each name read
// replaced, removed or set again under a new name, by turns, with new names
// set and removed between, so that the dead set later are compacted. The
// fields and the query string written must then be the model's.
void CheckChanges(std::string_view text, Fields model) {
  apisign::QueryValues q;
  apisign::detail::FieldStore& store = apisign::detail::Store(q);
  store.SetNarrowEnd(1 + (text.empty() ? 0
                                       : static_cast<unsigned char>(text[0]) *
                                             text.size() / 64));
  apisign::detail::ReadQueryInto(
      store, apisign::detail::SecretBytes(text.begin(), text.end()), 0,
      text.size());
  FUZZ_CHECK(fuzz::AllFields(q) == model);
  std::vector<std::string> names;
  for (const auto& [name, values] : model) names.push_back(name);
  size_t turn = 0;
  for (const std::string& name : names) {
    switch (turn % 3) {
      case 0:
        apisign::SetField(q, name, "r" + name);
        model[name] = {"r" + name};
        break;
      case 1:
        apisign::DeleteField(q, name);
        model.erase(name);
        break;
      default: {
        const std::string renamed = name + "\x01";
        apisign::SetField(q, renamed, name);
        model[renamed] = {name};
      }
    }
    for (size_t i = 0; i < 40; ++i) {
      const std::string churn =
          std::string("\xFF").append(std::to_string(turn * 40 + i));
      apisign::SetField(q, churn, "value");
      apisign::DeleteField(q, churn);
      model.erase(churn);
    }
    ++turn;
    FUZZ_CHECK(q.size() == model.size());
  }
  FUZZ_CHECK(fuzz::AllFields(q) == model);
  const std::string written = apisign::WriteQuery(q);
  CheckWrittenText(written);
  FUZZ_CHECK(fuzz::AllFields(apisign::ReadQuery(written).values) == model);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const apisign::ReadResult read = apisign::ReadQuery(text);
  const Model model = ReadModel(text);
  CheckKernels(text);

  // Every clean segment is kept, failure or not.
  FUZZ_CHECK(fuzz::AllFields(read.values) == model.fields);
  CheckFailureText(model, read.err);
  CheckChanges(text, model.fields);
  FUZZ_CHECK(read.bad_escape_at ==
             (model.semicolon || !model.bad_found
                  ? std::string_view::npos
                  : static_cast<size_t>(model.bad.data() - text.data())));
  if (!read.err.empty()) return 0;

  const std::string written = apisign::WriteQuery(read.values);
  FUZZ_CHECK(written.empty() == read.values.empty());
  CheckWrittenText(written);
  const apisign::ReadResult again = apisign::ReadQuery(written);
  FUZZ_CHECK(again.err.empty());
  FUZZ_CHECK(fuzz::AllFields(again.values) == model.fields);
  FUZZ_CHECK(apisign::WriteQuery(again.values) == written);
  CheckSignedWriting(text);
  return 0;
}
