// Signs the tool's example query with the installed library, twice: in one
// call, and in the five steps a program takes when it changes fields
// before signing. Prints the library's version and both query strings.
#include <api/query.h>
#include <api/sign.h>
#include <api/version.h>

#include <cstdio>
#include <string>

int main() {
  const char* const text =
      "start_time=1724774400000&end_time=1724860799999&channel=0"
      "&t=1724844092298&secret=3a1b7c0e5d2f9a4b8c6e1d0f7a3b5c92";
  std::printf("%s\n", APISIGN_VERSION_STRING);

  const apisign::SignResult signed_query = apisign::Sign(text);
  if (!signed_query.err.empty()) {
    std::fprintf(stderr, "%s\n", signed_query.err.c_str());
    return 1;
  }
  std::printf("%s\n", signed_query.query.c_str());

  apisign::ReadResult r = apisign::ReadQuery(text);
  if (!r.err.empty()) return 1;
  const apisign::Signature s =
      apisign::GenSignForURL(apisign::FirstValue(r.values, "secret"), r.values);
  apisign::SetField(r.values, "token", s.token);
  std::printf("%s\n", apisign::WriteQuery(r.values).c_str());
}
