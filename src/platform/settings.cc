/*
 * Keeps settings as text under "section.name" keys, layered from a table of defaults, then a
 * settings file, then overrides, with later layers replacing earlier ones. Loading passes the file
 * through a size-limited read, a line scan and GKeyFile in that order, and the first error ends
 * it. File values and overrides both enter through Set, which looks the key up in the table and
 * checks the value by its kind; defaults skip that step. One process-wide instance starts out with
 * the defaults until InstallSettings replaces its content.
 */
#include "platform/settings.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>

#include "platform/fd_io.h"

namespace platform {
namespace {

using K = SettingKind;

// 1 MiB, or 1048576 bytes. The message for EFBIG in ReadSettingsFile spells the size out, so the
// two must change together.
constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;

// The one list of settings. Defaults may use $DATA (XDG data home) and
// $CONFIG (XDG config home).
constexpr SettingInfo kSettings[] = {
    {setting::kCodePage, K::kText, "WINDOWS-1252",
     "the ANSI code page of the game's data (an iconv name)"},
    {setting::kRegistryStore, K::kPath, "$DATA/tumbly/registry.db",
     "the registry store (an SQLite file)"},
    {setting::kDataFolder, K::kPath, "$DATA/tumbly", "the updater's own data (crash reports)"},
    {setting::kCommonAppData, K::kPath, "$DATA/tumbly/appdata",
     "the common application data folder (downloads, temporary files)"},
    {setting::kProgramFiles, K::kPath, "$DATA/tumbly/programs",
     "the Program Files folder (fallback installation folder)"},
    {setting::kFontsFolder, K::kPath, "$DATA/fonts", "where fonts are installed"},
    {setting::kServerHost, K::kText, "update.tumbly.nl", "the update server's host name"},
    {setting::kServerPort, K::kInteger, "8000",
     "the update server's port: the product update's port, and the self-update's when the "
     "registry names none",
     1, 65535},
    {setting::kHomePage, K::kText, "http://www.tumbly.nl/", "the publisher's home page"},
    {setting::kNewsPage, K::kText,
     "http://www.tumbly.nl/NieuwsberichtenTumbly/tabid/255/Default.aspx",
     "the news page shown in the window"},
    {setting::kGameRunner, K::kText, "",
     "the command that runs the game (empty: wine for a .exe, else the file itself)"},
    {setting::kGameDirectX, K::kText, "auto",
     "whether the runner gives the game DirectInput 8 and Direct3D 9: auto (look for wine's "
     "dinput8.dll and d3d9.dll when the runner is wine; any other runner passes), present or "
     "missing"},
    {setting::kPublisherKey, K::kText, "",
     "the publisher's Ed25519 public key, 64 hex digits; downloads signed by any other key are "
     "refused"},
    {setting::kConnectTimeout, K::kInteger, "15", "seconds to wait for a connection", 1, 3600},
    {setting::kIdleTimeout, K::kInteger, "30", "seconds without data before a download ends", 1,
     86400},
    {setting::kLowSpeedLimit, K::kInteger, "1024",
     "bytes per second under which a download counts as too slow (0: no limit)", 0, 1LL << 40},
    {setting::kLowSpeedTime, K::kInteger, "60", "seconds a download may stay too slow", 1, 86400},
    {setting::kMaxDownloadSize, K::kInteger, "8589934592",
     "the largest file a download may announce", 1, 1LL << 50},
    {setting::kMaxArchiveMember, K::kInteger, "536870912",
     "the largest patch entry that may go into a game archive (it is held in memory)", 1,
     4294967295LL},
    {setting::kMaxRate, K::kText, "0",
     "the download speed cap in bytes per second, with K, M or G for KiB, MiB, GiB (0: none)"},
    {setting::kRanges, K::kText, "true",
     "true: ask the update server whether it answers range requests, and use them to go on "
     "with a download that was cut off (false: only the plain protocol)"},
    {setting::kMirrors, K::kText, "true",
     "true: fetch files from the HTTP mirrors the update server names, with the server as the "
     "last resort (false: every byte from the update server)"},
    {setting::kCaFile, K::kText, "",
     "a PEM file of the certificate authorities HTTPS mirrors are checked against, in place of "
     "the system's certificate store (empty: the system's store)"},
    {setting::kRetryAttempts, K::kInteger, "5",
     "how often a download that was cut off is tried again within one run", 0, 100},
    {setting::kRetryDelay, K::kInteger, "1000",
     "milliseconds before the first new try; each further try waits twice as long", 1, 3600000},
    {setting::kRetryMaxDelay, K::kInteger, "30000",
     "milliseconds the wait between tries is capped at", 1, 3600000},
    {setting::kUpdateChannel, K::kText, "live",
     "the channel the game's updates come from (1 to 32 of a-z 0-9 - _ .); switching to a "
     "channel that is behind installs that channel's full package"},
    {setting::kOfflinePlay, K::kText, "false",
     "true: when the update server cannot be used but the installed game is whole, offer Start "
     "Game anyway (false: message 201 and quit)"},
    {setting::kConfirmTimeout, K::kInteger, "30",
     "seconds a new updater has to start and confirm before the previous one is put back", 1, 3600},
};

// The result points into the constant table, so it stays valid for the whole run. Null means the
// key is unknown, which Set turns into an error.
const SettingInfo* Find(std::string_view key) {
  for (const auto& info : kSettings) {
    if (info.key == key) return &info;
  }
  return nullptr;
}

// An unset variable and an empty one give the same result, so callers test only for empty.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Home() {
  std::string home = Env("HOME");
  return home.empty() ? "/tmp" : home;
}

// Only an absolute path in the variable counts. With HOME=/home/u and XDG_DATA_HOME=data, the
// relative value is ignored and the result is /home/u/.local/share.
std::string XdgDir(const char* var, const char* fallback) {
  std::string v = Env(var);
  if (!v.empty() && v[0] == '/') return v;
  return Home() + "/" + fallback;
}

// Replaces a token only at the very start of the text: with HOME=/home/u and no XDG variables,
// "$DATA/fonts" becomes "/home/u/.local/share/fonts". Only defaults pass through here, so "$DATA"
// written in a settings file stays as it is.
std::string ExpandDefault(std::string_view value) {
  std::string s(value);
  auto replace = [&](std::string_view token, const std::string& with) {
    if (s.rfind(token, 0) == 0) s = with + s.substr(token.size());
  };
  replace("$DATA", XdgDir("XDG_DATA_HOME", ".local/share"));
  replace("$CONFIG", XdgDir("XDG_CONFIG_HOME", ".config"));
  return s;
}

// Dropping just the tilde keeps the slash, so "~/x" becomes Home() + "/x". A form such as
// "~name/x" is returned unchanged.
std::string ExpandHome(std::string value) {
  if (value == "~") return Home();
  if (value.rfind("~/", 0) == 0) return Home() + value.substr(1);
  return value;
}

// Stripping the carriage return lets files with CRLF line ends scan like others, since getline
// removes only the line feed.
std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// Accepts a decimal number with blanks around it and nothing else: "15s" fails because parsing
// stops at the "s", and a number too large for long long fails through errno.
std::optional<std::int64_t> ParseInteger(std::string_view text) {
  std::string s = Trim(text);
  // Without this test an empty text would pass as 0, since strtoll would stop right at the
  // terminator.
  if (s.empty()) return std::nullopt;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

struct Located {
  std::string key;  // section.name
  int line;
};

// Reads the file's lines to know where each key stands, and to name the line
// of anything GKeyFile would refuse without saying where.
Status ScanLines(const std::string& file, const std::string& text, std::vector<Located>& keys) {
  std::istringstream in(text);
  std::string raw;
  std::string group;
  int number = 0;
  while (std::getline(in, raw)) {
    // Counted before blank lines and comments are skipped, so the number matches what an editor
    // shows.
    ++number;
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    auto where = file + ":" + std::to_string(number) + ": ";
    if (line[0] == '[') {
      // The length test refuses "[]", whose group name would be empty.
      if (line.back() != ']' || line.size() < 3) {
        return Status::Error(where + "bad section line \"" + line + "\"");
      }
      group = line.substr(1, line.size() - 2);
      continue;
    }
    // The first equals sign splits the line, so a value may hold more of them.
    auto eq = line.find('=');
    if (eq == std::string::npos) {
      return Status::Error(where + "expected \"key = value\", found \"" + line + "\"");
    }
    std::string name = Trim(line.substr(0, eq));
    if (group.empty()) return Status::Error(where + "key \"" + name + "\" outside a [section]");
    // Only the key and its line are kept. Load asks GKeyFile for the value, because that also
    // resolves escape sequences.
    keys.push_back({group + "." + name, number});
  }
  return Status::Ok();
}

// The whole file, or one line saying why it cannot be read.
Result<std::string> ReadSettingsFile(const std::string& path) {
  auto read = ReadWholeFile(path, kMaxSettingsFileBytes);
  if (!read) {
    // These cases keep the system error code in the status, while the content checks further down
    // return a plain error without one.
    switch (const int error = read.status().system_error()) {
      // The file itself cannot be had: a run-time failure, told apart from
      // a file that reads but says something wrong.
      case EISDIR:
        return Status::SystemError(path + ": a folder, not a settings file", error);
      case EINVAL:
        return Status::SystemError(path + ": not a regular file", error);
      case EFBIG:
        return Status::SystemError(path + ": too large for a settings file (over 1 MiB)", error);
      default:
        return Status::SystemError(
            path + ": cannot read the settings file: " + std::strerror(error), error);
    }
  }
  std::string text = std::move(read).value();
  // Tested ahead of the UTF-8 check, which also refuses NUL bytes when given a length, so that
  // such a file gets its own message.
  if (text.find('\0') != std::string::npos) {
    return Status::Error(path + ": not a text file (it holds NUL bytes)");
  }
  const gchar* bad = nullptr;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), &bad)) {
    auto line = 1 + std::count(text.c_str(), bad, '\n');
    return Status::Error(path + ":" + std::to_string(line) + ": not UTF-8 text");
  }
  return text;
}

}  // namespace

// Defaults are stored without the checks in Set, so an integer in the table must itself parse and
// lie within its range.
Settings Settings::Defaults() {
  Settings s;
  for (const auto& info : kSettings) {
    std::string v = ExpandDefault(info.default_value);
    s.m_values[std::string(info.key)] = v;
  }
  return s;
}

std::span<const SettingInfo> Settings::All() { return kSettings; }

std::string Settings::DefaultFile() {
  return XdgDir("XDG_CONFIG_HOME", ".config") + "/tumbly/updater.ini";
}

// Stores a value only after all checks pass, so a refused one leaves the previous value in place.
// Text settings are trimmed but otherwise accepted as given, empty included; `origin` only
// prefixes the error messages.
Status Settings::Set(std::string_view key, std::string_view value, std::string_view origin) {
  const SettingInfo* info = Find(key);
  std::string where = std::string(origin) + ": ";
  if (info == nullptr) return Status::Error(where + "unknown setting \"" + std::string(key) + "\"");
  std::string v = Trim(value);
  if (info->kind == K::kInteger) {
    auto n = ParseInteger(v);
    // Both bounds are allowed: for the server port, 1 and 65535 pass, 0 and 65536 do not.
    if (!n || *n < info->min || *n > info->max) {
      return Status::Error(where + std::string(key) + " must be a whole number from " +
                           std::to_string(info->min) + " to " + std::to_string(info->max) +
                           ", not \"" + v + "\"");
    }
    // Stores the number in plain form, so "0080" is kept as "80".
    v = std::to_string(*n);
  } else if (info->kind == K::kPath) {
    if (v.empty()) return Status::Error(where + std::string(key) + " must not be empty");
    v = ExpandHome(v);
  }
  m_values[std::string(key)] = v;
  return Status::Ok();
}

// Builds the result in a local object, so a failure returns only the error and no half-loaded
// settings.
Result<Settings> Settings::Load(const std::string& file,
                                const std::vector<std::string>& overrides) {
  Settings s = Defaults();
  std::string path = file;
  if (path.empty()) {
    path = DefaultFile();
    // The default file may be absent, and the defaults then stand. A file named by the caller is
    // not tested here, so a missing one fails in ReadSettingsFile.
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) path.clear();
  }
  if (!path.empty()) {
    auto read = ReadSettingsFile(path);
    if (!read.ok()) return read.status();
    const std::string& text = read.value();
    std::vector<Located> keys;
    // Runs before GKeyFile so that malformed lines are reported with their number, and supplies
    // the key list for the loop below.
    if (Status st = ScanLines(path, text, keys); !st.ok()) return st;

    // The deleter frees the key file on each of the early returns below.
    std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> kf(g_key_file_new(), g_key_file_free);
    GError* error = nullptr;
    if (!g_key_file_load_from_data(kf.get(), text.data(), text.size(), G_KEY_FILE_NONE, &error)) {
      std::string msg = path + ": " + (error ? error->message : "unreadable settings file");
      g_clear_error(&error);
      return Status::Error(msg);
    }
    for (const auto& k : keys) {
      auto dot = k.key.find('.');
      std::string group = k.key.substr(0, dot);
      std::string name = k.key.substr(dot + 1);
      // Returns a newly allocated string, or null with `error` set, for instance for an invalid
      // escape. Each failure leaves the function, so `error` is still null whenever the loop comes
      // back here.
      gchar* value = g_key_file_get_string(kf.get(), group.c_str(), name.c_str(), &error);
      if (value == nullptr) {
        std::string msg = path + ":" + std::to_string(k.line) + ": " + k.key + ": " +
                          (error ? error->message : "unreadable value");
        g_clear_error(&error);
        return Status::Error(msg);
      }
      // Copied before the GLib buffer is freed, since Set runs after that.
      std::string v(value);
      g_free(value);
      Status st = s.Set(k.key, v, path + ":" + std::to_string(k.line));
      if (!st.ok()) return st;
    }
    // Set only when a file was actually loaded; with defaults and overrides alone m_file keeps its
    // initial value.
    s.m_file = path;
  }
  // Applied after the file, in order, so an override beats the file and the last of several for
  // one key wins.
  for (const auto& o : overrides) {
    auto eq = o.find('=');
    if (eq == std::string::npos) {
      return Status::Error("--set: expected section.key=value, found \"" + o + "\"");
    }
    // Splitting at the first equals sign makes "a.b=c=d" set a.b to "c=d".
    if (Status st = s.Set(Trim(o.substr(0, eq)), o.substr(eq + 1)); !st.ok()) return st;
  }
  return s;
}

const std::string& Settings::Get(std::string_view key) const {
  auto it = m_values.find(key);
  if (it == m_values.end()) {
    // g_error ends the process, so the end iterator is never dereferenced below. The precision
    // argument is needed because a string_view has no guaranteed terminator.
    g_error("unknown setting %.*s", static_cast<int>(key.size()), key.data());
  }
  return it->second;
}

// Meant for integer settings, whose stored text parses, as Set has checked it or it comes from the
// table. For a text setting the whole value must be a number: "64K" gives 0.
std::int64_t Settings::GetInt(std::string_view key) const {
  auto n = ParseInteger(Get(key));
  return n.value_or(0);
}

// Walks the table, not the map, so the output follows the table's order and shows current values
// beside their help texts.
std::string Settings::Describe() const {
  std::ostringstream out;
  for (const auto& info : kSettings) {
    out << "  " << info.key << " = " << Get(info.key) << "\n      " << info.help << "\n";
  }
  return out.str();
}

namespace {
// Built on the first call, so the environment variables behind the default paths are read at that
// moment; later changes to them do not alter the stored paths.
Settings& Current() {
  static Settings settings = Settings::Defaults();
  return settings;
}
}  // namespace

const Settings& CurrentSettings() { return Current(); }

// Assigns into the same object that CurrentSettings returns, so a Settings reference obtained
// earlier shows the new values.
void InstallSettings(Settings settings) { Current() = std::move(settings); }

}  // namespace platform
