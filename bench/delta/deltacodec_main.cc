// deltacodec: the delta library as a program, so the benchmark times it as
// a whole process beside the standard tools.
//
//   deltacodec make [--level N] [--threads N] [--cap BYTES] [--margin BYTES]
//                   [--worth BYTES] BASE NEW OUT      exit 3: not worth it
//   deltacodec apply [--max-step BYTES] [--max-result BYTES] BASE DELTA OUT
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>

#include "delta/delta.h"
#include "platform/settings_cli.h"
#include "platform/unique_fd.h"

namespace {

constexpr int kExitError = 1;
// bench_delta compares against a literal 3 in two places, so the value has to be changed there as
// well. It must differ from kExitError, or a delta that does not pay would look like a failure.
constexpr int kExitNotWorthIt = 3;

// Returns the exit code so that main can report and leave in one statement.
int Fail(const std::string& message) {
  std::cerr << "deltacodec: " << message << "\n";
  return kExitError;
}

// A failed open gives an invalid descriptor; callers check valid() and then read errno for the
// message.
platform::UniqueFd OpenRead(const std::string& path) {
  return platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// An existing file is emptied as soon as it is opened, so OUT must be a different file from both
// inputs.
platform::UniqueFd OpenWrite(const std::string& path) {
  return platform::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a CLI11 fault ends the program.
int main(int argc, char** argv) {
  CLI::App app("Makes and applies binary deltas (the updater's delta library).", "deltacodec");
  platform::AddProgramOptions(app);
  // Exactly one subcommand must be given, so a parsed line that is not `make` is `apply`.
  app.require_subcommand(1);
  delta::MakeOptions make_options;
  delta::ApplyLimits limits;
  // Without --max-result, a result of any size is accepted.
  limits.max_result = std::numeric_limits<std::uint64_t>::max();
  // Shared by both subcommands, of which only one fills them. `other` is NEW for make and DELTA
  // for apply.
  std::string base, other, out;

  CLI::App* make = app.add_subcommand("make", "write a delta from BASE to NEW into OUT");
  make->add_option("--level", make_options.level, "zstd level")->capture_default_str();
  make->add_option("--threads", make_options.threads, "zstd workers (0: this thread)")
      ->capture_default_str();
  make->add_option("--cap", make_options.segment_cap, "bytes one step may hold")
      ->capture_default_str();
  make->add_option("--margin", make_options.margin, "base bytes beyond each segment's range")
      ->capture_default_str();
  make->add_option("--worth", make_options.worth_limit,
                   "the delta must be smaller than this (default: NEW's size); exit 3 if not");
  make->add_option("BASE", base)->required();
  make->add_option("NEW", other)->required();
  make->add_option("OUT", out)->required();

  CLI::App* apply = app.add_subcommand("apply", "apply DELTA to BASE, writing OUT");
  apply->add_option("--max-step", limits.max_step, "bytes one step may hold")
      ->capture_default_str();
  apply->add_option("--max-result", limits.max_result, "the largest result taken");
  apply->add_option("BASE", base)->required();
  apply->add_option("DELTA", other)->required();
  apply->add_option("OUT", out)->required();
  // A value here is the exit code to leave with at once; only without one does the work below
  // begin.
  if (auto done = platform::ParseCommandLine(app, argc, argv)) return *done;

  platform::UniqueFd base_fd = OpenRead(base);
  if (!base_fd.valid()) return Fail(base + ": " + std::strerror(errno));
  platform::UniqueFd other_fd = OpenRead(other);
  if (!other_fd.valid()) return Fail(other + ": " + std::strerror(errno));
  // Opened last: a mistyped input path is reported before an existing OUT is touched.
  platform::UniqueFd out_fd = OpenWrite(out);
  if (!out_fd.valid()) return Fail(out + ": " + std::strerror(errno));

  if (make->parsed()) {
    auto made = delta::MakeDeltaFile(base_fd.get(), other_fd.get(), out_fd.get(), make_options);
    // OUT already exists at this point, so it is deleted on an error and also when the delta does
    // not pay. worth_it is read only if making succeeded.
    if (!made.ok() || !made->worth_it) ::unlink(out.c_str());
    if (!made.ok()) return Fail(made.message());
    if (!made->worth_it) {
      std::printf("not worth it: ship %s whole\n", other.c_str());
      return kExitNotWorthIt;
    }
    std::printf("%s: %llu bytes, %u segments\n", out.c_str(),
                static_cast<unsigned long long>(made->size), made->segments);
    return 0;
  }
  // After an error OUT is deleted, so an incomplete result cannot be taken for a finished one.
  if (platform::Status s =
          delta::ApplyDeltaFile(base_fd.get(), other_fd.get(), out_fd.get(), limits);
      !s) {
    ::unlink(out.c_str());
    return Fail(s.message());
  }
  return 0;
}
