// The product module's download writer, which also carries the install
// steps; they report through the CFileProcEvent given at construction.
#pragma once

#include "install/file_proc_event.h"
#include "update/download_writer.h"

class CFileWriter : public CDownloadWriter {
 public:
  // pEvent (not owned) may be null: the steps then report no progress.
  explicit CFileWriter(CFileProcEvent* pEvent) : m_pFileProcEvent(pEvent) {}

 protected:
  CFileProcEvent* m_pFileProcEvent = nullptr;
};
