// mkpatch: builds a signed product patch from an old and a new game tree,
// and optionally enters it into the update server's content folder.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "patch_builder.h"
#include "platform/settings_cli.h"
#include "platform/unique_fd.h"
#include "publish.h"

namespace {

constexpr int kExitError = 1;

// One self-overwriting line on stderr, at most once per percent and file.
class Bar {
 public:
  // Stages are compared by address, not by text, and the pointer is kept until the next call, so
  // `stage` should be a string literal or live as long as the bar. The fraction must lie between 0
  // and 1, or the counts of marks and blanks below go wrong.
  void operator()(const char* stage, double fraction, const std::string& file) {
    // Rounds down, so 0.999 shows as 99% and the line is not ended before the stage is done.
    const int percent = static_cast<int>(fraction * 100);
    if (stage == m_stage && percent == m_percent && file == m_file) return;
    // A stage that stopped short of 100% keeps its line on the screen and the new one starts below
    // it. At 100% the line break has been written already.
    if (m_stage != nullptr && stage != m_stage && m_percent < 100) std::fputc('\n', stderr);
    m_stage = stage;
    m_percent = percent;
    m_file = file;
    constexpr int kWidth = 40;
    // 50% gives 20 marks and 20 blanks, 99% gives 39 and 1.
    const int filled = percent * kWidth / 100;
    std::fprintf(stderr, "\r%-12s [%s%s] %3d%%", stage,
                 std::string(static_cast<std::size_t>(filled), '#').c_str(),
                 std::string(static_cast<std::size_t>(kWidth - filled), ' ').c_str(), percent);
    // The name's tail, so that the line never wraps and \r stays on it.
    constexpr std::size_t kBarColumns = 61;
    // The 61 columns are the stage (12), a space, the bar with its brackets (42), a space, the
    // percentage (4) and the space before the name. A terminal of 80 columns leaves 19 for the
    // name.
    const std::size_t columns = Columns();
    if (!file.empty()) {
      std::fprintf(stderr, " %s",
                   Tail(file, columns > kBarColumns ? columns - kBarColumns : 0).c_str());
    }
    // Clears what a longer earlier line left to the right of this one.
    std::fputs("\x1b[K", stderr);
    if (percent >= 100) std::fputc('\n', stderr);
  }

 private:
  // The ioctl fails when stderr is not a terminal, as with --progress into a file, and a terminal
  // may report a width of 0. Both fall back to 80.
  static std::size_t Columns() {
    struct winsize size {};
    constexpr std::size_t kDefault = 80;
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kDefault;
    return size.ws_col;
  }
  // At most `room` characters of UTF-8, from the end, cut between characters.
  static std::string Tail(const std::string& name, std::size_t room) {
    constexpr std::size_t kMinRoom = 8;
    // The lower bound also keeps `room - 3` below from wrapping around, as the type is unsigned.
    room = std::max(room, kMinRoom);
    std::size_t characters = 0;
    // UTF-8 continuation bytes have the top bits 10, so counting the other bytes counts
    // characters.
    for (unsigned char c : name) characters += (c & 0xC0) != 0x80 ? 1 : 0;
    if (characters <= room) return name;
    std::size_t at = name.size();
    // Steps back byte by byte and counts a character at its lead byte, so the cut falls on a
    // character's start. Three places go to the dots: with room for 8, "textures/sky.dds" becomes
    // "...y.dds".
    for (std::size_t kept = 0; at > 0 && kept < room - 3;) {
      --at;
      if ((static_cast<unsigned char>(name[at]) & 0xC0) != 0x80) ++kept;
    }
    return "..." + name.substr(at);
  }

  const char* m_stage = nullptr;
  int m_percent = -1;
  std::string m_file;
};

// After a publishing: what the content folder holds that is no longer
// served, named or (--prune) removed, and how the server takes it up.
int Tidy(const std::string& root, bool prune) {
  // Runs after the publishing has succeeded, so an exit code of 1 from here does not mean that the
  // patch was left unpublished.
  auto tidied = mkpatch::TidyContent(root, prune);
  if (!tidied.ok()) {
    std::cerr << "mkpatch: " << tidied.message() << "\n";
    return kExitError;
  }
  for (const std::string& line : tidied.value()) std::printf("%s\n", line.c_str());
  std::printf(
      "a running update-server serves it once reloaded: systemctl reload update-server, "
      "update-server reload --pid-file FILE, or kill -HUP PID\n");
  return 0;
}

}  // namespace

// An exception that gets here is a fault: it ends the program through
// std::terminate, and the crash reporter writes it up.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  CLI::App app(
      "Builds a signed product patch: a ZIP of the files of --new that are new or changed "
      "against --old (a changed file as a delta when that is smaller), a _dellist.dat for what "
      "went away, an optional ProductConfig.dat.",
      "mkpatch");
  platform::AddProgramOptions(app);
  app.footer(platform::ExitStatusHelp(/*takes_settings=*/false));
  mkpatch::PatchRequest patch;
  mkpatch::PublishRequest publish;
  std::vector<std::string> olds;
  std::vector<std::uint32_t> froms;
  app.add_option("--old", olds,
                 "the installed game tree (omit for a full package; repeatable with --publish)")
      ->type_name("DIR");
  // Not marked required, because --updater works without it; its absence is checked after parsing.
  CLI::Option* new_tree =
      app.add_option("--new", patch.new_dir, "the game tree after the patch")->type_name("DIR");
  app.add_option("--patch-version", patch.version,
                 "the version the patch brings, 1 or more (old spelling: --version N)")
      ->type_name("N")
      ->required()
      ->check(CLI::Range(1u, 0xFFFFFFFFu).description(""));
  app.add_option("--out", patch.out,
                 "the patch file to write (with --publish: optional, for one --old at most)")
      ->type_name("FILE");
  app.add_option("--config", patch.config_file, "a ProductConfig.dat to ship in the patch")
      ->type_name("FILE");
  app.add_option("--key", patch.key_file, "the publisher's secret key file")
      ->type_name("FILE")
      ->required();
  app.add_option("--name", patch.name, "the product or sub-product name it is signed for")
      ->type_name("NAME")
      ->capture_default_str();
  app.add_option("--user-file", patch.user_files,
                 "a file the game writes after install, never repaired (a pattern; repeatable)")
      ->type_name("PATTERN");
  bool show_progress = false;
  app.add_flag("--progress", show_progress,
               "show the progress bars on stderr even when it is not a terminal");
  app.add_option("--level", patch.deflate_level,
                 "deflate's level for whole files, 1 (fastest) to 9 (smallest download)")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(1, 9).description(""));
  bool no_delta = false;
  app.add_flag("--no-delta", no_delta, "every changed file whole, never as a delta");
  CLI::Option* root =
      app.add_option("--publish", publish.root,
                     "enter it into this update-server content folder (manifest.ini)")
          ->type_name("DIR");
  app.add_flag("--create", publish.create, "with --publish: start a new content folder")
      ->needs(root);
  bool prune = false;
  app.add_flag("--prune", prune,
               "with --publish: remove the files of the content folder it no longer names")
      ->needs(root);
  mkpatch::UpdaterRequest updater;
  CLI::Option* updater_build =
      app.add_option("--updater", updater.file,
                     "with --publish: publish this updater build as --patch-version, in place "
                     "of a game tree")
          ->type_name("FILE")
          ->needs(root)
          ->excludes(new_tree);
  // Set before the option is added, so that capture_default_str shows it in the help. The check
  // for options that need --publish compares with the same constant, so naming the default project
  // outright passes there.
  publish.project = mkpatch::kDefaultProject;
  app.add_option("--project", publish.project, "with --publish: the project")
      ->type_name("NAME")
      ->capture_default_str();
  app.add_option("--product", publish.product,
                 "with --publish: the product in the content folder (default: --name)")
      ->type_name("NAME");
  app.add_option("--from", froms,
                 "with --publish: the version --old is; one for each --old, in the same order")
      ->type_name("N");
  // The old spelling is rewritten before CLI11 sees the arguments, so it also satisfies the
  // required --patch-version.
  if (auto done = platform::ParseCommandLine(
          app, platform::RenameValueOption(argc, argv, "--version", "--patch-version"))) {
    return *done;
  }

  // Prints the message and yields the exit code; the caller still has to return it.
  auto usage = [](const std::string& message) {
    std::cerr << "mkpatch: " << message << " (see mkpatch --help)\n";
    return platform::kExitUsage;
  };
  // True when --updater was given. The parser has by then ensured that --publish is there and
  // --new is not, which is why neither is checked below.
  if (*updater_build) {
    // Options that belong to a game tree are refused here, since nothing in this branch would use
    // them.
    if (!olds.empty() || !froms.empty() || !patch.out.empty() || !patch.config_file.empty() ||
        !patch.user_files.empty() || !publish.product.empty()) {
      return usage(
          "--updater publishes a build alone: no --old, --from, --out, --config, "
          "--user-file or --product");
    }
    if (auto failed = platform::CheckInput(app, "--updater", updater.file, false)) return *failed;
    if (auto failed = platform::CheckInput(app, "--key", patch.key_file, false)) return *failed;
    updater.root = publish.root;
    updater.create = publish.create;
    updater.version = patch.version;
    updater.key_file = patch.key_file;
    auto published = mkpatch::PublishUpdater(updater);
    if (!published.ok()) {
      std::cerr << "mkpatch: " << published.message() << "\n";
      return kExitError;
    }
    for (const std::string& line : published.value()) std::printf("%s\n", line.c_str());
    return Tidy(publish.root, prune);
  }
  if (patch.new_dir.empty()) return usage("--new is required (or --updater with --publish)");
  if (platform::Status s = mkpatch::CheckName(patch.name); !s)
    return usage("--name: " + s.message());
  patch.deltas = !no_delta;
  // A PatchRequest has room for one old tree. Without --old it stays empty, so the whole new tree
  // counts as added and the patch is a full package.
  if (!olds.empty()) patch.old_dir = olds.front();
  // "--from 0" alone has always meant the full package, as no --from does.
  if (olds.empty() && froms.size() == 1 && froms.front() == 0) froms.clear();
  // The pairing of --old with --from is settled here, before any file is touched. The counts must
  // match: two --old with one --from end in a usage error, and so does a --from without an --old,
  // except the lone 0 cleared above.
  if (!publish.root.empty()) {
    publish.version = patch.version;
    if (publish.product.empty()) publish.product = patch.name;
    if (froms.size() > olds.size()) return usage("--from needs --old, the tree of that version");
    if (froms.size() < olds.size()) {
      return usage(olds.size() == 1 ? "--publish with --old needs --from, the version of --old"
                                    : "--publish with several --old needs a --from for each, "
                                      "in the same order");
    }
    if (olds.size() > 1 && !patch.out.empty()) {
      return usage("--out is one patch: with several --old the patches go into --publish only");
    }
    // Pairs by position: `--old A --from 3 --old B --from 5` gives version 3 for A and 5 for B.
    for (std::size_t i = 0; i < olds.size(); ++i) publish.olds.push_back({froms[i], olds[i]});
    // Comes after product, version and old trees are filled in, since it judges the completed
    // request.
    if (platform::Status s = mkpatch::CheckPublish(publish); !s) return usage(s.message());
  } else if (!froms.empty() || !publish.product.empty() ||
             publish.project != mkpatch::kDefaultProject) {
    // A lone `--from 0` without --old does not end up here, as it has been cleared above.
    return usage("--project, --product and --from need --publish");
  } else if (olds.size() > 1) {
    return usage("several --old need --publish, which takes a patch from each");
  } else if (patch.out.empty()) {
    return usage("--out is required without --publish");
  }

  // What must be there is checked once the command line holds together: a
  // missing input is a run-time failure, not a usage error.
  for (const std::string& old : olds) {
    if (auto failed = platform::CheckInput(app, "--old", old, true)) return *failed;
  }
  if (auto failed = platform::CheckInput(app, "--new", patch.new_dir, true)) return *failed;
  if (auto failed = platform::CheckInput(app, "--key", patch.key_file, false)) return *failed;
  if (!patch.config_file.empty()) {
    if (auto failed = platform::CheckInput(app, "--config", patch.config_file, false)) {
      return *failed;
    }
  }
  // Checked ahead of BuildPatch, so that an unfit content folder is reported before the long work
  // of comparing and compressing.
  if (!publish.root.empty()) {
    if (platform::Status s = mkpatch::CheckPublishFolder(publish); !s) {
      std::cerr << "mkpatch: " << s.message() << "\n";
      return kExitError;
    }
  }

  mkpatch::ProgressFn progress;
  Bar bar;
  // Otherwise `progress` stays an empty function, which BuildPatch tests for before calling.
  // std::ref keeps one Bar behind both BuildPatch and Publish: a copy would lose track of the line
  // last drawn. The bar must therefore outlive both calls.
  if (show_progress || ::isatty(STDERR_FILENO)) progress = std::ref(bar);
  // With --publish alone this step is skipped and patch_file below stays empty; Publish is given
  // the patch request as well.
  if (!patch.out.empty()) {
    auto summary = mkpatch::BuildPatch(patch, progress);
    if (!summary.ok()) {
      std::cerr << "mkpatch: " << summary.message() << "\n";
      return kExitError;
    }
    std::fputs(mkpatch::DescribePatch(patch, summary.value()).c_str(), stdout);
  }
  if (publish.root.empty()) return 0;
  publish.patch_file = patch.out;
  auto published = mkpatch::Publish(publish, patch, progress);
  if (!published.ok()) {
    std::cerr << "mkpatch: " << published.message() << "\n";
    return kExitError;
  }
  for (const std::string& line : published.value()) std::printf("%s\n", line.c_str());
  // Reached once Publish has succeeded, so tidying looks at a content folder that already names
  // the new version.
  return Tidy(publish.root, prune);
}
