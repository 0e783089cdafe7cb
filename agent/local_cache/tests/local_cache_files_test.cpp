// The credential file and its cipher, the metadata file, and the small checks of the set-up: no
// library involved.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "common/local_cache_config/local_cache_secure_config.h"
#include "agent/local_cache/local_cache_setup.h"
#include "local_cache_test_support.h"
#include "protocol/connection/registrator.h"
#include "testbed/files/whole_file.h"
#include "testbed/process/run_command.h"
#include "winsim/files/faulty_file_system.h"

namespace {

namespace fs = std::filesystem;
using lc_test::LocalCacheTest;

// The tail makes a cipher that used more than 32 bytes differ from the openssl result, which is
// made from the first 32 alone.
const std::string kKey = "0123456789abcdef0123456789ABCDEF-tail";  // 37 bytes: the first 32 count

// Writes two lower-case hex digits per byte, the form openssl's -K takes. The loop variable is
// unsigned so that a byte such as 0xe9 prints as "e9"; sign-extended it would print as "ffffffe9"
// and be cut to "ff". The buffer holds the two digits and the terminator.
std::string Hex(const std::string& bytes) {
  std::string hex;
  char digits[3];
  for (unsigned char c : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    hex += digits;
  }
  return hex;
}

// The cipher text as openssl's command line and coreutils' base64 make it from the zero-padded text.
std::string OracleCipher(const fs::path& scratch, const std::string& plain, const std::string& key) {
  // Rounds the length up to whole 16-byte blocks: 3 becomes 16, 16 stays 16, 17 becomes 32. With
  // -nopad openssl adds no padding and needs whole blocks, so the zeros have to be in the file
  // already.
  std::string padded = plain;
  padded.resize((plain.size() + 15) / 16 * 16, '\0');
  testbed::WriteAll(scratch, padded);
  // -w0 keeps base64 from breaking the line, so the output can be compared with the cipher text as
  // it stands.
  const testbed::CommandResult result = testbed::RunCommand("openssl enc -aes-256-ecb -nopad -K " +
                                                            Hex(key.substr(0, 32)) + " -in '" + scratch.string() +
                                                            "' | base64 -w0");
  EXPECT_EQ(result.exitCode, 0);
  return result.out;
}

using CredentialsTest = LocalCacheTest;

// Each text is checked against an independent implementation first and only then decrypted,
// because a round trip alone would also pass with a wrong but symmetric cipher. The lengths lie
// below, on and just above one block, and decrypting has to drop the zero padding again.
TEST_F(CredentialsTest, TheCipherIsAes256EcbOfTheZeroPaddedTextInBase64) {
  for (const std::string plain : {"abc", "sixteen-chars-pw", "seventeen-chars-p", "p@ss#word with blanks"}) {
    SCOPED_TRACE(plain);
    const std::optional<std::string> cipher = EncryptKeyString(plain, kKey);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(*cipher, OracleCipher(Folder() / "plain.bin", plain, kKey));
    EXPECT_EQ(DecryptKeyString(*cipher, kKey), plain);
  }
  // One block of 16 bytes gives 24 base64 characters. The 17-character text needs two blocks, 32
  // bytes, which give 44. A text that fills its block exactly therefore gets no extra padding
  // block.
  EXPECT_EQ(EncryptKeyString("sixteen-chars-pw", kKey)->size(), 24u);
  EXPECT_EQ(EncryptKeyString("seventeen-chars-p", kKey)->size(), 44u);
  // Empty text is a success with an empty result, not nullopt, in both directions.
  EXPECT_EQ(EncryptKeyString("", kKey), "");
  EXPECT_EQ(DecryptKeyString("", kKey), "");
  // Only the first 32 bytes of the key count.
  EXPECT_EQ(EncryptKeyString("abc", kKey.substr(0, 32) + "12345678"), EncryptKeyString("abc", kKey.substr(0, 32) + "ABCDEFGH"));
}

TEST_F(CredentialsTest, KeysAndCipherTextsThatCannotServeAreRefusedWithTheirLines) {
  // Each row has one reason for refusal. The empty key is reported as blank and not as short, so
  // the blank check decides before the length check. The last key is 40 bytes long and fails only
  // for the null byte at index 10, within the 32 bytes that count.
  const struct {
    std::string key;
    const char* line;
  } keys[] = {
      {std::string(31, 'k'), "Key size less than required \r\n"},
      {" \t\r\n\v\f                                  ", "Key values is blank \r\n"},
      {"", "Key values is blank \r\n"},
      {std::string(10, 'k') + '\0' + std::string(29, 'k'), "Key string has null-terminator in a significant part of the string \r\n"},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.line);
    // The log grows over the whole test and two rows share the blank-key line, so the count is
    // taken before each row. Encrypting and decrypting must each add the line once, hence the 2.
    const std::size_t before = Count(LogText(), k.line);
    EXPECT_EQ(EncryptKeyString("abc", k.key), std::nullopt);
    // The cipher text is well-formed base64 of one whole block, so the key is the only reason left
    // to refuse it.
    EXPECT_EQ(DecryptKeyString("AAAAAAAAAAAAAAAAAAAAAA==", k.key), std::nullopt);
    EXPECT_EQ(Count(LogText(), k.line), before + 2);
  }
  // Three characters are less than one base64 group of four. They get a line of their own instead
  // of the block-size one.
  EXPECT_EQ(DecryptKeyString("abc", kKey), std::nullopt);
  EXPECT_NE(LogText().find("WARN: Encrypted string is too short to be valid \r\n"), std::string::npos);
  EXPECT_EQ(DecryptKeyString("MDEyMzQ1Njc4OWFiY2RlZmdoaWo=", kKey), std::nullopt);  // 20 bytes
  EXPECT_EQ(DecryptKeyString("!!!!", kKey), std::nullopt);  // nothing decodes
  // Both refusals end in this line: 20 bytes leave 4 over after one block, and a non-empty text
  // that decodes to zero bytes is refused too instead of passing as an empty secret.
  EXPECT_EQ(Count(LogText(), "WARN: Decoded string does not align with AES block size \r\n"), 2u);
}

TEST_F(CredentialsTest, TheFileKeepsItsSecretsOwnerOnlyAndMigratesThemFromTheRegistrationSettings) {
  // The old settings hold a user name but no password, so the migration has to succeed with half
  // of the pair missing.
  testbed::WriteAll(Folder() / "permid.cfg", "[Config]\r\nPERMID=perm-1\r\nLOCAL_CACHE_USER_NAME=old-user\r\n");
  CConfigFile& config = Config("");
  Registrator registrator(config);
  {
    CLocalCacheSecureConfig secure;
    ASSERT_TRUE(secure.MigrateCredentials(registrator, kKey));
    EXPECT_EQ(secure.GetUserName(), "old-user");
    // A password that was never stored reads as nullopt, which keeps it apart from an empty
    // string.
    EXPECT_EQ(secure.GetPassword(kKey), std::nullopt);
  }
  EXPECT_NE(LogText().find("INFO: Local cache password is empty. Skip it \r\n"), std::string::npos);
  struct stat status {};
  // The mask drops the file type bits that stat also returns, leaving the permissions: read and
  // write for the owner and nothing for group or others.
  ASSERT_EQ(::stat((Folder() / "lc_config.cfg").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_NE(testbed::ReadAll(Folder() / "lc_config.cfg").find("LOCAL_CACHE_USER_NAME=old-user\r\n"), std::string::npos);
  // The credentials are moved, not copied: the registration file loses its LOCAL_CACHE entries and
  // keeps the unrelated PERMID.
  const std::string permid = testbed::ReadAll(Folder() / "permid.cfg");
  EXPECT_EQ(permid.find("LOCAL_CACHE"), std::string::npos) << permid;
  EXPECT_NE(permid.find("PERMID=perm-1"), std::string::npos);
  EXPECT_TRUE(CLocalCacheSecureConfig().MigrateCredentials(registrator, kKey));  // nothing left to move

  // A '#' in a password survives a save and a reload; an empty password keeps the stored one.
  ASSERT_TRUE(CLocalCacheSecureConfig().SaveCredentials("user#1", "pa#ss word#", kKey));
  const std::string stored = testbed::ReadAll(Folder() / "lc_config.cfg");
  EXPECT_EQ(stored.find("pa#ss"), std::string::npos);
  // Drops the settings instance held in memory, so that the next object has to read the file.
  // Without this the '#' check could pass on values that never went through the disk.
  CConfigFile::ReleaseInstance("creds");
  {
    CLocalCacheSecureConfig reloaded;
    EXPECT_EQ(reloaded.GetUserName(), "user#1");
    EXPECT_EQ(reloaded.GetPassword(kKey), "pa#ss word#");
    // Changes the user name alone: the empty password argument must neither erase nor overwrite
    // the stored one.
    ASSERT_TRUE(reloaded.SaveCredentials("user-2", "", kKey));
    EXPECT_EQ(reloaded.GetPassword(kKey), "pa#ss word#");
    EXPECT_EQ(reloaded.GetUserName(), "user-2");
    // The removal shows at once in the same object, as nullopt for both values, and below also in
    // the file.
    ASSERT_TRUE(reloaded.RemoveCredentials());
    EXPECT_EQ(reloaded.GetUserName(), std::nullopt);
    EXPECT_EQ(reloaded.GetPassword(kKey), std::nullopt);
  }
  EXPECT_EQ(testbed::ReadAll(Folder() / "lc_config.cfg").find("LOCAL_CACHE"), std::string::npos);
  EXPECT_EQ(LogText().find("pa#ss"), std::string::npos);

  // A credential file that cannot be created.
  CConfigFile::ReleaseInstance("creds");
  // With the file gone, the save has to create it and so runs into the failing open.
  fs::remove(Folder() / "lc_config.cfg");
  // Allocated once and never destroyed, because settings objects opened through it may outlive the
  // scope below.
  static winsim::FaultyFileSystem& files = *new winsim::FaultyFileSystem();
  files.FailEvery(winsim::FileCall::open, EACCES, "lc_config.cfg");
  winsim::ScopedFileSystem scope(files);
  EXPECT_FALSE(CLocalCacheSecureConfig().SaveCredentials("user", "pw", kKey));
  EXPECT_NE(LogText().find("WARN: Failed to create secure config \r\n"), std::string::npos);
}

using MetadataTest = LocalCacheTest;

TEST_F(MetadataTest, TheRecordIsWrittenAsJsonIntoTheMetaFolderMadeWhenMissing) {
  // The name holds quotes, which JSON must escape, and a two-byte UTF-8 letter, which must come
  // through unchanged. The id becomes part of the file name.
  const LocalCacheMetadata metadata{"6f1c1a9e-2b1c-4c3d-9e4f-00000000c0de", "Ops \"main\" caf\xc3\xa9", "Windows Server",
                                    "https://appliance.example:9090/"};
  ASSERT_TRUE(WriteLocalCacheMetadata("D:\\lc", metadata));
  EXPECT_NE(LogText().find("Metadata directory does not exist, creating...\r\n"), std::string::npos);
  EXPECT_NE(LogText().find("Metadata directory created successfully.\r\n"), std::string::npos);
  const fs::path file = DriveD() / "lc" / "meta" / ("ps-" + metadata.ps_id + ".json");
  // An independent parser reads the file. It demands exactly these four keys with string values
  // and prints the name back, so escaping and encoding are checked together.
  const testbed::CommandResult python = testbed::RunCommand(
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1], encoding=\"utf-8\")); "
      "assert sorted(d) == [\"os_name\", \"ps_id\", \"ps_name\", \"remote_url\"]; "
      "assert all(isinstance(v, str) for v in d.values()); sys.stdout.write(d[\"ps_name\"])' '" +
      file.string() + "'");
  EXPECT_EQ(python.exitCode, 0);
  EXPECT_EQ(python.out, metadata.ps_name);
  EXPECT_NE(testbed::ReadAll(file).find("\n  "), std::string::npos);  // indented

  // A second write replaces the file; a share that is not connected cannot be reached.
  ASSERT_TRUE(WriteLocalCacheMetadata("D:\\lc", {metadata.ps_id, "other", "", ""}));
  EXPECT_EQ(testbed::ReadAll(file).find("Ops"), std::string::npos);
  // The failure is reported for the meta folder, with the system's own text for the error, and the
  // call returns false.
  EXPECT_FALSE(WriteLocalCacheMetadata("\\\\nosuch\\share\\lc", metadata));
  EXPECT_NE(LogText().find("ERROR: Cannot create metadata directory : \\\\nosuch\\share\\lc\\meta Error: The network "
                           "path was not found.\r\n"),
            std::string::npos)
      << LogText();
}

// The ids try both kinds of separator, a drive prefix, a wildcard and the empty name.
TEST_F(MetadataTest, AProtectedSystemIdThatWouldLeaveTheFolderIsRefused) {
  for (const char* id : {"../evil", "..\\evil", "a/b", "C:evil", "*", ""}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(WriteLocalCacheMetadata("D:\\lc", {id, "n", "o", "r"}));
  }
  // Not even the cache folder exists afterwards, so the id is checked before any directory is
  // made.
  EXPECT_FALSE(fs::exists(DriveD() / "lc"));
  EXPECT_FALSE(fs::exists(DriveD() / "evil.json"));
  EXPECT_NE(LogText().find("Protected system id \"../evil\" cannot name a metadata file\r\n"), std::string::npos);
}

using SetupChecksTest = LocalCacheTest;

TEST_F(SetupChecksTest, PathsAndLibraryLogLevels) {
  // Accepted are a drive letter of either case followed by colon and backslash, and paths that
  // start with two backslashes, device forms included. Only the form counts; these paths need not
  // exist.
  for (const char* path : {"D:\\cache", "\\\\server\\share\\cache", "z:\\", "\\\\?\\C:\\x", "\\\\.\\PhysicalDrive0"})
    EXPECT_TRUE(IsValidLocalCachePath(path)) << path;
  // "D:cache" is relative to the drive's current folder, one leading backslash is not a share, and
  // a leading blank is not trimmed away.
  for (const char* path : {"cache", "D:cache", "/srv/cache", "", "DD:\\x", "\\server\\share", " D:\\x"})
    EXPECT_FALSE(IsValidLocalCachePath(path)) << path;

  // The levels work as bands: 5 lies below 10 and still logs as ERROR, while 100 and the larger
  // values here log as VERBOSE. The level name is right-aligned to eight characters, hence the
  // differing blanks.
  const std::pair<std::uint32_t, const char*> levels[] = {
      {0, "   ERROR: [Rerid] text 0\r\n"},     {10, "    WARN: [Rerid] text 10\r\n"},
      {100, " VERBOSE: [Rerid] text 100\r\n"}, {1000, " VERBOSE: [Rerid] text 1000\r\n"},
      {10000, " VERBOSE: [Rerid] text 10000\r\n"}, {5, "   ERROR: [Rerid] text 5\r\n"},
  };
  for (const auto& [level, line] : levels) {
    ReridLogCallback(level, ("text " + std::to_string(level)).c_str());
    EXPECT_NE(LogText().find(line), std::string::npos) << line;
  }
  // Line breaks in a library message are written as visible \r\n escapes, so that one message
  // stays one log line even when its text looks like a new entry.
  ReridLogCallback(10, "forged\r\n2024-01-01 00:00:00.000 [T:00000001]    ERROR: x");
  EXPECT_NE(LogText().find("[Rerid] forged\\r\\n2024"), std::string::npos);
  // A null message has to be tolerated; returning from the call is the whole check.
  ReridLogCallback(0, nullptr);

  LocalCache::CancelFlag flag{0};
  EXPECT_FALSE(IsCancelRequested(&flag));
  flag = 1;
  EXPECT_TRUE(IsCancelRequested(&flag));
  // A missing flag counts as not cancelled.
  EXPECT_FALSE(IsCancelRequested(nullptr));
}

}  // namespace
