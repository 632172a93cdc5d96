/*
 * Checks the command line's words and file reading against the real system: /proc/self/exe,
 * entries made under /tmp, and /dev/null. ReadFile reports a failure through err with data left
 * empty, so the tests look at both fields.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "platform.h"

namespace api::platform {
namespace {

TEST(CommandLineWords, WordsAsGiven) {
  char prog[] = "./api";
  char empty[] = "";
  char value[] = "a b";
  char* argv[] = {prog, empty, value, nullptr};
  EXPECT_EQ(CommandLineWords(3, argv),
            (std::vector<std::string>{"./api", "", "a b"}));
}

TEST(CommandLineWords, NoWordsAtAllNamesTheExecutable) {
  const std::vector<std::string> words = CommandLineWords(0, nullptr);
  ASSERT_EQ(words.size(), 1u);
  char self[4096];
  // readlink writes no terminating NUL, so the expected path is built from the length it returns.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  EXPECT_EQ(words[0], std::string(self, static_cast<size_t>(n)));
}

TEST(ReadFile, FailuresNameTheOperationThePathAndTheSystemMessage) {
  // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
  char dir_template[] = "/tmp/api-platform-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  struct Case {
    std::string path;
    std::string err;
  };
  // A directory can be opened for reading and fails only at the read, hence "read" in its message.
  const Case cases[] = {
      {"", "open : No such file or directory"},
      {dir + "/missing", "open " + dir + "/missing: No such file or directory"},
      {dir, "read " + dir + ": Is a directory"},
      {dir + "/missing/x",
       "open " + dir + "/missing/x: No such file or directory"},
  };
  for (const Case& c : cases) {
    const FileData f = ReadFile(c.path);
    EXPECT_EQ(f.err, c.err);
    EXPECT_EQ(apisign::detail::View(f.data), "");
  }
  rmdir(dir.c_str());
}

TEST(ReadFile, ReadsEveryByteToTheEnd) {
  char path[] = "/tmp/api-platform-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string bytes(300000, '\0');
  // As 7 is odd, any 256 bytes in a row hold every value once, NUL included: i = 37 gives 259,
  // stored as 3.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
  const FileData f = ReadFile(path);
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(apisign::detail::View(f.data), bytes);
  // One block, the file's size and a little room: its end was seen
  // without the buffer growing.
  EXPECT_GE(f.data.capacity(), bytes.size() + kReadRoom);
  EXPECT_LT(f.data.capacity(), 2 * bytes.size());
  unlink(path);

  // An empty special file reads as nothing.
  EXPECT_EQ(apisign::detail::View(ReadFile("/dev/null").data), "");
  EXPECT_EQ(ReadFile("/dev/null").err, "");
}

}  // namespace
}  // namespace api::platform
