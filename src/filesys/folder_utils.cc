// The folder utilities of CFileMgr.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "engine/file.h"
#include "filesys/file_mgr.h"
#include "filesys/native_path.h"
#include "platform/file_system.h"

namespace filesys {
namespace {

// The native form of a folder-test path: at most kMaxFolderPath units, one
// trailing separator dropped. Empty when the path is refused.
std::string FolderTestPath(const char16_t* path) {
  if (path == nullptr || *path == 0) return {};
  std::u16string_view view(path);
  if (view.size() > CFileMgr::kMaxFolderPath) return {};
  if (view.size() > 1 && IsSeparator(view.back())) view.remove_suffix(1);
  return Vela3D::File::ToNativePath(view);
}

// Lists, recurses into real sub-folders, removes the folder when every
// sub-folder could be listed. False only when `folder` cannot be listed.
bool DeleteNativeFolder(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return false;
  std::string prefix = folder.back() == '/' ? folder : folder + "/";
  std::vector<std::string> subfolders;
  while (struct dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // A link to a folder is left alone: following it could empty folders
    // outside the tree.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      subfolders.push_back(prefix + name);
    }
  }
  dir.reset();
  bool complete = true;
  for (const auto& sub : subfolders) complete = DeleteNativeFolder(sub) && complete;
  if (complete) {
    std::string bare = folder;
    if (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    ::rmdir(bare.c_str());  // fails while files remain; the result stays true
  }
  return true;
}

}  // namespace

bool CFileMgr::MakeFolder(const char16_t* path) {
  if (path == nullptr || *path == 0) return false;
  std::string native = Vela3D::File::ToNativePath(path);
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= native.size();) {
    std::size_t end = native.find('/', start);
    if (end == std::string::npos) end = native.size();
    if (end > start) parts.push_back(native.substr(start, end - start));
    start = end + 1;
  }
  std::string built;
  std::size_t next = 0;
  if (native.front() == '/') {
    built = "/";
  } else {
    built = parts[0] + "/";
    next = 1;
  }
  for (; next < parts.size(); ++next) {
    built += parts[next];
    if (built.back() != '/') built += '/';
    if (!platform::IsFolder(built) && ::mkdir(built.c_str(), 0777) != 0 && errno != EEXIST) {
      return false;
    }
  }
  return IsFolder(path);
}

bool CFileMgr::IsFolder(const char16_t* path) {
  std::string native = FolderTestPath(path);
  return !native.empty() && platform::IsFolder(native);
}

bool CFileMgr::PathExists(const char16_t* path) {
  std::string native = FolderTestPath(path);
  return !native.empty() && platform::Exists(native);
}

bool CFileMgr::DeleteFolder(const char16_t* path) {
  if (path == nullptr || *path == 0) return false;
  return DeleteNativeFolder(Vela3D::File::ToNativePath(path));
}

bool CFileMgr::ToSlashPath(std::u16string_view source, std::u16string& dest, std::size_t capacity) {
  if (capacity == 0 || source.size() > capacity - 1) return false;
  dest.assign(source);
  for (char16_t& c : dest) {
    if (c == u'\\') c = u'/';
  }
  return true;
}

bool CFileMgr::FolderOf(std::u16string_view path, std::u16string& dest, std::size_t capacity) {
  auto slash = path.find_last_of(u'/');
  std::u16string_view folder =
      slash == std::u16string_view::npos ? std::u16string_view(u"/") : path.substr(0, slash + 1);
  if (capacity == 0 || folder.size() > capacity - 1) return false;
  dest.assign(folder);
  return true;
}

}  // namespace filesys
