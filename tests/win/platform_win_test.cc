// The Windows side of the platform layer: text conversions, the system's
// messages, reading files (and pipes) whole, writing lines, and the words of
// the command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cmdline.h"
#include "platform.h"
#include "platform_win.h"

namespace api::platform {
namespace {

using namespace std::string_literals;

// A one-unit string rather than a character, so the cases below can join it with + to build
// expected texts of several replacements.
const std::wstring kBad(1, static_cast<wchar_t>(0xFFFD));

// ---------------------------------------------------------------- UTF-8 ->
// UTF-16

struct DecodeCase {
  // Both sides keep their own length, so a case can hold a NUL if its literal has the s suffix.
  // The decoding tests go from utf8 to utf16; the encoding test reads the same pair the other way.
  std::string utf8;
  std::wstring utf16;
};

// The count of replacements is part of the contract: a bad sequence gives one U+FFFD for each of
// its bytes, not one for the whole. After F0 9F 98, cut short by C3 A9, three replacements come
// out and decoding resumes at C3, so the é survives.
TEST(Utf8ToUtf16, DecodesAndReplacesEachBadByte) {
  const std::wstring r = kBad;
  // A worked case: F0 9F 98 80 is U+1F600; less 0x10000 that is 0xF600, whose upper ten bits,
  // 0x3D, make the lead D83D and whose lower ten, 0x200, the trail DE00. Some literals are split
  // in two because a hex escape takes in as many hex digits as follow it: "\x82A" would be read as
  // one escape.
  const DecodeCase cases[] = {
      {"", L""},
      {"api.txt", L"api.txt"},
      {"a\0b"s, L"a\0b"s},
      {"\xc3\xa9", L"\x00e9"},
      {"\xe2\x82\xac", L"\x20ac"},
      {"\xef\xbf\xbd", L"\xfffd"},
      {"\xf0\x9f\x98\x80", L"\xd83d\xde00"},
      {"\xf4\x8f\xbf\xbf", L"\xdbff\xdfff"},
      // Each byte that does not fit is one U+FFFD; decoding goes on after it.
      {"\x80", r},
      {"\xff", r},
      {"a\xa0z", L"a" + r + L"z"},
      {"\xc0\x80", r + r},                  // overlong
      {"\xc1\xbf", r + r},                  // overlong
      {"\xe0\x80\x80", r + r + r},          // overlong
      {"\xf0\x8f\xbf\xbf", r + r + r + r},  // overlong
      {"\xed\xa0\x80", r + r + r},          // a surrogate's bytes
      {"\xed\xbf\xbf", r + r + r},          // a surrogate's bytes
      {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xf5\x80\x80\x80", r + r + r + r},
      {"\xe2\x82", r + r},  // cut short at the end
      {"\xe2\x82"
       "A",
       r + r + L"A"},  // cut short by another character
      {"\xf0\x9f\x98"
       "\xc3\xa9",
       r + r + r + L"\x00e9"},
      {"\xc3", r},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.utf8));
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
  }
}

// Differs from the strict decoder only in the surrogate range: ED A0 BD gives 0xD000 + 0x20 * 64 +
// 0x3D = D83D instead of three replacements. A lead's form is refused only when a trail's form
// follows it directly, because that pair has a 4-byte form of its own; the trail is then left
// standing alone.
TEST(Wtf8ToUtf16, KeepsSurrogateFormsAndReplacesOtherBadBytes) {
  const std::wstring r = kBad;
  const DecodeCase cases[] = {
      {"api.txt", L"api.txt"},
      {"\xc3\xa9\xf0\x9f\x98\x80", L"\x00e9\xd83d\xde00"},
      // The 3-byte form of a surrogate is that code unit.
      {"\xed\xa0\x80", L"\xd800"},
      {"\xed\xbf\xbf", L"\xdfff"},
      {"a\xed\xa0\xbd.txt", L"a\xd83d.txt"},
      {"\xed\xb8\x80\xed\xa0\xbd", L"\xde00\xd83d"},  // trail, then lead
      {"\xed\xa0\xbd\xf0\x9f\x98\x80", L"\xd83d\xd83d\xde00"},
      // A pair written as two halves is not WTF-8: its lead's bytes are bad.
      {"\xed\xa0\xbd\xed\xb8\x80", r + r + r + L"\xde00"},
      // Everything else is as in UTF-8.
      {"\xed\xa0", r + r},
      {"\xed\xc0\x80", r + r + r},
      {"\xe0\x80\x80", r + r + r},
      {"\xf4\x90\x80\x80", r + r + r + r},
      {"\xff", r},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.utf8));
    EXPECT_EQ(Wtf8ToUtf16(c.utf8), c.utf16);
  }
}

// ---------------------------------------------------------------- UTF-16 ->
// UTF-8

TEST(Utf16ToUtf8, EncodesUnpairedSurrogatesAsTheirOwnForm) {
  // The input here is the utf16 side and the expected result the utf8 side. In D83D D83D DE00 the
  // first lead has no trail after it and takes the 3-byte form, while the second joins DE00 into
  // one 4-byte character.
  const DecodeCase cases[] = {
      {"", L""},
      {"api.txt", L"api.txt"},
      {"a\0b"s, L"a\0b"s},
      {"\xc3\xa9\xe2\x82\xac", L"\x00e9\x20ac"},
      {"\xf0\x9f\x98\x80", L"\xd83d\xde00"},
      {"\xef\xbf\xbd", L"\xfffd"},
      {"\xed\xa0\x80", L"\xd800"},
      {"\xed\xbf\xbf", L"\xdfff"},
      {"a\xed\xa0\xbd"
       "b",
       L"a\xd83d"
       L"b"},
      // The halves of a pair in the wrong order are two unpaired ones.
      {"\xed\xb8\x80\xed\xa0\xbd", L"\xde00\xd83d"},
      {"\xed\xa0\xbd\xf0\x9f\x98\x80", L"\xd83d\xd83d\xde00"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.utf8));
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
}

// Unpaired surrogates have to survive the round trip, since Windows names may hold them and the
// other tests pass such names to ReadFile as bytes.
TEST(Utf16ToUtf8, Wtf8ToUtf16GivesBackAnyText) {
  // The last text is built from a counted NUL because a plain literal starting with NUL would
  // convert to an empty string.
  const std::wstring texts[] = {
      L"",
      L"C:\\r\x00e9sum\x00e9\\\x4e2d.txt",
      L"\xd800",
      L"\xdbff\xdfff",
      L"\xdfff\xdbff",
      L"x\xd800\xd800\xdc00y",
      L"\xdc00\xd83d\xde00\xd83d",
      std::wstring(1, L'\0') + L"\xffff\xfffe",
  };
  for (const std::wstring& text : texts) {
    SCOPED_TRACE(testing::PrintToString(Utf16ToUtf8(text)));
    EXPECT_EQ(Wtf8ToUtf16(Utf16ToUtf8(text)), text);
  }
}

// ---------------------------------------------------------------- ErrorText

TEST(ErrorText, GivesTheSystemsMessageWithoutLineEnds) {
  // The wording is not compared, since the system's messages depend on its language. That the text
  // lacks the numbered fallback shows that a real message was found.
  for (DWORD code :
       {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED,
        ERROR_BROKEN_PIPE, ERROR_INVALID_NAME}) {
    SCOPED_TRACE(code);
    const std::string text = ErrorText(static_cast<int>(code));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("winapi error"), std::string::npos) << text;
  }
}

TEST(ErrorText, NamesACodeWithoutAMessageByNumber) {
  // 0x2FFFFFFF has bit 29 set, which Windows keeps for application-defined codes, so no system
  // message can exist for it. In decimal it is 805306367.
  EXPECT_EQ(ErrorText(0x2FFFFFFF), "winapi error #805306367");
}

// ---------------------------------------------------------------- ReadFile

// A scratch folder of the test's own, removed afterwards with all it holds.
class ReadFileTest : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    // The returned length leaves out the terminating NUL, and the path ends in a backslash, so the
    // folder's name can be appended directly.
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_GT(n, 0u);
    // The process id keeps test programs running side by side apart. Tests within one process
    // reuse the same folder name, so each depends on the TearDown before it: CreateDirectoryW
    // fails if the folder is still there.
    dir_ = std::wstring(temp, n) + L"api-win-test-" +
           std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(dir_.c_str(), nullptr)) << GetLastError();
  }

  void TearDown() override {
    // The names may be files or folders; DeleteFileW refuses a folder, which then goes to
    // RemoveDirectoryW. A name listed twice does no harm, as the second attempt finds nothing. The
    // contents must go first, because RemoveDirectoryW removes only empty folders.
    for (const std::wstring& name : created_) {
      const std::wstring path = Path(name);
      if (!DeleteFileW(path.c_str())) RemoveDirectoryW(path.c_str());
    }
    RemoveDirectoryW(dir_.c_str());
  }

  std::wstring Path(const std::wstring& name) const {
    return dir_ + L"\\" + name;
  }
  std::string Utf8Path(const std::wstring& name) const {
    return Utf16ToUtf8(Path(name));
  }

  void Write(const std::wstring& name, const std::string& data) {
    // CREATE_ALWAYS empties an existing file, so a test can write one name repeatedly. The share
    // mode of 0 keeps others out until the handle is closed.
    const HANDLE h = CreateFileW(Path(name).c_str(), GENERIC_WRITE, 0, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    // Recorded before the data is written, so TearDown removes the file even if the write fails.
    created_.push_back(name);
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(h, data.data(), static_cast<DWORD>(data.size()),
                            &written, nullptr));
    ASSERT_EQ(written, data.size());
    CloseHandle(h);
  }

  void MakeDir(const std::wstring& name) {
    ASSERT_TRUE(CreateDirectoryW(Path(name).c_str(), nullptr))
        << GetLastError();
    created_.push_back(name);
  }

  std::wstring dir_;
  std::vector<std::wstring> created_;
};

TEST_F(ReadFileTest, ReadsTheExactBytes) {
  // 3145735 bytes, an odd number, so reading in blocks of any even size ends with a partly filled
  // one.
  const std::string big(3 * 1024 * 1024 + 7, 'q');
  const std::string cases[] = {
      "",
      "secret=s&t=1",
      "a\r\nb\n\x1a\0\xff"s,  // no text-mode translation, no end at ^Z
      big,
  };
  for (const std::string& data : cases) {
    SCOPED_TRACE(data.size());
    Write(L"api.txt", data);
    const FileData file = ReadFile(Utf8Path(L"api.txt"));
    EXPECT_EQ(file.err, "");
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(apisign::detail::View(file.data) == data);
  }
}

TEST_F(ReadFileTest, ReadsNonAsciiNames) {
  // Between them these need 2-byte, 3-byte and 4-byte UTF-8 forms, the last for a surrogate pair.
  const std::wstring names[] = {
      L"\x00e9t\x00e9.txt",
      L"\x20ac \x4e2d\x6587.txt",
      L"\xd83d\xde00.txt",
  };
  for (const std::wstring& name : names) {
    SCOPED_TRACE(Utf16ToUtf8(name));
    Write(name, "secret=s&t=1");
    const FileData file = ReadFile(Utf8Path(name));
    EXPECT_EQ(file.err, "");
    EXPECT_EQ(apisign::detail::View(file.data), "secret=s&t=1");
  }
}

TEST_F(ReadFileTest, ReadsAFileOthersHaveOpenForWriting) {
  Write(L"api.txt", "t=1");
  // The handle stays open across the read. Windows checks sharing both ways: this open lets others
  // read, but the reader must in turn allow writing, or its open ends in a sharing violation.
  const HANDLE h =
      CreateFileW(Path(L"api.txt").c_str(), GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const FileData file = ReadFile(Utf8Path(L"api.txt"));
  CloseHandle(h);
  EXPECT_EQ(file.err, "");
  EXPECT_EQ(apisign::detail::View(file.data), "t=1");
}

TEST_F(ReadFileTest, FailuresNameTheStepThePathAsGivenAndTheSystemsMessage) {
  MakeDir(L"folder");
  struct Case {
    std::string path;
    DWORD code;
  };
  // A missing last part and a missing folder on the way give different codes. In the NUL case
  // api.txt does not exist either, so a name cut at the NUL would report ERROR_FILE_NOT_FOUND and
  // the test would notice.
  const Case cases[] = {
      {"", ERROR_FILE_NOT_FOUND},
      {Utf8Path(L"missing.txt"), ERROR_FILE_NOT_FOUND},
      {Utf8Path(L"missing\\api.txt"), ERROR_PATH_NOT_FOUND},
      // A folder cannot be opened as a file.
      {Utf8Path(L"folder"), ERROR_ACCESS_DENIED},
      // A NUL would end the name early.
      {Utf8Path(L"api.txt") + "\0x"s, ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    const FileData file = ReadFile(c.path);
    EXPECT_EQ(file.err,
              "open " + c.path + ": " + ErrorText(static_cast<int>(c.code)));
    EXPECT_EQ(apisign::detail::View(file.data), "");
  }
}

// The bad bytes turn into U+FFFD, and no file of such a name exists here; api.txt is present but
// must not be opened in its place. The message repeats the path's bytes as given, not the replaced
// form.
TEST_F(ReadFileTest, NamesThatAreNotUtf8FailCleanly) {
  Write(L"api.txt", "t=1");
  const std::string dir = Utf16ToUtf8(dir_) + "\\";
  const std::string paths[] = {
      dir + "\xff.txt",
      dir + "api\xe9.txt",
      dir + "\xed\xa0\xbd\xed\xb8\x80.txt",  // a pair as two halves
      "\xc3",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(testing::PrintToString(path));
    const FileData file = ReadFile(path);
    // rfind with position 0 matches only at the start, so this is a prefix test. The system's
    // message after it is only required not to be empty.
    EXPECT_EQ(file.err.rfind("open " + path + ": ", 0), 0u) << file.err;
    EXPECT_GT(file.err.size(), ("open " + path + ": ").size());
    EXPECT_EQ(apisign::detail::View(file.data), "");
  }
}

TEST_F(ReadFileTest, NamesWithUnpairedSurrogatesNameThatVeryFile) {
  // Names NTFS allows, each with contents of its own, beside U+FFFD's: a
  // name read as another would show as the wrong contents.
  const std::wstring names[] = {L"\xfffd.txt", L"\xd800.txt", L"\xdbff.txt",
                                L"a\xdfff", L"\xdc00\xd83d"};
  for (const std::wstring& name : names) {
    // CREATE_NEW fails if the name exists already, so a file system that folds two of these names
    // into one is noticed here instead of one file overwriting the other.
    const HANDLE h = CreateFileW(Path(name).c_str(), GENERIC_WRITE, 0, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      // Wine keeps files under Unix names in UTF-8, where a lone
      // surrogate has no place; ReadFilePipe covers such names there.
      GTEST_SKIP() << "this file system refuses "
                   << testing::PrintToString(Utf16ToUtf8(name));
    }
    // Must be closed before Write opens the same name, since this handle shares nothing.
    CloseHandle(h);
    created_.push_back(name);
    Write(name, Utf16ToUtf8(name));
  }
  // Reading starts only when all the files exist, so that a name mistaken for another finds that
  // other file and its contents give it away.
  for (const std::wstring& name : names) {
    SCOPED_TRACE(testing::PrintToString(Utf16ToUtf8(name)));
    const FileData file = ReadFile(Utf8Path(name));
    EXPECT_EQ(file.err, "");
    EXPECT_EQ(apisign::detail::View(file.data), Utf16ToUtf8(name));
  }
}

// The other side of the failing names above: the byte FF decodes to U+FFFD, so the path opens the
// file that really bears that character.
TEST_F(ReadFileTest, BadBytesInANameStandForTheReplacementCharacter) {
  Write(L"\xfffd.txt", "t=1");
  const FileData file = ReadFile(Utf16ToUtf8(dir_) + "\\\xff.txt");
  EXPECT_EQ(file.err, "");
  EXPECT_EQ(apisign::detail::View(file.data), "t=1");
}

struct PipeWriter {
  // Set before the thread starts, as are the chunks, and left alone by PipeServer afterwards, so
  // the two threads need no lock.
  HANDLE pipe = nullptr;
  std::vector<std::string> chunks;
};

DWORD WINAPI ServePipe(void* param) {
  auto* w = static_cast<PipeWriter*>(param);
  // A reader may connect between the pipe's creation and this call; ConnectNamedPipe then fails
  // with ERROR_PIPE_CONNECTED, which still means a reader is there.
  if (!ConnectNamedPipe(w->pipe, nullptr) &&
      GetLastError() != ERROR_PIPE_CONNECTED) {
    return 1;
  }
  for (const std::string& chunk : w->chunks) {
    DWORD written = 0;
    // Blocks while the pipe's buffer is full, so a large chunk needs someone reading meanwhile.
    // That is why the server has a thread of its own.
    if (!::WriteFile(w->pipe, chunk.data(), static_cast<DWORD>(chunk.size()),
                     &written, nullptr)) {
      return 1;
    }
  }
  // Closing the server's end (not disconnecting, which throws away what is
  // still unread) is the reader's end of file: ERROR_BROKEN_PIPE.
  CloseHandle(w->pipe);
  return 0;
}

// A named pipe (of any UTF-16 name) that a thread of its own writes
// `chunks` into for its first reader, then closes.
class PipeServer {
 public:
  PipeServer(std::wstring name, std::vector<std::string> chunks)
      : name_(L"\\\\.\\pipe\\api-win-test-" +
              std::to_wstring(GetCurrentProcessId()) + L"-" + name) {
    writer_.chunks = std::move(chunks);
    // Allows a single instance, so one reader is served and a second open of the name fails.
    writer_.pipe =
        CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_OUTBOUND,
                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    if (writer_.pipe != INVALID_HANDLE_VALUE) {
      // The thread keeps a pointer to writer_, so the object must stay at its address while it
      // runs. Copying is therefore deleted, and lists of servers hold them by unique_ptr.
      thread_ = CreateThread(nullptr, 0, ServePipe, &writer_, 0, nullptr);
    }
  }
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;
  ~PipeServer() { Finish(); }

  bool started() const { return thread_ != nullptr; }
  const std::wstring& name() const { return name_; }

  // Waits for the thread, first reading the pipe here if no one has, and
  // returns its exit code (0 when it served all).
  DWORD Finish() {
    // Also the answer once the thread has been collected, so only the first call gives its real
    // exit code and the destructor may call again.
    if (thread_ == nullptr) return 1;
    // A poll without waiting. If no reader ever came, the thread sits in ConnectNamedPipe and the
    // endless wait below would never return; opening and draining the pipe here releases it. If a
    // test has already read the pipe, the open fails and only the wait is left.
    if (WaitForSingleObject(thread_, 0) == WAIT_TIMEOUT) {
      const HANDLE h = CreateFileW(name_.c_str(), GENERIC_READ, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        ReadAll(h);
        CloseHandle(h);
      }
      WaitForSingleObject(thread_, INFINITE);
    }
    DWORD code = 1;
    GetExitCodeThread(thread_, &code);
    CloseHandle(thread_);
    thread_ = nullptr;
    return code;
  }

 private:
  static void ReadAll(HANDLE h) {
    char buf[4096];
    DWORD got = 0;
    // The :: picks the Win32 function; the plain name is the platform's own ReadFile, which takes
    // a path. The loop ends when the writer closes and the call fails.
    while (::ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) {
    }
  }

  std::wstring name_;
  PipeWriter writer_;
  HANDLE thread_ = nullptr;
};

TEST(ReadFilePipe, ReadsAPipeToTheEndTheWriterCloses) {
  // 8 + 4 + 200000 bytes pass through a 4096-byte buffer, so the reader has to join many partial
  // reads and go on past the gaps between chunks.
  PipeServer server(L"big", {"secret=s", "&t=1", std::string(200000, 'x')});
  ASSERT_TRUE(server.started()) << GetLastError();
  const FileData file = ReadFile(Utf16ToUtf8(server.name()));
  // Zero shows that the thread wrote all the chunks and closed its end itself.
  EXPECT_EQ(server.Finish(), 0u);
  EXPECT_EQ(file.err, "");
  EXPECT_TRUE(apisign::detail::View(file.data) ==
              "secret=s&t=1" + std::string(200000, 'x'));
}

TEST(ReadFilePipe, ANameWithUnpairedSurrogatesOpensThatVeryPipe) {
  // Pipe names, unlike Wine's file names, hold any UTF-16 text. Each pipe
  // says its own name, so one opened in another's place shows.
  const std::wstring names[] = {L"\xfffd", L"\xd800", L"\xdbff\xdbff",
                                L"\xdfff-\xd83d"};
  std::vector<std::unique_ptr<PipeServer>> servers;
  for (const std::wstring& name : names) {
    servers.push_back(
        std::make_unique<PipeServer>(name, std::vector{Utf16ToUtf8(name)}));
    ASSERT_TRUE(servers.back()->started()) << GetLastError();
  }
  // Runs backwards so that the U+FFFD pipe is read last: a surrogate wrongly replaced would find
  // it still waiting and return its name. The test comes before the decrement, so the unsigned
  // index goes 3, 2, 1, 0 and stops.
  for (size_t i = std::size(names); i-- > 0;) {
    SCOPED_TRACE(testing::PrintToString(Utf16ToUtf8(names[i])));
    const FileData file = ReadFile(Utf16ToUtf8(servers[i]->name()));
    EXPECT_EQ(file.err, "");
    EXPECT_EQ(apisign::detail::View(file.data), Utf16ToUtf8(names[i]));
  }
}

// ---------------------------------------------------------------- WriteLine

// Points a standard handle somewhere else for the life of the object.
struct StdHandleSwap {
  DWORD which;
  HANDLE saved;
  StdHandleSwap(DWORD std_handle, HANDLE h)
      : which(std_handle), saved(GetStdHandle(std_handle)) {
    // The setting belongs to the whole process, and the handle stays the caller's. The swap must
    // end before the caller closes that handle, hence the inner blocks in the tests.
    SetStdHandle(which, h);
  }
  ~StdHandleSwap() { SetStdHandle(which, saved); }
};

// Reads until the end of a file or until a pipe's last write handle is closed; with one still open
// it would wait for more.
std::string ReadAll(HANDLE h) {
  std::string out;
  char buf[4096];
  DWORD got = 0;
  while (::ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0)
    out.append(buf, got);
  return out;
}

TEST(WriteLine, WritesTheRawBytesToAPipeAsOneLine) {
  struct Case {
    Stream stream;
    DWORD std_handle;
  };
  for (const Case c : {Case{Stream::kOut, STD_OUTPUT_HANDLE},
                       Case{Stream::kErr, STD_ERROR_HANDLE}}) {
    SCOPED_TRACE(c.std_handle);
    HANDLE r = nullptr, w = nullptr;
    // The same thread writes first and reads afterwards, so the 65536-byte buffer has to hold all
    // the output; a full pipe would block the write.
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 1 << 16));
    {
      StdHandleSwap swap(c.std_handle, w);
      WriteLine(c.stream,
                {"read src query string: [", "", "t=1\xa0\r", "] \n"});
      WriteLine(c.stream, {"\n"});
      WriteLine(c.stream, {});
    }
    CloseHandle(w);
    // The pieces are joined with nothing between them and no line end is added: one newline comes
    // from the first call, one from the second, and the empty list writes nothing.
    EXPECT_EQ(ReadAll(r), "read src query string: [t=1\xa0\r] \n\n");
    CloseHandle(r);
  }
}

TEST(WriteLine, WritesALargeLineWholeToAFile) {
  wchar_t temp[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
  const std::wstring path = std::wstring(temp) + L"api-win-test-out-" +
                            std::to_wstring(GetCurrentProcessId());
  const HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                  CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const std::string big(5 * 1024 * 1024, 'v');
  {
    StdHandleSwap swap(STD_OUTPUT_HANDLE, h);
    WriteLine(Stream::kOut, {"[", big, "] \n"});
  }
  // Writing left the file position at the end, so it goes back to the start before reading.
  SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  EXPECT_TRUE(ReadAll(h) == "[" + big + "] \n");
  CloseHandle(h);
}

// There is nothing to compare: the test passes if each WriteLine returns. The read end is closed
// first so that the write meets a broken pipe.
TEST(WriteLine, IgnoresAClosedPipeAndAMissingHandle) {
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  CloseHandle(r);
  {
    StdHandleSwap swap(STD_OUTPUT_HANDLE, w);
    WriteLine(Stream::kOut, {"end token: [x] \n"});
  }
  CloseHandle(w);
  // GetStdHandle gives null when a process has no such handle and INVALID_HANDLE_VALUE when it
  // fails, so both stand for a missing one.
  for (HANDLE none : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    StdHandleSwap swap(STD_ERROR_HANDLE, none);
    WriteLine(Stream::kErr, {"flag provided but not defined: -x\n"});
  }
}

// ---------------------------------------------------------------- command line

TEST(CommandLineWords, ProgramNameAndWordsAsTheCRuntimeSplitsThem) {
  // The count of 0 and the null list hold no words, so those returned must come from the process's
  // own command line.
  const std::vector<std::string> words = CommandLineWords(0, nullptr);
  ASSERT_FALSE(words.empty());
  EXPECT_FALSE(words[0].empty());
  // The test's own arguments are ASCII, where the C runtime's argv agrees.
  ASSERT_EQ(words.size(), static_cast<size_t>(__argc));
  // Starts at 1: the program's name is only checked not to be empty, not compared with the C
  // runtime's form.
  for (int i = 1; i < __argc; ++i)
    EXPECT_EQ(words[static_cast<size_t>(i)], __argv[i]);
}

TEST(ExePath, IsTheFullPathOfThisProgram) {
  const std::wstring path = ExePath();
  // Needed before the next check, which steps back four characters from the end.
  ASSERT_GT(path.size(), 4u);
  EXPECT_EQ(_wcsicmp(path.c_str() + path.size() - 4, L".exe"), 0);
  EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace api::platform
