// Signed files for the targets that need them: a fixed test key pair (made
// from a constant seed, so inputs reproduce; it signs nothing real) and a
// server content folder like the one of doc/formats/server_content.md.
#pragma once

#include <filesystem>
#include <string>

#include "wire/signature.h"

namespace fuzz {

const wire::KeyPair& TestKeys();

// Writes `bytes` to `path` and signs it as name/version with TestKeys().
void WriteSigned(const std::filesystem::path& path, const std::string& bytes,
                 const std::string& name, std::uint32_t version);

// The example manifest's text and its files under `root` (the manifest
// itself is written too).
extern const char kExampleManifest[];
void MakeContentFolder(const std::filesystem::path& root);

}  // namespace fuzz
