#include "install/file_writer.h"

CFileWriter::CFileWriter(CFileProcEvent* pEvent) : m_pEvent(pEvent) {}

CFileWriter::~CFileWriter() = default;
