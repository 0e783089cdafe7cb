// Key slots: the master key of a created store unlocks again only with its passphrase, and no
// error text carries a slot's secret.
#include <gtest/gtest.h>

#include "codec/keyring.h"

namespace rerid::codec {
namespace {

// Follows a passphrase slot from add_slot through create_master_key, which returns a 32-byte key
// and a fingerprint, to unlock, which rebuilds the key from that fingerprint. At least one slot
// must be added before a key can be created. Unlock tries the slots held and fails when none fits.
TEST(KeySlots, CreatedKeyUnlocksOnlyWithItsPassphrase) {
  KeySlots a;
  ASSERT_TRUE(a.add_slot("ckms=correct horse").ok());
  auto created = a.create_master_key();
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->key.size(), 32u);
  EXPECT_EQ(created->fingerprint.find("correct"), std::string::npos);

  auto again = a.unlock(created->fingerprint);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(std::equal(again->key.view().begin(), again->key.view().end(), created->key.view().begin()));

  KeySlots b;
  ASSERT_TRUE(b.add_slot("ckms=wrong horse").ok());
  auto refused = b.unlock(created->fingerprint);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().display().find("fingerprint"), std::string::npos);

  // A second slot that matches is found after one that does not.
  ASSERT_TRUE(b.add_slot("ckms=correct horse").ok());
  EXPECT_TRUE(b.unlock(created->fingerprint).ok());
}

TEST(KeySlots, SamePassphraseGivesDifferentStoresDifferentFingerprints) {
  KeySlots a;
  ASSERT_TRUE(a.add_slot("ckms=p").ok());
  // One slot and two calls: both key and fingerprint must differ, so neither may depend on the
  // passphrase alone.
  auto one = a.create_master_key(), two = a.create_master_key();
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_NE(one->fingerprint, two->fingerprint);
  EXPECT_FALSE(std::equal(one->key.view().begin(), one->key.view().end(), two->key.view().begin()));
}

TEST(KeySlots, BadSlotsAndFingerprintsAreRefusedWithoutTheSecret) {
  struct Case {
    const char* slot;
    const char* secret;
  };
  // The last row has no passphrase to look for, and an empty search string would be found in any
  // text, so it looks for the slot prefix.
  for (Case c : {Case{"pw=hunter2", "hunter2"}, Case{"hunter2", "hunter2"}, Case{"CKMS=hunter2", "hunter2"},
                 Case{"ckms=", "ckms="}}) {
    KeySlots k;
    auto r = k.add_slot(c.slot);
    ASSERT_FALSE(r.ok()) << c.slot;
    EXPECT_EQ(r.error().display().find(c.secret == std::string("ckms=") ? "ckms=" : c.secret), std::string::npos);
    // A refused slot must not be kept.
    EXPECT_TRUE(k.empty());
  }
  KeySlots k;
  ASSERT_TRUE(k.add_slot("ckms=x").ok());
  // The slot itself is valid, so each refusal comes from the fingerprint.
  for (auto fp : {"", "scrypt$15$8$1$00$00", "scrypt$40$8$1$00112233445566778899aabbccddeeff$00112233445566778899aabbccddeeff",
                  "other$15$8$1$00112233445566778899aabbccddeeff$00112233445566778899aabbccddeeff"})
    EXPECT_FALSE(k.unlock(fp).ok()) << fp;
  EXPECT_FALSE(KeySlots().create_master_key().ok());
}

}  // namespace
}  // namespace rerid::codec
