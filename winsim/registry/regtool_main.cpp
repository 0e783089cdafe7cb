// regtool: reads and edits the registry stand-in of the machine under WINSIM_ROOT.
#include <cstdio>
#include <string>
#include <vector>

#include "winsim/cli/command_line.h"
#include "winsim/registry/registry.h"
#include "winsim/registry/value_text.h"
#include "winsim/text/utf.h"

namespace reg = winsim::registry;

namespace {

// Helpers and Run report failures and usage errors through this one object and return what it
// gives back as the exit code.
const winsim::cli::Tool kTool(
    "regtool",
    "usage: regtool [--view 32|64] get <key> <name> [--hex]\n"
    "       regtool [--view 32|64] set <key> <name> <type> <data>... | --hex <bytes>\n"
    "       regtool [--view 32|64] delete <key> [<name> | --recursive]\n"
    "       regtool [--view 32|64|all] dump [<key>]\n"
    "Keys are paths below HKEY_LOCAL_MACHINE; the default view is 64. A key that has subkeys is\n"
    "deleted only with --recursive. Exit code 0 on success, 1 when the registry call fails (its\n"
    "error code and text are printed), 2 for a bad command line.\n");

// The command line and the output are UTF-8 while the registry API takes wide strings, so text is
// converted only at the calls between them.
std::wstring W(const std::string& s) { return winsim::Utf8ToWide(s); }
std::string N(const std::wstring& s) { return winsim::WideToUtf8(s); }

const char* HiveName(reg::View view) { return view == reg::View::k32 ? "HKLM32" : "HKLM64"; }

// The failure line; a corrupt hive also names its file.
int Fail(const std::string& what, winsim::WinError err, reg::View view) {
  std::string line = what + " failed w/err " + winsim::cli::Win32ErrorText(err);
  if (err == winsim::kErrorRegistryCorrupt) line += " Registry file: " + reg::HiveFile(view).string();
  // The exit code is passed back, so a caller can end with "return Fail(...)".
  return kTool.Fail(line);
}

// The last column counts stored bytes, not shown characters: the REG_SZ "true" gives 10, four
// characters and a terminator at two bytes each. The value with an empty name is the key's default
// value.
void PrintKey(const char* hive, const reg::KeyEntry& key) {
  std::printf("%s\\%s\n", hive, N(key.path).c_str());
  for (const reg::ValueEntry& v : key.values)
    std::printf("    %s    %s    %s    (%zu bytes)\n", v.name.empty() ? "(Default)" : N(v.name).c_str(),
                reg::TypeName(v.type).c_str(), reg::DisplayValue(v.type, v.data).c_str(), v.data.size());
}

// Accepts the filter key itself and everything below it, ignoring the case of A to Z. The match
// ends at a whole path component, and trailing backslashes in the filter do not count.
bool KeyMatches(const std::wstring& path, const std::wstring& filter) {
  if (filter.empty()) return true;
  auto fold = [](std::wstring s) {
    for (wchar_t& c : s)
      if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
    return s;
  };
  std::wstring p = fold(path), f = fold(filter);
  while (!f.empty() && f.back() == L'\\') f.pop_back();
  // The size test comes first so that p[f.size()] is in range. With the filter "software\voduzo"
  // (15 characters), "software\voduzo\agent" has its backslash at index 15 and matches, while
  // "software\voduzo2" has a "2" there and does not.
  return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == L'\\');
}

int Dump(const std::string& view, const std::string& filterText) {
  const std::wstring filter = W(filterText);
  // Without a filter an empty registry is a successful dump that prints nothing. With one, a match
  // in either dumped view is enough.
  bool found = filter.empty();
  for (reg::View v : {reg::View::k32, reg::View::k64}) {
    if ((view == "32" && v != reg::View::k32) || (view == "64" && v != reg::View::k64)) continue;
    std::vector<reg::KeyEntry> keys;
    // ReadSnapshot is used because it returns an error for an unreadable hive. With "all", keys of
    // the 32-bit view are already printed when the 64-bit view fails here.
    if (auto err = reg::ReadSnapshot(v, &keys)) return Fail(std::string("dump of ") + HiveName(v), err, v);
    for (const reg::KeyEntry& key : keys) {
      if (!KeyMatches(key.path, filter)) continue;
      PrintKey(HiveName(v), key);
      found = true;
    }
  }
  if (!found) return kTool.FailWin32("dump of key " + filterText, winsim::kErrorFileNotFound);
  return 0;
}

// view and viewFlag must name the same view: the delete calls take the enum, OpenKey takes the
// access bit.
int Delete(const std::string& keyPath, reg::View view, std::uint32_t viewFlag, bool recursive) {
  std::size_t removed = 0;
  winsim::WinError err = recursive ? reg::DeleteKeyTree(view, W(keyPath), &removed) : reg::DeleteKey(view, W(keyPath));
  // Error 5 can mean subkeys or the hive root, so a first subkey is looked up before --recursive
  // is suggested. If none is found, or the key is gone by now, the original error is reported
  // below.
  if (err == winsim::kErrorAccessDenied && !recursive) {
    reg::Key key;
    std::wstring sub;
    if (reg::OpenKey(W(keyPath), reg::kKeyRead | viewFlag, &key) == 0 && reg::EnumKey(key, 0, &sub) == 0)
      return kTool.Fail("key " + keyPath + " has subkeys (" + N(sub) + ", ...): pass --recursive to delete them too");
  }
  if (err) return Fail("delete of key " + keyPath, err, view);
  // DeleteKey gives no count, but its success means exactly one key went.
  if (!recursive) removed = 1;
  std::printf("deleted %s\\%s", HiveName(view), keyPath.c_str());
  // The count includes the key itself: 3 prints "its 2 subkeys", 2 prints "its 1 subkey".
  if (removed > 1) std::printf(" and its %zu subkey%s", removed - 1, removed == 2 ? "" : "s");
  std::printf("\n");
  return 0;
}

// Takes its arguments by value because a leading --view pair is cut off, after which args[0] is
// the command. Each branch checks its argument count and prepares the machine root only once the
// command line is accepted, so a bad one ends before any registry call.
int Run(std::vector<std::string> args) {
  std::string view = "64";
  if (args.size() >= 2 && args[0] == "--view") {
    view = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (view != "32" && view != "64" && view != "all") return kTool.BadCommandLine("not a view: " + view);
  if (args.empty()) return kTool.BadCommandLine("no command given");
  // "all" falls to the 64-bit view here, but that choice is not used: dump takes the text in view,
  // and other commands refuse "all" below.
  const reg::View regView = view == "32" ? reg::View::k32 : reg::View::k64;
  const std::uint32_t viewFlag = view == "32" ? reg::kKeyWow64_32Key : reg::kKeyWow64_64Key;
  // This refers into args, so args must not change from here on.
  const std::string& cmd = args[0];

  if (cmd == "dump" && args.size() <= 2) {
    if (!kTool.PrepareMachineRoot()) return winsim::cli::kExitFailure;
    return Dump(view, args.size() == 2 ? args[1] : std::string());
  }
  if (view == "all") return kTool.BadCommandLine("--view all is for dump only");

  if (cmd == "get" && (args.size() == 3 || (args.size() == 4 && args[3] == "--hex"))) {
    if (!kTool.PrepareMachineRoot()) return winsim::cli::kExitFailure;
    reg::Key key;
    if (auto err = reg::OpenKey(W(args[1]), reg::kKeyRead | viewFlag, &key))
      return Fail("open of key " + args[1], err, regView);
    std::uint32_t type = 0, size = 0;
    // With a null buffer this call only fetches the size; the second one copies the bytes.
    if (auto err = reg::QueryValue(key, W(args[2]), &type, nullptr, &size))
      return Fail("query of value " + args[2], err, regView);
    std::string data(size, '\0');
    if (auto err = reg::QueryValue(key, W(args[2]), &type, data.data(), &size))
      return Fail("query of value " + args[2], err, regView);
    // Another process may have shortened the value between the two queries, so the data is cut to
    // the size now reported. A value that grew fails the second query with 234 instead.
    data.resize(size);
    // --hex only changes how the data is shown; the type printed is still the stored one.
    std::string shown = args.size() == 4 ? reg::DisplayValue(reg::kRegBinary, data) : reg::DisplayValue(type, data);
    std::printf("%s %s\n", reg::TypeName(type).c_str(), shown.c_str());
    return 0;
  }
  if (cmd == "set" && args.size() >= 4) {
    // Type and data are parsed before the key is created, so input that does not fit leaves no
    // empty key behind.
    std::optional<std::uint32_t> type = reg::ParseTypeName(args[3]);
    if (!type) return kTool.BadCommandLine("not a value type: " + args[3]);
    std::vector<std::string> words(args.begin() + 4, args.end());
    std::optional<std::string> data;
    if (!words.empty() && words[0] == "--hex") {
      std::string joined;
      // The remaining words are joined without a separator, so bytes may be spread over several
      // arguments.
      for (size_t i = 1; i < words.size(); ++i) joined += words[i];
      data = reg::ParseHexBytes(joined);
    } else {
      data = reg::EncodeValue(*type, words);
    }
    if (!data) return kTool.BadCommandLine("data does not fit " + reg::TypeName(*type));
    if (!kTool.PrepareMachineRoot()) return winsim::cli::kExitFailure;
    reg::Key key;
    // Creates missing parents too. If SetValue then fails, the created keys stay.
    if (auto err = reg::CreateKey(W(args[1]), reg::kKeyWrite | viewFlag, &key))
      return Fail("create of key " + args[1], err, regView);
    if (auto err = reg::SetValue(key, W(args[2]), *type, data->data(), static_cast<std::uint32_t>(data->size())))
      return Fail("set of value " + args[2], err, regView);
    return 0;
  }
  if (cmd == "delete" && (args.size() == 2 || args.size() == 3)) {
    if (!kTool.PrepareMachineRoot()) return winsim::cli::kExitFailure;
    // A third argument of --recursive is taken as the switch, not as a value name; any other third
    // argument names a value.
    if (args.size() == 2 || args[2] == "--recursive") return Delete(args[1], regView, viewFlag, args.size() == 3);
    reg::Key key;
    if (auto err = reg::OpenKey(W(args[1]), reg::kKeySetValue | viewFlag, &key))
      return Fail("open of key " + args[1], err, regView);
    if (auto err = reg::DeleteValue(key, W(args[2]))) return Fail("delete of value " + args[2], err, regView);
    return 0;
  }
  // A known command with the wrong number of arguments passes its own branch and ends up here, so
  // the two messages are told apart by name.
  if (cmd != "get" && cmd != "set" && cmd != "delete" && cmd != "dump")
    return kTool.BadCommandLine("unknown command: " + cmd);
  return kTool.BadCommandLine("wrong arguments for " + cmd);
}

}  // namespace

int main(int argc, char** argv) { return kTool.Main(argc, argv, Run); }
