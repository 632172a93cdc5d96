// Runs a fuzz target's checks on saved inputs, with no fuzzing engine: any
// compiler builds it (libFuzzer needs Clang), so the targets' properties can
// be checked where only a cross GCC and an emulator are at hand, such as on
// a big-endian machine. Linked with one fuzz_*.cc and apisign:
//
//   replay_TARGET PATH...   # a file, or a folder of inputs, one a file
//
// A failed property traps inside the target (FUZZ_CHECK); the line printed
// before names the input. Ends with status 1 when a path has no input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

// The regular files directly inside `dir`, in name order; `path` itself
// when it is no folder.
std::vector<fs::path> Inputs(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return {path};
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(path, ec)) {
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool Replay(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  std::printf("%s (%zu bytes)\n", file.c_str(), data.size());
  std::fflush(stdout);
  LLVMFuzzerTestOneInput(data.data(), data.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH...\n", argv[0]);
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    size_t count = 0;
    for (const fs::path& file : Inputs(argv[i])) count += Replay(file);
    std::printf("replayed %zu inputs from %s\n", count, argv[i]);
    if (count == 0) status = 1;
  }
  return status;
}
