/*
 * Opens disk files as streams and takes engine file names apart. Open turns the name into a native
 * path, opens it with the mode for the requested type and wraps the handle in a FileDataStream
 * that the File keeps. The name helpers touch no file: the extension is cut from the name, and
 * both name and path rest on the trailing-separator helper. They look for "/" only, so names with
 * backslashes go through GetStandardFileName first.
 */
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

DataStream* File::Open(const std::u16string& tpName, _FileOpenType open_type) {
  static constexpr const char* kModes[] = {"w+b", "r+b", "rb", "rt"};
  const int type = static_cast<int>(open_type);
  // The range check must precede the table lookup, as the type is the index into kModes. The name
  // travels as the exception's description.
  if (type < 0 || type > 3) throw Exception(3, tpName, u"File::Open", ".\\Ve3DFile", 70);
  std::FILE* file = OpenFile(tpName, kModes[type]);
  if (file == nullptr) return nullptr;
  m_name = tpName;
  m_open_type = open_type;
  // The new stream exists before the assignment destroys the previous one, so pointers from an
  // earlier Open end here, while a failed Open leaves them valid.
  m_data_stream = std::make_unique<FileDataStream>(tpName, file);
  return m_data_stream.get();
}

std::string File::ToNativePath(std::u16string_view tpName) {
  // No byte of a multi-byte UTF-8 sequence is "\", so it is turned after
  // the encoding, without a copy of the wide path.
  std::string native = platform::Utf16ToUtf8(tpName);
  std::replace(native.begin(), native.end(), '\\', '/');
  return native;
}

std::FILE* File::OpenFile(const std::u16string& tpName, const char* mode) {
  return std::fopen(ToNativePath(tpName).c_str(), mode);
}

std::u16string File::GetStandardFileName(const std::u16string& tpName) {
  std::u16string name = tpName;
  std::replace(name.begin(), name.end(), u'\\', u'/');
  StringConverter::ToLowerCase(name);
  return name;
}

// Stricter than IsBareRoot, which takes any character before the colon: "1:/" is a bare root but
// not a root directory.
bool File::IsRootDirectory(const std::u16string& path) {
  if (path == u"/") return true;
  if (path.size() != 3) return false;
  const char16_t c = path[0];
  const bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
  return letter && path[1] == u':' && path[2] == u'/';
}

std::u16string File::GetStringWithoutTrailingSeparator(const std::u16string& path, bool force) {
  if (path.empty()) return {};
  if (!force && IsRootDirectory(path)) return path;
  if (path.back() == u'/') return path.substr(0, path.size() - 1);
  return path;
}

// "a/b/" loses its trailing separator and gives "a". A result without a separator is empty, so
// "/x", "x" and a root all give an empty path, and "c:/x" gives "c:".
bool File::GetPathFromFileName(const std::u16string& tpFileName, std::u16string& path) {
  if (IsBareRoot(tpFileName)) {
    path.clear();
    return true;
  }
  const std::u16string stripped = GetStringWithoutTrailingSeparator(tpFileName, false);
  const std::size_t slash = stripped.rfind(u'/');
  path = slash == std::u16string::npos ? std::u16string() : stripped.substr(0, slash);
  return true;
}

// "a/b/" gives "b", and a root is its own name. Only one trailing separator is dropped, so "a/b//"
// gives an empty name.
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

// Searching the bare name keeps dots in folders out: "v1.2/readme" has no extension. The last dot
// counts, so "a.tar.gz" gives "gz"; "name." and "name" both give an empty text.
bool File::GetExtension(const std::u16string& tpFileName, std::u16string& extension) {
  std::u16string name;
  const bool result = GetNameFromFileName(tpFileName, name);
  const std::size_t dot = name.rfind(u'.');
  extension = dot == std::u16string::npos ? std::u16string() : name.substr(dot + 1);
  return result;
}

}  // namespace Vela3D
