/*
 * Builds and reads the zip files and game archives that the install tests work on, and switches
 * the working directory for them. Game archives pass through RawArchive, where folders and members
 * refer to their parent folder by number; the functions here translate between those numbers and
 * plain paths with slashes. Writers create missing parent folders first. A zip that cannot be
 * written throws, while an archive that cannot be parsed reads as an empty map.
 */
#include "install/patch_fixture.h"

#include <zip.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "engine/raw_archive.h"
#include "platform/wide_string.h"

namespace install_testing {

namespace fs = std::filesystem;
using Vela3D::testing::RawArchive;

// A name ending in a slash becomes a folder entry, other names become files. With stored set,
// files go in uncompressed.
void WriteZip(const fs::path& path, const Entries& entries, bool stored) {
  fs::create_directories(path.parent_path());
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) throw std::runtime_error("zip_open " + path.string());
  for (const auto& [name, bytes] : entries) {
    zip_int64_t index = -1;
    if (!name.empty() && name.back() == '/') {
      index = zip_dir_add(zip, name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The last argument 0 leaves the buffer with the caller. libzip reads it only in zip_close,
      // so the bytes in entries must stay alive and unchanged until then.
      zip_source_t* source = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
      index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
      // A successful add hands the source over to the archive; after a failed one it still has to
      // be freed here.
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) throw std::runtime_error("zip add " + name);
    if (stored && name.back() != '/') zip_set_file_compression(zip, index, ZIP_CM_STORE, 0);
  }
  // The data is written at this point, so write errors show up here and not at the adds.
  if (zip_close(zip) != 0) throw std::runtime_error("zip_close " + path.string());
}

namespace {

// Splits off the last part of a path: "sub/deep" gives "deep" with the parent "sub", and "sub"
// gives "sub" with an empty parent.
std::u16string LastPart(const std::string& path, std::string* parent) {
  std::size_t slash = path.rfind('/');
  *parent = slash == std::string::npos ? "" : path.substr(0, slash);
  return platform::Utf8ToUtf16(slash == std::string::npos ? path : path.substr(slash + 1));
}

}  // namespace

// A folder has to come after its parent in dirs, and a member's folder has to be listed there,
// because index.at throws for an unknown one. For {"sub", "sub/deep"}, "sub" gets number 0 at the
// top and "deep" gets number 1 with parent 0.
void WriteGameArchive(const fs::path& path, const std::vector<std::string>& dirs,
                      const std::map<std::string, std::string>& members) {
  RawArchive raw;
  std::map<std::string, std::uint32_t> index;
  for (const std::string& dir : dirs) {
    std::string parent;
    std::u16string name = LastPart(dir, &parent);
    raw.dirs.push_back({name, parent.empty() ? Vela3D::testing::kTop : index.at(parent)});
    index[dir] = static_cast<std::uint32_t>(raw.dirs.size() - 1);
  }
  for (const auto& [member, bytes] : members) {
    std::string parent;
    std::u16string name = LastPart(member, &parent);
    Vela3D::testing::RawMember raw_member;
    raw_member.name = name;
    raw_member.dir = parent.empty() ? Vela3D::testing::kTop : index.at(parent);
    raw_member.data = bytes;
    raw.members.push_back(raw_member);
  }
  WriteFile(path, Vela3D::testing::BuildArchive(raw));
}

// Returns the members under their full paths; folders without members do not show. Data that does
// not parse gives an empty map.
std::map<std::string, std::string> ReadGameArchive(const fs::path& path) {
  RawArchive raw;
  std::map<std::string, std::string> members;
  if (!Vela3D::testing::ParseArchive(ReadFile(path), raw)) return members;
  std::vector<std::string> full;
  for (const auto& dir : raw.dirs) {
    std::string name = platform::Utf16ToUtf8(dir.name);
    // Full names are built in list order, so the parent's is already there; full.at throws if a
    // folder comes before its parent.
    full.push_back(dir.parent == Vela3D::testing::kTop ? name : full.at(dir.parent) + "/" + name);
  }
  for (const auto& member : raw.members) {
    std::string name = platform::Utf16ToUtf8(member.name);
    members[member.dir == Vela3D::testing::kTop ? name : full.at(member.dir) + "/" + name] =
        member.data;
  }
  return members;
}

// A file that cannot be opened reads as an empty string, so a test that needs it to exist has to
// check that separately.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The old directory is saved before the change. The working directory belongs to the whole
// process, so these objects have to be undone in reverse order.
WorkingFolder::WorkingFolder(const fs::path& path) : m_previous(fs::current_path()) {
  fs::current_path(path);
}

WorkingFolder::~WorkingFolder() {
  // Taking an error code keeps the destructor from throwing when the previous folder no longer
  // exists.
  std::error_code ignored;
  fs::current_path(m_previous, ignored);
}

}  // namespace install_testing
