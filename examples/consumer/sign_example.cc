// Signs the tool's example query with the library apisign, twice: in one
// call, and in the five steps a program takes when it changes fields
// before signing. Prints the library's version and both query strings,
// then tells a query without `t` by its failure code.
#include <apisign/query.h>
#include <apisign/sign.h>
#include <apisign/version.h>

#include <cstdio>
#include <string>

int main() {
  const char* const text =
      "start_time=1724774400000&end_time=1724860799999&channel=0"
      "&t=1724844092298&secret=3a1b7c0e5d2f9a4b8c6e1d0f7a3b5c92";
  std::printf("%s\n", APISIGN_VERSION_STRING);

  const apisign::SignResult signed_query = apisign::Sign(text);
  if (signed_query.failure != apisign::Failure::kNone) {
    std::fprintf(stderr, "%s\n", signed_query.err.c_str());
    return 1;
  }
  std::printf("%s\n", signed_query.query.c_str());

  apisign::ReadResult r = apisign::ReadQuery(text);
  if (r.failure != apisign::Failure::kNone) return 1;
  const apisign::Signature s =
      apisign::GenSignForURL(apisign::FirstValue(r.values, "secret"), r.values);
  apisign::SetField(r.values, "token", s.token);
  std::printf("%s\n", apisign::WriteQuery(r.values).c_str());

  const apisign::SignResult no_t = apisign::Sign("channel=0&secret=abc");
  if (no_t.failure == apisign::Failure::kMissingT) {
    std::printf("no t: %s\n", no_t.err.c_str());
  }
}
