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
std::string FolderTestPath(const char16_t* tpPath) {
  if (tpPath == nullptr || *tpPath == 0) return {};
  std::u16string_view path(tpPath);
  if (path.size() > CFileMgr::kMaxFolderPath) return {};
  if (path.size() > 1 && IsSeparator(path.back())) path.remove_suffix(1);
  return Vela3D::File::ToNativePath(path);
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

bool CFileMgr::MakeFolder(const char16_t* tpPath) {
  if (tpPath == nullptr || *tpPath == 0) return false;
  std::string path = Vela3D::File::ToNativePath(tpPath);
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  std::string built;
  std::size_t next = 0;
  if (path.front() == '/') {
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
  return IsFolder(tpPath);
}

bool CFileMgr::IsFolder(const char16_t* tpPath) {
  std::string path = FolderTestPath(tpPath);
  return !path.empty() && platform::IsFolder(path);
}

bool CFileMgr::PathExists(const char16_t* tpPath) {
  std::string path = FolderTestPath(tpPath);
  return !path.empty() && platform::Exists(path);
}

bool CFileMgr::DeleteFolder(const char16_t* tpPath) {
  if (tpPath == nullptr || *tpPath == 0) return false;
  return DeleteNativeFolder(Vela3D::File::ToNativePath(tpPath));
}

bool CFileMgr::ToSlashPath(std::u16string_view tpSource, std::u16string& tpDest,
                           std::size_t nCapacity) {
  if (nCapacity == 0 || tpSource.size() > nCapacity - 1) return false;
  tpDest.assign(tpSource);
  for (char16_t& c : tpDest) {
    if (c == u'\\') c = u'/';
  }
  return true;
}

bool CFileMgr::FolderOf(std::u16string_view tpPath, std::u16string& tpDest, std::size_t nCapacity) {
  auto slash = tpPath.find_last_of(u'/');
  std::u16string_view folder =
      slash == std::u16string_view::npos ? std::u16string_view(u"/") : tpPath.substr(0, slash + 1);
  if (nCapacity == 0 || folder.size() > nCapacity - 1) return false;
  tpDest.assign(folder);
  return true;
}

}  // namespace filesys
