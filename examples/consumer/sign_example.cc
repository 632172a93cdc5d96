// Signs the tool's example query with the installed library and prints the
// query string to send.
#include <api/query.h>
#include <api/sign.h>

#include <cstdio>
#include <string>

int main() {
  api::ReadResult r = api::ReadQuery(
      "start_time=1724774400000&end_time=1724860799999&channel=0"
      "&t=1724844092298&secret=3a1b7c0e5d2f9a4b8c6e1d0f7a3b5c92");
  if (!r.err.empty()) return 1;
  std::string secret(api::FirstValue(r.values, "secret"));
  api::Signature s = api::GenSignForURL(secret, r.values);
  api::SetField(r.values, "token", s.token);
  std::printf("%s\n", api::WriteQuery(r.values).c_str());
}
