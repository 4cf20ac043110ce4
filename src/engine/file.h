// One file on disk opened in one of four modes, owning the stream it made,
// and the engine's file-name utilities.
//
// Names are UTF-16; on the way to the file system a backslash becomes "/"
// and the name is encoded in UTF-8.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "engine/archive.h"

namespace Vela3D {

class File : public Archive {
 public:
  enum _FileOpenType {
    FOT_CREATE = 0,     // "w+b": create or truncate, read and write
    FOT_READWRITE = 1,  // "r+b": existing file, read and write
    FOT_READ = 2,       // "rb": existing file, read only
    FOT_READTEXT = 3,   // "rt": existing file, read only, text
  };

  explicit File(_ArchiveType open_type = AT_FILE) : Archive(open_type) {}
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool Load() override { return true; }
  void UnLoad() override {}
  // Open(name, FOT_READ).
  DataStream* Open(const std::u16string& tpName) override;
  // Returns the new stream (owned by this File, valid until it is destroyed
  // or opened again), or null when the file cannot be opened; the File is
  // then unchanged. Throws Exception (code 3) for a type outside 0-3.
  virtual DataStream* Open(const std::u16string& tpName, _FileOpenType open_type);
  DataStream* GetDataStream() override { return m_data_stream.get(); }

  const std::u16string& GetFileName() const { return GetName(); }
  _FileOpenType GetOpenType() const { return m_open_type; }

  // Only "/" separates; callers normalise first.
  // Backslashes to "/", then ASCII lower case.
  static std::u16string GetStandardFileName(const std::u16string& tpName);
  // "/" or a letter, ":" and "/".
  static bool IsRootDirectory(const std::u16string& path);
  // Drops one trailing "/", but of a root only when force.
  static std::u16string GetStringWithoutTrailingSeparator(const std::u16string& path, bool force);
  static bool GetPathFromFileName(const std::u16string& tpFileName, std::u16string& path);
  static bool GetNameFromFileName(const std::u16string& tpFileName, std::u16string& tpName);
  static bool GetExtension(const std::u16string& tpFileName, std::u16string& extension);

  // The UTF-8 path the file system sees for a UTF-16 path (an engine name,
  // or one from data): every "\" turned into "/". The one conversion of
  // the code base: the file access layer and the install steps use it too.
  static std::string ToNativePath(std::u16string_view tpName);

 protected:
  // fopen of the native path with the given mode; null on failure.
  static std::FILE* OpenFile(const std::u16string& tpName, const char* mode);

 private:
  _FileOpenType m_open_type = FOT_READ;
  std::unique_ptr<DataStream> m_data_stream;
};

}  // namespace Vela3D
