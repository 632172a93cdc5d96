// The signing library's version, the same as the tool's (`api -v`). The
// build checks that it matches the project's version.
#ifndef APISIGN_VERSION_H_
#define APISIGN_VERSION_H_

#define APISIGN_VERSION_MAJOR 1
#define APISIGN_VERSION_MINOR 0
#define APISIGN_VERSION_PATCH 1
#define APISIGN_VERSION_STRING "1.0.1.240828"
// The version as one integer, major * 1000000 + minor * 1000 + patch, for
// `#if APISIGN_VERSION >= ...`.
#define APISIGN_VERSION 1000001

#ifdef __cplusplus
#include "export.h"

namespace apisign {

// The version of the library the program runs with, APISIGN_VERSION_STRING
// as it was built: a program built with one release's headers that finds
// another's shared library sees them differ.
APISIGN_EXPORT const char* Version();

}  // namespace apisign
#endif

#endif  // APISIGN_VERSION_H_
