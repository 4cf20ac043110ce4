/*
 * Carries out the query, set and delete commands on a registry store. Each row of the command
 * table pairs a function that declares the command line options with one that reads the parsed
 * options, calls the store and returns the exit code. Names and text arrive as UTF-8, are
 * converted to UTF-16 for the store and converted back for printing. Results go to stdout, while
 * failures pass through Fail to stderr.
 */
#include "regtool_commands.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <iostream>

#include "key_path.h"
#include "platform/byte_order.h"
#include "platform/last_error.h"
#include "platform/wide_string.h"

namespace regtool {
namespace {

using platform::Registry;

// ERROR_FILE_NOT_FOUND has no case here because FailCall handles it first. Codes without a case
// are shown as a decimal number.
std::string Describe(std::uint32_t code) {
  switch (code) {
    case platform::ERROR_ACCESS_DENIED:
      return "access denied";
    case platform::ERROR_BAD_PATHNAME:
      return "bad key path";
    case platform::ERROR_INVALID_PARAMETER:
      return "invalid key name";
    case platform::ERROR_REGISTRY_CORRUPT:
      return "not a registry store";
    default:
      return "error " + std::to_string(code);
  }
}

// Returns the exit code so that a caller can report and leave in one statement.
int Fail(const std::string& message, int exit_code = kExitError) {
  std::cerr << "regtool: " << message << "\n";
  return exit_code;
}

// The exit code and message of a failed store call on `what`.
int FailCall(std::uint32_t code, const std::string& what, const char* missing) {
  // A missing key or value passes 1 explicitly, with wording chosen by the caller; other codes get
  // Fail's default, kExitError.
  if (code == platform::ERROR_FILE_NOT_FOUND) return Fail(std::string(missing) + ": " + what, 1);
  return Fail(what + ": " + Describe(code));
}

// A type without a name here still prints its number: type 7 becomes REG_TYPE_7.
std::string TypeName(std::uint32_t type) {
  switch (type) {
    case platform::REG_NONE:
      return "REG_NONE";
    case platform::REG_SZ:
      return "REG_SZ";
    case platform::REG_BINARY:
      return "REG_BINARY";
    case platform::REG_DWORD:
      return "REG_DWORD";
    default:
      return "REG_TYPE_" + std::to_string(type);
  }
}

// Text is shown as text and a four-byte REG_DWORD as a number; everything else becomes a hex dump.
// The bytes 0a 00 00 00 print as "0x0000000a (10)" when the type is REG_DWORD and as "0a000000"
// when it is REG_BINARY.
std::string FormatData(const platform::RegValue& value) {
  if (value.type == platform::REG_SZ) {
    return platform::Utf16ToUtf8(platform::RegSzText(value.data));
  }
  // The size test keeps LoadLe32 within the data. A REG_DWORD of another length falls through to
  // the hex dump, so its bytes still show.
  if (value.type == platform::REG_DWORD && value.data.size() == 4) {
    const std::uint32_t n = platform::LoadLe32(value.data.data());
    // The longest result is 23 characters, ten for the hex form, ten digits and three for the
    // space and brackets, plus the terminator.
    char text[32];
    std::snprintf(text, sizeof text, "0x%08" PRIx32 " (%" PRIu32 ")", n, n);
    return text;
  }
  std::string hex;
  for (std::uint8_t byte : value.data) {
    // Two hex digits and the terminator.
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

void PrintValue(const platform::RegValue& value) {
  // A key's default value has an empty name, which would leave the first column blank.
  std::string name = value.name.empty() ? "(Default)" : platform::Utf16ToUtf8(value.name);
  std::cout << name << "  " << TypeName(value.type) << "  " << FormatData(value) << "\n";
}

// Decimal or 0x-prefixed hex, 0 to 0xffffffff.
std::optional<std::uint32_t> ParseDword(const std::string& text) {
  std::string_view digits = text;
  int base = 10;
  // "0x1F" becomes "1F" in base 16, which is 31. A bare "0x" is too short to match, stays decimal
  // and is refused below because parsing stops at the x.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  std::uint32_t value = 0;
  // from_chars takes no leading space or plus sign, and no minus sign for an unsigned type. It
  // reports 4294967296 as out of range. For "12ab" it succeeds but stops at the a, so `end` must
  // be compared with the end of the text.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

void AddKeyAndValue(CLI::App& command, Options& options, const char* value_help) {
  command.add_option("KEY", options.key, "key path, e.g. SOFTWARE\\Mirthworks\\Tumbly\\RunParam")
      ->required();
  // Optional at this point: query and delete take a missing VALUE to mean the whole key, while
  // ConfigureSet makes it required.
  command.add_option("VALUE", options.value, value_help);
}

void ConfigureQuery(CLI::App& command, Options& options) {
  AddKeyAndValue(command, options, "value name (default: list the key's values and subkeys)");
}

void ConfigureSet(CLI::App& command, Options& options) {
  AddKeyAndValue(command, options, "value name");
  command.get_option("VALUE")->required();
  auto* sz = command.add_option("--sz", options.sz, "write TEXT as REG_SZ");
  auto* dword =
      command.add_option("--dword", options.dword, "write N (decimal or 0x hex) as REG_DWORD");
  // Giving both is refused during parsing; giving neither is left to RunSet.
  sz->excludes(dword);
}

void ConfigureDelete(CLI::App& command, Options& options) {
  AddKeyAndValue(command, options, "value name (default: the key with all its subkeys)");
}

int ListKey(Registry& store, platform::HKEY key, const KeyPath& path) {
  std::vector<platform::RegValue> values;
  std::vector<std::u16string> subkeys;
  // Both lists are fetched before anything is printed, so a failure in either leaves stdout empty.
  std::uint32_t code = store.ListValues(key, &values);
  if (code == 0) code = store.ListSubkeys(key, &subkeys);
  if (code != 0) return FailCall(code, path.display, "key not found");
  for (const auto& value : values) PrintValue(value);
  // Subkeys are printed with the full path, so a line can be passed back as KEY.
  for (const auto& name : subkeys)
    std::cout << path.display << "\\" << platform::Utf16ToUtf8(name) << "\n";
  return kExitOk;
}

int RunQuery(Registry& store, const Options& options) {
  KeyPath path = ParseKeyPath(options.key);
  platform::HKEY key = platform::kNoKey;
  // The store calls return 0 on success, so the body runs only on failure, with the code in scope.
  if (std::uint32_t code = store.OpenKey(path.root, path.path, &key)) {
    return FailCall(code, path.display, "key not found");
  }
  if (!options.value) return ListKey(store, key, path);
  platform::RegValue value;
  if (std::uint32_t code =
          store.QueryValue(key, platform::Utf8ToUtf16(*options.value), SIZE_MAX, &value)) {
    return FailCall(code, *options.value + " in " + path.display, "value not found");
  }
  PrintValue(value);
  return kExitOk;
}

int RunSet(Registry& store, const Options& options) {
  // With this check passed, a missing --dword below means that --sz is present and can be
  // dereferenced.
  if (!options.sz && !options.dword) return Fail("set needs --sz TEXT or --dword N");
  std::uint32_t type = platform::REG_SZ;
  std::vector<std::uint8_t> data;
  if (options.dword) {
    // Parsed before the store is touched, so a bad number does not leave a newly created key
    // behind.
    auto number = ParseDword(*options.dword);
    if (!number) return Fail("--dword: not a 32-bit unsigned number: " + *options.dword);
    type = platform::REG_DWORD;
    data = platform::RegDwordData(*number);
  } else {
    data = platform::RegSzData(platform::Utf8ToUtf16(*options.sz));
  }
  KeyPath path = ParseKeyPath(options.key);
  platform::HKEY key = platform::kNoKey;
  std::uint32_t disposition = 0;
  // Opens the key or creates it; set treats both outcomes alike and does not look at the
  // disposition.
  if (std::uint32_t code = store.CreateKey(path.root, path.path, u"", &key, &disposition)) {
    return FailCall(code, path.display, "key not found");
  }
  if (std::uint32_t code = store.SetValue(key, platform::Utf8ToUtf16(*options.value), type, data)) {
    return FailCall(code, *options.value + " in " + path.display, "value not found");
  }
  return kExitOk;
}

int RunDelete(Registry& store, const Options& options) {
  KeyPath path = ParseKeyPath(options.key);
  if (!options.value) {
    // A KEY that names only a root has an empty path. Refusing it keeps one command from deleting
    // everything below that root.
    if (path.path.empty()) return Fail("cannot delete the root key " + path.display);
    if (std::uint32_t code = store.DeleteKey(path.root, path.path, true)) {
      return FailCall(code, path.display, "key not found");
    }
    return kExitOk;
  }
  platform::HKEY key = platform::kNoKey;
  // Opened and not created, so deleting a value from a missing key reports the key and adds
  // nothing to the store.
  if (std::uint32_t code = store.OpenKey(path.root, path.path, &key)) {
    return FailCall(code, path.display, "key not found");
  }
  if (std::uint32_t code = store.DeleteValue(key, platform::Utf8ToUtf16(*options.value))) {
    return FailCall(code, *options.value + " in " + path.display, "value not found");
  }
  return kExitOk;
}

constexpr Command kCommands[] = {
    {"query", "show a value, or list a key's values and subkeys", ConfigureQuery, RunQuery},
    {"set", "write a value (REG_SZ with --sz, REG_DWORD with --dword), creating the key",
     ConfigureSet, RunSet},
    {"delete", "delete a value, or a key with all its subkeys", ConfigureDelete, RunDelete},
};

}  // namespace

// The span refers to a static table, so it stays valid for the whole run.
std::span<const Command> Commands() { return kCommands; }

}  // namespace regtool
