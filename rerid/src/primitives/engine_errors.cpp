#include "primitives/engine_errors.h"

namespace rerid::db {
namespace {

using F = util::ErrorField;
using util::Cause;
using util::make_fields;

constexpr util::ErrorVariantInfo kChunkVariants[] = {
    {"NestedError", {F::operation, F::reason, F::source}},
    {"DataFileIOError", {F::operation, F::reason, F::source}},
    {"GeneralIOError", {F::operation, F::reason, F::path, F::backtrace, F::source}},
    {"GeneralPIndexError", {F::operation, F::reason, F::source}},
    {"GeneralKIndexError", {F::operation, F::reason, F::source}},
    {"GeneralUtilError", {F::operation, F::reason, F::source}},
    {"LeafError", {F::operation, F::reason, F::backtrace}},
    {"OtherError", {F::operation, F::reason, F::backtrace, F::source}},
    {"DoesNotExist", {F::backtrace}},
};

constexpr util::ErrorVariantInfo kSuperChunkVariants[] = {
    {"NestedError", {F::operation, F::reason, F::source}},
    {"GeneralIOError", {F::operation, F::reason, F::path, F::backtrace, F::source}},
    {"GeneralPIndexError", {F::operation, F::reason, F::source}},
    {"GeneralChunkError", {F::operation, F::path, F::reason, F::source}},
    {"GeneralUtilError", {F::operation, F::reason, F::source}},
    {"LeafError", {F::operation, F::reason, F::backtrace}},
    {"OtherError", {F::operation, F::reason, F::backtrace, F::source}},
    {"DoesNotExist", {F::backtrace}},
};

constexpr util::ErrorVariantInfo kWriterVariants[] = {
    {"NestedError", {F::operation, F::reason, F::source}},
    {"GeneralIOError", {F::operation, F::reason, F::path, F::backtrace, F::source}},
    {"GeneralSuperChunkError", {F::operation, F::path, F::reason, F::source}},
    {"LeafError", {F::operation, F::reason, F::backtrace}},
    {"OtherError", {F::operation, F::reason, F::backtrace, F::source}},
    {"DoesNotExist", {F::backtrace}},
};

constexpr util::ErrorVariantInfo kReridVariants[] = {
    {"NestedError", {F::operation, F::reason, F::source}},
    {"GeneralIOError", {F::operation, F::reason, F::path, F::backtrace, F::source}},
    {"GeneralWriterError", {F::operation, F::path, F::reason, F::source}},
    {"GeneralDBConfigError", {F::operation, F::reason, F::source}},
    {"GeneralUtilError", {F::operation, F::reason, F::source}},
    {"CompressionCodecError", {F::operation, F::reason, F::source}},
    {"EncryptionUtilError", {F::operation, F::reason, F::source}},
    {"EncryptionCodecError", {F::operation, F::reason, F::source}},
    {"EncryptionLeafError", {F::operation, F::reason, F::backtrace}},
    {"LeafError", {F::operation, F::reason, F::backtrace}},
    {"OtherError", {F::operation, F::reason, F::backtrace, F::source}},
    {"DoesNotExist", {F::backtrace}},
    {"ReadOnlyError", {F::operation, F::backtrace}},
};

template <class E>
util::ErrorFields wrap(std::string operation, std::string reason, E&& source, ErrorPath path = std::nullopt) {
  return make_fields(std::move(operation), std::move(reason), std::move(path), Cause::nested(std::forward<E>(source)));
}

util::ErrorFields io(std::string operation, std::string reason, ErrorPath path, util::IoError source) {
  return make_fields(std::move(operation), std::move(reason), std::move(path), Cause::io(std::move(source)));
}

util::ErrorFields leaf(std::string operation, std::string reason) {
  return make_fields(std::move(operation), std::move(reason));
}

util::ErrorFields other(std::string operation, std::string reason, Cause source) {
  return make_fields(std::move(operation), std::move(reason), std::nullopt, std::move(source));
}

}  // namespace

namespace chunk {

const util::ErrorEnumInfo ChunkError::kInfo = {"ChunkError", kChunkVariants, std::size(kChunkVariants)};

ChunkError ChunkError::nested_error(std::string o, std::string r, ChunkError s) {
  return {Kind::NestedError, wrap(std::move(o), std::move(r), std::move(s))};
}
ChunkError ChunkError::data_file_io_error(std::string o, std::string r, async_file::AsyncWriterError s) {
  return {Kind::DataFileIOError, wrap(std::move(o), std::move(r), std::move(s))};
}
ChunkError ChunkError::general_io_error(std::string o, std::string r, ErrorPath p, util::IoError s) {
  return {Kind::GeneralIOError, io(std::move(o), std::move(r), std::move(p), std::move(s))};
}
ChunkError ChunkError::general_pindex_error(std::string o, std::string r, pindex::PIndexError s) {
  return {Kind::GeneralPIndexError, wrap(std::move(o), std::move(r), std::move(s))};
}
ChunkError ChunkError::general_kindex_error(std::string o, std::string r, kindex::KIndexError s) {
  return {Kind::GeneralKIndexError, wrap(std::move(o), std::move(r), std::move(s))};
}
ChunkError ChunkError::general_util_error(std::string o, std::string r, util::UtilError s) {
  return {Kind::GeneralUtilError, wrap(std::move(o), std::move(r), std::move(s))};
}
ChunkError ChunkError::leaf_error(std::string o, std::string r) { return {Kind::LeafError, leaf(std::move(o), std::move(r))}; }
ChunkError ChunkError::other_error(std::string o, std::string r, Cause s) {
  return {Kind::OtherError, other(std::move(o), std::move(r), std::move(s))};
}
ChunkError ChunkError::does_not_exist() { return {Kind::DoesNotExist, {}}; }

std::string ChunkError::display() const {
  const std::string head = "chunk: " + f_.operation;
  switch (kind()) {
    case Kind::NestedError:
    case Kind::GeneralUtilError:
    case Kind::LeafError: return head + ": " + f_.reason;
    case Kind::DataFileIOError: return head + ": error with data file IO: " + f_.reason;
    case Kind::GeneralIOError: return head + ": IO error: " + f_.reason + path_suffix();
    case Kind::GeneralPIndexError: return head + ": error with pindex: " + f_.reason;
    case Kind::GeneralKIndexError: return head + ": error with kindex: " + f_.reason;
    case Kind::OtherError: return head + ": Other error: " + f_.reason;
    case Kind::DoesNotExist: return "chunk: tried to load a chunk that does not exist";
  }
  return {};
}

bool ChunkError::is_not_found(const ChunkError& e) {
  const ChunkError* cur = &e;
  while (cur->kind() == Kind::NestedError) cur = static_cast<const ChunkError*>(cur->nested_source());
  switch (cur->kind()) {
    case Kind::DoesNotExist: return true;
    case Kind::DataFileIOError:
      return async_file::AsyncWriterError::is_not_found(*static_cast<const async_file::AsyncWriterError*>(cur->nested_source()));
    case Kind::GeneralIOError: return cur->io_source()->is_not_found();
    default: return false;
  }
}

}  // namespace chunk

namespace superchunk {

const util::ErrorEnumInfo SuperChunkError::kInfo = {"SuperChunkError", kSuperChunkVariants,
                                                     std::size(kSuperChunkVariants)};

SuperChunkError SuperChunkError::nested_error(std::string o, std::string r, SuperChunkError s) {
  return {Kind::NestedError, wrap(std::move(o), std::move(r), std::move(s))};
}
SuperChunkError SuperChunkError::general_io_error(std::string o, std::string r, ErrorPath p, util::IoError s) {
  return {Kind::GeneralIOError, io(std::move(o), std::move(r), std::move(p), std::move(s))};
}
SuperChunkError SuperChunkError::general_pindex_error(std::string o, std::string r, pindex::PIndexError s) {
  return {Kind::GeneralPIndexError, wrap(std::move(o), std::move(r), std::move(s))};
}
SuperChunkError SuperChunkError::general_chunk_error(std::string o, ErrorPath p, std::string r, chunk::ChunkError s) {
  return {Kind::GeneralChunkError, wrap(std::move(o), std::move(r), std::move(s), std::move(p))};
}
SuperChunkError SuperChunkError::general_util_error(std::string o, std::string r, util::UtilError s) {
  return {Kind::GeneralUtilError, wrap(std::move(o), std::move(r), std::move(s))};
}
SuperChunkError SuperChunkError::leaf_error(std::string o, std::string r) {
  return {Kind::LeafError, leaf(std::move(o), std::move(r))};
}
SuperChunkError SuperChunkError::other_error(std::string o, std::string r, Cause s) {
  return {Kind::OtherError, other(std::move(o), std::move(r), std::move(s))};
}
SuperChunkError SuperChunkError::does_not_exist() { return {Kind::DoesNotExist, {}}; }

std::string SuperChunkError::display() const {
  const std::string head = "superchunk: " + f_.operation;
  switch (kind()) {
    case Kind::NestedError:
    case Kind::GeneralUtilError:
    case Kind::LeafError: return head + ": " + f_.reason;
    case Kind::GeneralIOError: return head + ": IO error: " + f_.reason + path_suffix();
    case Kind::GeneralPIndexError: return head + ": error with pindex: " + f_.reason;
    case Kind::GeneralChunkError: return head + ": error with chunk" + bracketed_path() + ": " + f_.reason;
    case Kind::OtherError: return head + ": Other error: " + f_.reason;
    case Kind::DoesNotExist: return "superchunk: tried to load a superchunk that does not exist";
  }
  return {};
}

bool SuperChunkError::is_not_found(const SuperChunkError& e) {
  const SuperChunkError* cur = &e;
  while (cur->kind() == Kind::NestedError) cur = static_cast<const SuperChunkError*>(cur->nested_source());
  switch (cur->kind()) {
    case Kind::DoesNotExist: return true;
    case Kind::GeneralIOError: return cur->io_source()->is_not_found();
    default: return false;
  }
}

}  // namespace superchunk

namespace writer {

const util::ErrorEnumInfo WriterError::kInfo = {"WriterError", kWriterVariants, std::size(kWriterVariants)};

WriterError WriterError::nested_error(std::string o, std::string r, WriterError s) {
  return {Kind::NestedError, wrap(std::move(o), std::move(r), std::move(s))};
}
WriterError WriterError::general_io_error(std::string o, std::string r, ErrorPath p, util::IoError s) {
  return {Kind::GeneralIOError, io(std::move(o), std::move(r), std::move(p), std::move(s))};
}
WriterError WriterError::general_super_chunk_error(std::string o, ErrorPath p, std::string r,
                                                   superchunk::SuperChunkError s) {
  return {Kind::GeneralSuperChunkError, wrap(std::move(o), std::move(r), std::move(s), std::move(p))};
}
WriterError WriterError::leaf_error(std::string o, std::string r) { return {Kind::LeafError, leaf(std::move(o), std::move(r))}; }
WriterError WriterError::other_error(std::string o, std::string r, Cause s) {
  return {Kind::OtherError, other(std::move(o), std::move(r), std::move(s))};
}
WriterError WriterError::does_not_exist() { return {Kind::DoesNotExist, {}}; }

std::string WriterError::display() const {
  const std::string head = "writer: " + f_.operation;
  switch (kind()) {
    case Kind::NestedError:
    case Kind::LeafError: return head + ": " + f_.reason;
    case Kind::GeneralIOError: return head + ": IO error: " + f_.reason + path_suffix();
    case Kind::GeneralSuperChunkError: return head + ": error with superchunk" + bracketed_path() + ": " + f_.reason;
    case Kind::OtherError: return head + ": Other error: " + f_.reason;
    case Kind::DoesNotExist: return "writer: tried to load a writer that does not exist";
  }
  return {};
}

}  // namespace writer

const util::ErrorEnumInfo ReridError::kInfo = {"ReridError", kReridVariants, std::size(kReridVariants)};

ReridError ReridError::nested_error(std::string o, std::string r, ReridError s) {
  return {Kind::NestedError, wrap(std::move(o), std::move(r), std::move(s))};
}
ReridError ReridError::general_io_error(std::string o, std::string r, ErrorPath p, util::IoError s) {
  return {Kind::GeneralIOError, io(std::move(o), std::move(r), std::move(p), std::move(s))};
}
ReridError ReridError::general_writer_error(std::string o, ErrorPath p, std::string r, writer::WriterError s) {
  return {Kind::GeneralWriterError, wrap(std::move(o), std::move(r), std::move(s), std::move(p))};
}
ReridError ReridError::general_db_config_error(std::string o, std::string r, DBConfigError s) {
  return {Kind::GeneralDBConfigError, wrap(std::move(o), std::move(r), std::move(s))};
}
ReridError ReridError::general_util_error(std::string o, std::string r, util::UtilError s) {
  return {Kind::GeneralUtilError, wrap(std::move(o), std::move(r), std::move(s))};
}
ReridError ReridError::compression_codec_error(std::string o, std::string r, CodecError s) {
  return {Kind::CompressionCodecError, wrap(std::move(o), std::move(r), std::move(s))};
}
ReridError ReridError::encryption_util_error(std::string o, std::string r, util::UtilError s) {
  return {Kind::EncryptionUtilError, wrap(std::move(o), std::move(r), std::move(s))};
}
ReridError ReridError::encryption_codec_error(std::string o, std::string r, CodecError s) {
  return {Kind::EncryptionCodecError, wrap(std::move(o), std::move(r), std::move(s))};
}
ReridError ReridError::encryption_leaf_error(std::string o, std::string r) {
  return {Kind::EncryptionLeafError, leaf(std::move(o), std::move(r))};
}
ReridError ReridError::leaf_error(std::string o, std::string r) { return {Kind::LeafError, leaf(std::move(o), std::move(r))}; }
ReridError ReridError::other_error(std::string o, std::string r, Cause s) {
  return {Kind::OtherError, other(std::move(o), std::move(r), std::move(s))};
}
ReridError ReridError::does_not_exist() { return {Kind::DoesNotExist, {}}; }
ReridError ReridError::read_only_error(std::string o) { return {Kind::ReadOnlyError, leaf(std::move(o), {})}; }

std::string ReridError::display() const {
  const std::string head = "rerid db: " + f_.operation;
  switch (kind()) {
    case Kind::GeneralIOError: return head + ": IO error: " + f_.reason + path_suffix();
    case Kind::GeneralWriterError: return head + ": error with writer" + bracketed_path() + ": " + f_.reason;
    case Kind::OtherError: return head + ": Other error: " + f_.reason;
    case Kind::DoesNotExist: return "rerid db: tried to load a database that does not exist";
    case Kind::ReadOnlyError: return head + ": tried to modify a read-only database";
    default: return head + ": " + f_.reason;
  }
}

}  // namespace rerid::db
