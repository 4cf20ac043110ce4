/*
 * Builds a private folder tree with its own copy of the updater, a fresh key pair, a registry
 * store and a content folder, then runs the built programs against it. The constructor fixes the
 * paths and makes the keys. The registry methods go through regtool on one store file, and
 * WriteSettings ties that store, the public key and the server's port together in the file the
 * updater is started with. The constructor does not write that file, so WriteSettings has to come
 * before a run that relies on it. Output goes to logs in the same tree.
 */
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/temp_watch.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Runs a program to its end (bounded) with its output in `log`.out and
// `log`.err, where a test may read it while it runs.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& log,
                     std::chrono::milliseconds timeout, const std::string& folder = {}) {
  support::RunOptions options;
  options.log = log;
  options.folder = folder;
  return support::Run(argv, timeout, options);
}

}  // namespace

// Polls every 20 ms and asks once more after the limit, so a condition that came true during the
// last sleep still counts, and a limit of zero still gets one check.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

Sandbox::Sandbox() : m_temp("e2e") {
  m_install = Path("install/Tumbly NL");
  m_content = Path("content");
  m_updater = Path("bin/updater");
  m_settings = Path("updater.ini");
  m_registry = Path("registry.db");
  fs::create_directories(m_install);
  fs::create_directories(m_content);
  fs::create_directories(Path("bin"));
  // Tests run this copy, so whatever a run does to the file at m_updater leaves the built binary
  // as it was.
  fs::copy_file(std::string(kBinDir) + "/updater", m_updater);
  m_secret_key_file = Path("keys/secret.key");
  fs::create_directories(Path("keys"));
  auto keygen = RunProgram({std::string(kBinDir) + "/update-server", "keygen", "--public",
                            Path("keys/public.key"), "--secret", m_secret_key_file},
                           Path("keygen"), std::chrono::seconds(30));
  // A failed EXPECT is recorded but does not stop the constructor, so the test goes on and the
  // later signing steps fail too.
  EXPECT_EQ(keygen.exit_code, 0) << keygen.err;
  m_public_key = ReadFile(Path("keys/public.key"));
  // The key is pasted into one line of the settings file, so the file's trailing newline has to
  // go. The cast is needed because isspace is undefined for negative char values.
  while (!m_public_key.empty() && std::isspace(static_cast<unsigned char>(m_public_key.back()))) {
    m_public_key.pop_back();
  }
}

void Sandbox::WriteManifest(const std::string& text) {
  WriteFile(m_content + "/manifest.ini", text);
}

// The name given to the signer is separate from the file's place in the content folder, so a test
// can serve a file signed under another name. Signing works on the copy; `from` is only read.
void Sandbox::AddSignedFile(const std::string& from, const std::string& name,
                            const std::string& signed_as, std::uint32_t version) {
  std::string target = m_content + "/" + name;
  // `name` may hold subfolders, which copy_file does not create.
  fs::create_directories(fs::path(target).parent_path());
  fs::copy_file(from, target, fs::copy_options::overwrite_existing);
  auto sign =
      RunProgram({std::string(kBinDir) + "/update-server", "sign", "--key", m_secret_key_file,
                  "--name", signed_as, "--version", std::to_string(version), target},
                 Path("sign"), std::chrono::seconds(30));
  EXPECT_EQ(sign.exit_code, 0) << sign.err;
}

void Sandbox::RegSet(const std::string& key, const std::string& name, const std::string& type,
                     const std::string& value) {
  // The type turns into an option: "dword" is passed as "--dword".
  auto run = RunProgram({std::string(kBinDir) + "/regtool", "--store", m_registry, "set", key, name,
                         "--" + type, value},
                        Path("regtool"), std::chrono::seconds(30));
  EXPECT_EQ(run.exit_code, 0) << run.err;
}

void Sandbox::RegisterGame(std::optional<std::uint32_t> product_version,
                           std::uint32_t updater_version) {
  RegSet(kInstallPathList, "TumblyNL.main", "sz", m_install);
  // Without a version nothing is written, and a value recorded earlier stays; use RegDelete to
  // remove it.
  if (product_version)
    RegSet(kVersionList, "TumblyNL.main", "dword", std::to_string(*product_version));
  RegSet(kVersionList, "Updater", "dword", std::to_string(updater_version));
}

std::string Sandbox::RegGet(const std::string& key, const std::string& name) {
  auto run =
      RunProgram({std::string(kBinDir) + "/regtool", "--store", m_registry, "query", key, name},
                 Path("regtool"), std::chrono::seconds(30));
  // Any failure of regtool gives this text, not just an absent value, so a test can compare the
  // result directly.
  if (run.exit_code != 0) return "(missing)";
  std::string line = run.out.substr(0, run.out.find('\n'));
  // "NAME  TYPE  DATA": the data after the second run of two spaces.
  auto first = line.find("  ");
  // With "NAME  TYPE  DATA", `first` is 4, the type starts at 6, `second` is 10 and the data
  // starts at 12. Single spaces inside the data are kept.
  auto second = line.find("  ", line.find_first_not_of(' ', first));
  return line.substr(line.find_first_not_of(' ', second));
}

void Sandbox::RegDelete(const std::string& key, const std::string& name) {
  (void)RunProgram({std::string(kBinDir) + "/regtool", "--store", m_registry, "delete", key, name},
                   Path("regtool"), std::chrono::seconds(30));
}

void Sandbox::WriteSettings(std::uint16_t product_port, const std::vector<std::string>& extra) {
  std::string text;
  text += "[registry]\nstore = " + m_registry + "\n";
  text += "[folders]\ndata = " + Path("data") + "\ncommon_app_data = " + Path("appdata") +
          "\nprogram_files = " + Path("programs") + "\nfonts = " + Path("fonts") + "\n";
  text += "[server]\nhost = 127.0.0.1\nport = " + std::to_string(product_port) + "\n";
  text += "[security]\npublisher_key = " + m_public_key + "\n";
  text += "[game]\nrunner = /bin/sh\ndirectx = present\n";
  text += "[network]\nconnect_timeout = 5\nidle_timeout = 10\n";
  // The extra lines follow [network], so a bare "key = value" lands in that section; a key for
  // another section needs its header line before it.
  for (const std::string& line : extra) text += line + "\n";
  WriteFile(m_settings, text);
}

RunResult Sandbox::RunUpdater(const std::vector<std::string>& args, std::chrono::seconds timeout) {
  return RunUpdaterWithUi("tty", args, timeout);
}

RunResult Sandbox::RunUpdaterWithUi(const std::string& ui, const std::vector<std::string>& args,
                                    std::chrono::seconds timeout) {
  std::vector<std::string> argv = {m_updater, "--config", m_settings, "--ui", ui};
  // The test's arguments come after the fixed options. The other ways of starting the updater
  // build the same command line.
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, Path("updater"), timeout, Path("."));
}

// The caller owns the child and must end it before the sandbox goes, since its settings, log and
// binary lie in the sandbox's folder. A failed start is not reported here; look at the child's
// start_error().
std::unique_ptr<support::Child> Sandbox::StartUpdater(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {m_updater, "--config", m_settings, "--ui", "tty"};
  argv.insert(argv.end(), args.begin(), args.end());
  support::RunOptions options;
  options.log = Path("updater");
  options.folder = Path(".");
  return std::make_unique<support::Child>(argv, options);
}

RunResult Sandbox::RunUpdaterKilledAfter(const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit) {
  std::vector<std::string> argv = {m_updater, "--config", m_settings, "--ui", "tty"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The limit is passed as the ordinary timeout of a run, so a program that ends sooner returns
  // its own result.
  return RunProgram(argv, Path("updater"), limit, Path("."));
}

bool Sandbox::RunUpdaterKilledWhileWriting(const std::vector<std::string>& args,
                                           const std::vector<std::filesystem::path>& folders,
                                           std::uint64_t min_bytes) {
  std::vector<std::string> argv = {m_updater, "--config", m_settings, "--ui", "tty"};
  argv.insert(argv.end(), args.begin(), args.end());
  support::RunOptions options;
  options.log = Path("updater");
  options.folder = Path(".");
  support::Child child(argv, options);
  // A program that could not start gives false, the same answer as one that ended before it was
  // caught writing.
  if (!child.start_error().empty()) return false;
  return support::KillWhileWritingTemp(child, folders, min_bytes, std::chrono::seconds(120));
}

RunResult Sandbox::RunTool(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {std::string(kBinDir) + "/" + name};
  argv.insert(argv.end(), args.begin(), args.end());
  // The log is named after the tool, so successive runs of one tool use the same log path.
  return RunProgram(argv, Path(name), std::chrono::seconds(60));
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  // Moving on by one character counts overlapping matches too: "aa" stands twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Dword(std::uint32_t value) {
  // The longest result, "0xffffffff (4294967295)", takes 23 characters and the terminator.
  char text[32];
  std::snprintf(text, sizeof text, "0x%08x (%u)", value, value);
  return text;
}

}  // namespace e2e
