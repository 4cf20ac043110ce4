/*
 * Carries out a patch's delete list against its target folder. ApplyDeleteListIn finds the list
 * and hands each line, with one shared DiskRouting and name resolver, to ApplyLine, which asks
 * ReadListVersion whether the line applies. Every removal that succeeds is told to the resolver,
 * so that its view of the folders follows the disk. The list itself goes last.
 */
#include "install/delete_list.h"

#include <unistd.h>

#include <algorithm>

#include "engine/file.h"
#include "filesys/case_resolver.h"
#include "install/install_path.h"
#include "install/product_config.h"
#include "install/routing.h"
#include "install/text_line_reader.h"
#include "platform/file_system.h"
#include "platform/wide_string.h"

namespace install {

std::uint32_t ReadListVersion(std::u16string_view field) {
  std::size_t i = 0;
  while (i < field.size() && IsWideSpace(field[i])) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == u'+' || field[i] == u'-')) {
    negative = field[i] == u'-';
    ++i;
  }
  // One above the largest signed value, so that "-2147483648" survives until the sign is applied;
  // a positive value is cut to 2147483647 afterwards. Clamping at each digit also keeps value * 10
  // within 64 bits, however many digits follow.
  constexpr std::int64_t kLimit = std::int64_t{1} << 31;
  std::int64_t value = 0;
  for (; i < field.size() && field[i] >= u'0' && field[i] <= u'9'; ++i) {
    value = std::min(value * 10 + (field[i] - u'0'), kLimit);
  }
  if (negative) value = -value;
  value = std::min(value, kLimit - 1);
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
}

namespace {

void ApplyLine(const DiskRouting& disk, std::u16string_view line, std::uint32_t dwVersion,
               filesys::CaseResolver& names) {
  if (line.empty() || line[0] == u'#') return;
  std::size_t first = line.find(u',');
  if (first == std::u16string_view::npos) return;
  std::size_t second = line.find(u',', first + 1);
  if (second == std::u16string_view::npos) return;
  // ReadListVersion gets the rest of the line and stops at the second comma by itself.
  // "a,5,old.dat" applies to installed version 4 but not to 5; a field without digits reads as 0
  // and never applies.
  if (ReadListVersion(line.substr(first + 1)) <= dwVersion) return;
  std::u16string_view path = line.substr(second + 1);
  if (!IsContainedRelativePath(path)) return;
  std::string full = disk.Resolve(path);
  // Read from the listed path, because the loop below strips the separators from the resolved one.
  bool folder = path.back() == u'\\' || path.back() == u'/';
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  if (!disk.StaysInside(full)) return;
  // Results are not looked at: a missing file or a folder still holding
  // something is simply left.
  if ((folder ? ::rmdir(full.c_str()) : ::unlink(full.c_str())) == 0) names.NoteRemoved(full);
}

}  // namespace

void ApplyDeleteListIn(const std::u16string& tpTargetPath, std::uint32_t dwVersion,
                       filesys::CaseResolver* resolver) {
  filesys::CaseResolver own;
  filesys::CaseResolver& names = resolver != nullptr ? *resolver : own;
  const DiskRouting disk(names, Vela3D::File::ToNativePath(tpTargetPath));
  std::string native_list = disk.Resolve(kDeleteListName);
  if (!platform::Exists(native_list)) return;
  TextLineReader reader;
  if (reader.Open(platform::Utf8ToUtf16(native_list))) {
    while (const std::u16string* line = reader.ReadLine()) {
      ApplyLine(disk, *line, dwVersion, names);
    }
  }
  if (::unlink(native_list.c_str()) == 0) names.NoteRemoved(native_list);
  reader.Close();
}

}  // namespace install
