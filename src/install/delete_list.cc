#include "install/delete_list.h"

#include <algorithm>
#include <memory>

#include "diag/report_error.h"
#include "engine/file.h"
#include "engine/pack_file.h"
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

// A file routed into a game archive is taken out of it, by the routing
// the install puts it there by; the archives are written back once the
// whole list is gone through.
void RemoveMember(InstallRouting& routing, std::u16string_view path) {
  std::u16string name(path);
  std::replace(name.begin(), name.end(), u'\\', u'/');
  Route route = routing.Find(name);
  if (route.place != Route::Place::kMember) return;
  Vela3D::PackFile* pack = route.record->m_archive;
  if (pack == nullptr || pack->IsExistFile(route.key) == nullptr) return;
  if (!routing.Index().EnsureLoaded(*route.record)) return;
  if (pack->RemoveFile(route.key)) routing.Index().NoteChanged(*route.record);
}

// Made at the first file line that applies: it opens every game archive's
// tables, which a list of folders alone does not need.
class LazyRouting {
 public:
  explicit LazyRouting(std::string folder) : m_folder(std::move(folder)) {}
  InstallRouting& Get() {
    if (!m_routing) m_routing = std::make_unique<InstallRouting>(m_folder, m_folder);
    return *m_routing;
  }
  // Each archive crash-safely: beside itself, then renamed over it.
  void WriteBack() {
    if (m_routing && !m_routing->Index().WriteBack()) {
      ReportError(ekFunctionFailed, esSilent, eqContinue,
                  u"A game archive could not be written after the delete list");
    }
  }

 private:
  std::string m_folder;
  std::unique_ptr<InstallRouting> m_routing;
};

void ApplyLine(const DiskRouting& disk, LazyRouting& routing, std::u16string_view line,
               std::uint32_t dwVersion, filesys::CaseResolver& names) {
  if (line.empty() || line[0] == u'#') return;
  std::size_t first = line.find(u',');
  if (first == std::u16string_view::npos) return;
  std::size_t second = line.find(u',', first + 1);
  if (second == std::u16string_view::npos) return;
  if (ReadListVersion(line.substr(first + 1)) <= dwVersion) return;
  std::u16string_view path = line.substr(second + 1);
  if (!IsContainedRelativePath(path)) return;
  std::string full = disk.Resolve(path);
  bool folder = path.back() == u'\\' || path.back() == u'/';
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  if (!folder) RemoveMember(routing.Get(), path);
  if (!disk.StaysInside(full)) return;
  // Failures are not reported: a folder still holding something is simply
  // left.
  const platform::Status removed =
      folder ? platform::RemoveEmptyFolder(full) : platform::DeleteFile(full);
  if (removed.ok()) names.NoteRemoved(full);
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
  LazyRouting routing(disk.Folder());
  if (reader.Open(platform::Utf8ToUtf16(native_list))) {
    while (const std::u16string* line = reader.ReadLine()) {
      ApplyLine(disk, routing, *line, dwVersion, names);
    }
  }
  routing.WriteBack();
  if (platform::DeleteFile(native_list).ok()) names.NoteRemoved(native_list);
  reader.Close();
}

}  // namespace install
