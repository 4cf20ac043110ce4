// The install step alone, as a process of its own, so that a benchmark
// times it the way it times the extractors it is compared with:
//
//   bench_install_extract ZIP TARGET
//
// runs CFileWriter::ExtractZips of ZIP into TARGET in the current folder
// (where the game archives under ./resource are found), exactly as an
// install run does, ZIP deleted when it went in. Exit 0 when it went in,
// 1 when not (the reason on stderr), 2 on a bad command line.
#include <cstdio>
#include <string>

#include "install/file_writer.h"
#include "install/uninstall_log.h"
#include "platform/wide_string.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_install_extract ZIP TARGET\n");
    return 2;
  }
  install::CFileWriter writer(nullptr);
  install::UninstallLog log;
  std::u16string zips[] = {platform::Utf8ToUtf16(argv[1])};
  std::u16string targets[] = {platform::Utf8ToUtf16(argv[2])};
  return writer.ExtractZips(zips, targets, &log, 1) ? 0 : 1;
}
