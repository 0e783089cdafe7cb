// The images built into Dezudov (the four tray logos), looked up by name without regard to case as
// Windows looks up a raw data resource. The table is constant data; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

struct EmbeddedResource {
  const char* name;  // upper case
  const unsigned char* data;
  std::size_t size;
};

// The generated table (embed_resources.cmake).
extern const EmbeddedResource kEmbeddedResources[];
extern const std::size_t kEmbeddedResourceCount;

// The bytes of the resource `name`; nullopt when there is none of that name.
std::optional<std::span<const unsigned char>> FindEmbeddedResource(std::string_view name);
