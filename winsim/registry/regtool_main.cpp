// regtool: reads and edits the registry stand-in of the machine under WINSIM_ROOT.
#include <cstdio>
#include <string>
#include <vector>

#include "winsim/registry/registry.h"
#include "winsim/registry/value_text.h"
#include "winsim/text/utf.h"

namespace reg = winsim::registry;

namespace {

int Usage() {
  std::fputs(
      "usage: regtool [--view 32|64] get <key> <name> [--hex]\n"
      "       regtool [--view 32|64] set <key> <name> <type> <data>... | --hex <bytes>\n"
      "       regtool [--view 32|64] delete <key> [<name>]\n"
      "       regtool [--view 32|64|all] dump [<key>]\n"
      "Keys are paths below HKEY_LOCAL_MACHINE; the default view is 64.\n",
      stderr);
  return 87;
}

int Fail(const char* what, winsim::WinError err) {
  std::fprintf(stderr, "regtool: %s failed w/err 0x%08x\n", what, err);
  return static_cast<int>(err);
}

std::wstring W(const std::string& s) { return winsim::Utf8ToWide(s); }
std::string N(const std::wstring& s) { return winsim::WideToUtf8(s); }

void PrintKey(const char* hive, const reg::KeyEntry& key) {
  std::printf("%s\\%s\n", hive, N(key.path).c_str());
  for (const reg::ValueEntry& v : key.values)
    std::printf("    %s    %s    %s    (%zu bytes)\n", v.name.empty() ? "(Default)" : N(v.name).c_str(),
                reg::TypeName(v.type).c_str(), reg::DisplayValue(v.type, v.data).c_str(), v.data.size());
}

bool KeyMatches(const std::wstring& path, const std::wstring& filter) {
  if (filter.empty()) return true;
  auto fold = [](std::wstring s) {
    for (wchar_t& c : s)
      if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
    return s;
  };
  std::wstring p = fold(path), f = fold(filter);
  while (!f.empty() && f.back() == L'\\') f.pop_back();
  return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == L'\\');
}

int Run(std::vector<std::string> args) {
  std::string view = "64";
  if (args.size() >= 2 && args[0] == "--view") {
    view = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (view != "32" && view != "64" && view != "all") return Usage();
  if (args.empty()) return Usage();
  const std::uint32_t viewFlag = view == "32" ? reg::kKeyWow64_32Key : reg::kKeyWow64_64Key;
  const std::string& cmd = args[0];

  if (cmd == "dump" && args.size() <= 2) {
    std::wstring filter = args.size() == 2 ? W(args[1]) : L"";
    for (reg::View v : {reg::View::k32, reg::View::k64}) {
      if ((view == "32" && v != reg::View::k32) || (view == "64" && v != reg::View::k64)) continue;
      for (const reg::KeyEntry& key : reg::Snapshot(v))
        if (KeyMatches(key.path, filter)) PrintKey(v == reg::View::k32 ? "HKLM32" : "HKLM64", key);
    }
    return 0;
  }
  if (view == "all") return Usage();

  if (cmd == "get" && (args.size() == 3 || (args.size() == 4 && args[3] == "--hex"))) {
    reg::Key key;
    if (auto err = reg::OpenKey(W(args[1]), reg::kKeyRead | viewFlag, &key)) return Fail("open", err);
    std::uint32_t type = 0, size = 0;
    if (auto err = reg::QueryValue(key, W(args[2]), &type, nullptr, &size)) return Fail("query", err);
    std::string data(size, '\0');
    if (auto err = reg::QueryValue(key, W(args[2]), &type, data.data(), &size)) return Fail("query", err);
    data.resize(size);
    std::string shown = args.size() == 4 ? reg::DisplayValue(reg::kRegBinary, data) : reg::DisplayValue(type, data);
    std::printf("%s %s\n", reg::TypeName(type).c_str(), shown.c_str());
    return 0;
  }
  if (cmd == "set" && args.size() >= 4) {
    std::optional<std::uint32_t> type = reg::ParseTypeName(args[3]);
    if (!type) return Usage();
    std::vector<std::string> words(args.begin() + 4, args.end());
    std::optional<std::string> data;
    if (!words.empty() && words[0] == "--hex") {
      std::string joined;
      for (size_t i = 1; i < words.size(); ++i) joined += words[i];
      data = reg::ParseHexBytes(joined);
    } else {
      data = reg::EncodeValue(*type, words);
    }
    if (!data) {
      std::fprintf(stderr, "regtool: data does not fit %s\n", reg::TypeName(*type).c_str());
      return 87;
    }
    reg::Key key;
    if (auto err = reg::CreateKey(W(args[1]), reg::kKeyWrite | viewFlag, &key)) return Fail("create", err);
    if (auto err = reg::SetValue(key, W(args[2]), *type, data->data(), static_cast<std::uint32_t>(data->size())))
      return Fail("set", err);
    return 0;
  }
  if (cmd == "delete" && (args.size() == 2 || args.size() == 3)) {
    if (args.size() == 2) {
      if (auto err = reg::DeleteKeyTree(reg::ViewFromAccess(viewFlag), W(args[1]))) return Fail("delete key", err);
      return 0;
    }
    reg::Key key;
    if (auto err = reg::OpenKey(W(args[1]), reg::kKeySetValue | viewFlag, &key)) return Fail("open", err);
    if (auto err = reg::DeleteValue(key, W(args[2]))) return Fail("delete value", err);
    return 0;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "regtool: %s\n", e.what());
    return 13;
  }
}
