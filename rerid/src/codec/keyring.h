// Key slots of a store's key ring and the master key they unlock. A slot is "<kind>=<secret>";
// the one kind is "ckms" (a passphrase handed over by the appliance). The master key comes from
// the passphrase through scrypt with a per-store random salt; the store keeps only a fingerprint
// ("scrypt$<log2 N>$<r>$<p>$<salt hex>$<check hex>"), whose check is an HMAC under the derived key,
// so it reveals nothing that a guess could be tested against without paying for the KDF.
// Secrets are wiped when released and have no printable form. Objects are not shared between
// threads without a lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "primitives/codec_error.h"
#include "primitives/result.h"
#include "primitives/secret.h"

namespace rerid::codec {

// Bytes that are wiped on release; no print form.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : bytes_(n) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) {}
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { wipe(); }
  uint8_t* data() { return bytes_.data(); }
  std::span<const uint8_t> view() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  void wipe() noexcept;
  std::vector<uint8_t> bytes_;
};

struct MasterKey {
  SecretBytes key;          // 32 bytes: the store's AES-256-GCM-SIV key
  std::string fingerprint;  // stored in the store's metadata; not secret
};

class KeySlots {
 public:
  // "ckms=<passphrase>" with a non-empty passphrase. Errors never carry the slot's text.
  Result<void, db::CodecError> add_slot(std::string_view slot);
  bool empty() const { return passphrases_.empty(); }
  size_t size() const { return passphrases_.size(); }

  // A new master key for a store being created, from the first slot and a fresh salt.
  Result<MasterKey, db::CodecError> create_master_key() const;
  // The master key of an existing store: the first slot whose derived key matches the fingerprint.
  // Error "... key ring does not match the store's master key fingerprint" when none does.
  Result<MasterKey, db::CodecError> unlock(std::string_view fingerprint) const;

 private:
  std::vector<util::SecretString> passphrases_;
};

}  // namespace rerid::codec
