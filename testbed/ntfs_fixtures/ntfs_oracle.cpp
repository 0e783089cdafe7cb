/*
 * Answers questions about an NTFS image by asking libfsntfs, so that its view can be set against
 * another reader's. LibfsntfsImage keeps the volume open for its lifetime; Record opens an entry
 * by index, collects its facts and releases it again. NtfsManifest opens an image of its own,
 * walks the folders from the root and calls Record for the cluster count of what it finds. Small
 * wrappers free the library's handles on every way out, and they must go before the volume they
 * came from.
 */
#include "testbed/ntfs_fixtures/ntfs_oracle.h"
#include "testbed/ntfs_fixtures/ntfs_fixture.h"

#include <libfsntfs.h>

#include <stdexcept>
#include <vector>

namespace testbed {

struct LibfsntfsImage::Impl {
  libfsntfs_volume_t* volume = nullptr;
};

namespace {

// Frees the handle at scope end, which covers the early returns and the `continue` paths of the
// loops below. The two wrappers after it work the same way.
struct Entry {
  libfsntfs_file_entry_t* entry = nullptr;
  ~Entry() {
    if (entry) libfsntfs_file_entry_free(&entry, nullptr);
  }
};

struct Attribute {
  libfsntfs_attribute_t* attribute = nullptr;
  ~Attribute() {
    if (attribute) libfsntfs_attribute_free(&attribute, nullptr);
  }
};

struct Stream {
  libfsntfs_data_stream_t* stream = nullptr;
  ~Stream() {
    if (stream) libfsntfs_data_stream_free(&stream, nullptr);
  }
};

// Sums the clusters of the extents that are not sparse. The two callables hide which handle is
// asked, so one loop serves both a file entry and an alternate data stream. It gives 0 when the
// extents cannot be counted, and an unreadable extent is left out.
template <typename GetCount, typename GetExtent>
std::uint64_t Clusters(GetCount count, GetExtent extent, std::uint32_t clusterSize) {
  int n = 0;
  if (count(&n) != 1) return 0;
  std::uint64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    off64_t offset = 0;
    size64_t size = 0;
    uint32_t flags = 0;
    if (extent(i, &offset, &size, &flags) != 1) continue;
    if (flags & LIBFSNTFS_EXTENT_FLAG_IS_SPARSE) continue;
    // An extent of 12288 bytes on 4096-byte clusters counts as 3.
    sum += size / clusterSize;
  }
  return sum;
}

}  // namespace

LibfsntfsImage::LibfsntfsImage(const std::filesystem::path& image) : impl_(std::make_unique<Impl>()) {
  libfsntfs_error_t* error = nullptr;
  if (libfsntfs_volume_initialize(&impl_->volume, &error) != 1 ||
      libfsntfs_volume_open(impl_->volume, image.c_str(), LIBFSNTFS_OPEN_READ, &error) != 1) {
    libfsntfs_error_free(&error);
    // The destructor does not run for an object whose constructor throws, so the volume has to be
    // freed here.
    if (impl_->volume) libfsntfs_volume_free(&impl_->volume, nullptr);
    throw std::runtime_error("libfsntfs cannot open " + image.string());
  }
  size32_t cluster = 0;
  libfsntfs_volume_get_cluster_block_size(impl_->volume, &cluster, nullptr);
  clusterSize_ = cluster;
}

LibfsntfsImage::~LibfsntfsImage() {
  libfsntfs_volume_close(impl_->volume, nullptr);
  libfsntfs_volume_free(&impl_->volume, nullptr);
}

std::uint64_t LibfsntfsImage::RecordCount() const {
  uint64_t count = 0;
  libfsntfs_volume_get_number_of_file_entries(impl_->volume, &count, nullptr);
  return count;
}

// Each fact is stored only when its call succeeds; otherwise the default of OracleRecord stands.
// An entry that cannot be opened therefore comes back as not in use.
OracleRecord LibfsntfsImage::Record(std::uint64_t index) const {
  OracleRecord out;
  Entry e;
  libfsntfs_error_t* error = nullptr;
  if (libfsntfs_volume_get_file_entry_by_index(impl_->volume, index, &e.entry, &error) != 1) {
    libfsntfs_error_free(&error);
    return out;
  }
  out.inUse = libfsntfs_file_entry_is_allocated(e.entry, nullptr) == 1;
  uint64_t value = 0;
  if (libfsntfs_file_entry_get_journal_sequence_number(e.entry, &value, nullptr) == 1) out.lsn = value;
  value = 0;
  // The upper 16 bits of a file reference are a sequence number: 0x0005000000000040 means record
  // 64.
  if (libfsntfs_file_entry_get_base_record_file_reference(e.entry, &value, nullptr) == 1)
    out.baseRecord = value & 0x0000FFFFFFFFFFFFull;
  int attributes = 0;
  libfsntfs_file_entry_get_number_of_attributes(e.entry, &attributes, nullptr);
  out.attributes = attributes;
  // Namespaces run from 0 to 3, so 4 lets the first name in, whichever it is. A DOS name (2) is
  // later replaced by a Win32 name (1), while a second name of an equal namespace is ignored.
  std::uint8_t best = 4;
  for (int i = 0; i < attributes; ++i) {
    Attribute a;
    if (libfsntfs_file_entry_get_attribute_by_index(e.entry, i, &a.attribute, nullptr) != 1) continue;
    uint32_t type = 0;
    libfsntfs_attribute_get_type(a.attribute, &type, nullptr);
    if (type == LIBFSNTFS_ATTRIBUTE_TYPE_INDEX_ALLOCATION) out.indexAllocation = true;
    if (type != LIBFSNTFS_ATTRIBUTE_TYPE_FILE_NAME) continue;
    uint8_t space = 0;
    size_t size = 0;
    if (libfsntfs_file_name_attribute_get_name_space(a.attribute, &space, nullptr) != 1 || space >= best ||
        libfsntfs_file_name_attribute_get_utf16_name_size(a.attribute, &size, nullptr) != 1)
      continue;
    // The spare element keeps the buffer non-empty and zero-terminated even for size 0.
    std::vector<uint16_t> name(size + 1, 0);
    if (size > 0 && libfsntfs_file_name_attribute_get_utf16_name(a.attribute, name.data(), name.size(), nullptr) != 1)
      continue;
    // Lowered only once the name has been read, so a failed read does not shut out a later, usable
    // name.
    best = space;
    out.name.clear();
    for (std::size_t k = 0; k < size && name[k] != 0; ++k) out.name.push_back(static_cast<char16_t>(name[k]));
  }
  libfsntfs_file_entry_t* entry = e.entry;
  const std::uint32_t cluster = clusterSize_;
  out.dataClusters = Clusters([&](int* n) { return libfsntfs_file_entry_get_number_of_extents(entry, n, nullptr); },
                              [&](int i, off64_t* o, size64_t* s, uint32_t* f) {
                                return libfsntfs_file_entry_get_extent_by_index(entry, i, o, s, f, nullptr);
                              },
                              cluster);
  // The extents above are those of the entry itself; the named streams are listed apart and must
  // be added to get the file's total.
  int streams = 0;
  libfsntfs_file_entry_get_number_of_alternate_data_streams(e.entry, &streams, nullptr);
  for (int i = 0; i < streams; ++i) {
    Stream s;
    if (libfsntfs_file_entry_get_alternate_data_stream_by_index(e.entry, i, &s.stream, nullptr) != 1) continue;
    libfsntfs_data_stream_t* stream = s.stream;
    out.dataClusters += Clusters([&](int* n) { return libfsntfs_data_stream_get_number_of_extents(stream, n, nullptr); },
                                 [&](int k, off64_t* o, size64_t* sz, uint32_t* f) {
                                   return libfsntfs_data_stream_get_extent_by_index(stream, k, o, sz, f, nullptr);
                                 },
                                 cluster);
  }
  return out;
}

}  // namespace testbed

namespace testbed {
namespace {

// Appends each entry before its children, depth first. The root is depth 0, so entries 17 levels
// down are still listed but not entered. Entries whose reference or name size cannot be read are
// skipped along with everything below them.
void Walk(const LibfsntfsImage& image, libfsntfs_file_entry_t* folder, const std::string& path, int depth,
          std::vector<ManifestEntry>* out) {
  int count = 0;
  if (depth > 16 || libfsntfs_file_entry_get_number_of_sub_file_entries(folder, &count, nullptr) != 1) return;
  for (int i = 0; i < count; ++i) {
    Entry sub;
    if (libfsntfs_file_entry_get_sub_file_entry_by_index(folder, i, &sub.entry, nullptr) != 1) continue;
    uint64_t reference = 0;
    size_t size = 0;
    if (libfsntfs_file_entry_get_file_reference(sub.entry, &reference, nullptr) != 1 ||
        libfsntfs_file_entry_get_utf8_name_size(sub.entry, &size, nullptr) != 1)
      continue;
    std::string name(size, '\0');
    libfsntfs_file_entry_get_utf8_name(sub.entry, reinterpret_cast<uint8_t*>(name.data()), name.size(), nullptr);
    // Cuts the name at its first zero, since the reported size can include the terminator.
    name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
    const std::uint64_t record = reference & 0x0000FFFFFFFFFFFFull;
    const std::string full = path + "/" + name;
    out->push_back({full, record, image.Record(record).dataClusters});
    // Record 5 is the root folder, whose index also lists itself as "."; entering it would repeat
    // the whole tree until the depth limit.
    if (record != 5) Walk(image, sub.entry, full, depth + 1, out);
  }
}

}  // namespace

std::vector<ManifestEntry> NtfsManifest(const std::filesystem::path& path) {
  LibfsntfsImage image(path);
  std::vector<ManifestEntry> out;
  // Declared after `image`, so it is freed before the volume closes. An image without a readable
  // root gives an empty list, whereas one that cannot be opened throws. The empty start path makes
  // the first level read "/name".
  Entry root;
  if (libfsntfs_volume_get_root_directory(image.impl()->volume, &root.entry, nullptr) != 1) return out;
  Walk(image, root.entry, "", 0, &out);
  return out;
}

}  // namespace testbed
