// UninstallLog: what one run of Install did to the files of one product
// entry: each full path maps to 1 (written by the install) or 0 (taken into
// an archive by packing). Lives only inside one Install; written nowhere.
#pragma once

#include <map>
#include <string>

namespace install {

class UninstallLog {
 public:
  static constexpr int kWritten = 1;
  static constexpr int kPacked = 0;

  // A null path: the shown report "tpFileName is NULL", nothing recorded.
  void AddFile(const char16_t* tpFileName);
  void MarkPacked(const char16_t* tpFileName);

  // Paths compare code unit by code unit.
  const std::map<std::u16string, int>& Files() const { return m_files; }

  std::u16string m_name;  // left empty

 private:
  void Set(const char16_t* tpFileName, int value);
  std::map<std::u16string, int> m_files;
};

}  // namespace install
