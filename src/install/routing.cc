/*
 * Turns a logical name into a Route by asking the index three questions in turn (a readable
 * archive, an unreadable one, a refused link) and falling back to the disk when none answers. Find
 * fills the Route; LinkOnTheWay takes it afterwards and judges its disk path, keeping its answers
 * by folder. The two constructors differ only in whether the resolver and the index are borrowed
 * or owned; the rest works through m_names and m_index either way.
 */
#include "install/routing.h"

#include "engine/file.h"
#include "platform/wide_string.h"

namespace install {

// The key root comes from the index, not from install_folder, because keys must be spelled as the
// index spells its folders or no lookup would match. m_product_link reads m_install and m_disk, so
// it must stay declared after both.
InstallRouting::InstallRouting(GameArchiveIndex& index, filesys::CaseResolver& names,
                               std::string install_folder, std::string product_folder)
    : m_names(&names),
      m_index(&index),
      m_install(std::move(install_folder)),
      m_disk(names, std::move(product_folder)),
      m_key_root(platform::Utf8ToUtf16(index.InstallFolder())),
      m_product_link(FindLinkLeadingOut(m_install, m_disk.Folder())) {}

// Members are initialised in the order of their declaration: m_own_names has to precede m_names,
// and m_names has to precede m_disk, which dereferences it.
InstallRouting::InstallRouting(std::string install_folder, std::string product_folder)
    : m_own_names(std::make_unique<filesys::CaseResolver>()),
      m_names(m_own_names.get()),
      m_install(std::move(install_folder)),
      m_disk(*m_names, std::move(product_folder)),
      m_key_root(platform::Utf8ToUtf16(m_install)),
      m_product_link(FindLinkLeadingOut(m_install, m_disk.Folder())) {
  m_own_index = std::make_unique<GameArchiveIndex>(m_names, m_install);
  m_index = m_own_index.get();
  // Must come before AddFolder: the scan then sets an unreadable archive aside instead of throwing
  // out of the constructor.
  m_index->KeepUnreadable();
  (void)m_index->AddFolder(platform::Utf8ToUtf16(ResourceFolder()));
}

InstallRouting::~InstallRouting() = default;

Route InstallRouting::Find(std::u16string_view name, NameKind kind) {
  Route route;
  route.kind = kind;
  std::u16string key = m_key_root;
  key += u'/';
  key += name;
  route.key = Vela3D::File::GetStandardFileName(key);
  // The index looks up the folder of a file: a folder is asked for as a
  // file in it.
  const std::u16string lookup = kind == NameKind::kFolder ? route.key + u"/-" : route.key;
  // For the folder "resource/mesh" under the root ".", the lookup is "./resource/mesh/-"; without
  // the added part the index would look for "./resource" instead. route.key keeps the plain folder
  // name.
  route.record = m_index->FindArchive(lookup);
  if (route.record == nullptr) {
    route.unreadable = m_index->FindUnreadable(lookup);
    if (route.unreadable != nullptr) {
      route.place = Route::Place::kUnreadable;
      // Leaves disk_path empty, as the refused case below does, so LinkOnTheWay has nothing to
      // judge and a caller gets no path to open.
      return route;
    }
    route.refused = m_index->FindRefused(lookup);
    if (route.refused != nullptr) {
      route.place = Route::Place::kRefused;
      return route;
    }
  }
  route.place = route.record != nullptr ? Route::Place::kMember : Route::Place::kDisk;
  // Resolves the name as given, not the key, whose standard form may have lost the caller's case.
  route.disk_path = m_disk.Resolve(name);
  return route;
}

std::optional<LinkOnWay> InstallRouting::LinkOnTheWay(const Route& route) {
  if (route.disk_path.empty()) return std::nullopt;
  // Checked first, as every disk path of the product passes through this folder.
  if (m_product_link) return LinkOnWay{*m_product_link, "the installation folder"};
  const std::string folder = route.kind == NameKind::kFolder
                                 ? route.disk_path
                                 : route.disk_path.substr(0, route.disk_path.find_last_of('/'));
  // A folder without a bad link is kept too, as an empty value, so a thousand files in one folder
  // cost one look at the disk. A link changed later is not noticed by this object.
  auto known = m_folder_links.find(folder);
  if (known == m_folder_links.end()) {
    known = m_folder_links.emplace(folder, FindLinkLeadingOut(m_disk.Folder(), folder)).first;
  }
  if (!known->second) return std::nullopt;
  return LinkOnWay{*known->second, m_disk.Folder()};
}

const std::string& InstallRouting::ResourceFolder() {
  if (!m_resource) m_resource = m_names->Resolve(m_install, std::u16string_view(u"resource"));
  return *m_resource;
}

}  // namespace install
