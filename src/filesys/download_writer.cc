/*
 * Stores a streamed file through one handle, m_pfWriting: StartFileWrite or ResumeFileWrite opens
 * it, FileWrite feeds it, EndFileWrite or DiscardFileWrite closes it. Because the stream is
 * buffered, bytes counted as written can still be refused later, so only a true result from
 * EndFileWrite settles the file. Each close moves the handle out, which leaves the writer idle
 * even when the close fails.
 */
#include "filesys/download_writer.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "diag/report_error.h"
#include "engine/file.h"
#include "platform/wide_string.h"

namespace filesys {
namespace {

// The folder of a path: up to its last separator; the root for a file
// right under it; the whole path when it holds no separator.
std::u16string FolderOfFile(const std::u16string& path) {
  auto cut = path.find_last_of(u"\\/");
  if (cut == std::u16string::npos) return path;
  if (cut == 0) return u"/";
  return path.substr(0, cut);
}

}  // namespace

// Drops the FM_PACK flag the base class starts with, so Open does not look in archives for the
// target.
CDownloadWriter::CDownloadWriter() { SetFlags(FM_DISK); }

// A file still open here was never finished: nothing relies on it.
CDownloadWriter::~CDownloadWriter() { (void)CloseDiskFile(std::move(m_pfWriting)); }

bool CDownloadWriter::StartFileWrite(const char16_t* tpFilePath) {
  if (tpFilePath == nullptr) {
    ReportError(ekInvalidArguments, esShow, eqContinue, u"tpFilePath is NULL");
    return false;
  }
  if (m_pfWriting) {
    // Abandoned unfinished, as reported: how its close went tells nothing.
    ReportError(ekInvalidArguments, esShow, eqContinue, u"m_pfWriting is not NULL");
    (void)CloseDiskFile(std::move(m_pfWriting));
  }
  const std::u16string path(tpFilePath);
  const std::u16string folder = FolderOfFile(path);
  // The folders must come first: opening with "wb+" creates a missing file but not a missing
  // folder.
  if (!MakeFolder(folder.c_str())) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"MakeFolder Failed[%s]", folder);
    return false;
  }
  m_pfWriting = Open(path.c_str(), u"wb+");
  if (!m_pfWriting) {
    ReportError(ekFunctionFailed, esShow, eqContinue, u"tpFilePath[%s] open failed", path);
    return false;
  }
  m_pfWriting->Seek(0, SEEK_SET);
  m_writing_path = path;
  return true;
}

bool CDownloadWriter::ResumeFileWrite(const char16_t* tpFilePath, std::uint64_t offset) {
  if (tpFilePath == nullptr) return false;
  // Closing comes before the size check, so buffered bytes are flushed and counted if this is the
  // same file.
  if (m_pfWriting) (void)CloseDiskFile(std::move(m_pfWriting));
  const std::u16string path(tpFilePath);
  const std::string native = Vela3D::File::ToNativePath(path);
  std::error_code error;
  const std::uint64_t size = std::filesystem::file_size(native, error);
  // A shorter file is refused because resize_file would grow it with zeros that were never
  // downloaded. With offset 4096, a file of 5000 bytes is cut to 4096 and one of 4000 is turned
  // down.
  if (error || size < offset) return false;
  std::filesystem::resize_file(native, offset, error);
  if (error) return false;
  m_pfWriting = Open(path.c_str(), u"ab");
  if (!m_pfWriting) return false;
  m_writing_path = path;
  return true;
}

int CDownloadWriter::FileWrite(const void* pBuf, int nSize) {
  if (pBuf == nullptr) {
    ReportError(ekInvalidArguments, esShow, eqContinue, u"pBuf is NULL");
    return 0;
  }
  if (!m_pfWriting) {
    ReportError(ekInvalidValue, esShow, eqContinue, u"m_pfWriting is NULL");
    return 0;
  }
  if (nSize < 0) {
    ReportError(ekInvalidArguments, esShow, eqContinue, u"nSize[%d] is negative", nSize);
    return 0;
  }
  const auto* bytes = static_cast<const char*>(pBuf);
  std::size_t left = static_cast<std::size_t>(nSize);
  // Each round sends only what the last one left: if 60 of 100 bytes are taken, the next write
  // starts at byte 60 with 40 to go. A disk that takes nothing ends the loop after kMaxWrites
  // rounds, about ten seconds of waiting.
  for (int writes = 0; left > 0 && writes < kMaxWrites; ++writes) {
    if (writes > 0) WaitBeforeRetry();
    std::size_t written = m_pfWriting->Write(bytes, 1, left);
    bytes += written;
    left -= written;
  }
  // A write the disk refused may still have counted every byte as taken.
  const int error = m_pfWriting->GetError();
  // CDiskFile keeps its first error, so once a write has failed, later calls on that handle return
  // 0 too, even if a retry took all the bytes.
  if (left > 0 || error != 0) {
    if (error != 0) {
      ReportError(ekFunctionFailed, esShow, eqContinue,
                  u"fwrite failed nSize[%d] tpFilePath[%s]: %s", nSize, m_writing_path,
                  platform::Utf8ToUtf16(std::strerror(error)));
    } else {
      ReportError(ekFunctionFailed, esShow, eqContinue, u"fwrite failed nSize[%d]", nSize);
    }
    return 0;
  }
  return nSize;
}

bool CDownloadWriter::EndFileWrite() {
  if (!m_pfWriting) {
    ReportError(ekInvalidValue, esShow, eqContinue, u"m_pfWriting is NULL");
    return false;
  }
  int error = 0;
  // The handle is destroyed by this call, so the reason comes back through error and the name from
  // m_writing_path.
  if (!CloseDiskFile(std::move(m_pfWriting), &error)) {
    // Otherwise the part that reached the disk would pass for the file.
    ReportError(ekFunctionFailed, esShow, eqContinue, u"tpFilePath[%s] close failed: %s",
                m_writing_path,
                platform::Utf8ToUtf16(error != 0 ? std::strerror(error) : "not all was written"));
    return false;
  }
  return true;
}

// Does nothing when no file is open. The partial file stays on disk for the caller to delete.
void CDownloadWriter::DiscardFileWrite() { (void)CloseDiskFile(std::move(m_pfWriting)); }

// Virtual, so a derived writer can replace the blocking sleep.
void CDownloadWriter::WaitBeforeRetry() {
  std::this_thread::sleep_for(std::chrono::milliseconds(kRetryWaitMs));
}

}  // namespace filesys
