// Share connection through the share-table stand-in, system message texts, and the transient
// error classification over kinds, Windows codes and their boundaries.
#include <gtest/gtest.h>

#include <cerrno>

#include "primitives/network_share.h"
#include "primitives/transient.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/shares/net_shares.h"

namespace {

using namespace rerid::util;

// The empty call log is the real check here. An ok result alone can't tell a path skipped as local
// from one that was connected, and the credentials given with the drive path are simply not used.
TEST(RemoteConnection, LocalPathsMakeNoCall) {
  testbed::TempMachineRoot root;
  EXPECT_TRUE(setup_remote_connection("C:\\store", "u", "p").ok());
  EXPECT_TRUE(setup_remote_connection("/var/lib/store", std::nullopt, std::nullopt).ok());
  EXPECT_TRUE(winsim::NetConnectCalls().empty());
}

TEST(RemoteConnection, ACancelEndsTheConnection) {
  testbed::TempMachineRoot root;
  // The share has to be registered before the connect below, and the two nullopt credentials let a
  // caller without a user name or password in.
  winsim::AddNetShare({"\\\\srv\\open", root.path() / "open", std::nullopt, std::nullopt, {}});
  ASSERT_TRUE(setup_remote_connection("\\\\srv\\open\\store", std::nullopt, std::nullopt).ok());
  // The connect names a path below the share, yet the connection is held for the share itself, so
  // it is looked up by server and share name.
  EXPECT_EQ(winsim::ResolveConnectedShare("srv", "open"), root.path() / "open");
  cancel_remote_connection("\\\\srv\\open\\store");
  EXPECT_EQ(winsim::ResolveConnectedShare("srv", "open"), std::nullopt);
  cancel_remote_connection("C:\\store");  // local: no call
  const auto calls = winsim::NetConnectCalls();
  // One connect plus one cancel. The cancel of the local path would show up as a third entry.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].kind, winsim::NetCallKind::kCancel);
}

// Call order matters in this test: the log is read by index, and refused attempts are logged as
// well.
TEST(RemoteConnection, CredentialsArePassedAsGivenAndFailuresExplained) {
  testbed::TempMachineRoot root;
  winsim::AddNetShare({"\\\\srv\\data", root.path() / "data", "backup", "right", {}});
  winsim::AddNetShare({"\\\\srv\\open", root.path() / "open", std::nullopt, std::nullopt, {}});
  winsim::MapNetworkDrive('Z', "\\\\srv\\open");

  // Absent and empty credentials are different requests to Windows: a null password means the
  // current default, an empty one means no password. Folding nullopt into "" would change who
  // connects.
  EXPECT_TRUE(setup_remote_connection("\\\\srv\\open\\store", std::nullopt, std::nullopt).ok());
  EXPECT_TRUE(setup_remote_connection("\\\\srv\\open\\store", "", "").ok());
  EXPECT_TRUE(setup_remote_connection("\\\\srv\\data\\store", "backup", "right").ok());
  auto refused = setup_remote_connection("\\\\srv\\data\\store", "backup", "wrong-secret");
  ASSERT_FALSE(refused.ok());
  // The system text is kept whole, including its closing line break.
  EXPECT_EQ(refused.error().display(),
            "Util: Remote path auth error: setup remote connection : WNetAddConnection2W call failed with code 1326: "
            "The user name or password is incorrect.\r\n");
  // The debug text is a separate rendering from the display text, so it gets its own search for
  // the rejected password.
  EXPECT_EQ(refused.error().debug().find("wrong-secret"), std::string::npos);
  // A mapped drive path is a network path and goes to the system unchanged.
  auto mapped = setup_remote_connection_with_code("Z:\\store", std::nullopt, std::nullopt);
  ASSERT_FALSE(mapped.ok());
  EXPECT_EQ(mapped.error().code, 67u);

  auto calls = winsim::NetConnectCalls();
  // Indexes 0 and 1 are the open share, 2 the accepted login, 3 the refused login and 4 the mapped
  // drive.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].user, std::nullopt);
  EXPECT_EQ(calls[0].password, winsim::SecretState::kAbsent);
  EXPECT_EQ(calls[1].user, "");
  EXPECT_EQ(calls[1].password, winsim::SecretState::kEmpty);
  // The log keeps just the state of a password, so the test can tell absent, empty and given apart
  // without seeing the text.
  EXPECT_EQ(calls[2].password, winsim::SecretState::kGiven);
  // These settings hold for successes and failures alike. With no local name, a connection takes
  // up no drive letter.
  for (const auto& c : calls) {
    EXPECT_EQ(c.type, 1u);
    EXPECT_FALSE(c.local_name);
    EXPECT_EQ(c.flags, 4u);
  }
  EXPECT_EQ(calls[4].remote, "Z:\\store");
}

TEST(RemoteConnection, SystemMessages) {
  EXPECT_EQ(system_error_message(1326), "The user name or password is incorrect.\r\n");
  EXPECT_EQ(system_error_message(2), "The system cannot find the file specified.\r\n");
  // A code with no system text yields a fixed fallback, which has no line break at its end, unlike
  // real system messages.
  EXPECT_EQ(system_error_message(987654), "Error message format failed");
  for (uint32_t c : {86u, 1326u, 1330u, 1909u}) EXPECT_TRUE(is_authentication_failure_code(c)) << c;
  // Zero is included, so a success code is not taken for a login failure.
  for (uint32_t c : {0u, 53u, 67u, 1219u}) EXPECT_FALSE(is_authentication_failure_code(c)) << c;
}

// The second list brackets the first: 10001 and 11999 are transient while 10000 and 12000 are not,
// and 1450 to 1455 sit between the refused 1449 and 1456. The negative values check that a signed
// code does not wrap into a match.
TEST(Transient, WindowsCodeTable) {
  const int32_t transient[] = {10001, 10054, 11999, 14, 21, 53, 54, 58, 59, 64, 65, 67, 148, 1117,
                               1130, 1131, 1164, 1237, 1450, 1451, 1452, 1453, 1454, 1455};
  const int32_t final_codes[] = {0, 2, 3, 5, 10000, 12000, 1449, 1456, 13, 20, 22, 1118, 1326, -1, INT32_MIN};
  for (int32_t c : transient) EXPECT_TRUE(is_retryable_os_error_code(c)) << c;
  for (int32_t c : final_codes) EXPECT_FALSE(is_retryable_os_error_code(c)) << c;
}

TEST(Transient, KindsAndCodes) {
  // EIO appears twice with opposite verdicts. A plain I/O error may pass on retry, but after a
  // failed fsync the kernel may already have dropped the unwritten pages, so a second fsync could
  // succeed with the data lost.
  struct Case {
    IoError error;
    bool transient;
  } cases[] = {
      {IoError::custom(IoErrorKind::TimedOut, "t"), true},
      {IoError::custom(IoErrorKind::Interrupted, "i"), true},
      {IoError::custom(IoErrorKind::BrokenPipe, "b"), true},
      {IoError::custom(IoErrorKind::Other, "o"), false},
      {IoError::from_windows_code(995), true},   // through the timed-out kind
      {IoError::from_windows_code(232), true},   // broken pipe
      {IoError::from_windows_code(10061), true},  // refused
      {IoError::from_windows_code(64), true},    // through the table
      {IoError::from_windows_code(2), false},
      {IoError::from_windows_code(5), false},
      {IoError::from_errno(ECONNRESET), true},
      {IoError::from_errno(ETIMEDOUT), true},
      {IoError::from_errno(EINTR), true},
      {IoError::from_errno(ENOTCONN), true},
      {IoError::from_errno(EHOSTDOWN), true},
      {IoError::from_errno(EIO), true},
      {IoError::from_fsync_errno(EIO), false},
      {IoError::from_errno(ENOENT), false},
      {IoError::from_errno(EACCES), false},
      {IoError::from_errno(ENOSPC), false},
  };
  // Rows have no names, so the debug text of the error identifies a failing one.
  for (const auto& c : cases) EXPECT_EQ(is_retryable_io_error(c.error), c.transient) << c.error.debug();
  EXPECT_EQ(IoError::from_windows_code(3).kind(), IoErrorKind::NotFound);
  // An error built from errno also answers with the matching Windows code, so callers can test one
  // set of codes on both platforms.
  EXPECT_EQ(IoError::from_errno(ENOENT).windows_code(), 2u);
}

}  // namespace
