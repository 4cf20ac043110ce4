/*
 * Turns the manifest of a content folder into a checked Content and answers lookups in it.
 * LoadContent runs a Loader, whose Load resolves the folder, parses the manifest and hands each
 * section to the loader for its kind; the first error ends the load and the half-built Content is
 * dropped. The files those sections name go through GetFile, which ties path, open descriptor and
 * signature together. The resolved root and the parsed key file are Loader state that Load must
 * set before a section is read. Sub-products are checked last, because a section may name a
 * product that comes later in the manifest.
 */
#include "server/content.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>

#include "platform/fd_io.h"
#include "platform/wide_string.h"
#include "wire/extension.h"
#include "wire/protocol.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using platform::Result;
using platform::Status;

// The trailing space or dot belongs to each prefix, so cutting off the prefix by its size leaves
// just the rest: "product P/N" becomes "P/N", and "previous.patch.3" becomes "3" after two
// prefixes.
constexpr std::string_view kProductPrefix = "product ";
constexpr std::string_view kChannelPrefix = "channel ";
constexpr std::string_view kPatchPrefix = "patch.";
constexpr std::string_view kPreviousPrefix = "previous.";

struct KeyFileFree {
  void operator()(GKeyFile* f) const { g_key_file_free(f); }
};
// g_strfreev frees the strings as well as the array that holds them; g_free on the array alone
// would leak the strings.
struct StrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileFree>;
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

// Takes ownership of `list` and copies the strings out. A null list, which GLib returns when the
// group or key is not there, gives an empty vector, so callers need no null check of their own.
std::vector<std::string> ToVector(gchar** list) {
  StrvPtr owner(list);
  std::vector<std::string> out;
  for (gchar** p = list; p && *p; ++p) out.emplace_back(*p);
  return out;
}

// A value may hold escaped control characters ("\n" in the file is a line
// feed); echoed into an error they would break its one line apart. UTF-8
// and spaces stay as they are: the line is for the publisher to read.
std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as a control
    // character; the cast keeps it at 195.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      // High half first, then low: byte 0x1B is written as \x1B.
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// Every error names the manifest and, where there is one, the group.
class Loader {
 public:
  Loader(std::string root, const wire::PublicKey* key)
      : m_root(std::move(root)),
        m_manifest((fs::path(m_root) / kManifestName).string()),
        m_key(key) {}

  Result<Content> Load();

 private:
  // Builds "MANIFEST: [GROUP] WHAT", without the brackets when `where` is empty. The whole line
  // goes through OneLine, since group names, values and paths from the manifest are quoted in it.
  Status Error(const std::string& where, const std::string& what) const {
    return Status::Error(
        OneLine(m_manifest + ": " + (where.empty() ? "" : "[" + where + "] ") + what));
  }
  Result<std::string> Get(const std::string& group, const char* key) const;
  Result<std::uint32_t> GetVersion(const std::string& group, const char* key) const;
  Result<ServedFile> GetFile(const std::string& group, const std::string& relative,
                             const std::string& signed_name, std::uint32_t version) const;
  Status LoadUpdater(Content& content) const;
  Status LoadProduct(const std::string& group, Content& content) const;
  Status LoadPatch(const std::string& group, const std::string& key, std::string_view from_text,
                   const std::string& name, std::uint32_t version, Patches& patches) const;
  Status LoadMirrors(Content& content) const;
  Result<std::vector<std::string>> GetMirrors(const std::string& group, const char* key) const;
  Status CheckSubProducts(const Content& content) const;

  // Members are initialised in the order declared here, and m_manifest is built from m_root, so
  // m_root must stay above it.
  std::string m_root;
  std::string m_manifest;
  // Not owned, and may be null: GetFile then reads the signature block without checking it against
  // a key.
  const wire::PublicKey* m_key;
  // Absolute, with symbolic links resolved. GetFile compares resolved paths with it, so Load sets
  // it before any section is read.
  std::string m_canonical_root;
  KeyFilePtr m_file;
};

Result<std::uint32_t> ParseVersion(std::string_view text) {
  std::uint32_t value = 0;
  // from_chars takes plain decimal digits: no leading space, no sign, and 4294967296 fails as out
  // of range.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The second test refuses trailing text: "12a" parses as 12 but stops before the end. Zero is
  // accepted here, since a patch key may use it; GetVersion refuses it. Callers test for failure
  // and word the error themselves.
  if (ec != std::errc() || end != text.data() + text.size()) return Status::Error("");
  return value;
}

// Why `text` is not UTF-8 text without NUL bytes; empty when it is.
std::string CheckText(std::string_view text) {
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return "a NUL byte at offset " + std::to_string(nul);
  }
  // On failure g_utf8_validate leaves `end` at the first byte it could not accept, which gives the
  // offset in the message.
  const gchar* end = nullptr;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), &end)) {
    return "invalid UTF-8 at offset " + std::to_string(end - text.data());
  }
  return "";
}

// Names end up as file names on the player's machine and in fixed-size
// wire fields, so they are short and plain.
std::string CheckName(const std::string& name) {
  // Length is counted twice because the wire holds a name in two forms: UTF-16 units in requests
  // and UTF-8 bytes in signatures. An ASCII name meets the 62 unit limit first; 30 Chinese
  // characters are just 30 units but 90 bytes, and fail the byte limit.
  std::u16string wide = platform::Utf8ToUtf16(name);
  if (wide.empty()) return "empty name";
  if (wide.size() > wire::kMaxRequestNameChars) return "name \"" + name + "\" over 62 characters";
  if (name.size() >= wire::kSignedNameBytes) return "name \"" + name + "\" over 63 bytes";
  if (name.find_first_of("/\\:") != std::string::npos || name == "." || name == "..") {
    return "name \"" + name + "\" is not a plain file name";
  }
  return "";
}

Result<std::string> Loader::Get(const std::string& group, const char* key) const {
  GError* error = nullptr;
  // GLib returns a string the caller must free, or null with `error` set; each path below releases
  // what it was given.
  gchar* value = g_key_file_get_string(m_file.get(), group.c_str(), key, &error);
  if (value == nullptr) {
    g_clear_error(&error);
    return Error(group, std::string("missing ") + key);
  }
  std::string text(value);
  g_free(value);
  return text;
}

Result<std::uint32_t> Loader::GetVersion(const std::string& group, const char* key) const {
  auto text = Get(group, key);
  if (!text) return text.status();
  auto version = ParseVersion(*text);
  // Version 0 is refused because the patch maps use 0 as the key for a full install, so it cannot
  // also be a real version.
  if (!version || *version == 0) {
    return Error(group, std::string("bad version \"") + *text + "\" (1 to 4294967295)");
  }
  return version;
}

Result<ServedFile> Loader::GetFile(const std::string& group, const std::string& relative,
                                   const std::string& signed_name, std::uint32_t version) const {
  fs::path rel(relative);
  // Joining an absolute path to the root would replace the root altogether, so it is refused
  // before the join.
  if (relative.empty() || rel.is_absolute()) {
    return Error(group, "file \"" + relative + "\" must be a path inside the content folder");
  }
  std::error_code ec;
  fs::path full = fs::path(m_root) / rel;
  // Resolves "..", "." and symbolic links, and fails when the file does not exist. The containment
  // test below needs this form; on the path as written it would prove nothing.
  fs::path canonical = fs::canonical(full, ec);
  if (ec) return Error(group, "missing file \"" + relative + "\"");
  // Also catches ".." and symbolic links that lead out of the folder.
  const fs::path root(m_canonical_root);
  // Compares whole path components, not characters: with root /srv/www, a file in /srv/www2
  // differs at the second component and is refused, though the strings share a prefix. The file is
  // inside when the root's components run out first.
  auto [root_end, _] = std::mismatch(root.begin(), root.end(), canonical.begin(), canonical.end());
  if (root_end != root.end()) {
    return Error(group, "file \"" + relative + "\" is outside the content folder");
  }
  // The type is not known until the file is open, so the open itself must do no harm: O_NONBLOCK
  // keeps a FIFO without a writer from hanging the load, and O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  auto fd = std::make_shared<const platform::UniqueFd>(
      ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  // Taken from the descriptor, not the path, so type, size and identity describe the file that
  // will be sent. It is compared again after the signature check.
  struct stat opened {};
  if (!fd->valid() || ::fstat(fd->get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    return Error(group, "file \"" + relative + "\" is not a regular file");
  }
  ServedFile file{canonical.string(), relative, static_cast<std::uint64_t>(opened.st_size), fd};
  // A product's file over 4 GiB goes only to clients that ask by range;
  // the updater's exchange has no range requests.
  if (group == "updater" && file.size > std::numeric_limits<std::uint32_t>::max()) {
    return Error(group, "file \"" + relative + "\" is over 4 GiB, more than the protocol carries");
  }
  // Both calls open the file by path, apart from the descriptor held above, which is why the
  // identity comparison must follow them.
  auto info = m_key ? wire::CheckSignature(file.path, *m_key) : wire::ReadSignatureBlock(file.path);
  if (!info) return Error(group, info.message());
  // What was checked must be what is served: the open file, unchanged.
  struct stat checked {};
  // The order matters, as `checked` is filled twice. First stat shows that the path still leads to
  // the open file, by device and inode; a file renamed into its place fails here. Then fstat
  // overwrites `checked` with the descriptor's present state, and a changed size or modification
  // time reveals a rewrite in place.
  if (::stat(file.path.c_str(), &checked) != 0 || checked.st_dev != opened.st_dev ||
      checked.st_ino != opened.st_ino || ::fstat(fd->get(), &checked) != 0 ||
      checked.st_size != opened.st_size || checked.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
      checked.st_mtim.tv_nsec != opened.st_mtim.tv_nsec) {
    return Error(group, "file \"" + relative + "\" changed while it was checked");
  }
  // The signature must be for this very entry: a file signed as version 6 but listed under version
  // 7 is refused, and so is another product's file.
  if (info->name != signed_name || info->version != version) {
    return Error(group, "file \"" + relative + "\" is signed as \"" + info->name + "\" version " +
                            std::to_string(info->version) + ", expected \"" + signed_name +
                            "\" version " + std::to_string(version));
  }
  return file;
}

Status Loader::LoadUpdater(Content& content) const {
  const std::string group = "updater";
  // Unknown keys are errors, so a misspelt key is reported instead of being ignored.
  for (const std::string& key :
       ToVector(g_key_file_get_keys(m_file.get(), "updater", nullptr, nullptr))) {
    if (key != "version" && key != "file") return Error(group, "unknown key \"" + key + "\"");
  }
  auto version = GetVersion(group, "version");
  if (!version) return version.status();
  auto relative = Get(group, "file");
  if (!relative) return relative.status();
  // The updater's files carry one fixed signed name, where a product's files must be signed with
  // the product's own name.
  auto file = GetFile(group, *relative, std::string(wire::kUpdaterSignedName), *version);
  if (!file) return file.status();
  content.updater = UpdaterBuild{*version, std::move(file).value()};
  return Status::Ok();
}

// Reads a whole percentage with its sign: "25%" gives 25. "25", "101%", "12.5%" and a lone "%" all
// fail.
Result<unsigned> ParseShare(std::string_view text) {
  if (!text.ends_with('%')) return Status::Error("");
  auto share = ParseVersion(text.substr(0, text.size() - 1));
  if (!share || *share > 100) return Status::Error("");
  return static_cast<unsigned>(*share);
}

// Adds one file to `patches`. `key` is the full manifest key, used for the lookup and in errors;
// `from_text` is the version at its end. `version` is what the file leads to and must be signed
// as, the previous version for previous.patch keys.
Status Loader::LoadPatch(const std::string& group, const std::string& key,
                         std::string_view from_text, const std::string& name, std::uint32_t version,
                         Patches& patches) const {
  auto from = ParseVersion(from_text);
  if (!from) return Error(group, "bad version in key \"" + key + "\"");
  // With version 7, keys from 0 to 6 are accepted and 7 is not: a patch must lead upwards. Zero
  // passes for any version, since GetVersion allows none below 1.
  if (*from >= version) {
    return Error(group, "\"" + key + "\" is not below version " + std::to_string(version));
  }
  auto relative = Get(group, key.c_str());
  if (!relative) return relative.status();
  auto file = GetFile(group, *relative, name, version);
  if (!file) return file.status();
  patches[*from] = std::move(file).value();
  return Status::Ok();
}

// [product PROJECT/NAME] is the live channel's; [channel C product
// PROJECT/NAME] channel C's.

// A base URL the client may fetch from: http or https, a host, no query,
// fragment, space or control character; kept with a trailing '/'.
Result<std::vector<std::string>> Loader::GetMirrors(const std::string& group,
                                                    const char* key) const {
  // GLib splits the value at semicolons. A missing key gives an empty list and so ends in the same
  // error as an empty value. Used both for [mirrors] and for a product's own mirrors key.
  std::vector<std::string> urls =
      ToVector(g_key_file_get_string_list(m_file.get(), group.c_str(), key, nullptr, nullptr));
  if (urls.empty()) return Error(group, "\"" + std::string(key) + "\" names no URL");
  if (urls.size() > kMaxMirrors) return Error(group, "more than 8 mirrors");
  for (std::string& url : urls) {
    // The length of the scheme, so that url[scheme] is the first character of the host; 0 means
    // neither scheme matched. The match is case-sensitive.
    const std::size_t scheme = url.starts_with("http://") ? 7 : url.starts_with("https://") ? 8 : 0;
    const bool printable = std::all_of(url.begin(), url.end(), [](char c) {
      auto byte = static_cast<unsigned char>(c);
      return byte > 0x20 && byte < 0x7f && c != '?' && c != '#' && c != '\\';
    });
    if (scheme == 0 || !printable || url.size() <= scheme || url[scheme] == '/' ||
        url.size() >= kMaxMirrorUrl) {
      return Error(group, "bad mirror URL \"" + url + "\" (expected http:// or https://HOST/PATH)");
    }
    // The limit above leaves room for this character: a URL of 199 bytes passes and grows to 200
    // at most.
    if (!url.ends_with('/')) url += '/';
  }
  return urls;
}

Status Loader::LoadMirrors(Content& content) const {
  const std::string group = "mirrors";
  for (const std::string& key :
       ToVector(g_key_file_get_keys(m_file.get(), "mirrors", nullptr, nullptr))) {
    if (key != "urls") return Error(group, "unknown key \"" + key + "\"");
  }
  auto urls = GetMirrors(group, "urls");
  if (!urls) return urls.status();
  content.mirrors = std::move(urls).value();
  return Status::Ok();
}

// Peels the section name from the left. [channel beta product Acme/Game] gives channel "beta",
// then "product Acme/Game", then "Acme/Game"; a [product ...] name skips the channel part. The
// product is stored only after all its keys have been accepted.
Status Loader::LoadProduct(const std::string& group, Content& content) const {
  std::string id = group;
  ProductMap* into = &content.products;
  if (id.starts_with(kChannelPrefix)) {
    id = id.substr(kChannelPrefix.size());
    // The first space ends the channel name. Without one, `channel` is the whole rest, and the
    // test below returns before space + 1 is used.
    const auto space = id.find(' ');
    const std::string channel = id.substr(0, space);
    if (space == std::string::npos || !id.substr(space + 1).starts_with(kProductPrefix)) {
      return Error(group, "expected [channel CHANNEL product PROJECT/NAME]");
    }
    if (!wire::IsChannelName(channel)) {
      return Error(group, "bad channel name \"" + channel + "\" (1 to 32 of a-z 0-9 - _ .)");
    }
    if (channel == wire::kLiveChannel) {
      return Error(group, "the live channel's products are [product PROJECT/NAME]");
    }
    // Creates the channel's map on first use. Map elements stay where they are as others are
    // added, so the pointer remains good.
    into = &content.channels[channel];
    id = id.substr(space + 1);
  }
  id = id.substr(kProductPrefix.size());
  // Splits at the first slash; a second one lands in the name, where CheckName refuses it.
  auto slash = id.find('/');
  if (slash == std::string::npos) return Error(group, "expected [product PROJECT/NAME]");
  Product product;
  product.project = id.substr(0, slash);
  product.name = id.substr(slash + 1);
  for (const std::string& name : {product.project, product.name}) {
    if (std::string why = CheckName(name); !why.empty()) return Error(group, why);
  }
  auto version = GetVersion(group, "version");
  if (!version) return version.status();
  product.version = *version;

  // The keys are walked twice. The first pass settles the previous version, because previous.patch
  // keys are checked against it and may stand above previous.version in the manifest.
  const auto keys = ToVector(g_key_file_get_keys(m_file.get(), group.c_str(), nullptr, nullptr));
  bool has_rollout = false;
  for (const std::string& key : keys) {
    if (key == "rollout") has_rollout = true;
    if (key == "previous.version") {
      auto previous = GetVersion(group, "previous.version");
      if (!previous) return previous.status();
      if (*previous >= product.version) {
        return Error(group, "previous.version " + std::to_string(*previous) +
                                " is not below version " + std::to_string(product.version));
      }
      product.previous = PreviousVersion{*previous, {}};
    }
  }
  // Either one alone is an error: a share below 100 needs a version for the others, and a previous
  // version needs a share to say who gets it.
  if (has_rollout != product.previous.has_value()) {
    return Error(group, "rollout and previous.version go together");
  }
  for (const std::string& key : keys) {
    if (key == "version" || key == "previous.version") continue;
    if (key == "mirrors") {
      auto urls = GetMirrors(group, "mirrors");
      if (!urls) return urls.status();
      product.mirrors = std::move(urls).value();
      continue;
    }
    if (key == "sub_products") {
      // Only the count is checked here; whether the named products exist is for CheckSubProducts,
      // once all sections are in.
      product.sub_products = ToVector(g_key_file_get_string_list(m_file.get(), group.c_str(),
                                                                 "sub_products", nullptr, nullptr));
      if (product.sub_products.size() > wire::kMaxSubProducts) {
        return Error(group, "more than 8 sub-products");
      }
      continue;
    }
    if (key == "rollout") {
      auto text = Get(group, "rollout");
      if (!text) return text.status();
      auto share = ParseShare(*text);
      if (!share) return Error(group, "bad rollout \"" + *text + "\" (0% to 100%)");
      product.rollout = *share;
      continue;
    }
    Status status = Status::Ok();
    if (key.starts_with(kPatchPrefix)) {
      // Each kind of patch is held to its own target. With version 9 and previous.version 8,
      // patch.8 is valid but previous.patch.8 is not, since it would start at its own target.
      status = LoadPatch(group, key, std::string_view(key).substr(kPatchPrefix.size()),
                         product.name, product.version, product.patches);
    } else if (key.starts_with(std::string(kPreviousPrefix) + std::string(kPatchPrefix))) {
      if (!product.previous) return Error(group, "\"" + key + "\" without previous.version");
      status = LoadPatch(group, key,
                         std::string_view(key).substr(kPreviousPrefix.size() + kPatchPrefix.size()),
                         product.name, product.previous->version, product.previous->patches);
    } else {
      status = Error(group, "unknown key \"" + key + "\"");
    }
    if (!status) return status;
  }
  // Built before the move below, which may leave the product's strings empty.
  auto key =
      std::make_pair(platform::Utf8ToUtf16(product.project), platform::Utf8ToUtf16(product.name));
  (*into)[key] = std::move(product);
  return Status::Ok();
}

Status Loader::CheckSubProducts(const Content& content) const {
  // Looks sub-products up as a client on `channel` would, through Find: a channel's product may
  // name one that only the live channel has, but a live product cannot name one that exists only
  // in a channel.
  auto check = [&](const ProductMap& products, const std::string& channel) {
    for (const auto& [key, product] : products) {
      // Started afresh for each product, so two products may share a sub-product while one product
      // may not list it twice.
      std::set<std::string> seen;
      std::string group = (channel.empty() ? "" : std::string(kChannelPrefix) + channel + " ") +
                          std::string(kProductPrefix) + product.project + "/" + product.name;
      for (const std::string& sub : product.sub_products) {
        if (sub == product.name) return Error(group, "lists itself as a sub-product");
        if (!seen.insert(sub).second) return Error(group, "sub-product \"" + sub + "\" twice");
        if (!content.Find(key.first, platform::Utf8ToUtf16(sub), channel)) {
          return Error(group, "sub-product \"" + sub + "\" has no [product " + product.project +
                                  "/" + sub + "]");
        }
      }
    }
    return Status::Ok();
  };
  if (Status status = check(content.products, ""); !status) return status;
  for (const auto& [channel, products] : content.channels) {
    if (Status status = check(products, channel); !status) return status;
  }
  return Status::Ok();
}

Result<Content> Loader::Load() {
  std::error_code ec;
  // With an error code passed, canonical does not throw; it returns an empty path, and `ec` is
  // tested before the result is used.
  m_canonical_root = fs::canonical(m_root, ec).string();
  if (ec || !fs::is_directory(m_canonical_root, ec)) {
    return Status::Error(m_root + ": not a content folder");
  }
  auto read = platform::ReadWholeFile(m_manifest);
  if (!read) {
    const int why = read.status().system_error();
    if (why == ENOENT) return Status::Error(m_manifest + ": missing manifest");
    return Status::Error(
        OneLine(m_manifest + ": " + (why == EINVAL ? "not a regular file" : std::strerror(why))));
  }
  const std::string text = std::move(read).value();
  // The key-file parser stops at a NUL byte and takes what came before it,
  // so binary garbage could pass as an empty manifest.
  if (std::string why = CheckText(text); !why.empty()) {
    return Status::Error(m_manifest + ": not a text file (" + why + ")");
  }
  m_file.reset(g_key_file_new());
  GError* error = nullptr;
  if (!g_key_file_load_from_data(m_file.get(), text.data(), text.size(), G_KEY_FILE_NONE, &error)) {
    std::string why = error ? error->message : "cannot read";
    g_clear_error(&error);
    return Status::Error(OneLine(m_manifest + ": " + why));
  }
  Content content;
  content.root = m_canonical_root;
  for (const std::string& group : ToVector(g_key_file_get_groups(m_file.get(), nullptr))) {
    // Products of the live channel and of the others share one loader, which tells them apart by
    // prefix. A section of no known kind is an error, as unknown keys are.
    Status status = group == "updater"   ? LoadUpdater(content)
                    : group == "mirrors" ? LoadMirrors(content)
                    : group.starts_with(kProductPrefix) || group.starts_with(kChannelPrefix)
                        ? LoadProduct(group, content)
                        : Error(group, "unknown section");
    if (!status) return status;
  }
  if (Status status = CheckSubProducts(content); !status) return status;
  // A folder that serves nothing is a mistake (an empty or truncated
  // manifest), never a publisher's intent.
  if (content.products.empty() && !content.updater) {
    return Status::Error(m_manifest + ": names no product and no updater");
  }
  return content;
}

}  // namespace

// A channel's product replaces the live one as a whole: its patches, rollout and mirrors are not
// merged with the live entry. The pointer leads into this Content, so the caller must keep the
// Content alive while using it. Null when neither place has the product.
const Product* Content::Find(const std::u16string& project, const std::u16string& name,
                             const std::string& channel) const {
  if (auto in = channels.find(channel); in != channels.end()) {
    if (auto it = in->second.find({project, name}); it != in->second.end()) return &it->second;
  }
  auto it = products.find({project, name});
  return it == products.end() ? nullptr : &it->second;
}

// The two lists are not joined: a product with mirrors of its own does not use the folder's. The
// reference may lead into `product` itself, so it must not outlive it.
const std::vector<std::string>& Content::MirrorsOf(const Product& product) const {
  return product.mirrors.empty() ? mirrors : product.mirrors;
}

bool Content::HasProject(const std::u16string& project, const std::string& channel) const {
  auto has = [&](const ProductMap& map) {
    // Keys sort by project first, so lower_bound finds the project's first product if there is
    // one. Otherwise it stops at a later project or at the end, which is why the project is
    // compared again.
    auto it = map.lower_bound({project, u""});
    return it != map.end() && it->first.first == project;
  };
  if (auto in = channels.find(channel); in != channels.end() && has(in->second)) return true;
  return has(products);
}

// The result holds its own strings and shares ownership of the descriptors, so it outlives the
// Loader; `key` is needed during the call alone.
Result<Content> LoadContent(const std::string& root, const wire::PublicKey* key) {
  return Loader(root, key).Load();
}

std::string DescribeContent(const Content& content) {
  std::ostringstream out;
  out << "content " << content.root << "\n";
  if (content.updater) {
    out << "updater version " << content.updater->version << ": " << content.updater->file.relative
        << " (" << content.updater->file.size << " bytes)\n";
  } else {
    out << "updater: none (every check is answered current)\n";
  }
  // Prints one product map, in key order. An empty `channel` stands for the live channel and
  // leaves out the prefix.
  auto describe = [&out, &content](const ProductMap& products, const std::string& channel) {
    auto patches = [&out](const Patches& list, const char* indent) {
      for (const auto& [from, file] : list) {
        out << indent << "from "
            << (from == 0 ? std::string("any (full install)") : std::to_string(from)) << ": "
            << file.relative << " (" << file.size << " bytes)\n";
      }
    };
    for (const auto& [key, p] : products) {
      if (!channel.empty()) out << "channel " << channel << " ";
      out << "product " << p.project << "/" << p.name << " version " << p.version;
      if (!p.sub_products.empty()) {
        out << ", sub-products";
        for (const auto& sub : p.sub_products) out << " " << sub;
      }
      out << "\n";
      // Shows the mirrors in effect, so a product without its own lists the folder's.
      if (!content.MirrorsOf(p).empty()) {
        out << "  mirrors";
        for (const auto& url : content.MirrorsOf(p)) out << " " << url;
        out << "\n";
      }
      patches(p.patches, "  ");
      if (p.previous) {
        out << "  rollout " << p.rollout << "%, the others get version " << p.previous->version
            << "\n";
        // Indented deeper than the product's own patches, to show that these belong to the
        // previous version named in the line above.
        patches(p.previous->patches, "    ");
      }
    }
  };
  describe(content.products, "");
  for (const auto& [channel, products] : content.channels) describe(products, channel);
  return out.str();
}

}  // namespace server
