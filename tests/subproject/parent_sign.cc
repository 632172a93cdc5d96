// The parent's program that signs with the library it took in.
#include <apisign/sign.h>

#include <cstdio>

#ifdef NDEBUG
#error "NDEBUG is defined in the parent's build"
#endif

int main() {
  const apisign::SignResult r = apisign::Sign("a=1&t=1724844092298&secret=s");
  if (r.failure != apisign::Failure::kNone) {
    std::printf("%s\n", r.err.c_str());
    return 1;
  }
  std::printf("%s\n", r.query.c_str());
  return 0;
}
