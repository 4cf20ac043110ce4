#include "engine/file.h"

#include <algorithm>

#include "engine/exception.h"
#include "engine/file_data_stream.h"
#include "engine/string_converter.h"
#include "platform/wide_string.h"

namespace Vela3D {
namespace {

// "/" or "x:/" (any character before the colon) have no path above them.
bool IsBareRoot(const std::u16string& name) {
  return name == u"/" || (name.size() == 3 && name[1] == u':' && name[2] == u'/');
}

}  // namespace

File::~File() = default;

DataStream* File::Open(const std::u16string& tpName) { return Open(tpName, FOT_READ); }

DataStream* File::Open(const std::u16string& tpName, _FileOpenType eType) {
  static constexpr const char* kModes[] = {"w+b", "r+b", "rb", "rt"};
  const int type = static_cast<int>(eType);
  if (type < 0 || type > 3) throw Exception(3, tpName, u"File::Open", ".\\Ve3DFile", 70);
  std::FILE* file = OpenFile(tpName, kModes[type]);
  if (file == nullptr) return nullptr;
  m_tpName = tpName;
  m_eOpenType = eType;
  m_pDataStream = std::make_unique<FileDataStream>(tpName, file);
  return m_pDataStream.get();
}

std::string File::ToNativePath(std::u16string_view tpName) {
  // No byte of a multi-byte UTF-8 sequence is "\", so it is turned after
  // the encoding, without a copy of the wide path.
  std::string native = platform::Utf16ToUtf8(tpName);
  std::replace(native.begin(), native.end(), '\\', '/');
  return native;
}

std::FILE* File::OpenFile(const std::u16string& tpName, const char* pMode) {
  return std::fopen(ToNativePath(tpName).c_str(), pMode);
}

std::u16string File::GetStandardFileName(const std::u16string& tpName) {
  std::u16string name = tpName;
  std::replace(name.begin(), name.end(), u'\\', u'/');
  StringConverter::ToLowerCase(name);
  return name;
}

bool File::IsRootDirectory(const std::u16string& tpPath) {
  if (tpPath == u"/") return true;
  if (tpPath.size() != 3) return false;
  const char16_t c = tpPath[0];
  const bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
  return letter && tpPath[1] == u':' && tpPath[2] == u'/';
}

std::u16string File::GetStringWithoutTrailingSeparator(const std::u16string& tpPath, bool bForce) {
  if (tpPath.empty()) return {};
  if (!bForce && IsRootDirectory(tpPath)) return tpPath;
  if (tpPath.back() == u'/') return tpPath.substr(0, tpPath.size() - 1);
  return tpPath;
}

bool File::GetPathFromFileName(const std::u16string& tpFileName, std::u16string& tpPath) {
  if (IsBareRoot(tpFileName)) {
    tpPath.clear();
    return true;
  }
  const std::u16string stripped = GetStringWithoutTrailingSeparator(tpFileName, false);
  const std::size_t slash = stripped.rfind(u'/');
  tpPath = slash == std::u16string::npos ? std::u16string() : stripped.substr(0, slash);
  return true;
}

bool File::GetNameFromFileName(const std::u16string& tpFileName, std::u16string& tpName) {
  if (IsBareRoot(tpFileName)) {
    tpName = tpFileName;
    return true;
  }
  tpName = GetStringWithoutTrailingSeparator(tpFileName, true);
  const std::size_t slash = tpName.rfind(u'/');
  if (slash != std::u16string::npos) tpName = tpName.substr(slash + 1);
  return true;
}

bool File::GetExtension(const std::u16string& tpFileName, std::u16string& tpExtension) {
  std::u16string name;
  const bool result = GetNameFromFileName(tpFileName, name);
  const std::size_t dot = name.rfind(u'.');
  tpExtension = dot == std::u16string::npos ? std::u16string() : name.substr(dot + 1);
  return result;
}

}  // namespace Vela3D
