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
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  EXPECT_EQ(words[0], std::string(self, static_cast<size_t>(n)));
}

TEST(ReadFile, FailuresNameTheOperationThePathAndTheSystemMessage) {
  char dir_template[] = "/tmp/api-platform-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  struct Case {
    std::string path;
    std::string err;
  };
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
    EXPECT_EQ(f.data, "");
  }
  rmdir(dir.c_str());
}

TEST(ReadFile, ReadsEveryByteToTheEnd) {
  char path[] = "/tmp/api-platform-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string bytes(300000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
  const FileData f = ReadFile(path);
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.data, bytes);
  unlink(path);

  // An empty special file reads as nothing.
  EXPECT_EQ(ReadFile("/dev/null").data, "");
  EXPECT_EQ(ReadFile("/dev/null").err, "");
}

// Standard error made the write end of a pipe for as long as it lives.
class StderrPipe {
 public:
  StderrPipe() {
    EXPECT_EQ(pipe(fds_), 0);
    saved_ = dup(STDERR_FILENO);
    dup2(fds_[1], STDERR_FILENO);
    close(fds_[1]);
  }
  ~StderrPipe() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(fds_[0]);
  }
  // Reads until `n` bytes have come.
  std::string Read(size_t n) {
    std::string got;
    char buf[65536];
    while (got.size() < n) {
      const ssize_t k = read(fds_[0], buf, sizeof buf);
      if (k <= 0) break;
      got.append(buf, static_cast<size_t>(k));
    }
    return got;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(WriteLineWhile, WritesTheLineWhileTheWorkRuns) {
  // Far more than a pipe holds: the work can read it all only while the
  // line is being written.
  const std::string line(1 << 20, 'x');
  StderrPipe err;
  std::string got;
  WriteLineWhile(Stream::kErr, {"[", line, "]\n"},
                 [&] { got = err.Read(line.size() + 3); });
  EXPECT_EQ(got, "[" + line + "]\n");
}

TEST(WriteLineWhile, ThrowsWhatTheWorkThrowsOnceTheLineIsOut) {
  for (size_t size : {size_t{1000}, size_t{1} << 20}) {  // short and long
    const std::string line(size, 'y');
    StderrPipe err;
    std::string got;
    EXPECT_THROW(WriteLineWhile(Stream::kErr, {line},
                                [&] {
                                  got = err.Read(line.size());
                                  throw std::bad_alloc();
                                }),
                 std::bad_alloc);
    EXPECT_EQ(got, line);
  }
}

}  // namespace
}  // namespace api::platform
