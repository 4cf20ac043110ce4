// The delete list "_dellist.dat" of a patch: lines "x,version,path" whose
// version (read like wcstol, then taken as 32-bit unsigned) is above the
// installed version name a file, or with a trailing "\" a folder that is
// removed when empty. CFileWriter::ApplyDeleteList runs it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace filesys {
class CaseResolver;
}

namespace install {

inline constexpr char16_t kDeleteListName[] = u"_dellist.dat";

// The version field as the system reads it: leading white space, an
// optional sign, decimal digits up to the first other character, clamped
// to the 32-bit signed range like the 32-bit wcstol it was written for,
// then taken as unsigned (so -1 is 4294967295). No digits: 0.
std::uint32_t ReadListVersion(std::u16string_view field);

// Applies the list in `tpTargetPath` for the installed `dwVersion`, then
// deletes the list. Reports nothing. Paths that are absolute, name a drive,
// climb out with "..", or step through a symbolic link out of the folder
// are passed over. The list and its paths are found in any case through
// `resolver` (the install run's; null: a resolver of its own).
void ApplyDeleteListIn(const std::u16string& tpTargetPath, std::uint32_t dwVersion,
                       filesys::CaseResolver* resolver = nullptr);

}  // namespace install
