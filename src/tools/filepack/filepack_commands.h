// The subcommands of `filepack`, the command-line tool for the updater's own
// archives. Each handler prints its own one-line errors to stderr and
// returns the exit code: 0 done, 1 failed.
#pragma once

#include <string>

namespace filepack {

struct Arguments {
  std::string archive;
  std::string name;    // add, remove
  std::string file;    // add
  std::string folder;  // extract
  std::string time;    // add: "YYYY-MM-DD HH:MM:SS", local time; empty: the file's own
};

int List(const Arguments& args);
int Extract(const Arguments& args);
int Add(const Arguments& args);
int Remove(const Arguments& args);

}  // namespace filepack
