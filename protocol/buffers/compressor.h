// The block compressors of the data channel: zstd and zlib frames as the libraries make them. A
// compressor keeps nothing but its level, so one object is shared read-only by every transfer buffer
// and called from many threads at once; each call writes only into the caller's buffers. The pool's
// manager owns the one compressor of a backup.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Compressor {

class ICompressor {
 public:
  explicit ICompressor(std::int32_t level) : level_(level) {}
  virtual ~ICompressor() = default;

  // True when `output` holds the compressed bytes and they are not longer than the input; false
  // (not an error: the block goes uncompressed) otherwise.
  virtual bool compress(std::string& output, const void* input, std::uint32_t length) const = 0;
  // `output` comes sized to the expected uncompressed length and leaves sized to what it holds; a
  // frame that does not fit in it, or is damaged, gives false after an ERROR line.
  virtual bool decompress(std::string& output, const std::string& input) const = 0;
  // "zstd" or "zlib", as getCompressionMethods and putCompressed name the method.
  virtual std::string name() const = 0;
  virtual std::int32_t level() const { return level_; }

 private:
  std::int32_t level_;
};

class ZstdCompressor : public ICompressor {
 public:
  explicit ZstdCompressor(std::int32_t level) : ICompressor(level) {}
  bool compress(std::string& output, const void* input, std::uint32_t length) const override;
  bool decompress(std::string& output, const std::string& input) const override;
  std::string name() const override { return "zstd"; }
};

class ZlibCompressor : public ICompressor {
 public:
  explicit ZlibCompressor(std::int32_t level) : ICompressor(level) {}
  bool compress(std::string& output, const void* input, std::uint32_t length) const override;
  bool decompress(std::string& output, const std::string& input) const override;
  std::string name() const override { return "zlib"; }
};

// The factories of the compressor table.
std::unique_ptr<ICompressor> MakeZstdCompressor(std::int32_t level);
std::unique_ptr<ICompressor> MakeZlibCompressor(std::int32_t level);

}  // namespace Compressor
