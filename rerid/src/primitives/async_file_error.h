// AsyncWriterError (the asynchronous block-data file, rerid::db::async_file) and
// PendingDistinctWritesError (its in-flight write map). Move-only values; see
// primitives/store_error.h for the model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "primitives/store_error.h"

namespace rerid::db::async_file {

class PendingDistinctWritesError final : public util::StoreError {
 public:
  enum class Kind : uint8_t { GetPendingDataError, InsertNonOverlappingError };
  static const util::ErrorEnumInfo kInfo;

  static PendingDistinctWritesError get_pending_data_error(uint64_t offset, uint64_t len, std::string reason);
  static PendingDistinctWritesError insert_non_overlapping_error(uint64_t offset, size_t len, std::string reason);

  Kind kind() const { return static_cast<Kind>(variant_); }
  std::string display() const override;

 private:
  PendingDistinctWritesError(Kind k, util::ErrorFields f) : StoreError(kInfo, static_cast<uint8_t>(k), std::move(f)) {}
};

class AsyncWriterError final : public util::StoreError {
 public:
  enum class Kind : uint8_t {
    NestedError,
    GeneralIOError,
    GeneralJoinError,
    ReadNestedError,
    ReadIOError,
    WriteNestedError,
    WriteIOError,
    WriteJoinError,
    WritePendingDistinctWritesError,
    ReopenBlockdataFileError,
    BlockdataFileIsClosedError,
  };
  static const util::ErrorEnumInfo kInfo;
  using Path = std::optional<std::filesystem::path>;

  static AsyncWriterError nested_error(std::string operation, std::string reason, AsyncWriterError source);
  static AsyncWriterError general_io_error(std::string operation, std::string reason, Path path, util::IoError source);
  static AsyncWriterError general_join_error(std::string operation, std::string reason, Path path, util::JoinError source);
  static AsyncWriterError read_nested_error(uint64_t offset, size_t len, uint64_t read_offset, std::string reason,
                                            AsyncWriterError source);
  static AsyncWriterError read_io_error(uint64_t offset, size_t len, uint64_t read_offset, std::string reason, Path path,
                                        util::IoError source);
  static AsyncWriterError write_nested_error(uint64_t offset, uint64_t len, bool is_sequential, std::string reason,
                                             AsyncWriterError source);
  static AsyncWriterError write_io_error(uint64_t offset, uint64_t len, bool is_sequential, std::string reason, Path path,
                                         util::IoError source);
  static AsyncWriterError write_join_error(uint64_t offset, uint64_t len, bool is_sequential, std::string reason,
                                           Path path, util::JoinError source);
  static AsyncWriterError write_pending_distinct_writes_error(uint64_t offset, uint64_t len, bool is_sequential,
                                                              std::string reason, Path path,
                                                              PendingDistinctWritesError source);
  static AsyncWriterError reopen_blockdata_file_error(std::string operation, std::string reason, util::IoError source);
  static AsyncWriterError blockdata_file_is_closed_error(std::string operation, std::string reason);

  Kind kind() const { return static_cast<Kind>(variant_); }
  std::string display() const override;

  // Through NestedError, ReadNestedError and WriteNestedError to the first other variant: true
  // only for an IO variant whose I/O error is of the not-found kind.
  static bool is_not_found(const AsyncWriterError& e);

 private:
  AsyncWriterError(Kind k, util::ErrorFields f) : StoreError(kInfo, static_cast<uint8_t>(k), std::move(f)) {}
  std::string range_text(const char* what) const;
};

}  // namespace rerid::db::async_file
