// The subcommands of regtool, as one table. Each handler prints its result
// on stdout and its one-line error on stderr, and returns the exit code.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <span>
#include <string>

#include "platform/registry.h"
#include "platform/subcommands.h"

namespace regtool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitNotFound = 1;
inline constexpr int kExitError = 2;

struct Options {
  std::string key;
  std::optional<std::string> value;
  std::optional<std::string> sz;
  std::optional<std::string> dword;
};

using Command =
    platform::Subcommand<Options, int (*)(platform::Registry& store, const Options& options)>;

std::span<const Command> Commands();

}  // namespace regtool
