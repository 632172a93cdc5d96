// api: signs the query string of an API request.
//
// Reads the request's fields from a query file, signs them with the shared
// secret they hold (MD5 over all fields in byte order of their names), and
// prints the query string to send: the same fields without the secret, plus
// a `token` field with the signature. Then waits for Ctrl+C, so a console
// window opened just for the tool stays readable. A failure line ends the
// run at once, except in such a window, where the tool waits too.
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmdline.h"
#include "final_wait.h"
#include "platform.h"
#include "query.h"
#include "query_codec.h"
#include "sign.h"
#include "source.h"

namespace {

using api::platform::Stream;

// The settings of a run. Only the command line writes them, before the run.
std::string srcQueryFile = "api.txt";
bool runVersion = false;

std::string_view version() { return "1.0.1.240828"; }

// The average size of a segment from which its fields are read beside the
// echo (see signAndPrint): the copy of the source then costs at most about
// the file's size again, and the fields' records little.
constexpr size_t kLongSegment = 256;

// One message line on standard output, written at once.
void say(std::initializer_list<std::string_view> parts) {
  api::platform::WriteLine(Stream::kOut, parts);
}

// Blocks until the user stops the tool. The stop signals are registered
// already (see signAndPrint and run), so this only waits and unregisters.
void waiterStop() { api::platform::WaitForStopSignal(); }

// The steps of a run that can run out of memory once the file is read, each
// named in the run's own words for the line that reports it.
enum class Step { kEcho, kParse, kSign, kWrite };

std::string_view stepName(Step step) {
  switch (step) {
    case Step::kEcho:
      return "read src query string";
    case Step::kParse:
      return "parse src query string";
    case Step::kSign:
      return "calculate md5";
    case Step::kWrite:
      return "write dist query string";
  }
  return "run";
}

// Reads, checks and signs the query file, printing each step; `step` tells
// how far it got. Returns true when the result line was printed and the run
// should wait.
bool signAndPrint(Step& step) {
  api::platform::FileData file = api::platform::ReadFile(srcQueryFile);
  if (!file.err.empty()) {
    say({"read failed. ", file.err, " \n"});
    return false;
  }
  step = Step::kEcho;
  const std::string_view source = api::TrimSpace(file.data);
  const std::vector<api::Span> secrets = api::SecretValueSpans(source);
  // The echo is written from the source itself; only more than one secret
  // value makes a masked copy.
  std::string masked;
  std::string_view before = source;
  std::string_view mask;
  std::string_view after;
  if (secrets.size() == 1) {
    before = source.substr(0, secrets.front().pos);
    mask = api::kMask;
    after = source.substr(secrets.front().pos + secrets.front().len);
  } else if (secrets.size() > 1) {
    masked = api::MaskSpans(source, secrets);
    before = masked;
  }
  const std::initializer_list<std::string_view> echo = {
      "read src query string: [", before, mask, after, "] \n"};

  api::ReadResult read;
  if (api::codec::SegmentsAverageAtLeast(source, kLongSegment)) {
    // A few long values: they are read from a copy of the source while the
    // echo goes out, and the file's buffer goes once both are done. The
    // 64 MiB file of bench/e2e.py runs in 0.172 s this way against 0.184 s
    // (best of 8, same rounds), and peaks at 2.05 times its size against
    // 1.98. With many short fields the copy costs more memory than it saves
    // time: the million-field file peaked at 3.87 times its size.
    api::platform::WriteLineWhile(Stream::kOut, echo, [&] {
      step = Step::kParse;
      read = api::ReadQuery(source);
    });
    std::string().swap(file.data);
  } else {
    api::platform::WriteLine(Stream::kOut, echo);
    step = Step::kParse;
    // Decoded in the file's own buffer, now that the echo is out.
    const auto pos = static_cast<size_t>(source.data() - file.data.data());
    read = api::ReadQuery(std::move(file.data), pos, source.size());
  }
  if (!read.err.empty()) {
    // A bad escape inside a masked secret would quote bytes of it.
    if (api::InSpans(secrets, read.bad_escape_at)) {
      read.err = api::BadEscapeText(std::string("%").append(api::kMask));
    }
    say({"parse src query string failed. [", read.err, "] \n"});
    return false;
  }
  api::QueryValues& fields = read.values;
  if (api::FirstValue(fields, "secret").empty()) {
    say({"missing field [secret] \n"});
    return false;
  }
  if (api::FirstValue(fields, "t").empty()) {
    say({"missing field [t] \n"});
    return false;
  }
  if (!api::FirstValue(fields, "token").empty()) {
    say({"the src string cannot contain field [token] \n"});
    return false;
  }

  step = Step::kSign;
  api::SignedQuery run = api::SignQuery(
      std::string(api::FirstValue(fields, "secret")), std::move(fields));
  {
    // The digest is made while the line goes out: on a long string each
    // takes tens of milliseconds (the 64 MiB file of bench/e2e.py runs in
    // 0.185 s this way against 0.206 s one after the other).
    const std::string_view s = run.sig.signing;
    api::platform::WriteLineWhile(
        Stream::kOut,
        {"wait to calculate md5: [", s.substr(0, run.sig.secret_pos),
         api::kMask, s.substr(run.sig.secret_pos + run.sig.secret_len), "] \n"},
        [&run] { api::MakeToken(run); });
  }
  std::string().swap(run.sig.signing);
  say({"end token: [", run.sig.token, "] \n"});

  step = Step::kWrite;
  api::PutToken(run);
  // Registered before the result line goes out, so that a stop sent as soon
  // as the line is seen always ends the run cleanly. A stop that comes while
  // the line is still being written (a reader that does not drain its pipe)
  // ends the process at once with status 0.
  api::platform::RegisterStopSignals();
  say({"end dist query string: [", run.query, "] \n"});
  return true;
}

void run() {
  if (runVersion) {
    say({version(), "\n"});
    return;
  }
  // Running out of memory ends the run like any other failure: one line,
  // status 0. The buffers of the run are gone by the time it is written.
  Step step = Step::kEcho;
  bool signed_ok = false;
  try {
    signed_ok = signAndPrint(step);
  } catch (const std::bad_alloc&) {
    say({stepName(step), " failed. [", api::platform::OutOfMemoryText(),
         "] \n"});
  }
  if (!api::WaitsAtEnd(signed_ok, api::platform::OwnConsole)) return;
  // A window that closed with the tool would take the failure line with it.
  // Its stop signals are taken over once the line is out: one that comes
  // before gets the system's default handling, which closes the window too.
  if (!signed_ok) api::platform::RegisterStopSignals();
  waiterStop();
}

}  // namespace

int main(int argc, char** argv) {
  api::platform::Init();
  const api::ParseResult parsed = api::ParseCommandLine(
      api::platform::CommandLineWords(argc, argv), srcQueryFile, runVersion);
  if (parsed.outcome != api::ParseOutcome::kRun) {
    api::platform::WriteLine(Stream::kErr, {parsed.message});
    return parsed.outcome == api::ParseOutcome::kHelp ? 0 : 2;
  }
  run();
  return 0;
}
