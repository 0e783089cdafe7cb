/*
 * Keeps an in-memory list of superchunks in step with one writer directory, and moves load levels,
 * gathers trimming data and adds superchunks through that list. Opening a writer runs the first
 * rescan; later ones refresh what is held, open new directories, drop vanished ones and regroup
 * the list with sealed superchunks first. A superchunk that fails to open does not fail the scan:
 * it is skipped and, unless it was simply not found, put on a second list that trimming reports
 * and the next rescan rebuilds.
 */
#include "db/writer.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "db/store_create.h"
#include "primitives/debug_text.h"
#include "primitives/log.h"

namespace rerid::db::writer {
namespace {

using superchunk::SuperChunk;
using superchunk::SuperChunkError;

void warn(const std::string& m) { RERID_LOG(log::Level::warn, kLogTarget, m); }

}  // namespace

Result<std::unique_ptr<Writer>, WriterError> Writer::open_or_create(util::path root, std::string name,
                                                                    SharedOptions options,
                                                                    async_file::SharedRuntime runtime) {
  const util::path dir = root / name;
  // An existing directory is fine, so the same call serves the first start and later ones.
  if (auto r = options->files().create_dir(dir); !r.ok() && r.error().kind() != util::IoErrorKind::AlreadyExists)
    return err(WriterError::general_io_error("open or create writer", "failed to create writer directory", dir,
                                             std::move(r).error()));
  auto w = open(std::move(root), std::move(name), true, std::move(options), std::move(runtime));
  if (!w.ok())
    return err(WriterError::nested_error("open or create writer", "failed to open writer that should now exist",
                                         std::move(w).error()));
  return w;
}

Result<std::unique_ptr<Writer>, WriterError> Writer::open(util::path root, std::string name, bool owned,
                                                          SharedOptions options, async_file::SharedRuntime runtime) {
  std::unique_ptr<Writer> w(new Writer(std::move(root), std::move(name), owned, std::move(options), std::move(runtime)));
  // The list is still empty, so there is nothing to refresh and false is enough. When this fails,
  // the half-built writer is destroyed with w. For an owned writer the scan may also write, since
  // it seals surplus unsealed superchunks.
  if (auto r = w->rescan_superchunks(false); !r.ok())
    return err(WriterError::nested_error("open writer", "failed to scan initial superchunks", std::move(r).error()));
  return w;
}

Result<void, WriterError> Writer::rescan_superchunks(bool refresh_all) {
  const char* op = "rescan superchunks";
  for (size_t i = 0; i < superchunks_.size(); ++i) {
    SuperChunk& s = *superchunks_[i];
    // Without refresh_all only the last superchunk is refreshed, and only if unsealed: with three
    // held, indexes 0 and 1 are passed over and index 2 is checked.
    if (!refresh_all && (i + 1 != superchunks_.size() || s.sealed())) continue;
    auto r = s.refresh();
    if (r.ok()) continue;
    if (SuperChunkError::is_not_found(r.error())) {
      warn("during writer(" + name_ + ")::rescan_superchunks detected that superchunk " + s.name() + " is deleted");
      // It stays in the list for now; the comparison with the directory listing further down
      // settles whether it is dropped.
      continue;
    }
    auto inner = WriterError::general_super_chunk_error(
        "refresh superchunks", util::path(s.name()),
        refresh_all ? "failed to rescan superchunk" : "failed to rescan unsealed superchunk", std::move(r).error());
    return err(WriterError::nested_error(op, "failed to refresh current superchunks", std::move(inner)));
  }
  const util::path wdir = dir();
  auto entries = options_->files().list_dir(wdir);
  if (!entries.ok()) {
    if (entries.error().is_not_found()) return err(WriterError::does_not_exist());
    return err(WriterError::general_io_error(op, "failed to enumerate the contents of the writer directory", wdir,
                                             std::move(entries).error()));
  }
  std::unordered_set<std::string> found;
  for (const auto& e : *entries)
    if (e.type == util::FileType::directory) found.insert(e.name);
  std::unordered_set<std::string> known;
  for (const auto& s : superchunks_) known.insert(s->name());
  std::vector<std::string> fresh;
  for (const auto& n : found)
    if (!known.contains(n)) fresh.push_back(n);
  // The names come out of a hash set in no particular order, so they are sorted to open and append
  // them in a repeatable one.
  superchunk::sort_scan_names(fresh);
  unreadable_superchunks_.clear();  // a superchunk skipped before is tried again below
  for (const auto& n : fresh) {
    // Taken before the open, so a directory that cannot be opened still counts towards the next
    // number. The max keeps the number from going back.
    next_superchunk_number_ = std::max(next_superchunk_number_, superchunk::next_number_candidate(n));
    auto s = SuperChunk::open_existing(wdir, n, options_, runtime_, owned_);
    if (s.ok()) {
      superchunks_.push_back(std::move(s).value());
    } else {
      warn("Failed to open superchunk " + util::quote_path(wdir / n) + ", skip it. Error: " + s.error().display());
      // One that exists but cannot be read may hold blocks: remember it, so that they are not
      // answered as absent.
      if (!SuperChunkError::is_not_found(s.error()))
        unreadable_superchunks_.push_back({"superchunk", wdir / n, util::SharedError::of(std::move(s).error()), {}});
    }
  }
  for (const auto& p : superchunk::retain_found(superchunks_, found))
    RERID_LOG(log::Level::error, kLogTarget,
              "Superchunk " + util::quote_path(p) + " vanished with unflushed changes; they are lost");
  auto [sealed, unsealed] = superchunk::split_by_sealed(std::move(superchunks_));
  superchunks_.clear();
  // More than one unsealed superchunk is reported on stdout as well as in the log. A writer that
  // is not owned stops at the warning and keeps them all as they are.
  if (unsealed.size() >= 2) {
    std::fputs(kMultipleUnsealed, stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    warn(kMultipleUnsealed);
    if (owned_) {
      // Seals all but the last: of three unsealed superchunks, indexes 0 and 1 are sealed and 2
      // stays open for writing.
      for (size_t i = 0; i + 1 < unsealed.size(); ++i) {
        if (auto r = unsealed[i]->seal(); !r.ok()) {
          auto inner = WriterError::general_super_chunk_error("enforce one unsealed superchunk",
                                                              util::path(unsealed[i]->name()),
                                                              "failed to seal extra unsealed superchunks",
                                                              std::move(r).error());
          // superchunks_ was emptied above, so after this error the writer holds no superchunks; a
          // later rescan sees every directory as new and opens it again.
          sealed.clear();
          unsealed.clear();
          return err(WriterError::nested_error(op, "failed to ensure that only one superchunk is unsealed after rescanning",
                                               std::move(inner)));
        }
      }
    }
  }
  // The unsealed group must come last, because the refresh loop at the top looks for it there.
  // Those sealed just now are still in the second group, ahead of the one left unsealed.
  for (auto& s : sealed) superchunks_.push_back(std::move(s));
  for (auto& s : unsealed) superchunks_.push_back(std::move(s));
  return {};
}

Result<void, WriterError> Writer::move_all_load_levels(LoadLevel level) {
  // A failure does not stop the loop, so the other superchunks still move. If several fail, the
  // last error is the one returned.
  std::optional<WriterError> result;
  std::vector<size_t> deleted;
  const size_t n = superchunks_.size();
  for (size_t i = 0; i < n; ++i) {
    SuperChunk& s = *superchunks_[i];
    auto r = s.move_load_level(level);
    if (r.ok()) continue;
    if (SuperChunkError::is_not_found(r.error())) {
      deleted.push_back(i);
      warn("during writer(" + name_ + ")::move_all_load_levels detected that superchunk " + s.name() + " is deleted");
      continue;
    }
    result = WriterError::general_super_chunk_error("move all load levels", util::path(s.name()),
                                                    "failed to move the load level of the superchunk", std::move(r).error());
  }
  // Erasing from the back keeps the remaining indexes right: with 1 and 3 deleted, 3 goes first;
  // erasing 1 first would shift 3 to position 2. This runs before the error return, so deleted
  // superchunks are dropped even when another one failed.
  for (auto it = deleted.rbegin(); it != deleted.rend(); ++it) {
    superchunks_[*it]->unload_all_chunks();
    superchunks_.erase(superchunks_.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  if (result) return err(std::move(*result));
  return {};
}

Result<void, WriterError> Writer::collect_info_for_trimming(std::vector<ChunkTrimInfo>& out,
                                                            std::vector<UnreadablePart>* unreadable) {
  // The caller's vector may already hold entries from elsewhere. With 5 present and 3 added, only
  // indexes 5 to 7 get this writer's name below.
  const size_t start = out.size();
  for (auto& s : superchunks_) {
    auto r = s->collect_info_for_trimming(out, unreadable);
    if (r.ok()) continue;
    // A failing superchunk is logged and passed over; this method itself returns success in every
    // case.
    warn("Failed to collect info for trimming for superchunk " + util::quote_path_text(s->name()) + ": " +
         r.error().display() + ".");
    // Not found while its directory is still there is damage too (a set without any copy).
    if (unreadable && (!SuperChunkError::is_not_found(r.error()) || options_->files().stat(s->path()).ok()))
      unreadable->push_back({"superchunk", s->path(), util::SharedError::of(std::move(r).error()), {}});
  }
  if (unreadable)
    unreadable->insert(unreadable->end(), unreadable_superchunks_.begin(), unreadable_superchunks_.end());
  for (size_t i = start; i < out.size(); ++i) out[i].writer_path = name_;
  return {};
}

Result<superchunk::SuperChunk*, WriterError> Writer::create_superchunk(const SuperChunkConfig& config) {
  const char* op = "create superchunk";
  if (!owned_ || options_->read_only) return err(WriterError::leaf_error(op, "the writer is not owned"));
  // Counted in 64 bits so that one past the highest 32-bit number does not wrap to 0. With a next
  // number of 4 and superchunk 7 held, the result is 8; with 4294967295 held, it is 4294967296 and
  // is refused below.
  uint64_t number = next_superchunk_number_;
  for (const auto& s : superchunks_)
    if (auto n = superchunk::parse_dir_number(s->name())) number = std::max<uint64_t>(number, uint64_t{*n} + 1);
  if (number == 0 || number > 0xFFFFFFFFULL) return err(WriterError::leaf_error(op, "no more superchunk numbers"));
  const std::string name = std::to_string(number);
  if (auto r = store_create::create_superchunk_dir(dir(), name, config, *options_); !r.ok())
    return err(WriterError::general_super_chunk_error(op, dir() / name, "failed to create the superchunk directory",
                                                      std::move(r).error()));
  // Advanced before the open, so a failed open does not make the next call try the same directory
  // again. At the 32-bit maximum the value stays put instead of wrapping.
  next_superchunk_number_ = static_cast<uint32_t>(number + 1 > 0xFFFFFFFFULL ? number : number + 1);
  auto s = SuperChunk::open_existing(dir(), name, options_, runtime_, true);
  if (!s.ok())
    return err(WriterError::general_super_chunk_error(op, dir() / name, "failed to open the new superchunk",
                                                      std::move(s).error()));
  superchunks_.push_back(std::move(s).value());
  // The pointer is borrowed from the list and is good only while the list keeps this superchunk; a
  // rescan or a load-level move can drop it.
  return superchunks_.back().get();
}

}  // namespace rerid::db::writer
