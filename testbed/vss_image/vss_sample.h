// The sample shadow storage: a machine of one fixed volume whose image holds three stores (sequence
// numbers 3, 4 and 5), the last snapshot being store 4's and the current one store 5's, with copied
// blocks in each store and unprotected blocks in the newest one (the only store whose bitmap an
// independent reader shows). What `vss-image-builder sample` makes and the reader's tests check.
// Functions only; safe from several threads on distinct machine roots.
#pragma once

#include <filesystem>

#include "testbed/vss_image/vss_image_builder.h"

namespace testbed::vss {

struct Sample {
  Guid volumeGuid{};
  VolumeDesign design;
  std::vector<std::int64_t> liveBlocks;  // filled with data, so reads through a store show them
};

Sample SampleStorage();
// "\\?\Volume{...}\" of the sample volume.
std::wstring SampleVolumeName();

// Builds the sample machine into `machineRoot` (mkmachine), writes the sample's stores and live blocks
// into its volume's image and records them in the manifest. The image's path.
std::filesystem::path BuildSample(const std::filesystem::path& machineRoot);

}  // namespace testbed::vss
