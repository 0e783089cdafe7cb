// The share table under the machine root: network-path test, connection results, the call log
// (which never holds a password) and resolution of connected shares to their folders.
#include <gtest/gtest.h>

#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/paths/state_file.h"
#include "winsim/paths/machine_root.h"
#include "winsim/shares/net_shares.h"

namespace {

using namespace winsim;

TEST(NetShares, NetworkPathTest) {
  testbed::TempMachineRoot root;
  // Mapped as 'Z' and asked for as 'z' below, so the test covers the folding of drive letters.
  MapNetworkDrive('Z', "\\\\srv\\data");
  EXPECT_TRUE(PathIsNetworkPath(u"\\\\srv\\data\\store"));
  EXPECT_TRUE(PathIsNetworkPath(u"//srv/data/store"));
  EXPECT_TRUE(PathIsNetworkPath(u"z:\\store"));
  EXPECT_FALSE(PathIsNetworkPath(u"C:\\store"));
  // One leading slash is not a UNC path, and there is no drive letter.
  EXPECT_FALSE(PathIsNetworkPath(u"/var/store"));
}

TEST(NetShares, ConnectionResultsAndCallLog) {
  testbed::TempMachineRoot root;
  AddNetShare({"\\\\srv\\data", root.path() / "data", "backup", "s3cret-pw", {}});
  // The two scripted results serve the first two calls; the third reaches the credential check,
  // which passes because no user or password is set.
  AddNetShare({"\\\\open\\pub", root.path() / "pub", std::nullopt, std::nullopt, {53, 0}});
  // Differs in case from the stored name and points below the share, so it matches only through
  // normalising and the prefix rule.
  NetResource res{kResourceTypeDisk, nullptr, u"\\\\SRV\\Data\\store"};
  EXPECT_EQ(AddNetConnection(res, u"s3cret-pw", u"backup", kConnectTemporary), 0u);
  EXPECT_EQ(AddNetConnection(res, u"wrong", u"backup", kConnectTemporary), kErrorLogonFailure);
  // Null credentials fail here because the share expects a user.
  EXPECT_EQ(AddNetConnection(res, nullptr, nullptr, kConnectTemporary), kErrorLogonFailure);
  NetResource pub{kResourceTypeDisk, nullptr, u"//open/pub"};
  EXPECT_EQ(AddNetConnection(pub, u"", u"", 0), 53u);  // scripted
  EXPECT_EQ(AddNetConnection(pub, u"", u"", 0), 0u);
  EXPECT_EQ(AddNetConnection(pub, u"", u"", 0), 0u);   // script used up: no credentials asked
  NetResource unknown{kResourceTypeDisk, nullptr, u"\\\\nobody\\x"};
  EXPECT_EQ(AddNetConnection(unknown, nullptr, nullptr, 0), kErrorBadNetName);

  auto calls = NetConnectCalls();
  // Three calls to the first share, three to the second and one to an unknown name: failures are
  // logged as well.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].remote, "\\\\SRV\\Data\\store");
  EXPECT_EQ(calls[0].user, "backup");
  EXPECT_EQ(calls[0].password, SecretState::kGiven);
  EXPECT_EQ(calls[0].flags, kConnectTemporary);
  EXPECT_EQ(calls[2].user, std::nullopt);
  EXPECT_EQ(calls[2].password, SecretState::kAbsent);
  // An empty user is kept as a given value, unlike the null user of calls[2].
  EXPECT_EQ(calls[3].user, "");
  EXPECT_EQ(calls[3].password, SecretState::kEmpty);

  // "drives" is never written in this test, so a file that cannot be read counts as empty text.
  for (const char* f : {"shares", "calls", "connected", "drives"}) {
    auto text = ReadWholeFile(MachineRoot() / "net" / f).value_or("");
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << f;
  }
}

TEST(NetShares, ConnectedSharesResolveToTheirFolders) {
  testbed::TempMachineRoot root;
  AddNetShare({"\\\\srv\\data", root.path() / "data", std::nullopt, std::nullopt, {}});
  // The share is in the table but not yet connected, so it has no folder to offer.
  EXPECT_EQ(ResolveConnectedShare("srv", "data"), std::nullopt);
  NetResource res{kResourceTypeDisk, nullptr, u"\\\\srv\\data"};
  ASSERT_EQ(AddNetConnection(res, nullptr, nullptr, kConnectTemporary), 0u);
  // Asking in another case still finds the connection, since both sides are normalised.
  EXPECT_EQ(ResolveConnectedShare("SRV", "Data"), root.path() / "data");
  EXPECT_EQ(ResolveConnectedShare("srv", "other"), std::nullopt);

  // A cancel by a path below the share ends the connection; a second finds none. Both are logged.
  EXPECT_EQ(CancelNetConnection(u"\\\\srv\\data\\store", 0, true), 0u);
  // The cancel removed only the connection; the share itself is still in the table.
  EXPECT_EQ(ResolveConnectedShare("srv", "data"), std::nullopt);
  EXPECT_EQ(CancelNetConnection(u"\\\\srv\\data", 0, true), kErrorNotConnected);
  const std::vector<NetConnectCall> calls = NetConnectCalls();
  // One connection and two cancels. Lookups through ResolveConnectedShare leave no entry.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, NetCallKind::kConnect);
  EXPECT_EQ(calls[1].kind, NetCallKind::kCancel);
  EXPECT_EQ(calls[1].remote, "\\\\srv\\data\\store");
  EXPECT_EQ(calls[1].result, 0u);
  EXPECT_EQ(calls[2].result, kErrorNotConnected);
}

TEST(NetShares, MessagesEndWithCrLf) {
  EXPECT_EQ(NetSystemMessage(1326), u"The user name or password is incorrect.\r\n");
  // Code 5 is not among the fixed network texts, so this goes through the system lookup, whose
  // text must already end in CR LF.
  EXPECT_EQ(NetSystemMessage(5), u"Access is denied.\r\n");
  // An unknown code gives a wholly empty text, not a lone line end.
  EXPECT_TRUE(NetSystemMessage(4242424).empty());
}

}  // namespace
