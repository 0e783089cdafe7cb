// A download of the updater as the update source answers it: the version file fetched through
// DownloadFile with its 64 KiB bound (the HTTP client, then the system's URL download when that
// fails), and the same answer through downloadFile into memory, both over a real loopback connection;
// then the downloaded file read as a version file. Checked: a download taken is within the bound and
// the answer, the same through both; nothing throws, nothing waits.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>

#include "fuzz/support/answer_server.h"
#include "fuzz/support/fuzz_support.h"
#include "testbed/files/whole_file.h"
#include "updater/update_check.h"
#include "winsim/text/utf.h"

namespace {
fuzz::AnswerServer* server = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseQuietEnvironment();
  server = new fuzz::AnswerServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  server->SetAnswer(answer);
  const std::string url = server->Url("/agent/agentUpdateInfov3.txt");

  std::ostringstream memory;
  const bool fetched = downloadFile(url, memory);
  if (fetched) FUZZ_CHECK(memory.str().size() <= answer.size(), "the body is longer than the answer");

  const std::filesystem::path target = fuzz::ScratchFolder() / "agentUpdateInfov3_remote.txt";
  std::filesystem::remove(target);
  const bool downloaded = DownloadFile(winsim::Utf8ToWide(url), winsim::Utf8ToWide(target.string()), kVersionFileMaxBytes);
  if (downloaded) {
    const std::string file = testbed::ReadAll(target);
    FUZZ_CHECK(file.size() <= kVersionFileMaxBytes, "a download went past its bound");
    if (fetched) FUZZ_CHECK(file == memory.str(), "the two downloads of one answer differ");
    std::uint64_t version = 0;
    (void)ReadVersionFile(winsim::Utf8ToWide(target.string()), version);
  }
  return 0;
}
