// The objects behind the C interface's opaque handles. Each handle is owned by the caller from the
// call that returns it to its free/close call; a store handle owns its Store and the canceler
// target the retry loop calls back through.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capi/rerid.h"
#include "capi/store_backend.h"
#include "codec/keyring.h"
#include "primitives/secret.h"

struct rerid_error {
  std::string text;
};

struct rerid_keyring {
  rerid::codec::KeySlots slots;
};

struct rerid_canceler_target {
  rerid_canceler_callback callback = nullptr;
  void* context = nullptr;
};

struct rerid_builder {
  std::optional<std::string> path;
  std::string writer_id = "global_writer";
  std::optional<std::pair<uint32_t, uint32_t>> retry;  // retries, wait seconds
  rerid_canceler_target canceler;
  std::optional<std::string> connection_user;
  std::optional<rerid::util::SecretString> connection_password;
  std::optional<uint64_t> chunk_freshness_seconds;
  std::optional<rerid::codec::MasterKey> master_key;
  bool save_encryption = false;
  std::optional<rerid::db::CompressionAlgorithm> compression;
  bool save_compression = false;
};

struct rerid_store {
  std::unique_ptr<rerid_canceler_target> canceler;
  std::unique_ptr<rerid::capi::Store> store;
};

struct rerid_read_result {
  std::vector<rerid::capi::BlockKey> keys;
  std::vector<uint64_t> lengths;
};
