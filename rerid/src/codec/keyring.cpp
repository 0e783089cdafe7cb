/*
 * Turns passphrases into a store's 32-byte master key and recognizes that key later. A new key
 * comes from scrypt over the first passphrase and a random salt; an HMAC of a fixed label under
 * the key gives the check that goes into the fingerprint with the salt and costs. To unlock, the
 * costs and salt are read back from the fingerprint and the same derivation runs for the
 * passphrases in the order they were added, until one yields the same check.
 */
#include "codec/keyring.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>

namespace rerid::codec {
namespace {

// scrypt cost: 32 MiB and roughly 0.1 s per derivation on current hardware.
constexpr uint32_t kLog2N = 15, kR = 8, kP = 1;
constexpr size_t kSaltSize = 16, kCheckSize = 16, kKeySize = 32;
// scrypt needs about 128 * N * r bytes: 128 * 2^15 * 8 = 32 MiB by default. A fingerprint with
// log2n 20 and r 8 passes the bounds in parse_fingerprint but needs 1 GiB, so derive then fails on
// this limit.
constexpr uint64_t kMaxMem = 256ull << 20;
constexpr std::string_view kSlotKind = "ckms=";
// Part of the stored format: with another label no existing fingerprint would match.
constexpr std::string_view kCheckLabel = "rerid master key check v1";

db::CodecError leaf(std::string reason) { return db::CodecError::encryption_leaf_error("keyring", std::move(reason)); }

std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

bool unhex(std::string_view s, std::vector<uint8_t>& out) {
  if (s.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    uint8_t v = 0;
    auto r = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    if (r.ec != std::errc() || r.ptr != s.data() + i + 2) return false;
    out.push_back(v);
  }
  return true;
}

struct Params {
  uint32_t log2n = kLog2N, r = kR, p = kP;
  std::vector<uint8_t> salt, check;
};

bool parse_fingerprint(std::string_view fp, Params& out) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the end so that the last field, which no '$' follows, is pushed too.
  for (size_t i = 0; i <= fp.size(); ++i)
    if (i == fp.size() || fp[i] == '$') {
      parts.push_back(fp.substr(start, i - start));
      start = i + 1;
    }
  if (parts.size() != 6 || parts[0] != "scrypt") return false;
  auto num = [](std::string_view t, uint32_t& v) {
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    return r.ec == std::errc() && r.ptr == t.data() + t.size();
  };
  if (!num(parts[1], out.log2n) || !num(parts[2], out.r) || !num(parts[3], out.p)) return false;
  // Bounds keep a damaged record from asking for absurd work.
  if (out.log2n < 10 || out.log2n > 20 || out.r == 0 || out.r > 32 || out.p == 0 || out.p > 16) return false;
  // unlock compares kCheckSize bytes of check without looking at its size, so the exact length
  // matters here.
  return unhex(parts[4], out.salt) && out.salt.size() == kSaltSize && unhex(parts[5], out.check) &&
         out.check.size() == kCheckSize;
}

bool derive(const util::SecretString& pass, const Params& p, SecretBytes& key) {
  key = SecretBytes(kKeySize);
  const std::string& t = pass.reveal();
  return EVP_PBE_scrypt(t.data(), t.size(), p.salt.data(), p.salt.size(), uint64_t{1} << p.log2n, p.r, p.p, kMaxMem,
                        key.data(), kKeySize) == 1;
}

bool key_check(const SecretBytes& key, std::array<uint8_t, 32>& mac) {
  unsigned int len = 0;
  return HMAC(EVP_sha256(), key.view().data(), static_cast<int>(key.size()),
              reinterpret_cast<const uint8_t*>(kCheckLabel.data()), kCheckLabel.size(), mac.data(), &len) != nullptr &&
         len == mac.size();
}

std::string format_fingerprint(const Params& p, std::span<const uint8_t> check) {
  return "scrypt$" + std::to_string(p.log2n) + "$" + std::to_string(p.r) + "$" + std::to_string(p.p) + "$" +
         hex(p.salt) + "$" + hex(check);
}

}  // namespace

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) {
    // Wiped first, since assigning to the vector may free or overwrite its buffer without erasing
    // the old key. Without the self-check this would erase the very bytes to copy.
    wipe();
    bytes_ = o.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    wipe();
    bytes_ = std::move(o.bytes_);
    o.bytes_.clear();
  }
  return *this;
}

void SecretBytes::wipe() noexcept {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

Result<void, db::CodecError> KeySlots::add_slot(std::string_view slot) {
  if (slot.substr(0, kSlotKind.size()) != kSlotKind)
    return err(leaf("unknown key slot kind (the only kind is \"ckms\"; the slot text is not shown)"));
  if (slot.size() == kSlotKind.size()) return err(leaf("empty passphrase in \"ckms\" key slot"));
  // Everything after the first '=' is the passphrase: "ckms=a=b" gives "a=b".
  passphrases_.emplace_back(slot.substr(kSlotKind.size()));
  return {};
}

Result<MasterKey, db::CodecError> KeySlots::create_master_key() const {
  if (passphrases_.empty()) return err(leaf("key ring has no slot"));
  Params p;
  p.salt.resize(kSaltSize);
  if (RAND_bytes(p.salt.data(), static_cast<int>(kSaltSize)) != 1) return err(leaf("no random salt"));
  MasterKey mk;
  std::array<uint8_t, 32> mac{};
  // Only the first passphrase opens the new store; the other slots do not match its fingerprint
  // unless they hold the same text.
  if (!derive(passphrases_.front(), p, mk.key) || !key_check(mk.key, mac))
    return err(leaf("key derivation failed"));
  mk.fingerprint = format_fingerprint(p, std::span<const uint8_t>(mac.data(), kCheckSize));
  return mk;
}

Result<MasterKey, db::CodecError> KeySlots::unlock(std::string_view fingerprint) const {
  if (passphrases_.empty()) return err(leaf("key ring has no slot"));
  Params p;
  if (!parse_fingerprint(fingerprint, p)) return err(leaf("the store's master key fingerprint is not readable"));
  for (const auto& pass : passphrases_) {
    MasterKey mk;
    std::array<uint8_t, 32> mac{};
    // A wrong passphrase derives a key all the same and fails at the comparison below, so a
    // failure here is no mismatch and ends the search.
    if (!derive(pass, p, mk.key) || !key_check(mk.key, mac)) return err(leaf("key derivation failed"));
    if (CRYPTO_memcmp(mac.data(), p.check.data(), kCheckSize) == 0) {
      mk.fingerprint = std::string(fingerprint);
      return mk;
    }
  }
  return err(leaf("key ring does not match the store's master key fingerprint"));
}

}  // namespace rerid::codec
