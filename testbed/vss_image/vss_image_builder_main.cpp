// vss-image-builder: makes the sample machine root whose volume holds a synthetic shadow storage of
// three stores, for checking the reader against an independent one by hand; and writes a design's
// shadow storage into a built machine's volume (what the Zirovad fixture kit's script calls).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "testbed/vss_image/vss_sample.h"
#include "winsim/cli/command_line.h"

namespace {

constexpr char kUsage[] =
    "usage: vss-image-builder sample MACHINE_ROOT\n"
    "  Builds the sample machine into MACHINE_ROOT (created when missing): one fixed volume C:,\n"
    "  {5a3f0c1e-7d2b-4c8a-9e61-0b4d2f7a8c30}, whose image (storage/vol1.img) holds three stores\n"
    "  of sequence numbers 3, 4 and 5 with their copied and unprotected blocks, and\n"
    "  MACHINE_ROOT/vss_manifest.json with the stores' ids, copy ids and sequence numbers.\n"
    "  Then check it:\n"
    "    vshadowinfo MACHINE_ROOT/storage/vol1.img\n"
    "    WINSIM_ROOT=MACHINE_ROOT vss-read VOLUME LAST CURRENT 4096\n"
    "    python3 testbed/vss_image/vss_check.py MACHINE_ROOT VOLUME LAST CURRENT 4096\n"
    "  with VOLUME, LAST (store 4's copy id) and CURRENT (store 5's) as printed.\n"
    "usage: vss-image-builder write MACHINE_ROOT VOLUME_GUID DESIGN_FILE\n"
    "  Writes the shadow storage DESIGN_FILE describes (JSON: the volume's ids, the catalog's area, the\n"
    "  stores with their ids, sequence numbers, copied and unprotected blocks and areas; see\n"
    "  testbed/vss_image/vss_image_builder.h, DesignFromJson) into the image of the machine's volume\n"
    "  VOLUME_GUID, records its stores in MACHINE_ROOT/vss_manifest.json and prints where the blocks\n"
    "  went as one line of JSON.\n";

}  // namespace

int main(int argc, char** argv) {
  const winsim::cli::Tool tool("vss-image-builder", kUsage);
  return tool.Main(argc, argv, [&](const std::vector<std::string>& args) {
    // The write command returns on every path inside this block, so whatever gets past it is
    // either the sample command or a mistake. Testing for an empty list first keeps args[0] valid.
    if (!args.empty() && args[0] == "write") {
      if (args.size() != 4) return tool.BadCommandLine("expected: write MACHINE_ROOT VOLUME_GUID DESIGN_FILE");
      testbed::vss::Guid volume{};
      try {
        // MakeGuid throws on text that spells no GUID; catching it here turns a mistyped argument
        // into a command-line error instead of a failed run.
        volume = testbed::vss::MakeGuid(args[2]);
      } catch (const std::invalid_argument&) {
        return tool.BadCommandLine("not a volume GUID: " + args[2]);
      }
      std::ifstream in(args[3], std::ios::binary);
      if (!in) return tool.Fail("cannot read the design " + args[3]);
      // The extra parentheses around the first iterator matter: without them the line would
      // declare a function named text. An empty file gives an empty string, which is left to
      // DesignFromJson to judge.
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::filesystem::path root = std::filesystem::absolute(args[1]);
      testbed::vss::VolumeDesign design;
      try {
        // The design is parsed before the image is looked up or written, so a malformed one leaves
        // the machine as it was. The volume GUID goes in as the default for ids the design leaves
        // out.
        design = testbed::vss::DesignFromJson(text, volume);
      } catch (const std::invalid_argument& e) {
        return tool.Fail(args[3] + ": " + e.what());
      }
      const std::filesystem::path image = testbed::vss::VolumeImage(root, volume);
      // The image is written before the manifest, so if this throws, no stores are recorded for
      // blocks that were not completely written. Exceptions from these three calls are not caught
      // here and leave the lambda for tool.Main.
      const testbed::vss::Layout layout = testbed::vss::WriteShadowStorage(image, design);
      testbed::vss::RecordInManifest(root, volume, image, design.stores);
      std::printf("%s\n", testbed::vss::LayoutJson(layout).c_str());
      return winsim::cli::kExitSuccess;
    }
    // The size is compared first, so args[0] is read only when it exists; running without
    // arguments ends here too.
    if (args.size() != 2 || args[0] != "sample") return tool.BadCommandLine("expected: sample MACHINE_ROOT");
    const std::filesystem::path root = std::filesystem::absolute(args[1]);
    // A root that does not exist passes, because BuildSample creates it; only an existing
    // non-folder is refused.
    if (std::filesystem::exists(root) && !std::filesystem::is_directory(root))
      return tool.Fail("the machine root " + root.string() + " is not a folder");
    const std::filesystem::path image = testbed::vss::BuildSample(root);
    // BuildSample returns just the image path, so the ids are taken from a second SampleStorage
    // call, which builds the same design from constants. Index 1 is the store of sequence 4 and
    // index 2 that of sequence 5, matching the order in SampleStorage.
    const testbed::vss::Sample sample = testbed::vss::SampleStorage();
    const std::wstring volume = testbed::vss::SampleVolumeName();
    std::printf("image: %s\nvolume: %ls\nlast: %s\ncurrent: %s\n", image.c_str(), volume.c_str(),
                testbed::vss::GuidText(sample.design.stores[1].copyId).c_str(),
                testbed::vss::GuidText(sample.design.stores[2].copyId).c_str());
    return winsim::cli::kExitSuccess;
  });
}
