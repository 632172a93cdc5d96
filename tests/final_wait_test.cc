// Whether a run ends in the final wait, with the platform's answer to "is
// the console the tool's own?" faked.
#include "final_wait.h"

#include <gtest/gtest.h>

namespace api {
namespace {

int asked = 0;
bool ConsoleOfItsOwn() {
  ++asked;
  return true;
}
bool SharedConsole() {
  ++asked;
  return false;
}

TEST(WaitsAtEnd, AfterAFailureOnlyInAConsoleOfItsOwn) {
  struct Case {
    bool signed_result;
    bool (*own_console)();
    bool waits;
    int asked;
  };
  const Case cases[] = {
      {true, ConsoleOfItsOwn, true, 0},
      {true, SharedConsole, true, 0},
      {false, ConsoleOfItsOwn, true, 1},
      {false, SharedConsole, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "signed " << c.signed_result << ", own "
                                    << (c.own_console == ConsoleOfItsOwn));
    asked = 0;
    EXPECT_EQ(WaitsAtEnd(c.signed_result, c.own_console), c.waits);
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace
}  // namespace api
