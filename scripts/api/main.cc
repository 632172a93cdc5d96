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

#include "apisign/query.h"
#include "apisign/query_internal.h"
#include "apisign/run_checks.h"
#include "apisign/secret.h"
#include "apisign/sign.h"
#include "apisign/sign_internal.h"
#include "apisign/source.h"
#include "apisign/version.h"
#include "cmdline.h"
#include "echo.h"
#include "final_wait.h"
#include "platform.h"

namespace {

using api::platform::Stream;

// The settings of a run. Only the command line writes them, before the run.
std::string srcQueryFile = "api.txt";
bool runVersion = false;

std::string_view version() { return APISIGN_VERSION_STRING; }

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
// should wait. Never inlined: the secret's bytes lie only in its frame and
// the frames below it, which the caller's scrubStack covers, and never in
// the caller's own frame, which the wait keeps.
[[gnu::noinline]] bool signAndPrint(Step& step) {
  api::platform::FileData file = api::platform::ReadFile(srcQueryFile);
  if (!file.err.empty()) {
    say({"read failed. ", file.err, " \n"});
    return false;
  }
  step = Step::kEcho;
  // Where the source lies in the file's bytes, and the secrets' values in
  // it. The fields are then decoded in those same bytes, so nothing that
  // points into the source is used after the echo.
  size_t source_pos = 0;
  size_t source_size = 0;
  std::vector<apisign::detail::Span> secrets;
  {
    const std::string_view source =
        apisign::detail::TrimSpace(apisign::detail::View(file.data));
    source_pos = static_cast<size_t>(source.data() - file.data.data());
    source_size = source.size();
    secrets = apisign::detail::SecretValueSpans(source);
    // The echo is written from the source itself; only more than one
    // secret value makes a masked copy.
    if (secrets.size() <= 1) {
      const apisign::detail::Span s =
          secrets.empty() ? apisign::detail::Span{source.size(), 0}
                          : secrets.front();
      const std::string_view mask =
          secrets.empty() ? "" : apisign::detail::kMask;
      say({"read src query string: [", source.substr(0, s.pos), mask,
           source.substr(s.pos + s.len), "] \n"});
    } else {
      say({"read src query string: [", api::MaskSpans(source, secrets),
           "] \n"});
    }
  }

  step = Step::kParse;
  apisign::ReadResult read = apisign::detail::ReadQuery(
      std::move(file.data), source_pos, source_size, {&secrets, {}});
  if (!read.err.empty()) {
    say({apisign::detail::kReadFailure, read.err, "] \n"});
    return false;
  }
  apisign::QueryValues& fields = read.values;
  if (const apisign::Failure failure = api::FieldsFailure(fields);
      failure != apisign::Failure::kNone) {
    say({apisign::detail::FieldsFailureText(failure), " \n"});
    return false;
  }

  step = Step::kSign;
  apisign::detail::SecretSignature sig = apisign::detail::SignFields(
      apisign::FirstValue(fields, apisign::detail::kSecretField), fields);
  {
    const std::string_view s = apisign::detail::View(sig.signing);
    say({"wait to calculate md5: [", s.substr(0, sig.secret_pos),
         apisign::detail::kMask, s.substr(sig.secret_pos + sig.secret_len),
         "] \n"});
  }
  say({"end token: [", sig.token, "] \n"});
  // Freed (and wiped) before the query string takes its memory.
  apisign::detail::SecretBytes().swap(sig.signing);

  step = Step::kWrite;
  apisign::SetField(fields, apisign::detail::kTokenField, sig.token);
  const std::string query = apisign::WriteQuery(fields);
  // Registered before the result line goes out, so that a stop sent as soon
  // as the line is seen always ends the run cleanly. A stop that comes while
  // the line is still being written (a reader that does not drain its pipe)
  // ends the process at once with status 0.
  api::platform::RegisterStopSignals();
  say({"end dist query string: [", query, "] \n"});
  return true;
}

// Overwrites the stack below the caller's frame, as deep as the run went:
// the frames of the steps that held the secret (signAndPrint's own, then
// decoding, the sort, MD5's blocks) leave their bytes there, and the wait
// may last for hours. The vector registers are zeroed first: a copy may
// have left the secret there, and the wait's signal handling saves them on
// the stack.
[[gnu::noinline]] void scrubStack() {
  apisign::detail::WipeVectorRegisters();
  constexpr size_t kDepth = size_t{64} * 1024;
  char below[kDepth];
  apisign::detail::Wipe(below, sizeof below);
}

// Never inlined, so that main's frame, which outlives the wait, holds
// nothing of the run's.
[[gnu::noinline]] void run() {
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
  scrubStack();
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
