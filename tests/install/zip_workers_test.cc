#include "install/zip_workers.h"

#include <gtest/gtest.h>

#include <zip.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "install/zip_layout.h"
#include "support/patch_fixture.h"
#include "support/temp_folder.h"

namespace install {
namespace {

using install_testing::RawEntry;
using install_testing::RawZipEntry;
using install_testing::ReadFile;
using install_testing::WriteFile;

// A patch archive opened and checked as the install opens it, for workers
// to decode.
struct Opened {
  ZipDirectory directory;
  std::vector<ZipEntryLayout> layout;
};

Opened Open(const std::string& path) {
  Opened opened;
  std::u16string error;
  EXPECT_TRUE(FindZipDirectory(path, &opened.directory, &error));
  ZipPtr archive = OpenZipArchive(path, opened.directory.start, ZIP_RDONLY, &error);
  EXPECT_TRUE(archive);
  if (archive) {
    EXPECT_TRUE(CheckZipLayout(path, opened.directory, archive.get(), &error, &opened.layout));
  }
  return opened;
}

// Bytes that compress, with few long matches.
std::string Text(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * i + seed) % 19);
  return out;
}

struct Outcome {
  bool ok = false;
  std::string bytes;  // what came out, in memory or in the file
  std::string error;
};

// Every entry of `path` through `threads` workers, the even ones into
// memory and the odd ones into files under `out`, collected last first so
// that jobs finish in another order than they are waited for.
std::vector<Outcome> DecodeAll(const std::string& path, const std::string& out,
                               std::size_t threads) {
  Opened opened = Open(path);
  const std::size_t count = opened.layout.size();
  std::vector<std::uint64_t> sizes;
  for (const ZipEntryLayout& entry : opened.layout) sizes.push_back(entry.size);
  ZipWorkers workers(path, opened.directory.start, std::move(opened.layout), threads);
  std::vector<std::size_t> tickets;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string file = out + "/" + std::to_string(i);
    tickets.push_back(i % 2 == 0 ? workers.SubmitToMemory(i, sizes[i])
                                 : workers.SubmitToFile(i, file, 0644, sizes[i]));
  }
  std::vector<Outcome> outcomes(count);
  for (std::size_t i = count; i-- > 0;) {
    Outcome& outcome = outcomes[i];
    outcome.ok = workers.Wait(tickets[i], [] {});
    outcome.error = workers.Error(tickets[i]);
    if (i % 2 == 0) {
      const std::vector<std::uint8_t> bytes = workers.TakeBytes(tickets[i]);
      outcome.bytes.assign(bytes.begin(), bytes.end());
    } else if (outcome.ok) {
      outcome.bytes = ReadFile(out + "/" + std::to_string(i));
    }
  }
  return outcomes;
}

// Every way an entry is read - small ones whole and several in one read,
// large ones in pieces, other methods through libzip - gives the bytes
// stored, into memory and into a file alike, on one worker or many.
TEST(ZipWorkersTest, EveryEntryComesOutAsStoredOnAnyNumberOfWorkers) {
  support::TempFolder dir("zip_workers");
  install_testing::Entries entries = {{"empty", ""}, {"one", "1"}};
  for (unsigned i = 0; i < 70; ++i)
    entries.emplace_back("small" + std::to_string(i), Text(900 + i * 37, i));
  entries.emplace_back("large", Text((4u << 20) + 4321, 99));
  entries.emplace_back("after", Text(5000, 5));
  // libzip reads other methods the same way whatever the size.
  install_testing::Entries small;
  for (const auto& entry : entries) {
    if (entry.second.size() <= 5000) small.push_back(entry);
  }
  const struct {
    const char* what;
    const install_testing::Entries& entries;
    std::function<void(const std::string&)> make;
  } archives[] = {
      {"deflated", entries, [&](const std::string& p) { install_testing::WriteZip(p, entries); }},
      {"stored", entries,
       [&](const std::string& p) { install_testing::WriteZip(p, entries, true); }},
      {"bzip2", small,
       [&](const std::string& p) { install_testing::WriteZipWithMethod(p, small, ZIP_CM_BZIP2); }},
      {"data descriptors, a stub in front", entries,
       [&](const std::string& p) {
         std::vector<RawZipEntry> raw;
         for (const auto& [name, bytes] : entries) {
           raw.push_back(RawEntry(name, bytes));
           raw.back().descriptor = true;
         }
         install_testing::WriteRawZip(p, raw);
         WriteFile(p, install_testing::WithStub("#!/bin/sh\nexit 0\n", ReadFile(p)));
       }},
  };
  for (const auto& archive : archives) {
    const std::string zip = dir.File(std::string(archive.what) + ".zip");
    archive.make(zip);
    for (const std::size_t threads : {1u, 3u, 8u}) {
      SCOPED_TRACE(std::string(archive.what) + ", " + std::to_string(threads) + " workers");
      const std::string out = dir.File(std::string(archive.what) + std::to_string(threads));
      std::filesystem::create_directories(out);
      const std::vector<Outcome> outcomes = DecodeAll(zip, out, threads);
      const install_testing::Entries& stored = archive.entries;
      ASSERT_EQ(outcomes.size(), stored.size());
      for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_TRUE(outcomes[i].ok) << stored[i].first << ": " << outcomes[i].error;
        // Not printed: some are megabytes.
        EXPECT_TRUE(outcomes[i].bytes == stored[i].second) << stored[i].first;
      }
    }
  }
}

// A damaged entry fails alone, with libzip's words, whether it is decoded
// whole in a batch with good ones or streamed; the entries around it come
// out right.
TEST(ZipWorkersTest, AChecksumMismatchFailsTheEntryAloneNamingIt) {
  support::TempFolder dir("zip_workers");
  std::vector<RawZipEntry> raw;
  raw.reserve(11);
  for (int i = 0; i < 6; ++i) raw.push_back(RawEntry("good" + std::to_string(i), Text(700, i)));
  // Even places go into memory, odd ones into files.
  raw.push_back(RawEntry("small", "DAMAGED-1"));
  raw.push_back(RawEntry("small, to a file", "DAMAGED-2"));
  raw.push_back(RawEntry("large", "DAMAGED-3"));
  raw.back().zeros = 5u << 20;
  raw.push_back(RawEntry("large, to a file", "DAMAGED-4"));
  raw.back().zeros = 5u << 20;
  raw.push_back(RawEntry("last", Text(800, 8)));
  for (RawZipEntry& entry : raw) entry.deflate = false;  // a changed byte is a changed byte
  const std::string zip = dir.File("damaged.zip");
  install_testing::WriteRawZip(zip, raw);
  std::string bytes = ReadFile(zip);
  for (const char* text : {"DAMAGED-1", "DAMAGED-2", "DAMAGED-3", "DAMAGED-4"}) {
    bytes[bytes.find(text)] = 'X';
  }
  WriteFile(zip, bytes);
  const std::vector<Outcome> outcomes = DecodeAll(zip, dir.path().string(), 4);
  ASSERT_EQ(outcomes.size(), raw.size());
  const std::string crc = "is damaged (CRC error)";
  std::vector<std::string> errors;
  errors.reserve(outcomes.size());
  for (const Outcome& outcome : outcomes) errors.push_back(outcome.ok ? "" : outcome.error);
  EXPECT_EQ(errors, (std::vector<std::string>{"", "", "", "", "", "", crc, crc, crc, crc, ""}));
  for (const std::size_t good : {0u, 1u, 2u, 3u, 4u, 5u}) {
    EXPECT_EQ(outcomes[good].bytes, Text(700, static_cast<unsigned>(good))) << good;
  }
  EXPECT_EQ(outcomes[10].bytes, Text(800, 8));
}

}  // namespace
}  // namespace install
