/*
 * Opening reads the stored metadata, checks the master key against it, locks and opens the own
 * writer's directory, and then scans the root for the other writers. The own writer and the others
 * are held apart: the scan skips the own one, and the lock covers only that one. A later rescan
 * picks up writer directories that came or went, and those it could not open are kept so that
 * trimming can report them. Closing lowers each writer to Closed; the destructor does the same
 * unless an exception is unwinding, then frees the writers and lets go of the lock last.
 */
#include "db/db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <unordered_set>

#include "db/level_files.h"
#include "primitives/debug_text.h"
#include "primitives/log.h"
#include "util/error_chain.h"
#include "util/file_set_io.h"

namespace rerid::db {
namespace {

using writer::Writer;
using writer::WriterError;

ReridError nested(std::string op, std::string reason, ReridError inner) {
  return ReridError::nested_error(std::move(op), std::move(reason), std::move(inner));
}

// Takes the non-blocking exclusive lock of the own writer's directory; the descriptor holds it.
Result<int, util::IoError> lock_writer_dir(const util::path& dir) {
  // O_CLOEXEC keeps a program started through exec from inheriting the descriptor, which would
  // hold the lock even after this process has closed its own copy.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(util::IoError::from_errno(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close, which may overwrite errno. DB::open compares this value with EWOULDBLOCK
    // to tell a writer in use from any other lock failure.
    const int e = errno;
    ::close(fd);
    return err(util::IoError::from_errno(e));
  }
  return fd;
}

}  // namespace

// The id is appended to "w." and joined to the root, so a separator in it would lead to another
// directory: "a/b" is refused, while "node1" gives the directory "w.node1".
bool valid_writer_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id)
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  return true;
}

namespace db_config {
// The stored fingerprint, not the current algorithm, decides whether the DB counts as encrypted.
// An unset request passes both checks and clears the algorithm; a refused request leaves the
// metadata as it was. Only the copy in memory changes, so a caller that wants to keep the change
// must save it.
Result<void, DBConfigError> check_encryption_change(DBMetaData& m, std::optional<EncryptionAlgorithm> requested) {
  const bool encrypted = m.state.encryption_master_key_fingerprint.has_value();
  if (encrypted && requested == EncryptionAlgorithm::none)
    return err(DBConfigError::invalid_database_configuration("DB is encrypted, but trying to set encryption algorithm to nothing"));
  if (!encrypted && requested == EncryptionAlgorithm::aes_gcm_siv)
    return err(DBConfigError::invalid_database_configuration(
        "DB is not encrypted, but trying to set encryption algorithm to something"));
  m.config.encryption.algorithm = requested;
  return {};
}
}  // namespace db_config

Result<std::unique_ptr<DB>, ReridError> DB::open(const DBBuilder& builder) {
  const util::path root = builder.store_path();
  const DBOptions& o = builder.options();
  const char* op = "open DB";
  // A read-only open takes no own writer, so its id is not checked.
  if (!o.read_only && !valid_writer_id(builder.writer_id))
    return err(ReridError::leaf_error(op, "invalid writer id " + util::quote_path_text(builder.writer_id) +
                                              ": it must be a plain directory name"));
  // 1. configuration
  auto loaded = load_metadata_set<ReridError, DBMetaData>(10, config_path(root), o, "load metadata and configuration",
                                                          "failed to load config from resilient file set");
  // Passed on without nesting, so the caller still sees the DoesNotExist kind; other load failures
  // are wrapped.
  if (!loaded.ok() && loaded.error().kind() == ReridError::Kind::DoesNotExist) return err(std::move(loaded).error());
  if (!loaded.ok()) return err(nested(op, "failed to load DB config", std::move(loaded).error()));
  DBMetaData metadata = std::move(loaded).value();
  // 2. encryption
  if (const auto& stored = metadata.state.encryption_master_key_fingerprint) {
    if (metadata.config.encryption.algorithm == EncryptionAlgorithm::none)
      return err(ReridError::encryption_leaf_error(
          op, "invalid configuration: DB is encrypted, but encryption algorithm is set to not encrypt!"));
    // With no keyring, an encrypted DB opens only under allow_encrypted_without_key. A keyring
    // that is given must match the stored fingerprint whatever that option says.
    if (!o.keyring) {
      if (!o.allow_encrypted_without_key)
        return err(ReridError::encryption_leaf_error(op, "cannot open database: DB is encrypted, but master key not provided!"));
    } else {
      std::string provided;
      {
        // The fingerprint is copied under the keyring's lock, so the comparison and the error text
        // use one and the same value.
        std::lock_guard<std::mutex> g(o.keyring->lock);
        provided = o.keyring->master_key_fingerprint;
      }
      if (provided != *stored)
        return err(ReridError::encryption_leaf_error(op, "cannot open database: DB encryption key fingerprint " + *stored +
                                                             " does not match provided key fingerprint " + provided));
    }
  }
  // 3, 4
  SharedOptions options = share_options(o);
  auto runtime = async_file::build_io_runtime(o);
  if (!runtime.ok()) return err(nested(op, "failed to build async IO runtime", std::move(runtime).error()));
  // 5. own writer, locked against a second process
  std::unique_ptr<Writer> own;
  int lock_fd = -1;
  // A read-only store leaves own null and lock_fd at -1; the later steps and the destructor test
  // for these two values.
  if (!o.read_only) {
    const std::string name = "w." + builder.writer_id;
    const util::path wdir = root / name;
    if (auto r = o.files().create_dir(wdir); r.ok() || r.error().kind() == util::IoErrorKind::AlreadyExists) {
      // Locking comes before Writer::open_or_create, so a process that finds the lock taken
      // returns before it opens the writer.
      auto locked = lock_writer_dir(wdir);
      if (!locked.ok()) {
        if (locked.error().os_errno() == EWOULDBLOCK)
          return err(ReridError::general_io_error(op, "writer " + builder.writer_id + " is in use by another process",
                                                  wdir, std::move(locked).error()));
        return err(ReridError::general_io_error(op, "failed to lock the writer directory", wdir, std::move(locked).error()));
      }
      lock_fd = *locked;
    }
    auto w = Writer::open_or_create(root, name, options, *runtime);
    if (!w.ok()) {
      // No DB object owns the descriptor yet, so this return has to close it by hand.
      if (lock_fd >= 0) ::close(lock_fd);
      return err(ReridError::general_writer_error(op, wdir, "failed to open or create writer " + builder.writer_id,
                                                  std::move(w).error()));
    }
    own = std::move(w).value();
  }
  // 6. assemble; from here the store closes itself on failure
  std::unique_ptr<DB> db(new DB());
  db->metadata_ = std::move(metadata);
  db->path_ = root;
  db->own_writer_ = std::move(own);
  db->options_ = std::move(options);
  db->runtime_ = std::move(runtime).value();
  db->writer_lock_fd_ = lock_fd;
  // The scan uses path_, options_ and runtime_, and needs own_writer_ to leave that directory out,
  // so it runs after the members are set. On failure, destroying db closes the writers and the
  // lock.
  if (auto r = db->rescan_writers(); !r.ok())
    return err(nested(op, "failed to scan for other writers after opening DB", std::move(r).error()));
  // 8. configuration changes
  auto changes = [&]() -> Result<void, ReridError> {
    // A change that equals the stored algorithm does nothing. Saving also needs an own writer, so
    // in a read-only store the change lasts only as long as the DB object.
    if (const auto& c = builder.compression_change; c && c->algorithm != db->metadata_.config.compression.algorithm) {
      db->metadata_.config.compression.algorithm = c->algorithm;
      if (c->save && db->own_writer_) {
        if (auto r = save_metadata_and_config(*db->options_, root, db->metadata_); !r.ok())
          return err(nested("update compression config", "failed to save config", std::move(r).error()));
      }
    }
    if (const auto& c = builder.encryption_change; c && c->algorithm != db->metadata_.config.encryption.algorithm) {
      if (auto r = db_config::check_encryption_change(db->metadata_, c->algorithm); !r.ok())
        return err(ReridError::general_db_config_error("update encryption config", "invalid encryption configuration",
                                                       std::move(r).error()));
      if (c->save && db->own_writer_) {
        if (auto r = save_metadata_and_config(*db->options_, root, db->metadata_); !r.ok())
          return err(nested("update encryption config", "failed to save config", std::move(r).error()));
      }
    }
    return {};
  }();
  if (!changes.ok())
    return err(nested(op, "failed to update changed DB configuration after opening", std::move(changes).error()));
  return db;
}

// Brings other_writers_ in line with the directories on disk. If the root holds w.a and w.b while
// w.b and w.c are open, w.a is opened, w.c is dropped and only w.b has its superchunks rescanned.
// A writer that fails to open is skipped, but a failed rescan of a known one ends the call with an
// error, with the list already updated.
Result<void, ReridError> DB::rescan_writers() {
  const char* op = "rescan writer directories";
  auto entries = options_->files().list_dir(path_);
  if (!entries.ok())
    return err(ReridError::general_io_error(op, "failed to enumerate the contents of the db directory", path_,
                                            std::move(entries).error()));
  std::unordered_set<std::string> found;
  for (const auto& e : *entries) {
    if (e.type != util::FileType::directory || e.name.size() < 2 || e.name.compare(0, 2, "w.") != 0) continue;
    if (own_writer_ && e.name == own_writer_->name()) continue;
    found.insert(e.name);
  }
  // Taken before new writers are added, so that the last loop can tell them apart and skip those
  // just opened.
  std::unordered_set<std::string> known;
  for (const auto& w : other_writers_) known.insert(w->name());
  std::vector<std::string> fresh;
  for (const auto& n : found)
    if (!known.contains(n)) fresh.push_back(n);
  // Set iteration order is unspecified; sorting makes new writers join the list in name order.
  std::sort(fresh.begin(), fresh.end());
  unreadable_writers_.clear();  // a writer skipped before is tried again below
  for (const auto& n : fresh) {
    auto w = Writer::open(path_, n, false, options_, runtime_);
    if (w.ok()) {
      other_writers_.push_back(std::move(w).value());
    } else {
      RERID_LOG(log::Level::warn, kLogTarget,
                "Failed to open writer " + util::quote_path(path_ / n) + ", skip it. Error: " + w.error().display());
      // One whose directory is still there may hold blocks: remember it, so that they are not
      // answered as absent.
      if (options_->files().stat(path_ / n).ok())
        unreadable_writers_.push_back({"writer", path_ / n, util::SharedError::of(std::move(w).error()), {}});
    }
  }
  // This destroys the writers whose directories are gone, so a BlockLocation or other pointer into
  // one must not be used after a rescan.
  std::erase_if(other_writers_, [&](const std::unique_ptr<Writer>& w) { return !found.contains(w->name()); });
  for (auto& w : other_writers_) {
    if (!known.contains(w->name())) continue;
    if (auto r = w->rescan_superchunks(true); !r.ok())
      return err(ReridError::general_writer_error(op, path_ / w->name(), "failed to rescan previously known writer",
                                                  std::move(r).error()));
  }
  return {};
}

// A failure does not stop the loop: the remaining writers are still lowered, and the last failure
// is the one returned.
Result<void, ReridError> DB::close() {
  std::optional<ReridError> failure;
  if (own_writer_) {
    if (auto r = own_writer_->move_all_load_levels(LoadLevel::Closed); !r.ok())
      failure = ReridError::general_writer_error("move all load levels", path_ / own_writer_->name(),
                                                 "failed to move the load level of our own writer", std::move(r).error());
  }
  for (auto& w : other_writers_) {
    if (auto r = w->move_all_load_levels(LoadLevel::Closed); !r.ok())
      failure = ReridError::general_writer_error("move all load levels", path_ / w->name(),
                                                 "failed to move the load level of a non-owned writer", std::move(r).error());
  }
  // Forgets which chunk append_offset_ and append_entries_ refer to, even when a writer failed to
  // close.
  append_chunk_.clear();
  if (failure) return err(nested("close", "failed to lower the load level to closed", std::move(*failure)));
  return {};
}

// Errors can only be logged here, so a caller that must know about them calls close first; close
// then simply runs a second time.
DB::~DB() {
  if (std::uncaught_exceptions() == 0) {
    if (auto r = close(); !r.ok())
      RERID_LOG(log::Level::error, kLogTarget, "Failed to close rerid DB: " + util::render_error_chain(r.error(), true));
  }
  // The writers are freed by hand because members die in reverse order of declaration, which would
  // release runtime_ and options_ first. It also keeps the directory locked until the own writer
  // is gone.
  own_writer_.reset();
  other_writers_.clear();
  if (writer_lock_fd_ >= 0) ::close(writer_lock_fd_);
}

// A writer that returns an error is logged and the next one is tried; entries it had already added
// to the result stay.
std::vector<ChunkTrimInfo> DB::collect_info_for_trimming(std::vector<UnreadablePart>* unreadable) {
  std::vector<ChunkTrimInfo> out;
  auto collect = [&](Writer& w) {
    if (auto r = w.collect_info_for_trimming(out, unreadable); !r.ok())
      RERID_LOG(log::Level::warn, kLogTarget,
                "Failed to collect info for writer " + util::quote_path_text(w.name()) + ": " + r.error().display() + ".");
  };
  if (own_writer_) collect(*own_writer_);
  for (auto& w : other_writers_) collect(*w);
  // These never became Writer objects, so the loop above cannot report them. The list dates from
  // the last rescan.
  if (unreadable) unreadable->insert(unreadable->end(), unreadable_writers_.begin(), unreadable_writers_.end());
  return out;
}

// The count of 10 and the path match those the load in DB::open uses; change them together.
Result<void, ReridError> DB::save_metadata_and_config(const DBOptions& o, const util::path& root, const DBMetaData& m) {
  return save_metadata_set<ReridError>(m, 10, config_path(root), util::SyncPolicy::SyncAll, o,
                                       "save metadata and configuration", "failed to write config to resilient file set");
}

}  // namespace rerid::db
