// The work of each packtool subcommand. Paths are native (UTF-8). A member
// is named by its key without the archive's root: its path inside the
// archive ("data/tex/hero.dds"), in lower case.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/status.h"
#include "tools/packtool/progress.h"

namespace packtool {

// One line per member: decoded size, stored size, path inside the archive.
platform::Status ListArchive(const std::string& archive, std::ostream& out);
// Every directory and member into `folder` (created when missing). Member
// paths that would lead outside it are refused before anything is written.
platform::Status ExtractArchive(const std::string& archive, const std::string& folder,
                                Progress& progress);
// The folder's tree becomes the directory table and its files the members,
// names in lower case, compressed through the zlib chunk filter. Replaces
// the archive crash-safely when it exists.
platform::Status CreateArchive(const std::string& archive, const std::string& folder,
                               Progress& progress, std::ostream& out);
// A member key and the file whose bytes go in.
struct MemberFile {
  std::string key;
  std::string file;
};
// Replaces each member with its file's bytes, or adds it to an existing
// directory or the top, and rewrites the archive once. With `from` set,
// every file under that folder goes in too, its key its path below it.
// Nothing is written when one of them cannot go in.
platform::Status UpdateMembers(const std::string& archive, const std::vector<MemberFile>& members,
                               const std::string& from, Progress& progress, std::ostream& out);
// Checks that every member decodes; names the first that does not.
platform::Status VerifyArchive(const std::string& archive, Progress& progress, std::ostream& out);

}  // namespace packtool
