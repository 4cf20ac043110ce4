// Shared pieces of the fuzz targets: a scratch folder per process, file
// helpers, the record framing the stream targets use, and a quiet error
// reporter so that millions of refused inputs do not flood stderr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace fuzz {

// A folder of its own for this process, removed at exit. Targets make
// subfolders per input and remove them again.
const std::filesystem::path& ScratchRoot();

// A fresh empty folder under ScratchRoot (emptied if it exists).
std::filesystem::path FreshFolder(const std::string& name);

void WriteBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path);

// Stream inputs are records: a little-endian u16 length, then that many
// bytes (a last record may be short). Seeds are made with EncodeRecords.
std::vector<std::span<const std::uint8_t>> SplitRecords(std::span<const std::uint8_t> input);
std::vector<std::uint8_t> EncodeRecords(const std::vector<std::vector<std::uint8_t>>& records);

// Every target's LLVMFuzzerInitialize calls this first: the driver, not
// the crash reporter, must see a crash to keep its input; and reports go
// quiet (QuietReports).
void Init();

// Reports go nowhere (no message box, no stderr line); quit requests are
// dropped by ResetLoop.
void QuietReports();
// Runs what is pending on the event loop and clears a quit request, so one
// input leaves nothing behind for the next.
void ResetLoop();

// Aborts with `what` when `condition` is false: a property the target checks.
void Require(bool condition, const char* what);

}  // namespace fuzz
