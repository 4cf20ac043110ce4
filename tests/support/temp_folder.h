// A fresh folder under the system's temporary folder, removed with
// everything in it (permissions restored first) when the object goes.
#pragma once

#include <filesystem>
#include <string>

namespace support {

class TempFolder {
 public:
  // The folder's name starts with `tag`; names are lower case, as game
  // archive keys are found only under a lower-case root.
  explicit TempFolder(const std::string& tag = "test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  // The path of `name` inside the folder.
  std::string File(const std::string& name) const { return (m_path / name).string(); }
  // The same as an engine (UTF-16) name.
  std::u16string Wide(const std::string& name) const;

  void Write(const std::string& name, const std::string& bytes) const;
  std::string Read(const std::string& name) const;
  // True when `name` exists, a dangling link included.
  bool Exists(const std::string& name) const;

 private:
  std::filesystem::path m_path;
};

}  // namespace support
