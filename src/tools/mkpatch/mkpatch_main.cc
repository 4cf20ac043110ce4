// mkpatch: builds a signed product patch from an old and a new game tree,
// and optionally enters it into the update server's content folder.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "patch_builder.h"
#include "publish.h"

namespace {

constexpr int kExitError = 1;

void DrawBar(double fraction) {
  int width = 40;
  int filled = static_cast<int>(fraction * width);
  std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(static_cast<std::size_t>(filled), '#').c_str(),
               std::string(static_cast<std::size_t>(width - filled), ' ').c_str(),
               static_cast<int>(fraction * 100));
  if (fraction >= 1.0) std::fputc('\n', stderr);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
      "Builds a product patch: a ZIP of the files of --new that are new or changed against "
      "--old, a _dellist.dat for what went away (applied to installs older than --version), "
      "an optional ProductConfig.dat, signed with the publisher's secret key.",
      "mkpatch");
  mkpatch::PatchRequest patch;
  mkpatch::PublishRequest publish;
  app.add_option("--old", patch.old_dir, "the installed game tree (omit for a full patch)")
      ->check(CLI::ExistingDirectory);
  app.add_option("--new", patch.new_dir, "the game tree after the patch")
      ->required()
      ->check(CLI::ExistingDirectory);
  app.add_option("--version", patch.version, "the version the patch brings")
      ->required()
      ->check(CLI::Range(1u, 0xFFFFFFFFu));
  app.add_option("--out", patch.out, "the patch file to write")->required();
  app.add_option("--config", patch.config_file, "a ProductConfig.dat to ship")
      ->check(CLI::ExistingFile);
  app.add_option("--key", patch.key_file, "the publisher's secret key file")
      ->required()
      ->check(CLI::ExistingFile);
  app.add_option("--name", patch.name, "the product or sub-product name it is signed for")
      ->capture_default_str();
  CLI::Option* root = app.add_option("--publish", publish.root,
                                     "the update server's content folder to enter it into");
  app.add_option("--project", publish.project, "project name (with --publish)")->needs(root);
  app.add_option("--product", publish.product,
                 "product name in the content folder (with --publish; default: --name)")
      ->needs(root);
  app.add_option("--from", publish.from_version,
                 "installed version the patch is for (with --publish; 0: any version, so "
                 "--old should then be omitted)")
      ->needs(root);
  try {
    app.parse(argc, argv);
    if (!publish.root.empty() && publish.project.empty()) {
      throw CLI::ValidationError("--publish", "needs --project");
    }
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "mkpatch: " << e.what() << " (see mkpatch --help)\n";
    return kExitError;
  }

  mkpatch::ProgressFn progress;
  if (::isatty(STDERR_FILENO)) progress = DrawBar;
  auto summary = mkpatch::BuildPatch(patch, progress);
  if (!summary.ok()) {
    std::cerr << "mkpatch: " << summary.message() << "\n";
    return kExitError;
  }
  std::printf("%s: %zu files added or changed, %zu paths removed, version %u, signed as \"%s\"\n",
              patch.out.c_str(), summary->added.size(), summary->removed.size(), patch.version,
              patch.name.c_str());
  if (publish.root.empty()) return 0;
  publish.version = patch.version;
  publish.patch_file = patch.out;
  if (publish.product.empty()) publish.product = patch.name;
  auto dropped = mkpatch::Publish(publish);
  if (!dropped.ok()) {
    std::cerr << "mkpatch: " << dropped.message() << "\n";
    return kExitError;
  }
  for (const std::string& key : dropped.value()) {
    std::printf("%s: dropped from [product %s/%s], signed for another version\n", key.c_str(),
                publish.project.c_str(), publish.product.c_str());
  }
  std::printf("published in %s as [product %s/%s] patch.%u\n", publish.root.c_str(),
              publish.project.c_str(), publish.product.c_str(), publish.from_version);
  std::printf("a running update-server serves it after SIGHUP: systemctl reload update-server, "
              "or kill -HUP its process\n");
  return 0;
}
