// Whether a run ends in the final wait, the wait for a stop signal that
// keeps a console window opened just for the tool readable.
#ifndef API_FINAL_WAIT_H_
#define API_FINAL_WAIT_H_

namespace api {

// Whether a run that read the query file (not one that printed the version)
// waits for a stop signal at its end: after the signed result always; after
// a failure line only when own_console() says that the console is the
// tool's own (platform::OwnConsole), which is asked only then.
inline bool WaitsAtEnd(bool signed_result, bool (*own_console)()) {
  return signed_result || own_console();
}

}  // namespace api

#endif  // API_FINAL_WAIT_H_
