// The signing library's version, the same as the tool's (`api -v`). The
// build checks that it matches the project's version.
#ifndef APISIGN_VERSION_H_
#define APISIGN_VERSION_H_

#define APISIGN_VERSION_MAJOR 1
#define APISIGN_VERSION_MINOR 0
#define APISIGN_VERSION_PATCH 1
#define APISIGN_VERSION_STRING "1.0.1.240828"

#endif  // APISIGN_VERSION_H_
