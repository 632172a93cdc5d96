// API_EXPORT marks the signing library's public API: what a program that
// links the shared library (libapicore.so) may call. Everything else in the
// library stays hidden.
#ifndef API_EXPORT_H_
#define API_EXPORT_H_

#if defined(_WIN32) && defined(API_SHARED)
#if defined(API_BUILDING_LIBRARY)
#define API_EXPORT __declspec(dllexport)
#else
#define API_EXPORT __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define API_EXPORT __attribute__((visibility("default")))
#else
#define API_EXPORT
#endif

#endif  // API_EXPORT_H_
