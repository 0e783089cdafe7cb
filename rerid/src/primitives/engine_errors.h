// The engine's error enumerations, one per level: ReridError (store root, rerid::db),
// WriterError, SuperChunkError and ChunkError. Each level wraps the one below. Move-only values;
// see primitives/store_error.h for the model.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "primitives/async_file_error.h"
#include "primitives/codec_error.h"
#include "primitives/index_errors.h"
#include "primitives/util_error.h"

namespace rerid::db {
using ErrorPath = std::optional<std::filesystem::path>;
}

namespace rerid::db::chunk {

class ChunkError final : public util::StoreError {
 public:
  enum class Kind : uint8_t {
    NestedError,
    DataFileIOError,
    GeneralIOError,
    GeneralPIndexError,
    GeneralKIndexError,
    GeneralUtilError,
    LeafError,
    OtherError,
    DoesNotExist,
  };
  static const util::ErrorEnumInfo kInfo;

  static ChunkError nested_error(std::string operation, std::string reason, ChunkError source);
  static ChunkError data_file_io_error(std::string operation, std::string reason, async_file::AsyncWriterError source);
  static ChunkError general_io_error(std::string operation, std::string reason, ErrorPath path, util::IoError source);
  static ChunkError general_pindex_error(std::string operation, std::string reason, pindex::PIndexError source);
  static ChunkError general_kindex_error(std::string operation, std::string reason, kindex::KIndexError source);
  static ChunkError general_util_error(std::string operation, std::string reason, util::UtilError source);
  static ChunkError leaf_error(std::string operation, std::string reason);
  static ChunkError other_error(std::string operation, std::string reason, util::Cause any_source);
  static ChunkError does_not_exist();

  Kind kind() const { return static_cast<Kind>(variant_); }
  std::string display() const override;
  static bool is_not_found(const ChunkError& e);

 private:
  ChunkError(Kind k, util::ErrorFields f) : StoreError(kInfo, static_cast<uint8_t>(k), std::move(f)) {}
};

}  // namespace rerid::db::chunk

namespace rerid::db::superchunk {

class SuperChunkError final : public util::StoreError {
 public:
  enum class Kind : uint8_t {
    NestedError,
    GeneralIOError,
    GeneralPIndexError,
    GeneralChunkError,
    GeneralUtilError,
    LeafError,
    OtherError,
    DoesNotExist,
  };
  static const util::ErrorEnumInfo kInfo;

  static SuperChunkError nested_error(std::string operation, std::string reason, SuperChunkError source);
  static SuperChunkError general_io_error(std::string operation, std::string reason, ErrorPath path, util::IoError source);
  static SuperChunkError general_pindex_error(std::string operation, std::string reason, pindex::PIndexError source);
  static SuperChunkError general_chunk_error(std::string operation, ErrorPath path, std::string reason,
                                             chunk::ChunkError source);
  static SuperChunkError general_util_error(std::string operation, std::string reason, util::UtilError source);
  static SuperChunkError leaf_error(std::string operation, std::string reason);
  static SuperChunkError other_error(std::string operation, std::string reason, util::Cause any_source);
  static SuperChunkError does_not_exist();

  Kind kind() const { return static_cast<Kind>(variant_); }
  std::string display() const override;
  static bool is_not_found(const SuperChunkError& e);

 private:
  SuperChunkError(Kind k, util::ErrorFields f) : StoreError(kInfo, static_cast<uint8_t>(k), std::move(f)) {}
};

}  // namespace rerid::db::superchunk

namespace rerid::db::writer {

class WriterError final : public util::StoreError {
 public:
  enum class Kind : uint8_t { NestedError, GeneralIOError, GeneralSuperChunkError, LeafError, OtherError, DoesNotExist };
  static const util::ErrorEnumInfo kInfo;

  static WriterError nested_error(std::string operation, std::string reason, WriterError source);
  static WriterError general_io_error(std::string operation, std::string reason, ErrorPath path, util::IoError source);
  static WriterError general_super_chunk_error(std::string operation, ErrorPath path, std::string reason,
                                               superchunk::SuperChunkError source);
  static WriterError leaf_error(std::string operation, std::string reason);
  static WriterError other_error(std::string operation, std::string reason, util::Cause any_source);
  static WriterError does_not_exist();

  Kind kind() const { return static_cast<Kind>(variant_); }
  std::string display() const override;

 private:
  WriterError(Kind k, util::ErrorFields f) : StoreError(kInfo, static_cast<uint8_t>(k), std::move(f)) {}
};

}  // namespace rerid::db::writer

namespace rerid::db {

class ReridError final : public util::StoreError {
 public:
  enum class Kind : uint8_t {
    NestedError,
    GeneralIOError,
    GeneralWriterError,
    GeneralDBConfigError,
    GeneralUtilError,
    CompressionCodecError,
    EncryptionUtilError,
    EncryptionCodecError,
    EncryptionLeafError,
    LeafError,
    OtherError,
    DoesNotExist,
    ReadOnlyError,
  };
  static const util::ErrorEnumInfo kInfo;

  static ReridError nested_error(std::string operation, std::string reason, ReridError source);
  static ReridError general_io_error(std::string operation, std::string reason, ErrorPath path, util::IoError source);
  static ReridError general_writer_error(std::string operation, ErrorPath path, std::string reason,
                                         writer::WriterError source);
  static ReridError general_db_config_error(std::string operation, std::string reason, DBConfigError source);
  static ReridError general_util_error(std::string operation, std::string reason, util::UtilError source);
  static ReridError compression_codec_error(std::string operation, std::string reason, CodecError source);
  static ReridError encryption_util_error(std::string operation, std::string reason, util::UtilError source);
  static ReridError encryption_codec_error(std::string operation, std::string reason, CodecError source);
  static ReridError encryption_leaf_error(std::string operation, std::string reason);
  static ReridError leaf_error(std::string operation, std::string reason);
  static ReridError other_error(std::string operation, std::string reason, util::Cause any_source);
  static ReridError does_not_exist();
  static ReridError read_only_error(std::string operation);

  Kind kind() const { return static_cast<Kind>(variant_); }
  std::string display() const override;

 private:
  ReridError(Kind k, util::ErrorFields f) : StoreError(kInfo, static_cast<uint8_t>(k), std::move(f)) {}
};

}  // namespace rerid::db
