/*
 * Packs the files of several folders into one archive and then removes the emptied folders.
 * PackFolderList drives the run: it picks the folders that lie under the archive's folder, scans
 * them once to count and again to copy, and sends each file through CopyFileToPack. ScanFolderInto
 * fills the caller's list, which is reused for each folder. The archive is closed before any
 * folder is removed, and a write failure ends the copying but not these last steps.
 */
#include "install/folder_packing.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "diag/report_error.h"
#include "engine/file.h"
#include "filesys/file_mgr.h"
#include "filesys/file_pack.h"
#include "install/install_path.h"
#include "install/uninstall_log.h"
#include "platform/event_loop.h"
#include "platform/file_system.h"
#include "platform/wide_string.h"

using filesys::CFileHandle;
using filesys::CFileMgr;
using filesys::CPackedFile;
using filesys::FilePack;

namespace install {

// Walks the tree with an explicit stack instead of recursion. `path` must not be an element of
// *pList, which is emptied before `path` is read.
void ScanFolderInto(const std::u16string& path, std::vector<std::u16string>* pList) {
  pList->clear();
  struct Search {
    std::u16string folder;
    std::vector<platform::FolderEntry> entries;
    std::size_t next = 0;
  };
  std::vector<Search> stack;
  auto start = [&](const std::u16string& folder) {
    auto listing = platform::ListFolder(Vela3D::File::ToNativePath(folder));
    if (!listing.ok()) return false;
    stack.push_back(Search{folder, std::move(listing.value()), 0});
    return true;
  };
  if (!start(path)) return;
  while (!stack.empty()) {
    Search& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    // `next` moves on before a sub-folder is entered, so the walk resumes behind it once its files
    // are listed. start() may reallocate the stack and leave `top` and `entry` dangling; neither
    // is used after that call.
    const platform::FolderEntry& entry = top.entries[top.next++];
    std::u16string full = top.folder + u"/" + platform::Utf8ToUtf16(entry.name);
    if (entry.kind == platform::EntryKind::kFolder) {
      // A folder that cannot be searched ends the whole scan there.
      if (!start(full)) return;
    } else if (entry.kind == platform::EntryKind::kFile) {
      pList->push_back(std::move(full));
    }
  }
}

bool CopyFileToPack(CFileMgr& files, FilePack& pack, const std::u16string& tpFilePath,
                    std::size_t nPrefixLen, bool* write_failed) {
  // The clamp keeps substr from throwing when the prefix is longer than the path; the entry name
  // is then empty.
  std::u16string name = tpFilePath.substr(std::min(nPrefixLen, tpFilePath.size()));
  std::unique_ptr<CPackedFile> entry = pack.OpenEntry(name.c_str(), u"wb");
  if (!entry) return false;
  std::unique_ptr<CFileHandle> source = files.Open(tpFilePath.c_str(), u"rb");
  if (!source) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"ReadFileOpen[%s] Failed", tpFilePath);
    (void)entry->Close();  // an empty entry: nothing to lose
    return false;
  }
  std::vector<char> buffer(kPackCopyBufferBytes);
  // The length is taken once, so bytes appended during the copy are not read, and a file that
  // shrinks ends the loop at the first empty read. A file of 20000 bytes goes in reads of 8192,
  // 8192 and 3616.
  std::int64_t remaining = source->GetLength();
  while (remaining > 0) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(remaining, static_cast<std::int64_t>(buffer.size())));
    std::size_t got = source->Read(buffer.data(), 1, want);
    if (got == 0) break;
    remaining -= static_cast<std::int64_t>(got);
    // Write may take fewer bytes than offered, so the rest is offered again. A write of 0 ends
    // both loops without returning; the failure is then reported through the result of
    // entry->Close() below.
    for (std::size_t done = 0; done < got;) {
      std::size_t wrote = entry->Write(buffer.data() + done, 1, got - done);
      platform::EventLoop::Get().PumpPending();
      if (wrote == 0) {
        done = got;  // the archive refuses: nothing more of this file fits
        remaining = 0;
      }
      done += wrote;
    }
  }
  (void)CFileMgr::CloseDiskFile(std::move(source));  // read only
  if (!entry->Close()) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"%s could not be packed: %s", tpFilePath,
                pack.LastError());
    if (write_failed != nullptr) *write_failed = true;
    return false;
  }
  return true;
}

namespace {

std::size_t ArchiveFolderLength(std::u16string_view tpPackFileName) {
  // For "c:/game/data.pack" this is 7, the length of "c:/game" without its separator. A name with
  // no separator counts as a whole.
  std::size_t slash = tpPackFileName.find_last_of(u"/\\");
  return slash == std::u16string_view::npos ? tpPackFileName.size() : slash;
}

// "\" made "/", trailing separators dropped, so that folders given either
// way compare.
std::u16string Slashed(std::u16string_view path) {
  std::u16string out(path);
  for (char16_t& c : out) {
    if (c == u'\\') c = u'/';
  }
  while (out.size() > 1 && out.back() == u'/') out.pop_back();
  return out;
}

// Whether `path` is the archive's folder (of length length) or lies below
// it.
bool IsInArchiveFolder(std::u16string_view path, std::u16string_view tpPackFileName,
                       std::size_t length) {
  const std::u16string folder = Slashed(path);
  const std::u16string archive_folder = Slashed(tpPackFileName.substr(0, length));
  if (folder == archive_folder) return true;
  // The separator test keeps a sibling with the same beginning out: for "c:/game", the folder
  // "c:/game/ui" passes and "c:/game2" does not. Letter case must match.
  return folder.size() > archive_folder.size() + 1 &&
         folder.compare(0, archive_folder.size(), archive_folder) == 0 &&
         folder[archive_folder.size()] == u'/';
}

}  // namespace

bool PackFolderList(CFileMgr& files, const char16_t* tpPackFileName,
                    const std::u16string* tpFolderList, UninstallLog* pUninstallLog,
                    int nFolderCount, PackProgress* progress,
                    std::vector<std::u16string>* file_list) {
  if (tpPackFileName == nullptr || tpFolderList == nullptr || pUninstallLog == nullptr ||
      nFolderCount < 1) {
    ReportError(ekInvalidArguments, esShow, eqContinue,
                u"tpPackFileName[0x%X] tpFolderList[0x%X] pUninstallLog[0x%X] nFolderCount[%d]",
                static_cast<const void*>(tpPackFileName), static_cast<const void*>(tpFolderList),
                static_cast<const void*>(pUninstallLog), nFolderCount);
    return false;
  }
  const std::u16string pack_name(tpPackFileName);
  const std::size_t length = ArchiveFolderLength(pack_name);
  // A folder outside the archive's folder has no name inside the archive;
  // it is left alone, and said so. The archive's own folder is packed
  // like any other, but for the archive itself.
  std::vector<std::u16string> folders;
  for (int i = 0; i < nFolderCount; ++i) {
    if (IsInArchiveFolder(tpFolderList[i], pack_name, length)) {
      folders.push_back(tpFolderList[i]);
    } else {
      ReportError(ekInvalidValue, esShow, eqContinue,
                  u"The folder %s is not packed: it does not lie in the folder of %s",
                  tpFolderList[i], pack_name);
    }
  }
  const std::u16string pack_path = Slashed(pack_name);
  // Both sides go through Slashed, so the archive is recognised in its own folder whichever
  // separators the caller used.
  auto is_archive = [&](const std::u16string& path) { return Slashed(path) == pack_path; };
  FilePack pack;
  // The first scan only counts, so that progress can name the final total from the first file on:
  // folders with 3 and 2 files report 1 of 5 up to 5 of 5.
  std::uint32_t total = 0;
  for (const std::u16string& folder : folders) {
    ScanFolderInto(folder, file_list);
    total += static_cast<std::uint32_t>(
        std::count_if(file_list->begin(), file_list->end(), std::not_fn(is_archive)));
  }
  if (!pack.Open(pack_name.c_str())) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"filePack[%s] open failed", pack_name);
    return false;
  }
  std::uint32_t done = 0;
  // CopyFileToPack sets this only when an entry cannot be closed properly. A source file that
  // cannot be opened leaves it unset, and the run goes on.
  bool write_failed = false;
  for (const std::u16string& folder : folders) {
    ScanFolderInto(folder, file_list);
    for (const std::u16string& path : *file_list) {
      if (is_archive(path)) continue;
      ++done;
      // Skips the archive's folder and the separator after it: with length 7, "c:/game/ui/a.dds"
      // becomes "ui/a.dds".
      std::u16string entry_name = path.substr(length + 1);
      pack.RemoveEntry(entry_name.c_str());
      (void)CopyFileToPack(files, pack, path, length + 1, &write_failed);
      // What the archive could not take stays only on disk, and so does
      // the rest: each would fail alike (and show one more message).
      if (write_failed) break;
      pUninstallLog->MarkPacked(path.c_str());
      if (progress != nullptr) progress->OnPackFile(std::u16string(FileNameOf(path)), done, total);
    }
    if (write_failed) break;
  }
  // Close() stands first in the condition so that it runs after a failed write too; the second
  // test only spares the user another message.
  if (!pack.Close() && !write_failed) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"filePack[%s] close failed: %s", pack_name,
                pack.LastError());
    write_failed = true;
  }
  pUninstallLog->AddFile(pack_name.c_str());
  // Must come after pack.Close(), when the copied data has been handed over. A folder that cannot
  // be removed is logged silently and does not change the result.
  for (const std::u16string& folder : folders) {
    if (!CFileMgr::DeleteFolder(folder.c_str())) {
      ReportError(ekFunctionFailed, esSilent, eqContinue, u"DeleteFolder() failed [%s]", folder);
    }
  }
  return !write_failed;
}

}  // namespace install
