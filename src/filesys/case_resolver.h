// CaseResolver: the game folder as the game sees it. Names from patches and
// configuration files come from a Windows publisher in any case and with
// either separator, and the game (run through the runner) finds its files
// without regard to case; on Linux a name in the wrong case is another file.
// Every write, delete or read by such a name goes through Resolve, so that
// it reaches the entry that is already there.
//
// Components compare as the file manager and the registry store compare
// names: ASCII letters folded (platform::AsciiLower), every other byte as it
// is. Of two entries of one folder whose names differ only in case, the one
// byte-for-byte equal to the name asked for is used, else the first in byte
// order; the first lookup that meets such a pair shows a warning naming all
// of them (once per resolver).
//
// A folder is listed once and its listing kept: one resolver serves one
// install run, and whoever creates or removes an entry through it says so
// (NoteCreated, NoteRemoved) or drops what it knows (Forget, Clear). So a
// patch of many entries into one folder costs one listing, not one per
// entry.
//
// Lives in the file access layer: it is the case-blind half of what the
// file manager's disk source does on the game's own system, and install,
// update and the launch in app all need it. Not thread-safe.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/file_system.h"
#include "platform/wide_string.h"

namespace filesys {

class CaseResolver {
 public:
  CaseResolver();
  ~CaseResolver();
  CaseResolver(const CaseResolver&) = delete;
  CaseResolver& operator=(const CaseResolver&) = delete;

  // The path on disk of `name` under `base`: base (a native path, taken as
  // it is), "/", each component of `name` as the folder holds it. From the
  // first component that does not exist on, the components keep the case
  // `name` gives. "\" and "/" both separate; empty and "." components are
  // dropped, ".." goes back one component (callers refuse names that climb
  // out first); a trailing separator is kept. No warning when `warn` is
  // false (the caller reports the clash in its own words).
  std::string Resolve(const std::string& base, std::u16string_view name, bool warn = true);
  // The same in UTF-16, for code that keeps its paths wide.
  std::u16string Resolve(std::u16string_view base, std::u16string_view name, bool warn = true);

  struct Entry {
    platform::EntryKind kind = platform::EntryKind::kOther;
  };
  // The entries of a folder by name (byte order), from the kept listing;
  // null when the folder cannot be listed.
  const std::map<std::string, Entry>* List(const std::string& folder);

  // The install made an entry at `path` (a native path as Resolve gave it):
  // a folder, or a file; folders it made on the way count too.
  void NoteCreated(const std::string& path, bool is_folder);
  // The entry at `path` is gone.
  void NoteRemoved(const std::string& path);
  // Forgets what is known of `folder` and everything below it.
  void Forget(const std::string& folder);
  void Clear();

  // The form in which two names are the same entry: what every lookup here
  // compares, and what a tool that must see a tree as the game folder will
  // (mkpatch comparing two trees) compares too.
  static std::string FoldedName(std::string_view name) { return platform::AsciiLower(name); }

  // How many folders were listed, for the tests that hold the cost down.
  std::size_t listings() const { return m_listing_count; }

 private:
  struct Listing {
    bool listed = false;  // false: the folder could not be listed
    std::map<std::string, Entry> entries;
    // Folded name -> the names that fold to it, in byte order.
    std::unordered_map<std::string, std::vector<std::string>> folds;
  };

  Listing& Find(const std::string& folder);
  void Insert(Listing& listing, const std::string& name, platform::EntryKind kind);
  // The on-disk name in `folder` for the component `name`, or null.
  const std::string* Match(const std::string& folder, Listing& listing, const std::string& name,
                           bool warn);

  std::unordered_map<std::string, std::unique_ptr<Listing>> m_listings;
  std::set<std::string> m_warned;  // folder + "/" + folded name
  std::size_t m_listing_count = 0;
};

}  // namespace filesys
