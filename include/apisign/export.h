// APISIGN_EXPORT marks the signing library's public API: what a program
// that links the shared library (libapisign.so, apisign.dll) may call. In a
// static library it marks nothing, so that a shared library of the user's
// own that links it does not export the API in turn.
#ifndef APISIGN_EXPORT_H_
#define APISIGN_EXPORT_H_

#if defined(APISIGN_SHARED) && defined(_WIN32)
#if defined(APISIGN_BUILDING_LIBRARY)
#define APISIGN_EXPORT __declspec(dllexport)
#else
#define APISIGN_EXPORT __declspec(dllimport)
#endif
#elif defined(APISIGN_SHARED) && defined(__GNUC__)
#define APISIGN_EXPORT __attribute__((visibility("default")))
#else
#define APISIGN_EXPORT
#endif

#endif  // APISIGN_EXPORT_H_
