// apisign::Sign on any bytes: wherever the small-text route takes a text, it
// gives exactly what the general route gives, and where it does not, it
// leaves its result as it was; Sign gives the general route's outcome
// either way. Each input is tried as it is, after "t=1&secret=s&", and so
// with every ";" made "&" and every "%" that starts no escape made "+", so
// that many inputs get as far as signing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apisign/sign.h"
#include "check.h"
#include "sign_small.h"
#include "source.h"

namespace {

bool Same(const apisign::SignResult& a, const apisign::SignResult& b) {
  return a.query == b.query && a.token == b.token && a.err == b.err;
}

void CheckRoutes(std::string_view text) {
  const apisign::SignResult general = apisign::detail::SignGeneral(text);
  apisign::SignResult small;
  if (apisign::detail::SignSmall(apisign::TrimSpace(text), small)) {
    FUZZ_CHECK(general.err.empty());
    FUZZ_CHECK(Same(small, general));
  } else {
    FUZZ_CHECK(Same(small, apisign::SignResult()));
  }
  FUZZ_CHECK(Same(apisign::Sign(text), general));
}

// `text` with every ";" made "&" and every "%" without two hexadecimal
// digits after it made "+": a text that reads cleanly.
std::string Readable(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == ';') {
      out[i] = '&';
    } else if (out[i] == '%' &&
               (i + 2 >= out.size() || fuzz::HexDigit(out[i + 1]) < 0 ||
                fuzz::HexDigit(out[i + 2]) < 0)) {
      out[i] = '+';
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  CheckRoutes(text);
  const std::string signed_text = std::string("t=1&secret=s&").append(text);
  CheckRoutes(signed_text);
  CheckRoutes(Readable(signed_text));
  return 0;
}
