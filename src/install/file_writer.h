// The product update module's download writer. It stores downloads like
// every download writer and also carries the install steps, which report
// their progress through the module's CFileProcEvent.
#pragma once

#include "filesys/download_writer.h"
#include "install/file_proc_event.h"

class CFileWriter : public CDownloadWriter {
 public:
  // pEvent: the progress sink (not owned; may be null: no progress).
  explicit CFileWriter(CFileProcEvent* pEvent);
  ~CFileWriter() override;

  CFileProcEvent* progress_sink() const { return m_pEvent; }

 private:
  CFileProcEvent* m_pEvent;
};
