/*
 * Finds an image by walking the embedded table. Only the requested name is folded to upper case,
 * so "red_logo" matches an entry named "RED_LOGO"; the span returned points into the table and
 * copies nothing.
 */
#include "tray/src/logo_resources.h"

#include <cctype>

std::optional<std::span<const unsigned char>> FindEmbeddedResource(std::string_view name) {
  for (std::size_t i = 0; i < kEmbeddedResourceCount; ++i) {
    const std::string_view candidate = kEmbeddedResources[i].name;
    if (candidate.size() != name.size()) continue;
    bool same = true;
    for (std::size_t c = 0; c < name.size() && same; ++c) {
      same = std::toupper(static_cast<unsigned char>(name[c])) == static_cast<unsigned char>(candidate[c]);
    }
    if (same) return std::span<const unsigned char>(kEmbeddedResources[i].data, kEmbeddedResources[i].size);
  }
  return std::nullopt;
}
