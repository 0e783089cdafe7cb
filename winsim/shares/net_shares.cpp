/*
 * Keeps shares, mapped drives, live connections and a call log as line-based text files in one
 * state directory, and answers connection calls from them. Functions that touch these files take
 * one file lock first, exclusive to change and shared to read, then load a whole file, work on it
 * in memory and write it back. AddNetConnection finds the share for a remote name, decides the
 * result and notes a success in "connected". CancelNetConnection and ResolveConnectedShare look
 * there by the normalised server and share. Both connecting and cancelling end by adding a line to
 * "calls".
 */
#include "winsim/shares/net_shares.h"

#include <openssl/evp.h>

#include <algorithm>
#include <sstream>

#include "winsim/messages/system_error.h"
#include "winsim/paths/machine_root.h"
#include "winsim/paths/state_file.h"
#include "winsim/text/utf.h"

namespace winsim {
namespace {

namespace fs = std::filesystem;

// Files below MachineRoot()/net: "shares" (one share a line), "drives", "connected", "calls".
fs::path NetDir() { return StateDir("net"); }
// One lock covers all four files, so a call that changes several of them is a single step to other
// processes. The helpers below do not take it themselves; their callers must hold it.
fs::path LockPath() { return NetDir() / "lock"; }

// The result is lower-case hex, so it holds no tab and can never equal "-". That is why Encode
// writes it without passing it through Hex.
std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Lower case with '/' read as '\', so prefixes compare as Windows compares them.
std::string Normalize(std::string_view text) {
  // Only A-Z are folded, so the bytes of other UTF-8 characters pass unchanged. Trailing
  // backslashes are cut while more than two characters remain: "//SRV/Data/" becomes "\\srv\data",
  // but a bare "\\" stays.
  std::string out(text);
  for (auto& c : out) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  while (out.size() > 2 && out.back() == '\\') out.pop_back();
  return out;
}

// Fields are separated by tabs; texts are hex-encoded so no value can break the format.
std::string Hex(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The leading "x" keeps an empty text from becoming an empty field and sets it apart from "-",
  // which stands for no value. "ab" becomes "x6162".
  std::string out = "x";
  for (unsigned char c : text) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Unhex(std::string_view text) {
  std::string out;
  // Starts at 1 to step over the "x", then takes two digits at a time: "x6162" gives "61" at 1 and
  // "62" at 3.
  for (size_t i = 1; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// None becomes "-" and an empty text becomes "x", so a null user and an empty user stay different
// after a reload.
std::string OptHex(const std::optional<std::string>& v) { return v ? Hex(*v) : std::string("-"); }
std::optional<std::string> OptUnhex(std::string_view v) {
  if (v == "-") return std::nullopt;
  return Unhex(v);
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string field;
  while (std::getline(ss, field, '\t')) out.push_back(field);
  return out;
}

std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> out;
  // A file that cannot be read counts as an empty table, which is the normal state before the
  // first write. Empty lines are dropped, so callers may look at the first character of a line
  // unchecked.
  auto text = ReadWholeFile(file);
  if (!text) return out;
  std::stringstream ss(*text);
  std::string line;
  while (std::getline(ss, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

void WriteLines(const fs::path& file, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  ReplaceFileAtomically(file, text, 0600);
}

// The form of a share on disk. The UNC text is kept as given and normalised at each comparison;
// the password exists here only as its digest.
struct StoredShare {
  std::string unc;
  fs::path folder;
  std::optional<std::string> user;
  std::optional<std::string> password_sha256;
  std::vector<WinError> scripted;
};

// Writes five fields: UNC, folder, user, digest, results. Scripted results 53 and 0 end the line
// as "53,0", and none as "-", because SplitTabs would not see an empty last field.
std::string Encode(const StoredShare& s) {
  std::string scripted;
  for (auto r : s.scripted) {
    if (!scripted.empty()) scripted += ',';
    scripted += std::to_string(r);
  }
  return Hex(s.unc) + "\t" + Hex(s.folder.string()) + "\t" + OptHex(s.user) + "\t" +
         (s.password_sha256 ? *s.password_sha256 : std::string("-")) + "\t" + (scripted.empty() ? "-" : scripted);
}

std::optional<StoredShare> Decode(const std::string& line) {
  auto f = SplitTabs(line);
  // A line without exactly five fields is skipped by LoadShares, and so is gone from the file
  // after the next SaveShares.
  if (f.size() != 5) return std::nullopt;
  StoredShare s{Unhex(f[0]), Unhex(f[1]), OptUnhex(f[2]), std::nullopt, {}};
  if (f[3] != "-") s.password_sha256 = f[3];
  if (f[4] != "-") {
    std::stringstream ss(f[4]);
    std::string v;
    while (std::getline(ss, v, ',')) s.scripted.push_back(static_cast<WinError>(std::stoul(v)));
  }
  return s;
}

std::vector<StoredShare> LoadShares() {
  std::vector<StoredShare> out;
  for (const auto& l : Lines(NetDir() / "shares"))
    if (auto s = Decode(l)) out.push_back(std::move(*s));
  return out;
}

void SaveShares(const std::vector<StoredShare>& shares) {
  std::vector<std::string> lines;
  for (const auto& s : shares) lines.push_back(Encode(s));
  WriteLines(NetDir() / "shares", lines);
}

std::optional<std::string> ToUtf8(const char16_t* text) {
  // Null stays distinct from an empty text, which the call log and the credential check depend on.
  if (text == nullptr) return std::nullopt;
  try {
    return WideToUtf8(Utf16ToWide(text));
  } catch (const TextCodecError&) {
    // Text that cannot be converted becomes a single U+FFFD as a whole, so the call still runs and
    // is logged.
    return std::string("\xEF\xBF\xBD");
  }
}

std::u16string ToUtf16(std::string_view text) {
  try {
    return WideToUtf16(Utf8ToWide(text));
  } catch (const TextCodecError&) {
    return u"\uFFFD";
  }
}

// "\\server\share" of a UNC path text, normalised; empty when it has no share part.
std::string ShareRoot(std::string_view unc) {
  std::string n = Normalize(unc);
  if (n.size() < 3 || n[0] != '\\' || n[1] != '\\') return {};
  size_t server_end = n.find('\\', 2);
  if (server_end == std::string::npos || server_end == 2) return {};
  // For "\\srv\data\store" the server ends at 5 and the share at 10, giving "\\srv\data". With
  // nothing below the share the search finds no end and substr takes the rest.
  size_t share_end = n.find('\\', server_end + 1);
  std::string root = n.substr(0, share_end);
  // Rejects an empty share name, as in "\\srv\\x", where the root would end right after the
  // server's backslash.
  return root.size() > server_end + 1 ? root : std::string();
}

// Reads the log, appends and rewrites it, so the exclusive lock must be held or two callers could
// lose a line. The password is written as its SecretState number only.
void RecordCall(const NetConnectCall& call) {
  std::string line = Hex(call.remote) + "\t" + OptHex(call.user) + "\t" +
                     std::to_string(static_cast<int>(call.password)) + "\t" + std::to_string(call.type) + "\t" +
                     std::to_string(call.flags) + "\t" + (call.local_name ? "1" : "0") + "\t" +
                     std::to_string(call.result) + "\t" + (call.kind == NetCallKind::kCancel ? "cancel" : "connect");
  auto lines = Lines(NetDir() / "calls");
  lines.push_back(line);
  WriteLines(NetDir() / "calls", lines);
}

}  // namespace

void AddNetShare(const NetShare& share) {
  FileLock lock(LockPath(), FileLock::Mode::kExclusive);
  auto shares = LoadShares();
  std::string key = Normalize(share.unc);
  // Removing the old entry first keeps one share for each normalised prefix. "connected" is not
  // touched, so a share replaced while connected resolves to its new folder.
  shares.erase(std::remove_if(shares.begin(), shares.end(), [&](const StoredShare& s) { return Normalize(s.unc) == key; }),
               shares.end());
  StoredShare stored{share.unc, share.folder, share.user, std::nullopt, share.scripted};
  if (share.password) stored.password_sha256 = Sha256Hex(*share.password);
  shares.push_back(std::move(stored));
  SaveShares(shares);
}

void MapNetworkDrive(char letter, std::string_view unc) {
  FileLock lock(LockPath(), FileLock::Mode::kExclusive);
  auto lines = Lines(NetDir() / "drives");
  // Stored in lower case ('Z' is 90, plus 32 gives 'z'), the form PathIsNetworkPath has after
  // Normalize.
  char l = static_cast<char>(letter >= 'A' && letter <= 'Z' ? letter + 32 : letter);
  lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const std::string& s) { return s[0] == l; }), lines.end());
  lines.push_back(std::string(1, l) + "\t" + Hex(unc));
  WriteLines(NetDir() / "drives", lines);
}

void ClearNetShares() {
  FileLock lock(LockPath(), FileLock::Mode::kExclusive);
  // The lock file is not in the list because it is held during this loop. The error code is
  // ignored so that a file not yet written does not stop the others.
  for (const char* f : {"shares", "drives", "connected", "calls"}) {
    std::error_code ec;
    fs::remove(NetDir() / f, ec);
  }
}

bool PathIsNetworkPath(std::u16string_view path) {
  std::string text = ToUtf8(std::u16string(path).c_str()).value_or("");
  std::string n = Normalize(text);
  if (n.size() >= 2 && n[0] == '\\' && n[1] == '\\') return true;
  if (n.size() >= 2 && n[1] == ':' && n[0] >= 'a' && n[0] <= 'z') {
    // Only a drive-letter path needs the table; UNC paths were answered above without the lock.
    FileLock lock(LockPath(), FileLock::Mode::kShared);
    for (const auto& l : Lines(NetDir() / "drives"))
      if (l[0] == n[0]) return true;
  }
  return false;
}

WinError AddNetConnection(const NetResource& resource, const char16_t* password, const char16_t* user,
                          std::uint32_t flags) {
  // Exclusive even for a call that fails, since each call adds to the log. Holding it throughout
  // also lets only one caller take a given scripted result.
  FileLock lock(LockPath(), FileLock::Mode::kExclusive);
  NetConnectCall call;
  call.remote = ToUtf8(resource.remote_name).value_or("");
  call.user = ToUtf8(user);
  call.password = password == nullptr ? SecretState::kAbsent : (*password == 0 ? SecretState::kEmpty : SecretState::kGiven);
  call.type = resource.type;
  call.flags = flags;
  call.local_name = resource.local_name != nullptr;

  auto shares = LoadShares();
  std::string remote = Normalize(call.remote);
  StoredShare* match = nullptr;
  for (auto& s : shares) {
    std::string prefix = Normalize(s.unc);
    // The prefix must end at a backslash, so "\\srv\data2" does not match the share "\\srv\data".
    bool prefix_match = remote == prefix || (remote.rfind(prefix, 0) == 0 && remote[prefix.size()] == '\\');
    // The longest prefix wins whatever the table order: "\\srv\data\store\a" picks
    // "\\srv\data\store" over "\\srv\data".
    if (prefix_match && (!match || prefix.size() > Normalize(match->unc).size())) match = &s;
  }

  if (resource.remote_name == nullptr || match == nullptr) {
    call.result = kErrorBadNetName;
  } else if (!match->scripted.empty()) {
    // Scripted results come before any credential check. With {53, 0} the first call returns 53,
    // the second 0, and the third is checked normally; the shortened list is saved each time.
    call.result = match->scripted.front();
    match->scripted.erase(match->scripted.begin());
    SaveShares(shares);
  } else if (match->user && (!call.user || *call.user != *match->user)) {
    // The user must match exactly, case included, and a null user fails when one is expected.
    call.result = kErrorLogonFailure;
  } else if (match->password_sha256 &&
             (password == nullptr || Sha256Hex(ToUtf8(password).value_or("")) != *match->password_sha256)) {
    call.result = kErrorLogonFailure;
  } else {
    call.result = kErrorSuccess;
  }
  // A scripted 0 connects the share too. The key is the share's own prefix, not the longer remote
  // name, and is added once because a cancel erases a single entry.
  if (call.result == kErrorSuccess && match != nullptr) {
    auto connected = Lines(NetDir() / "connected");
    std::string key = Hex(Normalize(match->unc));
    if (std::find(connected.begin(), connected.end(), key) == connected.end()) {
      connected.push_back(key);
      WriteLines(NetDir() / "connected", connected);
    }
  }
  RecordCall(call);
  return call.result;
}

WinError CancelNetConnection(const char16_t* name, std::uint32_t flags, bool) {
  FileLock lock(LockPath(), FileLock::Mode::kExclusive);
  NetConnectCall call;
  call.kind = NetCallKind::kCancel;
  call.remote = ToUtf8(name).value_or("");
  call.flags = flags;
  const std::string root = ShareRoot(call.remote);
  auto connected = Lines(NetDir() / "connected");
  // A name without a share part goes straight to "not found" and gets 2250.
  const auto it = root.empty() ? connected.end() : std::find(connected.begin(), connected.end(), Hex(root));
  if (it == connected.end()) {
    call.result = kErrorNotConnected;
  } else {
    connected.erase(it);
    WriteLines(NetDir() / "connected", connected);
    call.result = kErrorSuccess;
  }
  RecordCall(call);
  return call.result;
}

std::u16string NetSystemMessage(WinError code) {
  const char* text = nullptr;
  switch (code) {
    case 53: text = "The network path was not found."; break;
    case 54: text = "The network is busy."; break;
    case 64: text = "The specified network name is no longer available."; break;
    case 65: text = "Network access is denied."; break;
    case 67: text = "The network name cannot be found."; break;
    case 86: text = "The specified network password is not correct."; break;
    case 1219:
      text = "Multiple connections to a server or shared resource by the same user, using more than one user "
             "name, are not allowed. Disconnect all previous connections to the server or shared resource and "
             "try again.";
      break;
    case 1326: text = "The user name or password is incorrect."; break;
    case 1327: text = "Account restrictions are preventing this user from signing in."; break;
    case 1330: text = "The password for this account has expired."; break;
    case 1331: text = "This user can't sign in because this account is currently disabled."; break;
    case 1909: text = "The referenced account is currently locked out and may not be logged on to."; break;
    default: {
      // This text is returned without adding a line end; the fixed texts above get theirs at the
      // bottom.
      std::wstring system = SystemMessageText(code);
      return system.empty() ? std::u16string() : WideToUtf16(system);
    }
  }
  return ToUtf16(std::string(text) + "\r\n");
}

std::vector<NetConnectCall> NetConnectCalls() {
  FileLock lock(LockPath(), FileLock::Mode::kShared);
  std::vector<NetConnectCall> out;
  for (const auto& l : Lines(NetDir() / "calls")) {
    auto f = SplitTabs(l);
    if (f.size() != 8) continue;
    NetConnectCall c;
    c.kind = f[7] == "cancel" ? NetCallKind::kCancel : NetCallKind::kConnect;
    c.remote = Unhex(f[0]);
    c.user = OptUnhex(f[1]);
    // Relies on the order of SecretState: 0 absent, 1 empty, 2 given. Reordering the enum would
    // change the meaning of existing logs.
    c.password = static_cast<SecretState>(std::stoi(f[2]));
    c.type = static_cast<std::uint32_t>(std::stoul(f[3]));
    c.flags = static_cast<std::uint32_t>(std::stoul(f[4]));
    c.local_name = f[5] == "1";
    c.result = static_cast<WinError>(std::stoul(f[6]));
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<fs::path> ResolveConnectedShare(std::string_view server, std::string_view share) {
  FileLock lock(LockPath(), FileLock::Mode::kShared);
  std::string root = ShareRoot("\\\\" + std::string(server) + "\\" + std::string(share));
  auto connected = Lines(NetDir() / "connected");
  // Being in the table is not enough; the share must be connected before its folder is given out.
  if (std::find(connected.begin(), connected.end(), Hex(root)) == connected.end()) return std::nullopt;
  for (const auto& s : LoadShares())
    if (Normalize(s.unc) == root) return s.folder;
  return std::nullopt;
}

}  // namespace winsim
