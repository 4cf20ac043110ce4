// Applying a delta: the input is the delta, applied to a fixed base in
// memory and through files. Either both refuse it with one line, or both
// give the same bytes, and those bytes are what the delta's header names
// (size and hash). Nothing it claims may allocate beyond the limits.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "delta/delta.h"
#include "delta_fuzz_base.h"
#include "fuzz_support.h"
#include "platform/unique_fd.h"

namespace {

const std::string& Base() {
  static const std::string base = fuzz::DeltaFuzzBase();
  return base;
}

const std::filesystem::path& Folder() {
  static const std::filesystem::path folder = [] {
    auto path = fuzz::FreshFolder("delta_apply");
    const std::string& base = Base();
    fuzz::WriteBytes(path / "base",
                     {reinterpret_cast<const std::uint8_t*>(base.data()), base.size()});
    return path;
  }();
  return folder;
}

platform::UniqueFd Open(const std::filesystem::path& path, int flags) {
  return platform::UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Init();
  Folder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view delta(reinterpret_cast<const char*>(data), size);
  delta::ApplyLimits limits;
  limits.max_result = fuzz::kDeltaFuzzMaxResult;
  limits.max_step = fuzz::kDeltaFuzzMaxStep;
  auto result = delta::ApplyDelta(Base(), delta, limits);
  if (result.ok()) {
    auto info = delta::ReadDeltaInfo(delta);
    fuzz::Require(info.ok() && info->result_size == result->size() &&
                      info->result_hash == wire::HashBytes(result->data(), result->size()),
                  "an applied delta gives the result its header names");
  } else {
    fuzz::Require(!result.message().empty() && result.message().find('\n') == std::string::npos,
                  "a refusal is one line");
  }

  fuzz::WriteBytes(Folder() / "delta", {data, size});
  auto base = Open(Folder() / "base", O_RDONLY);
  auto in = Open(Folder() / "delta", O_RDONLY);
  auto out = Open(Folder() / "out", O_RDWR | O_CREAT | O_TRUNC);
  platform::Status s = delta::ApplyDeltaFile(base.get(), in.get(), out.get(), limits);
  fuzz::Require(s.ok() == result.ok(), "files and memory agree on taking a delta");
  if (s.ok()) {
    auto written = fuzz::ReadBytes(Folder() / "out");
    fuzz::Require(
        std::string_view(reinterpret_cast<const char*>(written.data()), written.size()) == *result,
        "files and memory give the same result");
  }
  return 0;
}
