// Display texts, variant names, not-found rules, debug form and backtrace capture of the store's
// error enumerations.
#include <cctype>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

#include "primitives/debug_text.h"
#include "primitives/engine_errors.h"

namespace {

using namespace rerid;
using rerid::db::async_file::AsyncWriterError;
using rerid::db::async_file::PendingDistinctWritesError;
using rerid::db::chunk::ChunkError;
using rerid::db::kindex::KIndexError;
using rerid::db::pindex::PIndexError;
using rerid::db::superchunk::SuperChunkError;
using rerid::db::writer::WriterError;
using util::IoError;
using util::UtilError;

// Builds a fresh operating-system error at each call, since the factories below take their cause
// by value or by move. ENOENT is the case the not-found rules look for, and its own display is "No
// such file or directory (os error 2)".
IoError not_found() { return IoError::from_errno(ENOENT); }
// Stands in as the cause of the serialization and deserialization rows. Its kind and number appear
// in none of the expected display texts, which print the outer reason alone.
util::CborFailure cbor() { return util::CborFailure(db::CborError::at(db::CborErrorKind::trailing_data, 7)); }
// A util error with no cause beneath it, used wherever a row needs some UtilError to wrap. Its
// word "short" must not turn up in the display of the error around it.
UtilError util_leaf() { return UtilError::invalid_versioned_data_leaf("short"); }
// The operation and reason given here are dropped by display(), which prints the bare variant
// name, but debug() does print them. Rows that wrap this error show neither.
AsyncWriterError aw_leaf() { return AsyncWriterError::blockdata_file_is_closed_error("op", "r"); }
// Only the text of this path matters: it is expected back as "(path=/s/w.1/001)" in displays and
// in quotes in the debug form. Nothing in these tests opens it.
const std::filesystem::path kP = "/s/w.1/001";

// One row of the display tables. It holds a factory instead of a finished error because GoogleTest
// copies parameters, and a unique_ptr member would make the row impossible to copy.
struct TextCase {
  // Called inside the test body, so every run builds its own error. The base-class pointer lets
  // one table mix errors of different enumerations.
  std::function<std::unique_ptr<util::StoreError>()> make;
  // The full expected text, compared exactly, including prefixes, spacing and the optional path
  // suffix.
  const char* display;
  // Expected as "Type :: Variant" with the spaces. It also feeds the generated test name, where
  // those spaces and colons are removed.
  const char* variant_name;
};

// Takes the concrete type E by value and moves it to the heap before the pointer is converted to
// the base. Passing a StoreError by value instead would slice off the variant and its fields, so E
// has to be deduced from the factory's return type.
template <class E>
std::unique_ptr<util::StoreError> box(E e) {
  // The move matters because the error owns its cause: the whole chain goes to the heap object and
  // the caller's temporary is left behind.
  return std::make_unique<E>(std::move(e));
}

// Has no state of its own; the row reaches the test through GetParam(). The suites instantiated
// below share the single test body, so a new error needs just a new row.
class DisplayText : public ::testing::TestWithParam<TextCase> {};

// Stable test names: the variant's letters and the row number.
std::string case_name(const ::testing::TestParamInfo<TextCase>& info) {
  // GoogleTest accepts only letters, digits and underscores in a parameter name and needs each
  // name to be unique within its suite. "UtilError :: IOError" occurs twice in the first table, at
  // rows 4 and 5, and gives "UtilErrorIOError_4" and "UtilErrorIOError_5".
  std::string name;
  // The cast to unsigned char is needed because isalnum is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (const char* p = info.param.variant_name; *p != '\0'; ++p)
    if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
  // The index counts from zero within one instantiation, so inserting a row in the middle of a
  // table renames the tests after it. Append rows where test names are used in filters.
  return name + "_" + std::to_string(info.index);
}

// Checks the text and the variant name together, because many variants print identical text and
// can be told apart by the name alone. Causes are not examined here; the chain and debug tests
// below do that.
TEST_P(DisplayText, MatchesTable) {
  auto e = GetParam().make();
  EXPECT_EQ(e->display(), GetParam().display);
  EXPECT_EQ(e->variant_name(), GetParam().variant_name);
}

// The path suffix appears only when a path was given, as the two IOError rows show. OtherError,
// OtherLeafError and UtilNestedError share the prefix "util: Other error:", and the four
// encryption variants print the same text, so those rows rest on the variant name.
// RemotePathAuthError is the odd one: it starts with a capital "Util:" and joins its two texts
// with " : ".
INSTANTIATE_TEST_SUITE_P(
    UtilAndCodec, DisplayText,
    ::testing::Values(
        TextCase{[] { return box(UtilError::unexpected_hash_data("bad json", util::JsonError("x"))); },
                 "util: Unexpected hash data: bad json", "UtilError :: UnexpectedHashData"},
        TextCase{[] { return box(UtilError::mismatching_hash("aa", "bb")); },
                 "util: Contents hash aa does not match expected hash bb", "UtilError :: MismatchingHash"},
        TextCase{[] { return box(UtilError::unknown_hash_algorithm("SHA256")); }, "util: Unknown hash algorithm: SHA256",
                 "UtilError :: UnknownHashAlgorithm"},
        TextCase{[] { return box(UtilError::hash_generation_failure("h", util::any_cause(util_leaf()))); },
                 "util: Failed to generate hash: h", "UtilError :: HashGenerationFailure"},
        TextCase{[] { return box(UtilError::io_error("failed reading", std::nullopt, not_found())); },
                 "util: IO error: failed reading", "UtilError :: IOError"},
        TextCase{[] { return box(UtilError::io_error("failed reading", kP, not_found())); },
                 "util: IO error: failed reading (path=/s/w.1/001)", "UtilError :: IOError"},
        TextCase{[] { return box(UtilError::invalid_versioned_data("failed to deserialize the header",
                                                                   util::any_cause(util::MessageError("eof")))); },
                 "util: Invalid versioned data: failed to deserialize the header", "UtilError :: InvalidVersionedData"},
        TextCase{[] { return box(UtilError::remote_path_auth_error("setup remote connection", "code 5")); },
                 "Util: Remote path auth error: setup remote connection : code 5", "UtilError :: RemotePathAuthError"},
        TextCase{[] { return box(util_leaf()); }, "util: Invalid versioned data: short",
                 "UtilError :: InvalidVersionedDataLeaf"},
        TextCase{[] { return box(UtilError::other_error("o", util::any_cause(util::MessageError("m")))); },
                 "util: Other error: o", "UtilError :: OtherError"},
        TextCase{[] { return box(UtilError::other_leaf_error("ol")); }, "util: Other error: ol",
                 "UtilError :: OtherLeafError"},
        TextCase{[] { return box(UtilError::nested("n", util_leaf())); }, "util: Other error: n",
                 "UtilError :: UtilNestedError"},
        TextCase{[] { return box(db::CodecError::codec_general_error("compress", "r", util::any_cause(util::MessageError("m")))); },
                 "Codec error: compress: r", "CodecError :: CodecGeneralError"},
        TextCase{[] { return box(db::CodecError::codec_leaf_error("compress", "r")); }, "Codec error: compress: r",
                 "CodecError :: CodecLeafError"},
        TextCase{[] { return box(db::CodecError::encryption_general_error("seal", "r", util::any_cause(util::MessageError("m")))); },
                 "Encryption error: seal: r", "CodecError :: EncryptionGeneralError"},
        TextCase{[] { return box(db::CodecError::encryption_leaf_error("seal", "r")); }, "Encryption error: seal: r",
                 "CodecError :: EncryptionLeafError"},
        TextCase{[] { return box(db::CodecError::encryption_util_error("seal", "r", util_leaf())); },
                 "Encryption error: seal: r", "CodecError :: EncryptionUtilError"},
        TextCase{[] { return box(db::CodecError::encryption_nested_error("seal", "r", db::CodecError::codec_leaf_error("a", "b"))); },
                 "Encryption error: seal: r", "CodecError :: EncryptionNestedError"},
        TextCase{[] { return box(db::DBConfigError::invalid_database_configuration("DB is encrypted")); },
                 "dbconfig: Invalid database configuration: DB is encrypted",
                 "DBConfigError :: InvalidDatabaseConfiguration"}), case_name);

// The two index enumerations use the same wording under different prefixes, "pindex:" and
// "kindex:". InvalidIndexType puts the operation before the word "failed", so ("create index",
// "zz") becomes "create index failed: Invalid index type: zz". Unknown versions are printed as
// plain decimals, 65535 included, and the value-size rows end in the byte count they were given.
INSTANTIATE_TEST_SUITE_P(
    Indexes, DisplayText,
    ::testing::Values(
        TextCase{[] { return box(PIndexError::serialization_failed("failed to serialize data structure", cbor())); },
                 "pindex: Serialization failed: failed to serialize data structure", "PIndexError :: SerializationFailed"},
        TextCase{[] { return box(PIndexError::serialization_failed_to_write_versioned_data(util_leaf())); },
                 "pindex: Serialization failed to write versioned data",
                 "PIndexError :: SerializationFailedToWriteVersionedData"},
        TextCase{[] { return box(PIndexError::deserialization_failed("failed to deserialize data structure", cbor())); },
                 "pindex: Deserialization failed: failed to deserialize data structure",
                 "PIndexError :: DeserializationFailed"},
        TextCase{[] { return box(PIndexError::deserialization_failed_unknown_version(65535)); },
                 "pindex: Deserialization failed: Unknown data version: 65535",
                 "PIndexError :: DeserializationFailedUnknownVersion"},
        TextCase{[] { return box(PIndexError::deserialization_failed_to_read_versioned_data(util_leaf())); },
                 "pindex: Deserialization failed to read versioned data",
                 "PIndexError :: DeserializationFailedToReadVersionedData"},
        TextCase{[] { return box(PIndexError::invalid_index_type("create index", "zz")); },
                 "pindex: create index failed: Invalid index type: zz", "PIndexError :: InvalidIndexType"},
        TextCase{[] { return box(KIndexError::truncate_value("insert", 3)); },
                 "kindex: insert: Failed to truncate value to 3 bytes", "KIndexError :: TruncateValue"},
        TextCase{[] { return box(KIndexError::shorten_value("insert", 4)); },
                 "kindex: insert: Failed to losslessly shorten value to 4 bytes", "KIndexError :: ShortenValue"},
        TextCase{[] { return box(KIndexError::expand_value("get", 8)); }, "kindex: get: Failed to expand value to 8 bytes",
                 "KIndexError :: ExpandValue"},
        TextCase{[] { return box(KIndexError::rehydrate_value("get")); }, "kindex: get: Failed to rehydrate value",
                 "KIndexError :: RehydrateValue"},
        TextCase{[] { return box(KIndexError::invalid_value("insert", "too big")); },
                 "kindex: insert: Invalid value for this index: too big", "KIndexError :: InvalidValue"},
        TextCase{[] { return box(KIndexError::serialization_failed("failed to serialize data structure", cbor())); },
                 "kindex: Serialization failed: failed to serialize data structure", "KIndexError :: SerializationFailed"},
        TextCase{[] { return box(KIndexError::serialization_failed_to_write_versioned_data(util_leaf())); },
                 "kindex: Serialization failed to write versioned data",
                 "KIndexError :: SerializationFailedToWriteVersionedData"},
        TextCase{[] { return box(KIndexError::deserialization_failed("failed to deserialize data structure", cbor())); },
                 "kindex: Deserialization failed: failed to deserialize data structure",
                 "KIndexError :: DeserializationFailed"},
        TextCase{[] { return box(KIndexError::deserialization_failed_unknown_version(2)); },
                 "kindex: Deserialization failed: Unknown data version: 2",
                 "KIndexError :: DeserializationFailedUnknownVersion"},
        TextCase{[] { return box(KIndexError::deserialization_failed_to_read_versioned_data(util_leaf())); },
                 "kindex: Deserialization failed to read versioned data",
                 "KIndexError :: DeserializationFailedToReadVersionedData"},
        TextCase{[] { return box(KIndexError::invalid_index_type("new chunk", "cmm99")); },
                 "kindex: new chunk failed: Invalid index type: cmm99", "KIndexError :: InvalidIndexType"}), case_name);

// Read and write errors print their position arguments in the order passed: (4096, 512, false)
// becomes "offset=4096, len=512, is_seq=false". Two rows break the usual pattern.
// ReopenBlockdataFileError drops its operation and reason and prints the text of its cause, while
// BlockdataFileIsClosedError prints nothing but its name.
INSTANTIATE_TEST_SUITE_P(
    AsyncFile, DisplayText,
    ::testing::Values(
        TextCase{[] { return box(PendingDistinctWritesError::get_pending_data_error(8, 16, "overlap")); },
                 "pending_distinct_writes: get_pending_data (offset=8, len=16): overlap",
                 "PendingDistinctWritesError :: GetPendingDataError"},
        TextCase{[] { return box(PendingDistinctWritesError::insert_non_overlapping_error(8, 16, "overlap")); },
                 "pending_distinct_writes: insert_non_overlapping (offset=8, len=16): overlap",
                 "PendingDistinctWritesError :: InsertNonOverlappingError"},
        TextCase{[] { return box(AsyncWriterError::nested_error("sync", "r", aw_leaf())); }, "asyncwriter: sync: error: r",
                 "AsyncWriterError :: NestedError"},
        TextCase{[] { return box(AsyncWriterError::general_io_error("sync", "r", kP, not_found())); },
                 "asyncwriter: sync: IO error: r (path=/s/w.1/001)", "AsyncWriterError :: GeneralIOError"},
        TextCase{[] { return box(AsyncWriterError::general_join_error("sync", "r", std::nullopt, util::JoinError(true, "x"))); },
                 "asyncwriter: sync: async join error: r", "AsyncWriterError :: GeneralJoinError"},
        TextCase{[] { return box(AsyncWriterError::read_nested_error(1, 2, 3, "r", aw_leaf())); },
                 "asyncwriter: read (offset=1, len=2, read_offset=3): error: r", "AsyncWriterError :: ReadNestedError"},
        TextCase{[] { return box(AsyncWriterError::read_io_error(1, 2, 3, "r", kP, not_found())); },
                 "asyncwriter: read (offset=1, len=2, read_offset=3): IO error: r (path=/s/w.1/001)",
                 "AsyncWriterError :: ReadIOError"},
        TextCase{[] { return box(AsyncWriterError::write_nested_error(4096, 512, false, "r", aw_leaf())); },
                 "asyncwriter: write (offset=4096, len=512, is_seq=false): error: r",
                 "AsyncWriterError :: WriteNestedError"},
        TextCase{[] { return box(AsyncWriterError::write_io_error(0, 1, true, "r", std::nullopt, not_found())); },
                 "asyncwriter: write (offset=0, len=1, is_seq=true): IO error: r", "AsyncWriterError :: WriteIOError"},
        TextCase{[] { return box(AsyncWriterError::write_join_error(0, 1, true, "r", kP, util::JoinError(false, "p"))); },
                 "asyncwriter: write (offset=0, len=1, is_seq=true): async join error: r (path=/s/w.1/001)",
                 "AsyncWriterError :: WriteJoinError"},
        TextCase{[] { return box(AsyncWriterError::write_pending_distinct_writes_error(
                          0, 1, false, "r", std::nullopt, PendingDistinctWritesError::get_pending_data_error(0, 1, "x"))); },
                 "asyncwriter: write (offset=0, len=1, is_seq=false): pending_distinct_writes error: r",
                 "AsyncWriterError :: WritePendingDistinctWritesError"},
        TextCase{[] { return box(AsyncWriterError::reopen_blockdata_file_error("reopen", "failed to reopen the data file",
                                                                                IoError::from_errno(ENOENT))); },
                 "ReopenBlockdataFileError: No such file or directory (os error 2)",
                 "AsyncWriterError :: ReopenBlockdataFileError"},
        TextCase{[] { return box(aw_leaf()); }, "BlockdataFileIsClosedError",
                 "AsyncWriterError :: BlockdataFileIsClosedError"}), case_name);

// The identifier of a chunk or superchunk is optional text: "7" gives "chunk(7)", nullopt gives
// "chunk" with no empty parentheses, and "00000001" keeps its leading zeros. NestedError,
// GeneralUtilError and LeafError print the same "prefix: operation: reason" in both chunk levels.
// DoesNotExist takes no arguments and has a fixed sentence for each level.
INSTANTIATE_TEST_SUITE_P(
    Engine, DisplayText,
    ::testing::Values(
        TextCase{[] { return box(SuperChunkError::general_chunk_error("seal", "7", "failed to seal unsealed chunk",
                                                                      ChunkError::does_not_exist())); },
                 "superchunk: seal: error with chunk(7): failed to seal unsealed chunk",
                 "SuperChunkError :: GeneralChunkError"},
        TextCase{[] { return box(SuperChunkError::general_chunk_error("seal", std::nullopt, "failed to seal unsealed chunk",
                                                                      ChunkError::does_not_exist())); },
                 "superchunk: seal: error with chunk: failed to seal unsealed chunk",
                 "SuperChunkError :: GeneralChunkError"},
        TextCase{[] { return box(SuperChunkError::nested_error("o", "r", SuperChunkError::does_not_exist())); },
                 "superchunk: o: r", "SuperChunkError :: NestedError"},
        TextCase{[] { return box(SuperChunkError::general_io_error("o", "r", kP, not_found())); },
                 "superchunk: o: IO error: r (path=/s/w.1/001)", "SuperChunkError :: GeneralIOError"},
        TextCase{[] { return box(SuperChunkError::general_pindex_error("load pindex", "r",
                                                                       PIndexError::deserialization_failed_unknown_version(2))); },
                 "superchunk: load pindex: error with pindex: r", "SuperChunkError :: GeneralPIndexError"},
        TextCase{[] { return box(SuperChunkError::general_util_error("o", "r", util_leaf())); }, "superchunk: o: r",
                 "SuperChunkError :: GeneralUtilError"},
        TextCase{[] { return box(SuperChunkError::leaf_error("o", "r")); }, "superchunk: o: r",
                 "SuperChunkError :: LeafError"},
        TextCase{[] { return box(SuperChunkError::other_error("o", "r", util::any_cause(util::MessageError("m")))); },
                 "superchunk: o: Other error: r", "SuperChunkError :: OtherError"},
        TextCase{[] { return box(SuperChunkError::does_not_exist()); },
                 "superchunk: tried to load a superchunk that does not exist", "SuperChunkError :: DoesNotExist"},
        TextCase{[] { return box(ChunkError::nested_error("o", "r", ChunkError::does_not_exist())); }, "chunk: o: r",
                 "ChunkError :: NestedError"},
        TextCase{[] { return box(ChunkError::data_file_io_error("flush", "r", aw_leaf())); },
                 "chunk: flush: error with data file IO: r", "ChunkError :: DataFileIOError"},
        TextCase{[] { return box(ChunkError::general_io_error("o", "r", std::nullopt, not_found())); },
                 "chunk: o: IO error: r", "ChunkError :: GeneralIOError"},
        TextCase{[] { return box(ChunkError::general_pindex_error("save pindex", "r",
                                                                  PIndexError::deserialization_failed_unknown_version(2))); },
                 "chunk: save pindex: error with pindex: r", "ChunkError :: GeneralPIndexError"},
        TextCase{[] { return box(ChunkError::general_kindex_error("load kindex", "failed to deserialize kindex",
                                                                  KIndexError::deserialization_failed_unknown_version(2))); },
                 "chunk: load kindex: error with kindex: failed to deserialize kindex", "ChunkError :: GeneralKIndexError"},
        TextCase{[] { return box(ChunkError::general_util_error("o", "r", util_leaf())); }, "chunk: o: r",
                 "ChunkError :: GeneralUtilError"},
        TextCase{[] { return box(ChunkError::leaf_error("o", "r")); }, "chunk: o: r", "ChunkError :: LeafError"},
        TextCase{[] { return box(ChunkError::other_error("o", "r", util::any_cause(util::MessageError("m")))); },
                 "chunk: o: Other error: r", "ChunkError :: OtherError"},
        TextCase{[] { return box(ChunkError::does_not_exist()); }, "chunk: tried to load a chunk that does not exist",
                 "ChunkError :: DoesNotExist"},
        TextCase{[] { return box(WriterError::nested_error("o", "r", WriterError::does_not_exist())); }, "writer: o: r",
                 "WriterError :: NestedError"},
        TextCase{[] { return box(WriterError::general_io_error("o", "r", kP, not_found())); },
                 "writer: o: IO error: r (path=/s/w.1/001)", "WriterError :: GeneralIOError"},
        TextCase{[] { return box(WriterError::general_super_chunk_error("rescan", "00000001", "r",
                                                                        SuperChunkError::does_not_exist())); },
                 "writer: rescan: error with superchunk(00000001): r", "WriterError :: GeneralSuperChunkError"},
        TextCase{[] { return box(WriterError::leaf_error("o", "r")); }, "writer: o: r", "WriterError :: LeafError"},
        TextCase{[] { return box(WriterError::other_error("o", "r", util::any_cause(util::MessageError("m")))); },
                 "writer: o: Other error: r", "WriterError :: OtherError"},
        TextCase{[] { return box(WriterError::does_not_exist()); }, "writer: tried to load a writer that does not exist",
                 "WriterError :: DoesNotExist"}), case_name);

// Most wrapping variants here collapse to "rerid db: operation: reason", so a wrong variant would
// show up only in the name. The I/O, writer, other, missing and read-only variants have wording of
// their own. ReadOnlyError receives just the operation and supplies the rest of the sentence
// itself.
INSTANTIATE_TEST_SUITE_P(
    Store, DisplayText,
    ::testing::Values(
        TextCase{[] { return box(db::ReridError::nested_error("open DB", "r", db::ReridError::does_not_exist())); },
                 "rerid db: open DB: r", "ReridError :: NestedError"},
        TextCase{[] { return box(db::ReridError::general_io_error("o", "r", kP, not_found())); },
                 "rerid db: o: IO error: r (path=/s/w.1/001)", "ReridError :: GeneralIOError"},
        TextCase{[] { return box(db::ReridError::general_io_error("o", "r", std::nullopt, not_found())); },
                 "rerid db: o: IO error: r", "ReridError :: GeneralIOError"},
        TextCase{[] { return box(db::ReridError::general_writer_error("open DB", "w.x", "r", WriterError::does_not_exist())); },
                 "rerid db: open DB: error with writer(w.x): r", "ReridError :: GeneralWriterError"},
        TextCase{[] { return box(db::ReridError::general_db_config_error(
                          "o", "r", db::DBConfigError::invalid_database_configuration("x"))); },
                 "rerid db: o: r", "ReridError :: GeneralDBConfigError"},
        TextCase{[] { return box(db::ReridError::general_util_error("o", "r", util_leaf())); }, "rerid db: o: r",
                 "ReridError :: GeneralUtilError"},
        TextCase{[] { return box(db::ReridError::compression_codec_error("o", "r", db::CodecError::codec_leaf_error("a", "b"))); },
                 "rerid db: o: r", "ReridError :: CompressionCodecError"},
        TextCase{[] { return box(db::ReridError::encryption_util_error("o", "r", util_leaf())); }, "rerid db: o: r",
                 "ReridError :: EncryptionUtilError"},
        TextCase{[] { return box(db::ReridError::encryption_codec_error("o", "r", db::CodecError::codec_leaf_error("a", "b"))); },
                 "rerid db: o: r", "ReridError :: EncryptionCodecError"},
        TextCase{[] { return box(db::ReridError::encryption_leaf_error("o", "r")); }, "rerid db: o: r",
                 "ReridError :: EncryptionLeafError"},
        TextCase{[] { return box(db::ReridError::leaf_error("o", "r")); }, "rerid db: o: r", "ReridError :: LeafError"},
        TextCase{[] { return box(db::ReridError::other_error("o", "r", util::any_cause(util::MessageError("m")))); },
                 "rerid db: o: Other error: r", "ReridError :: OtherError"},
        TextCase{[] { return box(db::ReridError::does_not_exist()); },
                 "rerid db: tried to load a database that does not exist", "ReridError :: DoesNotExist"},
        TextCase{[] { return box(db::ReridError::read_only_error("write batch")); },
                 "rerid db: write batch: tried to modify a read-only database", "ReridError :: ReadOnlyError"}), case_name);

// Follows a three-level chain from ChunkError through UtilError to IoError. A printer that walks
// source() can then join the displays without saying the same thing twice.
TEST(StoreErrorChain, DisplayNeverRepeatsTheCauseAndSourceReachesIt) {
  // This error is moved into the outer one just below, so from then on it may be reached only
  // through outer.source().
  auto inner = UtilError::io_error("failed reading data file contents", kP, not_found());
  auto outer = ChunkError::general_util_error("load kindex", "failed to load kindex from resilient file set",
                                              std::move(inner));
  // The outer reason says "failed to load", not "failed reading", so finding that phrase here
  // would mean the text of the cause had leaked into the outer display.
  EXPECT_EQ(outer.display().find("failed reading"), std::string::npos);
  // ASSERT rather than EXPECT, because the next line dereferences the pointer; a missing cause has
  // to end the test instead of crashing it. The same holds for the second step of the chain.
  ASSERT_NE(outer.source(), nullptr);
  EXPECT_EQ(outer.source()->display(), "util: IO error: failed reading data file contents (path=/s/w.1/001)");
  ASSERT_NE(outer.source()->source(), nullptr);
  EXPECT_EQ(outer.source()->source()->display(), "No such file or directory (os error 2)");
  // The operating-system error ends the chain with a null source. Code that walks causes relies on
  // this null to stop.
  EXPECT_EQ(outer.source()->source()->source(), nullptr);
}

// The util and async writer rules are recursive: nested variants pass the question on to their
// cause, I/O variants answer from the error code, and the other variants tried here answer no,
// even with ENOENT inside.
TEST(NotFound, UtilAndAsyncWriterMatrix) {
  // Puts the I/O error under two nested layers, so a true result proves that the walk goes down
  // more than one level.
  auto nested_io = [](IoError io) {
    return UtilError::nested("a", UtilError::nested("b", UtilError::io_error("r", std::nullopt, std::move(io))));
  };
  EXPECT_TRUE(UtilError::is_not_found(nested_io(not_found())));
  // Windows codes 3 and 2 must both count as not found, while code 5 must not. Narrowing the rule
  // to a single code would break one of these two lines.
  EXPECT_TRUE(UtilError::is_not_found(nested_io(IoError::from_windows_code(3))));
  EXPECT_TRUE(UtilError::is_not_found(nested_io(IoError::from_windows_code(2))));
  EXPECT_FALSE(UtilError::is_not_found(nested_io(IoError::from_windows_code(5))));
  EXPECT_FALSE(UtilError::is_not_found(nested_io(IoError::from_errno(EACCES))));
  // An OtherError ends the walk, whatever it wraps.
  EXPECT_FALSE(UtilError::is_not_found(UtilError::nested(
      "a", UtilError::other_error("o", util::any_cause(UtilError::io_error("r", std::nullopt, not_found()))))));

  using AW = AsyncWriterError;
  // The walk crosses two different nesting variants, write and general, before it reaches a read
  // I/O error. All the nesting and I/O forms used here have to take part in the rule.
  EXPECT_TRUE(AW::is_not_found(AW::write_nested_error(
      0, 1, false, "r", AW::nested_error("o", "r", AW::read_io_error(0, 1, 0, "r", std::nullopt, not_found())))));
  EXPECT_TRUE(AW::is_not_found(AW::general_io_error("o", "r", std::nullopt, not_found())));
  EXPECT_FALSE(AW::is_not_found(AW::general_io_error("o", "r", std::nullopt, IoError::from_errno(EIO))));
  // The cause is ENOENT and the answer is still no: failing to reopen the data file is kept apart
  // from an ordinary missing file. Treating every variant with an I/O cause alike would change
  // this result.
  EXPECT_FALSE(AW::is_not_found(AW::reopen_blockdata_file_error("o", "r", not_found())));
  EXPECT_FALSE(AW::is_not_found(AW::general_join_error("o", "r", std::nullopt, util::JoinError(true, ""))));
  EXPECT_FALSE(AW::is_not_found(aw_leaf()));
}

// The higher levels do not follow every cause. Each one accepts its own DoesNotExist, and which
// wrapped errors it looks into differs by variant, so these rules cannot be replaced by one
// generic walk over source().
TEST(NotFound, EngineMatrixIncludingAsymmetricCases) {
  EXPECT_TRUE(SuperChunkError::is_not_found(SuperChunkError::nested_error("o", "r", SuperChunkError::does_not_exist())));
  EXPECT_TRUE(SuperChunkError::is_not_found(SuperChunkError::general_io_error("o", "r", std::nullopt, not_found())));
  // A missing chunk inside a superchunk does not make the superchunk missing. Following this cause
  // would let a caller take a damaged superchunk for an absent one.
  EXPECT_FALSE(SuperChunkError::is_not_found(
      SuperChunkError::general_chunk_error("o", std::nullopt, "r", ChunkError::does_not_exist())));
  // The util rule accepts ENOENT when asked directly, but a superchunk error does not pass the
  // question on to a wrapped util error. Its own GeneralIOError with the same code does count.
  EXPECT_FALSE(SuperChunkError::is_not_found(SuperChunkError::general_util_error(
      "o", "r", UtilError::io_error("r", std::nullopt, not_found()))));

  EXPECT_TRUE(ChunkError::is_not_found(ChunkError::nested_error("o", "r", ChunkError::does_not_exist())));
  // For data file errors the chunk rule hands over to the async writer rule, which descends
  // through the nested write to the ENOENT at the bottom.
  EXPECT_TRUE(ChunkError::is_not_found(ChunkError::data_file_io_error(
      "o", "r",
      AsyncWriterError::write_nested_error(
          0, 1, true, "r", AsyncWriterError::write_io_error(0, 1, true, "r", std::nullopt, not_found())))));
  // Handing over also brings in the reopen exception: ENOENT under a reopen failure stays a no at
  // the chunk level.
  EXPECT_FALSE(ChunkError::is_not_found(ChunkError::data_file_io_error(
      "o", "r", AsyncWriterError::reopen_blockdata_file_error("o", "r", not_found()))));
  // As with superchunks, the wrapped util error is not followed, although the same ENOENT under a
  // data file error would count.
  EXPECT_FALSE(ChunkError::is_not_found(
      ChunkError::general_util_error("o", "r", UtilError::io_error("r", std::nullopt, not_found()))));
  EXPECT_FALSE(ChunkError::is_not_found(
      ChunkError::general_kindex_error("o", "r", KIndexError::deserialization_failed_unknown_version(3))));
  EXPECT_FALSE(ChunkError::is_not_found(ChunkError::leaf_error("o", "r")));
}

// One input with its two quoted forms. The expectations differ in a single row, the apostrophe,
// which is escaped in paths and left alone in texts.
struct EscapeCase {
  const char* in;
  const char* text;  // quoted as a text field
  const char* path;  // quoted as a path
};

TEST(DebugForm, EscapesTextsAndPaths) {
  const EscapeCase cases[] = {
      {"a\tb", "\"a\\tb\"", "\"a\\tb\""},
      {"\r\n", "\"\\r\\n\"", "\"\\r\\n\""},
      {"q\"b\\", "\"q\\\"b\\\\\"", "\"q\\\"b\\\\\""},
      {"it's", "\"it's\"", "\"it\\'s\""},
      {"e\xCC\x81", "\"e\\u{301}\"", "\"e\\u{301}\""},
      {"\x07", "\"\\u{7}\"", "\"\\u{7}\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\"", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"bad\xFF", "\"bad\\x{ff}\"", "\"bad\\x{ff}\""},
  };
  // The raw input is streamed into each failure message because the rows have no names of their
  // own.
  for (const auto& c : cases) {
    EXPECT_EQ(util::quote_text(c.in), c.text) << c.in;
    EXPECT_EQ(util::quote_path(c.in), c.path) << c.in;
  }
  EXPECT_EQ(util::quote_text(std::string_view("a\0b", 3)), "\"a\\0b\"");
  // Display is lossy where quoting is not: the invalid byte turns into the replacement character
  // U+FFFD (EF BF BD), so the original name cannot be recovered from it. Use the quoted form when
  // the exact bytes matter.
  EXPECT_EQ(util::display_path("bad\xFF"), "bad\xEF\xBF\xBD");
}

TEST(DebugForm, NamesFieldsInDeclarationOrderWithNestedCauses) {
  // The operation holds double quotes and the reason an apostrophe, to show that fields go through
  // the text quoting: the first is escaped, the second is not.
  auto e = ChunkError::general_util_error("load \"kindex\"", "it's gone", UtilError::io_error("r", kP, not_found()));
  // Variants appear without their enumeration's name, optional fields as Some(...) or None, and
  // the cause is expanded in place under "source". ENOENT also fills windows_code with 2. The
  // expected None for the backtrace holds only while capture is off in the test process.
  EXPECT_EQ(e.debug(),
            "GeneralUtilError { operation: \"load \\\"kindex\\\"\", reason: \"it's gone\", source: IOError { reason: "
            "\"r\", path: Some(\"/s/w.1/001\"), backtrace: None, source: Os { code: 2, windows_code: Some(2), kind: "
            "NotFound, message: \"No such file or directory\" } } }");
  EXPECT_EQ(ChunkError::does_not_exist().debug(), "DoesNotExist { backtrace: None }");
  // The debug form spells the flag is_sequential where the display text says is_seq. Neither error
  // here lists a backtrace field, unlike DoesNotExist above.
  EXPECT_EQ(AsyncWriterError::write_nested_error(4096, 512, false, "r", aw_leaf()).debug(),
            "WriteNestedError { offset: 4096, len: 512, is_sequential: false, reason: \"r\", source: "
            "BlockdataFileIsClosedError { operation: \"op\", reason: \"r\" } }");
}

// Capture is decided once per process from the environment, so each setting runs in a fresh
// child process. The child exits 1 when its errors carry the expected backtraces, 0 otherwise.
int check_capture(const char* lib, const char* general, bool expect_on) {
  // A null argument removes the variable, so a value inherited from the shell cannot decide the
  // result. Both variables must be settled before the first error is built, because that is when
  // the choice may be made for good.
  if (lib) setenv(util::kLibBacktraceVar, lib, 1); else unsetenv(util::kLibBacktraceVar);
  if (general) setenv(util::kBacktraceVar, general, 1); else unsetenv(util::kBacktraceVar);
  auto leaf = UtilError::invalid_versioned_data_leaf("x");
  // Kept as a raw pointer and compared after the leaf has been moved away. This works only if a
  // move hands over the backtrace object itself and does not copy it to a new address.
  const util::Backtrace* own = leaf.backtrace();
  // The wrapper must expose the very backtrace captured by the leaf, not a second one taken at the
  // point of wrapping, which would hide where the failure began.
  auto kidx = KIndexError::deserialization_failed_to_read_versioned_data(std::move(leaf));
  // The inner missing-database error sits two nested layers down, so the outermost error has to
  // answer for a backtrace from below or from its own level.
  auto deep = db::ReridError::nested_error("a", "b", db::ReridError::nested_error("c", "d", db::ReridError::does_not_exist()));
  auto cfg = db::ReridError::general_db_config_error("o", "r", db::DBConfigError::invalid_database_configuration("x"));
  // Builds the longest chain of the tests, from the database error through writer, superchunk and
  // chunk down to an async writer I/O error, and asks only the outermost one for a backtrace.
  auto chunk = db::ReridError::general_writer_error(
      "o", std::nullopt, "r",
      WriterError::general_super_chunk_error(
          "o", std::nullopt, "r",
          SuperChunkError::general_chunk_error(
              "o", std::nullopt, "r",
              ChunkError::data_file_io_error("o", "r", AsyncWriterError::write_io_error(0, 1, true, "r", std::nullopt,
                                                                                        not_found())))));
  // This variant carries no backtrace under any setting, so the check below expects null even when
  // capture is on.
  auto none = UtilError::remote_path_auth_error("o", "r");
  // Comparing with expect_on makes one expression serve both modes. With capture off, the
  // comparison of kidx with own holds as null equals null.
  bool ok = (own != nullptr) == expect_on && kidx.backtrace() == own && (deep.backtrace() != nullptr) == expect_on &&
            (cfg.backtrace() != nullptr) == expect_on && (chunk.backtrace() != nullptr) == expect_on &&
            none.backtrace() == nullptr;
  // The null test is still needed although a null own has already made ok false: without it the
  // child would crash on the dereference instead of reporting a mismatch. A captured backtrace
  // must have frames and readable text.
  if (expect_on && own != nullptr) ok = ok && !own->frames().empty() && !own->render().empty();
  // _Exit ends the child at once, without destructors or exit handlers, so nothing that runs at
  // shutdown can replace the status the parent is waiting for.
  std::_Exit(ok ? 1 : 0);
}

class BacktraceCapture : public ::testing::Test {
 protected:
  // The threadsafe style starts the test program again for each death test. The default style
  // would only fork, and the child would inherit a capture choice already made by earlier tests in
  // the parent.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The arguments are the library variable, the general variable and whether capture is expected.
// The library variable takes precedence whenever it is set, and the general one is consulted only
// without it.
TEST_F(BacktraceCapture, EnvironmentMatrix) {
  // With neither variable set, capture is off, which is the state the debug form tests expect.
  EXPECT_EXIT(check_capture(nullptr, nullptr, false), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(check_capture(nullptr, "1", true), ::testing::ExitedWithCode(1), "");
  // The library variable switches capture on although the general one says "0"; the next line
  // checks the opposite conflict.
  EXPECT_EXIT(check_capture("1", "0", true), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(check_capture("0", "1", false), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(check_capture("", "1", false), ::testing::ExitedWithCode(1), "");
  // A general value of "full" does not switch capture on, so the rule is narrower than accepting
  // anything other than "0".
  EXPECT_EXIT(check_capture(nullptr, "full", false), ::testing::ExitedWithCode(1), "");
}

}  // namespace
