#include "primitives/async_file_error.h"

namespace rerid::db::async_file {
namespace {

using F = util::ErrorField;
using util::Cause;
using util::ErrorFields;

constexpr util::ErrorVariantInfo kPendingVariants[] = {
    {"GetPendingDataError", {F::offset, F::len, F::reason, F::backtrace}},
    {"InsertNonOverlappingError", {F::offset, F::len, F::reason, F::backtrace}},
};

constexpr util::ErrorVariantInfo kWriterVariants[] = {
    {"NestedError", {F::operation, F::reason, F::source}},
    {"GeneralIOError", {F::operation, F::reason, F::path, F::backtrace, F::source}},
    {"GeneralJoinError", {F::operation, F::reason, F::path, F::backtrace, F::source}},
    {"ReadNestedError", {F::offset, F::len, F::read_offset, F::reason, F::source}},
    {"ReadIOError", {F::offset, F::len, F::read_offset, F::reason, F::path, F::backtrace, F::source}},
    {"WriteNestedError", {F::offset, F::len, F::is_sequential, F::reason, F::source}},
    {"WriteIOError", {F::offset, F::len, F::is_sequential, F::reason, F::path, F::backtrace, F::source}},
    {"WriteJoinError", {F::offset, F::len, F::is_sequential, F::reason, F::path, F::backtrace, F::source}},
    {"WritePendingDistinctWritesError", {F::offset, F::len, F::is_sequential, F::reason, F::path, F::source}},
    {"ReopenBlockdataFileError", {F::operation, F::reason, F::source}},
    {"BlockdataFileIsClosedError", {F::operation, F::reason}},
};

Cause join_cause(util::JoinError e) {
  return Cause::of(util::CauseKind::join, std::make_unique<util::JoinError>(std::move(e)));
}

ErrorFields range(uint64_t offset, uint64_t len, std::string reason, std::optional<std::filesystem::path> path,
                  Cause source) {
  ErrorFields f = util::make_fields({}, std::move(reason), std::move(path), std::move(source));
  f.offset = offset;
  f.len = len;
  return f;
}

ErrorFields read_range(uint64_t offset, uint64_t len, uint64_t read_offset, std::string reason,
                       std::optional<std::filesystem::path> path, Cause source) {
  ErrorFields f = range(offset, len, std::move(reason), std::move(path), std::move(source));
  f.read_offset = read_offset;
  return f;
}

ErrorFields write_range(uint64_t offset, uint64_t len, bool is_sequential, std::string reason,
                        std::optional<std::filesystem::path> path, Cause source) {
  ErrorFields f = range(offset, len, std::move(reason), std::move(path), std::move(source));
  f.is_sequential = is_sequential;
  return f;
}

}  // namespace

const util::ErrorEnumInfo PendingDistinctWritesError::kInfo = {"PendingDistinctWritesError", kPendingVariants,
                                                                std::size(kPendingVariants)};
const util::ErrorEnumInfo AsyncWriterError::kInfo = {"AsyncWriterError", kWriterVariants, std::size(kWriterVariants)};

PendingDistinctWritesError PendingDistinctWritesError::get_pending_data_error(uint64_t offset, uint64_t len,
                                                                              std::string reason) {
  return {Kind::GetPendingDataError, range(offset, len, std::move(reason), {}, {})};
}

PendingDistinctWritesError PendingDistinctWritesError::insert_non_overlapping_error(uint64_t offset, size_t len,
                                                                                    std::string reason) {
  return {Kind::InsertNonOverlappingError, range(offset, len, std::move(reason), {}, {})};
}

std::string PendingDistinctWritesError::display() const {
  const char* what = kind() == Kind::GetPendingDataError ? "get_pending_data" : "insert_non_overlapping";
  return std::string("pending_distinct_writes: ") + what + " (offset=" + std::to_string(f_.offset) +
         ", len=" + std::to_string(f_.len) + "): " + f_.reason;
}

AsyncWriterError AsyncWriterError::nested_error(std::string operation, std::string reason, AsyncWriterError source) {
  return {Kind::NestedError, util::make_fields(std::move(operation), std::move(reason), {}, Cause::nested(std::move(source)))};
}
AsyncWriterError AsyncWriterError::general_io_error(std::string operation, std::string reason, Path path,
                                                    util::IoError source) {
  return {Kind::GeneralIOError,
          util::make_fields(std::move(operation), std::move(reason), std::move(path), Cause::io(std::move(source)))};
}
AsyncWriterError AsyncWriterError::general_join_error(std::string operation, std::string reason, Path path,
                                                      util::JoinError source) {
  return {Kind::GeneralJoinError,
          util::make_fields(std::move(operation), std::move(reason), std::move(path), join_cause(std::move(source)))};
}
AsyncWriterError AsyncWriterError::read_nested_error(uint64_t offset, size_t len, uint64_t read_offset,
                                                     std::string reason, AsyncWriterError source) {
  return {Kind::ReadNestedError, read_range(offset, len, read_offset, std::move(reason), {}, Cause::nested(std::move(source)))};
}
AsyncWriterError AsyncWriterError::read_io_error(uint64_t offset, size_t len, uint64_t read_offset, std::string reason,
                                                 Path path, util::IoError source) {
  return {Kind::ReadIOError,
          read_range(offset, len, read_offset, std::move(reason), std::move(path), Cause::io(std::move(source)))};
}
AsyncWriterError AsyncWriterError::write_nested_error(uint64_t offset, uint64_t len, bool is_sequential,
                                                      std::string reason, AsyncWriterError source) {
  return {Kind::WriteNestedError,
          write_range(offset, len, is_sequential, std::move(reason), {}, Cause::nested(std::move(source)))};
}
AsyncWriterError AsyncWriterError::write_io_error(uint64_t offset, uint64_t len, bool is_sequential, std::string reason,
                                                  Path path, util::IoError source) {
  return {Kind::WriteIOError,
          write_range(offset, len, is_sequential, std::move(reason), std::move(path), Cause::io(std::move(source)))};
}
AsyncWriterError AsyncWriterError::write_join_error(uint64_t offset, uint64_t len, bool is_sequential,
                                                    std::string reason, Path path, util::JoinError source) {
  return {Kind::WriteJoinError,
          write_range(offset, len, is_sequential, std::move(reason), std::move(path), join_cause(std::move(source)))};
}
AsyncWriterError AsyncWriterError::write_pending_distinct_writes_error(uint64_t offset, uint64_t len,
                                                                       bool is_sequential, std::string reason,
                                                                       Path path, PendingDistinctWritesError source) {
  return {Kind::WritePendingDistinctWritesError,
          write_range(offset, len, is_sequential, std::move(reason), std::move(path), Cause::nested(std::move(source)))};
}
AsyncWriterError AsyncWriterError::reopen_blockdata_file_error(std::string operation, std::string reason,
                                                               util::IoError source) {
  return {Kind::ReopenBlockdataFileError,
          util::make_fields(std::move(operation), std::move(reason), {}, Cause::io(std::move(source)))};
}
AsyncWriterError AsyncWriterError::blockdata_file_is_closed_error(std::string operation, std::string reason) {
  return {Kind::BlockdataFileIsClosedError, util::make_fields(std::move(operation), std::move(reason))};
}

std::string AsyncWriterError::range_text(const char* what) const {
  std::string t = std::string("asyncwriter: ") + what + " (offset=" + std::to_string(f_.offset) + ", len=" + std::to_string(f_.len);
  if (what[0] == 'r') {
    t += ", read_offset=" + std::to_string(f_.read_offset);
  } else {
    t += std::string(", is_seq=") + (f_.is_sequential ? "true" : "false");
  }
  return t + "): ";
}

std::string AsyncWriterError::display() const {
  switch (kind()) {
    case Kind::NestedError: return "asyncwriter: " + f_.operation + ": error: " + f_.reason;
    case Kind::GeneralIOError: return "asyncwriter: " + f_.operation + ": IO error: " + f_.reason + path_suffix();
    case Kind::GeneralJoinError:
      return "asyncwriter: " + f_.operation + ": async join error: " + f_.reason + path_suffix();
    case Kind::ReadNestedError: return range_text("read") + "error: " + f_.reason;
    case Kind::ReadIOError: return range_text("read") + "IO error: " + f_.reason + path_suffix();
    case Kind::WriteNestedError: return range_text("write") + "error: " + f_.reason;
    case Kind::WriteIOError: return range_text("write") + "IO error: " + f_.reason + path_suffix();
    case Kind::WriteJoinError: return range_text("write") + "async join error: " + f_.reason + path_suffix();
    case Kind::WritePendingDistinctWritesError:
      return range_text("write") + "pending_distinct_writes error: " + f_.reason + path_suffix();
    case Kind::ReopenBlockdataFileError: return "ReopenBlockdataFileError: " + f_.source.value->display();
    case Kind::BlockdataFileIsClosedError: return "BlockdataFileIsClosedError";
  }
  return {};
}

bool AsyncWriterError::is_not_found(const AsyncWriterError& e) {
  const AsyncWriterError* cur = &e;
  while (cur->kind() == Kind::NestedError || cur->kind() == Kind::ReadNestedError ||
         cur->kind() == Kind::WriteNestedError) {
    cur = static_cast<const AsyncWriterError*>(cur->nested_source());
  }
  switch (cur->kind()) {
    case Kind::GeneralIOError:
    case Kind::ReadIOError:
    case Kind::WriteIOError: return cur->io_source()->is_not_found();
    default: return false;
  }
}

}  // namespace rerid::db::async_file
