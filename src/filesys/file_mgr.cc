#include "filesys/file_mgr.h"

#include <sys/stat.h>

#include <set>

#include "engine/file.h"
#include "filesys/file_pack.h"
#include "platform/wide_string.h"

namespace filesys {
namespace {

bool IsWhiteSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// The part of a path after its last "\", failing that after its last "/".
std::u16string FileNameOf(const std::u16string& path) {
  auto cut = path.find_last_of(u'\\');
  if (cut == std::u16string::npos) cut = path.find_last_of(u'/');
  return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

}  // namespace

CFileMgr::CFileMgr() { std::lock_guard<std::mutex> guard(m_lock); }

CFileMgr::~CFileMgr() {
  std::lock_guard<std::mutex> guard(m_lock);
  // Whoever wrote into a pack closed its entries; a manager going away has
  // no one to tell of a failed close.
  for (auto& pack : m_Packs) {
    (void)pack->Close();
    pack.reset();
  }
  m_Packs.clear();
  m_NameMap.clear();
}

void CFileMgr::AddPack(std::unique_ptr<FilePack> pack) {
  if (pack) m_Packs.push_back(std::move(pack));
}

void CFileMgr::AddNameMapping(const std::u16string& tpName, const std::u16string& path) {
  m_NameMap[tpName] = path;
}

std::unique_ptr<CFileHandle> CFileMgr::Open(const char16_t* path, const char16_t* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  std::u16string wanted(path);
  const std::u16string open_mode(mode);
  std::set<std::u16string> looked_up;
  for (;;) {
    if (wanted.size() > kMaxOpenPath) return nullptr;
    while (!wanted.empty() && IsWhiteSpace(wanted.back())) wanted.pop_back();
    if (wanted.empty()) return nullptr;

    if ((m_dwFlags & FM_DISK) != 0) {
      if (auto handle = OpenOnDisk(wanted, open_mode)) return handle;
    }
    if ((m_dwFlags & FM_PACK) != 0) {
      for (auto& pack : m_Packs) {
        if (auto handle = pack->OpenEntry(wanted.c_str(), open_mode.c_str())) return handle;
      }
    }
    if ((m_dwFlags & FM_NAMEMAP) == 0) return nullptr;
    std::u16string name = FileNameOf(wanted);
    auto found = m_NameMap.find(name);
    if (found == m_NameMap.end() || !looked_up.insert(name).second) return nullptr;
    wanted = found->second;
  }
}

std::unique_ptr<CFileHandle> CFileMgr::OpenOnDisk(const std::u16string& path,
                                                  const std::u16string& mode) {
  std::string native_mode = platform::Utf16ToUtf8(mode);
  native_mode += 'e';  // no descriptor leaks into the programs we start
  std::FILE* stream = std::fopen(Vela3D::File::ToNativePath(path).c_str(), native_mode.c_str());
  if (stream == nullptr) return nullptr;
  // A folder opens for reading on Linux; as a file it is useless.
  struct stat st;
  if (::fstat(::fileno(stream), &st) != 0 || S_ISDIR(st.st_mode)) {
    std::fclose(stream);
    return nullptr;
  }
  return std::make_unique<CDiskFile>(stream);
}

bool CFileMgr::CloseDiskFile(std::unique_ptr<CFileHandle> file, int* error) {
  if (!file || file->Close()) return true;
  if (error != nullptr) *error = file->GetError();
  return false;
}

}  // namespace filesys
