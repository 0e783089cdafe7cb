/*
 * Runs the file, folder, volume and event helpers against a temporary machine whose answers come
 * from a JSON profile. Tests replace that profile to bring about long folders, missing folders and
 * volumes that keep answering "more data". LogCapture collects the log, so a test can check both
 * the returned value and the logged error code. The truncation test works on a real file in the
 * capture's own folder.
 */
#include "common/util/file_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "testbed/log_capture/log_capture.h"
#include "testbed/machine_root/temp_machine_root.h"
#include "winsim/profile/profile.h"

namespace {

off_t FileSize(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return st.st_size;
}

TEST(FileHelpersTest, TruncateFileByHandleSetsTheEndAndLogsFailures) {
  testbed::LogCapture log;
  std::string path = (log.folder() / "data.bin").string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "0123456789", 10), 10);
  EXPECT_TRUE(TruncateFileByHandle(fd, 10));  // the current size: nothing changes
  EXPECT_EQ(FileSize(fd), 10);
  EXPECT_TRUE(TruncateFileByHandle(fd, 4));
  EXPECT_EQ(FileSize(fd), 4);
  // The position follows the new end, because the function seeks there before it truncates.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 4);
  EXPECT_TRUE(TruncateFileByHandle(fd, 4096));  // growing works as SetEndOfFile does
  EXPECT_EQ(FileSize(fd), 4096);
  ::close(fd);

  // Must run before the next open, which could be given the same descriptor number and make the
  // call succeed. The seek fails first, and the bad descriptor is logged as Windows error 6,
  // invalid handle.
  EXPECT_FALSE(TruncateFileByHandle(fd, 7));  // closed handle
  EXPECT_EQ(log.Count("TruncateFileByHandle: SetFilePointerEx failed. (0x00000006, size: 7)\r\n"), 1u);

  // Seeking works on a read-only descriptor, so this reaches the second step and fails in the
  // truncation, leaving the size at 4096.
  int readOnly = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(TruncateFileByHandle(readOnly, 1));
  EXPECT_EQ(log.Count("TruncateFileByHandle: SetEndOfFile failed. (0x"), 1u);
  EXPECT_EQ(FileSize(readOnly), 4096);
  ::close(readOnly);
}

TEST(FileHelpersTest, FoldersFromTheMachineAndTheirFailures) {
  testbed::LogCapture log;
  testbed::TempMachineRoot root;
  EXPECT_EQ(GetWindowsDirectoryText(), std::make_pair(true, std::wstring(L"C:\\Windows")));
  EXPECT_EQ(GetWindowsFolderPath(), L"C:\\Windows");
  EXPECT_EQ(GetSystemFolderPath(), L"C:\\Windows\\system32");
  EXPECT_EQ(GetSystemFolderPathNarrow(), "C:\\Windows\\system32");
  EXPECT_EQ(GetShellFolderPath(0x1a), L"C:\\Users\\Default\\AppData\\Roaming");
  EXPECT_EQ(GetShellFolderPath(0x1c), L"");  // a folder the machine does not answer

  // The doubled backslashes are for JSON, which reads each pair as one. The folder is then 3 + 300
  // = 303 characters, too long for the 261-character buffer.
  std::string longFolder = "C:\\\\" + std::string(300, 'w');
  ASSERT_EQ(winsim::profile::Replace(R"({"folders": {"windows": ")" + longFolder + R"(", "system": null}})"), 0u);
  EXPECT_EQ(GetWindowsDirectoryTextNarrow(), std::make_pair(false, std::string()));
  // 0x7a is 122, ERROR_INSUFFICIENT_BUFFER, which the helper sets itself when the length does not
  // fit.
  EXPECT_EQ(log.Count("GetWindowsDirectory failed with 0x0000007a \r\n"), 1u);
  EXPECT_EQ(GetWindowsFolderPath(), L"");
  EXPECT_EQ(GetSystemFolderPath(), L"");

  ASSERT_EQ(winsim::profile::Replace(R"({"folders": {"windows": null}})"), 0u);
  EXPECT_FALSE(GetWindowsDirectoryText().first);
  // A null folder makes the query return length 0, so the logged code is the query's own: 3, path
  // not found.
  EXPECT_EQ(log.Count("GetWindowsDirectory failed with 0x00000003 \r\n"), 1u);
}

TEST(FileHelpersTest, VolumePathNamesGrowTheBufferAndKeepOrder) {
  testbed::LogCapture log;
  testbed::TempMachineRoot root;
  // Enough mount paths for 600 characters: more than the first 261-character buffer holds.
  std::vector<std::wstring> expected;
  std::string json = R"({"volumes": {"\\\\?\\Volume{a}\\": [)";
  for (int i = 0; i < 20; ++i) {
    // Each path has 28 characters and a terminator, so nine of them already fill the 261 places of
    // the first buffer.
    std::string path = "C:\\mnt\\" + std::string(20, static_cast<char>('a' + i)) + "\\";
    json += (i ? ", \"" : "\"") + std::string("C:\\\\mnt\\\\") + std::string(20, static_cast<char>('a' + i)) + "\\\\\"";
    expected.emplace_back(path.begin(), path.end());
  }
  json += "]}}";
  ASSERT_EQ(winsim::profile::Replace(json), 0u);

  // The entry already present shows that the function appends and does not clear the list.
  std::vector<std::wstring> paths = {L"kept"};
  EXPECT_TRUE(GetVolumePathNames(L"\\\\?\\Volume{a}\\", paths));
  ASSERT_EQ(paths.size(), 21u);
  EXPECT_EQ(paths[0], L"kept");
  EXPECT_EQ(std::vector<std::wstring>(paths.begin() + 1, paths.end()), expected);

  // An unknown volume is not an error of this function: true, nothing appended.
  std::vector<std::wstring> none;
  EXPECT_TRUE(GetVolumePathNames(L"\\\\?\\Volume{missing}\\", none));
  EXPECT_TRUE(none.empty());
}

// ERROR_MORE_DATA is asked again, also when it names no larger size, but not without end.
TEST(FileHelpersTest, VolumePathNamesAskAgainWhileMoreDataIsAnsweredAndGiveUpInTheEnd) {
  testbed::LogCapture log;
  // Twenty mount paths are more than the first buffer holds; one fits, so ERROR_MORE_DATA then names
  // no larger size.
  const auto volume = [](const std::string& digit, const std::string& fault, int count) {
    std::string mounts;
    for (int i = 0; i < count; ++i)
      mounts += (i ? ", " : "") + std::string("\"C:\\\\mnt") + digit + std::to_string(100 + i) +
                "xxxxxxxxxxxx\\\\\"";
    return "{\"device_number\": " + digit +
           ", \"image\": \"v.img\", \"extents\": [{\"disk\": 0, \"offset\": 0, \"length\": 4096}], " +
           "\"guid\": \"{0000000" + digit + "-0000-4000-8000-000000000000}\", \"faults\": {\"mount_paths\": " + fault +
           "}, \"mounts\": [" + mounts + "]}";
  };
  // Volume 1 answers 234 (ERROR_MORE_DATA) once and needs a larger buffer, volume 2 answers it
  // each time, and volume 3 answers it once although its single path fits.
  const std::string volumes = volume("1", "\"234 once\"", 20) + ", " + volume("2", "234", 20) + ", " +
                              volume("3", "\"234 once\"", 1);
  const std::string disks = "\"disks\": [{\"number\": 0, \"image\": \"d.img\"}]";
  ASSERT_EQ(winsim::profile::Replace("{\"storage\": {" + disks + ", \"volumes\": [" + volumes + "]}}"), 0u);
  std::vector<std::wstring> paths;
  // Starts at a value other than 0, so the 0 expected below must have been written by the call.
  winsim::WinError error = 1;
  EXPECT_TRUE(GetVolumePathNames(L"\\\\?\\Volume{00000001-0000-4000-8000-000000000000}\\", paths, &error));
  EXPECT_EQ(error, 0u);
  ASSERT_EQ(paths.size(), 20u);
  // The digit 1 of the volume is followed by 100 + 19, which gives mnt1119 for the last path.
  EXPECT_EQ(paths[19], L"C:\\mnt1119xxxxxxxxxxxx\\");
  paths.clear();
  EXPECT_TRUE(GetVolumePathNames(L"\\\\?\\Volume{00000002-0000-4000-8000-000000000000}\\", paths, &error));
  // The attempts ran out: the result is still true, and the error alone tells that the list was
  // not read.
  EXPECT_EQ(error, 234u);
  EXPECT_TRUE(paths.empty());
  // error still holds 234 from the volume before, so the 0 expected next shows that the retry
  // succeeded.
  EXPECT_TRUE(GetVolumePathNames(L"\\\\?\\Volume{00000003-0000-4000-8000-000000000000}\\", paths, &error));
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(paths, std::vector<std::wstring>{L"C:\\mnt3100xxxxxxxxxxxx\\"});
}

TEST(FileHelpersTest, EventSignalState) {
  winsim::Event manual(winsim::Event::ResetMode::kManual, false);
  EXPECT_FALSE(IsEventSignaled(manual));
  manual.Set();
  EXPECT_TRUE(IsEventSignaled(manual));
  // A manual-reset event stays signaled after a successful wait, so asking twice gives the same
  // answer.
  EXPECT_TRUE(IsEventSignaled(manual));
  winsim::Event autoReset(winsim::Event::ResetMode::kAuto, true);
  EXPECT_TRUE(IsEventSignaled(autoReset));
  // The first query consumed the signal, so asking is not free of effect on an auto-reset event.
  EXPECT_FALSE(IsEventSignaled(autoReset));
}

}  // namespace
