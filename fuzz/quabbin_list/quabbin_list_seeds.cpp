// Seeds of the Quabbin list target: lists Quabbin's own path printer writes (text mode, CR LF), of
// plain paths, a path with a line feed inside, paths beyond ASCII and a record it does not print.
#include <cstdio>
#include <cwchar>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "quabbin/open_file_lister.h"

namespace {

HandleCheckResult Record(const wchar_t* path, HandleCheckReason reason = Included) {
  HandleCheckResult record;
  record.reason = reason;
  std::wcsncpy(record.path, path, 259);
  return record;
}

std::string Printed(const std::vector<HandleCheckResult>& records) {
  std::FILE* out = std::tmpfile();
  if (out == nullptr) throw std::runtime_error("no temporary file");
  for (const HandleCheckResult& record : records) PrintOpenFilePath(out, record);
  std::fflush(out);
  std::string bytes;
  std::rewind(out);
  for (int c; (c = std::fgetc(out)) != EOF;) bytes.push_back(static_cast<char>(c));
  std::fclose(out);
  return bytes;
}

}  // namespace

void fuzz::WriteSeeds(SeedSink& sink) {
  UseQuietEnvironment();
  sink.Add("paths", Printed({Record(L"C:\\Users\\ana\\NTUSER.DAT"), Record(L"C:\\Windows\\System32\\config\\SYSTEM"),
                             Record(L"D:\\data\\db.mdf")}));
  sink.Add("line-feed-inside", Printed({Record(L"C:\\odd\nname.txt"), Record(L"C:\\after.txt")}));
  sink.Add("beyond-ascii", Printed({Record(L"C:\\Users\\J\u00f6rg\\\u6587\u6863.docx"), Record(L"E:\\\U0001F600.log")}));
  sink.Add("not-printed", Printed({Record(L"C:\\skipped.txt", static_cast<HandleCheckReason>(1)), Record(L"C:\\kept.txt")}));
}
