#include "install/zip_extraction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <deque>
#include <memory>
#include <set>
#include <unordered_set>
#include <vector>

#include "diag/report_error.h"
#include "engine/exception.h"
#include "engine/file.h"
#include "engine/pack_file.h"
#include "filesys/case_resolver.h"
#include "install/game_archive_index.h"
#include "install/install_path.h"
#include "install/uninstall_log.h"
#include "install/zip_workers.h"
#include "platform/event_loop.h"
#include "platform/file_system.h"
#include "platform/wide_string.h"

namespace install {
namespace {

void (*g_extract_hook)(std::size_t) = nullptr;

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

std::u16string Describe(zip_error_t* error) {
  return platform::Utf8ToUtf16(zip_error_strerror(error));
}

// Opens read-only with the consistency checks; on failure *pError says why.
ZipPtr OpenZip(const std::u16string& tpPath, std::u16string* pError) {
  int code = 0;
  zip_t* archive = zip_open(NativePath(tpPath).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    *pError = Describe(&error);
    zip_error_fini(&error);
  }
  return ZipPtr(archive);
}

// Outside input is bounded before a byte is written: two entries of one
// name (as the game sees names, case-blind) and declared sizes beyond the
// free space of the target are refused like a damaged archive.
bool CheckArchive(zip_t* archive, const std::u16string& tpTargetPath, std::u16string* pError) {
  zip_int64_t count = zip_get_num_entries(archive, 0);
  std::unordered_set<std::u16string> names;
  std::uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0) continue;
    if ((stat.valid & ZIP_STAT_NAME) != 0) {
      std::u16string name = Vela3D::File::GetStandardFileName(platform::Utf8ToUtf16(stat.name));
      if (!names.insert(name).second) {
        *pError = u"Duplicate entry name " + platform::Utf8ToUtf16(stat.name);
        return false;
      }
    }
    if ((stat.valid & ZIP_STAT_SIZE) != 0) declared += stat.size;
  }
  std::string probe = NativePath(tpTargetPath);
  while (!probe.empty() && !platform::Exists(probe)) {
    std::size_t slash = probe.find_last_of('/');
    probe = slash == std::string::npos ? "." : probe.substr(0, slash == 0 ? 1 : slash);
  }
  auto free_space = platform::FreeSpace(probe.empty() ? "." : probe);
  if (free_space.ok() && declared > free_space.value()) {
    *pError = u"Declared sizes exceed the free space of " + tpTargetPath;
    return false;
  }
  return true;
}

// A symbolic link entry is written as a plain file holding the link text:
// its bytes are extracted like any other entry's, so no link is created.
mode_t ModeOf(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  mode_t mode = 0644;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 &&
      opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IXUSR) != 0) {
    mode |= 0111;
  }
  return mode;
}

// Entries are decompressed on worker threads (ZipWorkers); everything the
// caller or a later run can see happens here on the loop thread in entry
// order: progress, checks and folders before an entry is handed out; the
// rename into place (or the game archive update), the log and the hook
// when it is collected. A later entry whose path runs through a pending
// file waits until that file is in place.
class Extraction {
 public:
  Extraction(ExtractProgress* pProgress, filesys::CaseResolver& names)
      : m_pProgress(pProgress), m_Names(names) {}

  bool Count(const std::u16string* tpZipPath, const std::u16string* tpTargetPath, int nCnt);
  bool BuildIndex();
  bool ExtractAll(const std::u16string* tpZipPath, const std::u16string* tpTargetPath,
                  UninstallLog* paUninstallLogs, int nCnt);

 private:
  enum class Kind { kFile, kMemory, kFolder };
  struct Pending {
    Kind kind = Kind::kFolder;
    std::size_t ticket = 0;
    std::string temp;                 // kFile
    std::string native;               // kFile
    ArchiveRecord* record = nullptr;  // kMemory
    std::u16string standard;          // kMemory
    std::uint64_t bytes = 0;          // kMemory: declared size
    std::u16string disk_path;
    std::size_t processed = 0;
  };

  // false: the library failed (the run stops).
  bool ExtractArchive(const std::u16string& tpZipPath, const std::u16string& tpTargetPath,
                      UninstallLog& log);
  bool ExtractEntries(zip_t* archive, const std::u16string& tpZipPath,
                      const std::u16string& tpTargetPath);
  bool ExtractEntry(zip_t* archive, zip_uint64_t index, const std::u16string& tpZipPath,
                    const std::u16string& tpTargetPath, std::size_t nEntries);
  bool PrepareFolder(const std::string& base, const std::string& native_path);
  bool TouchesPending(const std::string& base, const std::string& native_path) const;
  // Finishes the entries at the front that are done, and waits while too
  // many are in flight (all of them with `all`).
  bool Collect(bool all);
  bool Finish(Pending& pending);
  // After a failure: nothing pending goes into place.
  void Abandon();

  ExtractProgress* m_pProgress;
  filesys::CaseResolver& m_Names;
  std::size_t m_nTotal = 0;
  std::size_t m_nProcessed = 0;
  std::unique_ptr<GameArchiveIndex> m_pArchiveIndex;
  std::set<std::string> m_CheckedFolders;
  std::unique_ptr<ZipWorkers> m_pWorkers;
  UninstallLog* m_pLog = nullptr;
  std::deque<Pending> m_Pending;
  std::set<std::string> m_PendingFiles;
  std::uint64_t m_nPendingBytes = 0;
};

bool Extraction::Count(const std::u16string* tpZipPath, const std::u16string* tpTargetPath,
                       int nCnt) {
  for (int i = 0; i < nCnt; ++i) {
    if (!platform::Exists(NativePath(tpZipPath[i]))) continue;
    std::u16string error;
    ZipPtr archive = OpenZip(tpZipPath[i], &error);
    if (archive && !CheckArchive(archive.get(), tpTargetPath[i], &error)) archive.reset();
    if (!archive) {
      ReportError(ekFunctionFailed, esShow, eqContinue, u"Zip Extract failed [%s-%d\r\n%s",
                  tpZipPath[i], 0, error);
      (void)platform::ClearReadOnly(NativePath(tpZipPath[i]));
      (void)platform::DeleteFile(NativePath(tpZipPath[i]));
      return false;
    }
    m_nTotal += static_cast<std::size_t>(zip_get_num_entries(archive.get(), 0));
  }
  return true;
}

bool Extraction::BuildIndex() {
  m_pArchiveIndex = std::make_unique<GameArchiveIndex>(&m_Names);
  try {
    return m_pArchiveIndex->Build();
  } catch (const Vela3D::Exception& error) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"GameArchiveIndex Build failed [%s]",
                error.GetDescription());
    m_pArchiveIndex->DiscardChanges();
    return false;
  }
}

bool Extraction::ExtractAll(const std::u16string* tpZipPath, const std::u16string* tpTargetPath,
                            UninstallLog* paUninstallLogs, int nCnt) {
  std::vector<std::string> done;
  for (int i = 0; i < nCnt; ++i) {
    std::string native_zip = NativePath(tpZipPath[i]);
    if (!platform::Exists(native_zip)) continue;
    bool ok = false;
    try {
      ok = ExtractArchive(tpZipPath[i], tpTargetPath[i], paUninstallLogs[i]);
    } catch (const Vela3D::Exception& error) {
      ReportError(ekFunctionFailed, esShow, eqContinue, u"GameArchive update failed [%s]",
                  error.GetDescription());
    }
    if (!ok) {
      // Nothing of a failed run is written back; the archives stay for the
      // next run, which extracts them again.
      m_pArchiveIndex->DiscardChanges();
      return false;
    }
    done.push_back(native_zip);
  }
  bool written = m_pArchiveIndex->WriteBack();
  m_pArchiveIndex.reset();
  if (!written) return false;
  if (!done.empty()) {
    // Every extracted byte must be on disk before the archives it came
    // from are gone; one flush of the file system covers them all.
    int fd = ::open(done.front().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::syncfs(fd);
      ::close(fd);
    }
  }
  for (const std::string& zip : done) {
    (void)platform::ClearReadOnly(zip);
    (void)platform::DeleteFile(zip);
  }
  return true;
}

bool Extraction::ExtractArchive(const std::u16string& tpZipPath, const std::u16string& tpTargetPath,
                                UninstallLog& log) {
  std::u16string error;
  ZipPtr archive = OpenZip(tpZipPath, &error);
  if (!archive) return false;
  // A sub-product's folder may not exist yet; entries are checked against it.
  if (!platform::CreateFolders(NativePath(tpTargetPath))) return false;
  m_pLog = &log;
  m_pWorkers = std::make_unique<ZipWorkers>(NativePath(tpZipPath), ZipWorkers::DefaultThreads());
  bool ok = false;
  try {
    ok = ExtractEntries(archive.get(), tpZipPath, tpTargetPath);
  } catch (...) {
    Abandon();
    throw;
  }
  if (!ok) Abandon();
  m_pWorkers.reset();
  return ok;
}

bool Extraction::ExtractEntries(zip_t* archive, const std::u16string& tpZipPath,
                                const std::u16string& tpTargetPath) {
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t j = 0; j < count; ++j) {
    ++m_nProcessed;
    if (!ExtractEntry(archive, static_cast<zip_uint64_t>(j), tpZipPath, tpTargetPath,
                      static_cast<std::size_t>(count)) ||
        !Collect(false)) {
      return false;
    }
  }
  return Collect(true);
}

bool Extraction::ExtractEntry(zip_t* archive, zip_uint64_t index, const std::u16string& tpZipPath,
                              const std::u16string& tpTargetPath, std::size_t nEntries) {
  const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
  if (raw_name == nullptr) {
    ReportError(ekFunctionFailed, esSilent, eqContinue, u"ZIPArchive.GetFileInfo() failed [%s-%d]",
                tpZipPath, static_cast<int>(index));
    return true;
  }
  std::u16string name = platform::Utf8ToUtf16(raw_name);
  if (m_pProgress != nullptr) {
    int file_percent = static_cast<int>(static_cast<double>(index) / nEntries * 100);
    int total_percent = static_cast<int>(static_cast<double>(m_nProcessed) / m_nTotal * 100);
    m_pProgress->OnExtractEntry(tpZipPath, name, file_percent, total_percent);
  }
  if (!IsContainedRelativePath(name)) return true;
  std::u16string disk_path = tpTargetPath + u"/" + name;
  for (char16_t& c : disk_path) {
    if (c == u'\\') c = u'/';
  }
  if (platform::AsciiLower(disk_path).find(u"thumbs.db") != std::u16string::npos) return true;
  std::string base = NativePath(tpTargetPath);
  // The file or folder already there in another case is the one written.
  std::string native = m_Names.Resolve(base, name);
  bool is_folder = native.back() == '/';
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  std::u16string standard = Vela3D::File::GetStandardFileName(u"./" + name);
  ArchiveRecord* record = is_folder ? nullptr : m_pArchiveIndex->FindArchive(standard);
  // What follows looks at the disk as the entries before left it.
  if (TouchesPending(base, native) && !Collect(true)) return false;
  // Folders are made only for what goes to disk; a path through a link
  // that leads out is skipped like a name that does.
  if (record == nullptr && !PrepareFolder(base, native)) return true;
  if (record != nullptr && !StaysInsideFolder(base, native)) return true;
  if (!is_folder && platform::Exists(native)) (void)platform::ClearReadOnly(native);
  Pending pending;
  pending.disk_path = std::move(disk_path);
  pending.processed = m_nProcessed;
  if (record != nullptr) {
    if (!m_pArchiveIndex->EnsureLoaded(*record)) {
      // A damaged game archive: the run stops like on an engine exception.
      ReportError(ekFunctionFailed, esShow, eqContinue, u"GameArchive load failed [%s]",
                  record->m_szBaseName);
      return false;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0) {
      pending.bytes = stat.size;
    }
    pending.kind = Kind::kMemory;
    pending.record = record;
    pending.standard = std::move(standard);
    pending.ticket = m_pWorkers->SubmitToMemory(index);
    m_nPendingBytes += pending.bytes;
  } else if (is_folder) {
    if (!platform::CreateFolders(native)) return false;
    m_Names.NoteCreated(native, true);
  } else {
    std::size_t slash = native.find_last_of('/');
    // A fixed name beside the target: a run killed while writing leaves it,
    // and the next run's extraction of the same entry takes it over.
    pending.kind = Kind::kFile;
    pending.temp = native.substr(0, slash + 1) + "." + native.substr(slash + 1) + ".tmp.install";
    pending.native = native;
    int fd = ::open(pending.temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    ModeOf(archive, index));
    if (fd < 0) return false;
    pending.ticket = m_pWorkers->SubmitToFile(index, fd);
    m_PendingFiles.insert(std::move(native));
  }
  m_Pending.push_back(std::move(pending));
  return true;
}

// The folder of the entry is created as needed, but never through a
// symbolic link that leads out of the target folder.
bool Extraction::PrepareFolder(const std::string& base, const std::string& native_path) {
  std::string folder = native_path.substr(0, native_path.find_last_of('/'));
  if (m_CheckedFolders.count(folder) != 0) return true;
  if (!StaysInsideFolder(base, native_path)) return false;
  if (!platform::CreateFolders(folder)) return false;
  m_Names.NoteCreated(folder, true);
  if (!StaysInsideFolder(base, native_path)) return false;
  m_CheckedFolders.insert(folder);
  return true;
}

bool Extraction::TouchesPending(const std::string& base, const std::string& native_path) const {
  if (m_PendingFiles.empty()) return false;
  std::string path = native_path;
  while (path.size() > base.size()) {
    if (m_PendingFiles.count(path) != 0) return true;
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) break;
    path.resize(slash);
  }
  return false;
}

bool Extraction::Collect(bool all) {
  const std::size_t max_jobs = 4 * ZipWorkers::DefaultThreads();
  constexpr std::uint64_t kMaxPendingBytes = 64u << 20;
  while (!m_Pending.empty()) {
    Pending& front = m_Pending.front();
    bool must_wait = all || m_Pending.size() > max_jobs || m_nPendingBytes > kMaxPendingBytes;
    if (!must_wait && front.kind != Kind::kFolder && !m_pWorkers->IsDone(front.ticket)) break;
    if (!Finish(front)) return false;
    m_Pending.pop_front();
  }
  return true;
}

bool Extraction::Finish(Pending& pending) {
  auto pump = [] { platform::EventLoop::Get().PumpPending(); };
  if (pending.kind == Kind::kFile) {
    bool ok = m_pWorkers->Wait(pending.ticket, pump) &&
              ::rename(pending.temp.c_str(), pending.native.c_str()) == 0;
    if (!ok) return false;  // Abandon removes the temporary file
    m_Names.NoteCreated(pending.native, false);
    m_PendingFiles.erase(pending.native);
  } else if (pending.kind == Kind::kMemory) {
    if (!m_pWorkers->Wait(pending.ticket, pump)) return false;
    m_nPendingBytes -= pending.bytes;
    std::vector<std::uint8_t> bytes = m_pWorkers->TakeBytes(pending.ticket);
    if (!pending.record->m_pArchive->UpdateFile(pending.standard, std::move(bytes))) return false;
  }
  pump();
  m_pLog->AddFile(pending.disk_path.c_str());
  if (g_extract_hook != nullptr) g_extract_hook(pending.processed);
  return true;
}

void Extraction::Abandon() {
  if (m_pWorkers) m_pWorkers->Cancel();
  for (const Pending& pending : m_Pending) {
    if (pending.kind == Kind::kFile) ::unlink(pending.temp.c_str());
  }
  m_Pending.clear();
  m_PendingFiles.clear();
  m_nPendingBytes = 0;
}

}  // namespace

bool ExtractArchives(const std::u16string* tpZipPath, const std::u16string* tpTargetPath,
                     UninstallLog* paUninstallLogs, int nCnt, ExtractProgress* pProgress,
                     filesys::CaseResolver& names) {
  if (tpZipPath == nullptr || tpTargetPath == nullptr || paUninstallLogs == nullptr || nCnt < 1) {
    ReportError(ekInvalidArguments, esShow, eqContinue,
                u"tpZipPath[0x%X] tpTargetPath[0x%X] paUninstallLogs[0x%X] nCnt[%d]",
                static_cast<const void*>(tpZipPath), static_cast<const void*>(tpTargetPath),
                static_cast<const void*>(paUninstallLogs), nCnt);
    return false;
  }
  Extraction extraction(pProgress, names);
  if (!extraction.Count(tpZipPath, tpTargetPath, nCnt)) return false;
  if (!extraction.BuildIndex()) return false;
  return extraction.ExtractAll(tpZipPath, tpTargetPath, paUninstallLogs, nCnt);
}

void SetExtractHookForTesting(void (*hook)(std::size_t)) { g_extract_hook = hook; }

}  // namespace install
