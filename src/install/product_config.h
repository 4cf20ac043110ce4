// ProductConfig: the settings table of one product, loaded from the
// ProductConfig.dat that a patch delivers; and SplitList, the comma list
// syntax of its list-valued settings (FontInstall, PackDir).
//
// Line grammar: empty lines and lines starting with "//" are ignored;
// otherwise "key = value" split at the first "=" (at position 1 or later),
// both trimmed, a trailing "//" comment cut from the value unless it starts
// the value or follows ":" (so x://y survives). Keys are stored upper-cased
// (a-z only). Invalid lines are reported silently and skipped.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace install {

inline constexpr char16_t kFontInstallKey[] = u"FontInstall";
inline constexpr char16_t kPackFileKey[] = u"PackFile";
inline constexpr char16_t kPackDirKey[] = u"PackDir";
inline constexpr char16_t kProjectNameKey[] = u"PROJECT_NAME";
inline constexpr char16_t kProductNameKey[] = u"PRODUCT_NAME";

class ProductConfig {
 public:
  // Adds the file's settings to the table (a key present gets the new
  // value). False, with the shown report "FileOpen Error[path]" and the
  // table unchanged, when the file cannot be opened or read.
  bool Load(const std::u16string& path);
  // Applies the grammar to one line.
  void ParseLine(std::u16string_view line);
  // The stored value; when none (or empty): "UNKNOWN_PROJECT" for
  // PROJECT_NAME, "UNKNOWN_PRODUCT" for PRODUCT_NAME, else "".
  std::u16string GetValue(std::u16string_view name) const;

  const std::map<std::u16string, std::u16string>& Entries() const { return m_entries; }

 private:
  std::map<std::u16string, std::u16string> m_entries;
};

// Cuts tpStr at every ",", trims the pieces, drops empty ones and appends
// the rest to *pList in order (the list is not cleared). A null argument:
// the shown report "tpStr[0x..] pList[0x..]" and nothing appended.
void SplitList(const char16_t* tpStr, std::vector<std::u16string>* pList);

// The white space of the C library's iswspace in the "C" locale.
bool IsWideSpace(char16_t c);
std::u16string_view TrimWide(std::u16string_view text);

}  // namespace install
