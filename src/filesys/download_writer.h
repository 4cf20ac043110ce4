// The download writer: stores the raw file bytes the update server streams
// into one file on disk at a time. Each update module owns one and calls it
// from its file-start, file-data and file-end notifications; the product
// module's writer builds on it and adds the install steps.
//
// It is a file manager restricted to the disk. Every failure is reported
// through ReportError (shown, the program goes on) and returns false / 0.
// Called on the window's thread only; a short write is retried after a
// 10 ms wait that blocks that thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "filesys/file_mgr.h"

namespace filesys {

class CDownloadWriter : public CFileMgr {
 public:
  // Writes of one piece, at most; and the wait between two of them.
  static constexpr int kMaxWrites = 1000;
  static constexpr int kRetryWaitMs = 10;

  CDownloadWriter();
  // Closes a file still being written.
  ~CDownloadWriter() override;

  // Creates (or truncates) the file at a full path, with every missing
  // folder on the way ("\" and "/" both separate). A file still open is
  // closed first, with a report.
  bool StartFileWrite(const char16_t* tpFilePath);
  // Goes on with a file an earlier download left: its first `offset` bytes
  // are kept (anything behind them cut off) and the next bytes are
  // appended. False, without a report, when the file is not there or
  // holds fewer bytes; the caller then starts it afresh.
  bool ResumeFileWrite(const char16_t* tpFilePath, std::uint64_t offset);
  // Appends nSize bytes; returns nSize, or 0 on failure (nSize 0 gives 0
  // and no report), also when the disk refused bytes the stream had taken
  // before. The report names the file and the system's reason when the
  // file can tell it ("No space left on device").
  int FileWrite(const void* pBuf, int nSize);
  // Closes the file being written. False, reported with the file and the
  // reason, when what was written could not all be stored: bytes still in
  // the stream's buffer go out only here.
  bool EndFileWrite();

  // Closes the file being written without a report: its part is about to
  // be deleted, so how the close went tells nothing.
  void DiscardFileWrite();

  bool IsWriting() const { return m_pfWriting != nullptr; }

 protected:
  // Waits kRetryWaitMs before the rest of a short write goes out.
  virtual void WaitBeforeRetry();

  std::unique_ptr<CFileHandle> m_pfWriting;
  std::u16string m_writing_path;  // of m_pfWriting, for the reports
};

}  // namespace filesys
