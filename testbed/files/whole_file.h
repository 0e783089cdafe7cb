// Whole-file reads and writes for tests: what a test puts in place before a case and reads back after
// it. Plain streams, independent of the product's own file layer, so a fault injected there never
// changes what a test sees. Free functions without state; safe from any thread on distinct files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace testbed {

// The bytes of `path`; empty when the file does not exist or cannot be read.
std::string ReadAll(const std::filesystem::path& path);

// Up to `length` bytes of `path` from `offset` (fewer at its end); empty when it cannot be read.
std::string ReadRange(const std::filesystem::path& path, std::uint64_t offset, std::size_t length);

// Replaces the content of `path` with `bytes`, making missing parent folders; throws
// std::runtime_error when the file cannot be written.
void WriteAll(const std::filesystem::path& path, std::string_view bytes);

// Puts `source` at `target` as a hard link, or a copy where no link can be made (another file
// system), replacing what is there; never a symbolic link, so a program placed so finds its own
// folder at `target`. Throws std::filesystem::filesystem_error when neither works.
void LinkOrCopy(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace testbed
