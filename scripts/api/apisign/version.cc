/*
 * Returns the version string and stops the build when the packed number differs from its parts:
 * 1.2.3 packs to 1002003.
 */
#include "apisign/version.h"

static_assert(APISIGN_VERSION == APISIGN_VERSION_MAJOR * 1000000 +
                                     APISIGN_VERSION_MINOR * 1000 +
                                     APISIGN_VERSION_PATCH,
              "APISIGN_VERSION is not the version's parts");

namespace apisign {

const char* Version() { return APISIGN_VERSION_STRING; }

}  // namespace apisign
