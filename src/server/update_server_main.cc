// update-server: serves updater builds and product patches over the update
// protocol, and the publisher's key and signing commands.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <string>

#include "diag/crash_reporter.h"
#include "platform/settings.h"
#include "platform/settings_cli.h"
#include "platform/subcommands.h"
#include "server/commands.h"

namespace {

// One set of values serves every subcommand, and a run fills just the fields its own subcommand
// binds. The same field can play different parts: `public_key` is a file to write for keygen and a
// key to check with for check.
struct Options {
  server::ServeOptions serve;
  std::string root;
  std::string public_key;
  std::string secret_key;
  std::string file;
  std::string name;
  std::uint32_t version = 0;
  bool mirrors = false;
};

// Each row holds a name, a help text, a function that binds options to fields of Options, and the
// handler that runs afterwards. The binding keeps references into the Options object, so that
// object has to outlive the parse. The handler's result becomes the exit status.
const platform::Subcommand<Options> kTools[] = {
    {"serve", "answer the update protocol from a content folder",
     [](CLI::App& c, Options& o) {
       c.add_option("--root", o.serve.root, "content folder (with manifest.ini)")->required();
       c.add_option("--port", o.serve.port, "TCP port; 0 picks a free one")->capture_default_str();
       c.add_option("--bind", o.serve.bind, "address to listen on")->capture_default_str();
       // The range check refuses 0 while parsing, so `--max-connections 0` ends as a usage error
       // before any content is loaded. UpdateServer::Create refuses 0 as well, for callers that do
       // not come through here.
       c.add_option("--max-connections", o.serve.max_connections,
                    "connections served at once; more are closed at once")
           ->capture_default_str()
           ->check(CLI::Range(1, 100000));
       c.add_option("--max-requests", o.serve.max_requests,
                    "requests one connection may make; the next one closes it")
           ->capture_default_str()
           ->check(CLI::Range(1, 100000));
       // The upper limit of 86400 seconds is one day. Zero is refused, so the timeout cannot be
       // switched off from the command line.
       c.add_option("--idle-timeout", o.serve.idle_timeout_seconds,
                    "seconds without progress before a connection is closed")
           ->capture_default_str()
           ->check(CLI::Range(1, 86400));
       c.add_option("--pid-file", o.serve.pid_file,
                    "write the process id here, for `update-server reload`");
       // Unlike its neighbours this option does not capture its default, so the help shows only
       // the word "cores" from the text.
       c.add_option("--threads", o.serve.threads, "threads serving connections (default: cores)")
           ->check(CLI::Range(1, 1024));
       c.add_option("--public-key", o.serve.public_key_file,
                    "also check every file's signature against this key at start and on "
                    "every reload");
       c.add_option("--metrics", o.serve.metrics,
                    "serve Prometheus metrics at http://ADDRESS:PORT/metrics (counts only)")
           ->type_name("ADDRESS:PORT");
       // The leading `!` makes this a negated flag: giving `--no-ranges` stores false in `ranges`,
       // and leaving it out keeps the default.
       c.add_flag("!--no-ranges", o.serve.ranges,
                  "answer only the plain protocol (no hello, no range requests)");
     },
     [](const Options& o) { return server::RunServe(o.serve); }},
    {"reload", "make a running server check and serve its content folder again",
     [](CLI::App& c, Options& o) {
       // This borrows the serve field, since both commands must name the same file: serve writes
       // the process id there and reload finds the server by it.
       c.add_option("--pid-file", o.serve.pid_file, "the server's --pid-file")->required();
     },
     [](const Options& o) { return server::RunReload(o.serve.pid_file); }},
    {"keygen", "make a signing key pair",
     [](CLI::App& c, Options& o) {
       c.add_option("--public", o.public_key, "public key file to write")->required();
       c.add_option("--secret", o.secret_key, "secret key file to write (mode 0600)")->required();
     },
     [](const Options& o) { return server::RunKeygen(o.public_key, o.secret_key); }},
    {"sign", "append a signature block to a file",
     [](CLI::App& c, Options& o) {
       c.add_option("FILE", o.file, "file to sign in place")->required();
       c.add_option("--key", o.secret_key, "secret key file")->required();
       c.add_option("--name", o.name,
                    "name the file is served as: TumblyUpdater.exe or the product's name")
           ->required();
       // Required, so the field's initial 0 can never be signed into a file just because the
       // option was forgotten.
       c.add_option("--file-version", o.version,
                    "version the file brings (old spelling: --version N)")
           ->type_name("N")
           ->required();
     },
     [](const Options& o) { return server::RunSign(o.file, o.secret_key, o.name, o.version); }},
    {"check", "check a content folder and print what it serves",
     [](CLI::App& c, Options& o) {
       // This binds `o.root`, not the `o.serve.root` that serve uses; the handler below must read
       // the same field.
       c.add_option("--root", o.root, "content folder")->required();
       c.add_option("--public-key", o.public_key, "also check every signature with this key");
       c.add_flag("--mirrors", o.mirrors,
                  "also check that every mirror holds each file (its size and signature block)");
     },
     [](const Options& o) { return server::RunCheck(o.root, o.public_key, o.mirrors); }},
};

}  // namespace

// An exception that gets here is a fault: it ends the program through
// std::terminate, and the crash reporter writes it up.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  CLI::App app("The update server and the publisher's signing tools.", "update-server");
  platform::AddProgramOptions(app);
  app.footer(platform::ExitStatusHelp(/*takes_settings=*/true));
  platform::SettingsOptions settings;
  platform::AddSettingsOptions(app, settings);
  Options options;
  // The subcommands have to be added before parsing, and `options` must stay alive until the
  // handler has run, because the parser writes straight into it.
  platform::AddSubcommands(app, kTools, options);
  // `sign --version N` was the file version's first spelling; --version
  // alone prints the program's version.
  if (auto done = platform::ParseCommandLine(
          app, platform::RenameValueOption(argc, argv, "--version", "--file-version"))) {
    // A value here means the run is already over, and it is the exit status to return; without one
    // the program goes on to the chosen subcommand.
    return *done;
  }
  // Applied before the crash report folder is set, because that folder is read from the current
  // settings.
  if (auto status = platform::ApplySettingsOptions(settings); !status) {
    std::fprintf(stderr, "update-server: %s\n", status.message().c_str());
    return platform::SettingsExitStatus(status);
  }
  // Crash reports go where the settings say, as the updater's do.
  if (auto status = diag::SetCrashReportFolder(
          platform::CurrentSettings().Get(platform::setting::kDataFolder));
      !status) {
    // Only reported: a command can do its work without a crash report folder, so the run goes on.
    std::fprintf(stderr, "update-server: crash reports: %s\n", status.message().c_str());
  }
  return platform::ChosenSubcommand(app, kTools).handler(options);
}
