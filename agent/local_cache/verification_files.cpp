/*
 * Keeps a verification's progress as indented JSON, its statistics in the Thrift JSON protocol and
 * its block bitmaps as plain bytes. A save builds all bytes in memory and hands them to
 * WriteThroughTemp, which reports the step that failed; the state and statistics saves choose
 * their log line by it. A load checks that the file exists, reads it whole and returns nothing at
 * the first defect it rejects, so a caller does not get a half-filled record. Apart from the
 * logger made on first use, nothing is held between calls, and each load reads the disk again.
 */
#include "agent/local_cache/verification_files.h"

#include <picojson.h>
#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cerrno>
#include <exception>
#include <memory>

#include "agent/volume_model/control_files/control_file_names.h"
#include "common/logging/module_directory.h"
#include "common/text/text_convert.h"
#include "winsim/files/file_system.h"
#include "winsim/json/json_parse.h"
#include "winsim/paths/state_file.h"

namespace LocalCache {
namespace {

// The JSON protocol with a byte read that refuses a value outside a byte: the library's own read
// asserts on one, which would end the process over a damaged file. Skipping an unknown field reads
// through this class too.
class StoredJsonProtocol
    : public apache::thrift::protocol::TVirtualProtocol<StoredJsonProtocol, apache::thrift::protocol::TJSONProtocol> {
 public:
  explicit StoredJsonProtocol(std::shared_ptr<apache::thrift::transport::TTransport> transport)
      : TVirtualProtocol(std::move(transport)) {}

  // The value is read as 16 bits first, so that one too large for a byte can still be seen: 300
  // throws, while -128 and 127 pass. TVirtualProtocol sends calls made through the protocol's base
  // class here. The exception derives from std::exception, so LoadVerificationStats catches it and
  // logs a damaged file.
  uint32_t readByte(int8_t& byte) {
    int16_t wide = 0;
    const uint32_t read = TJSONProtocol::readI16(wide);
    if (wide < -128 || wide > 127)
      throw apache::thrift::protocol::TProtocolException(apache::thrift::protocol::TProtocolException::INVALID_DATA,
                                                         "a byte value out of range");
    byte = static_cast<int8_t>(wide);
    return read;
  }
};

std::string Bytes(const std::wstring& path) { return WideToUtf8(path); }

using winsim::ReplaceStep;

// Commits `bytes` to `target` through "<target>.temp"; the step that failed, if any.
ReplaceStep WriteThroughTemp(const std::wstring& target, std::string_view bytes) {
  // The temporary file lies in the target's folder, so the rename stays on one file system and can
  // replace the old file in one step.
  return winsim::ReplaceFileWhole(Bytes(target), bytes, {.temp = Bytes(target) + ".temp"}).failed;
}

// The whole file through the file seam; none when it cannot be opened or read.
std::optional<std::string> ReadFile(const std::wstring& path) {
  winsim::FileSystem& files = winsim::CurrentFileSystem();
  winsim::UniqueFd file;
  if (files.Open(Bytes(path), winsim::OpenOptions{}, &file) != 0) return std::nullopt;
  std::string bytes;
  char chunk[65536];
  // Each read starts at the number of bytes gathered so far, so short reads are harmless, and only
  // a read of zero bytes ends the file. With full reads a file of 70000 bytes takes 65536, then
  // 4464, then 0. An error discards everything read before it, so a partial text cannot pass for
  // the whole one.
  for (;;) {
    std::size_t done = 0;
    if (files.ReadAt(file.get(), chunk, sizeof chunk, bytes.size(), &done) != 0) return std::nullopt;
    if (done == 0) return bytes;
    bytes.append(chunk, done);
  }
}

// Any error from Stat counts as absent, not only a missing file.
bool Exists(const std::wstring& path) {
  winsim::FileStatus status;
  return winsim::CurrentFileSystem().Stat(Bytes(path), &status) == 0;
}

// As used in these log lines, %S takes UTF-8 text and %s takes wide text, so the paths are
// converted first.
void LogRenameFailure(const std::wstring& target) {
  VerifyLog(kLogCritical, L"Failed to rename file \"%S\" to \"%S\".\r\n", Bytes(target + L".temp"), Bytes(target));
}

// JSON numbers are held as doubles, which are exact for whole numbers up to 2^53. Above that a
// count may be rounded: 9007199254740993 becomes 9007199254740992.
picojson::value Number(std::uint64_t value) { return picojson::value(static_cast<double>(value)); }

// Brings any number from the file into range, because casting a double that does not fit an
// unsigned integer is undefined. A fraction is cut off, so 12.7 gives 12.
std::uint64_t ToUnsigned(const picojson::value& value) {
  const double number = value.get<double>();
  // Written as a negation so that NaN, which fails every comparison, ends up here together with
  // zero and negative numbers.
  if (!(number > 0)) return 0;
  // The limit is 2^64, one more than UINT64_MAX, and a double can hold it exactly. A number at or
  // above it gives UINT64_MAX.
  if (number >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(number);
}

// Reads one volume entry; none after its line.
std::optional<VolumeVerificationState> ReadVolumeState(const picojson::value& element) {
  if (!element.is<picojson::object>()) {
    VerifyLog(kLogCritical, L"Failed to load verification state. volume_state is not an object.\r\n");
    return std::nullopt;
  }
  const picojson::object& o = element.get<picojson::object>();
  // Gives null for an absent member, so absence and a wrong type can share one test and one log
  // line. The pointers lead into the caller's element and stay valid while that lives.
  auto member = [&](const char* name) -> const picojson::value* {
    auto it = o.find(name);
    return it == o.end() ? nullptr : &it->second;
  };
  VolumeVerificationState volume;
  const picojson::value* id = member("id");
  if (id == nullptr || !id->is<std::string>()) {
    VerifyLog(kLogCritical, L"Failed to load verification state. id is not a string.\r\n");
    return std::nullopt;
  }
  volume.id = id->get<std::string>();
  const picojson::value* object = member("object");
  if (object == nullptr || !object->is<std::string>()) {
    VerifyLog(kLogCritical, L"Failed to load verification state. object is not a string.\r\n");
    return std::nullopt;
  }
  // The id stays UTF-8, but the object is kept as wide text. If the conversion throws, the entry
  // is refused with the same line as a wrong type, and the exception does not reach the caller.
  try {
    volume.object = Utf8ToWide(object->get<std::string>());
  } catch (const std::exception&) {
    VerifyLog(kLogCritical, L"Failed to load verification state. object is not a string.\r\n");
    return std::nullopt;
  }
  // Each row ties a member name to its log line and to the field of the local volume it fills. The
  // rows are checked in order, so with several bad counts only the first is logged.
  struct Count {
    const char* name;
    const wchar_t* line;
    std::uint64_t* into;
  } counts[] = {
      {"blocks_total", L"Failed to load verification state. blocks_total is not a number.\r\n", &volume.blocks_total},
      {"blocks_verified", L"Failed to load verification state. blocks_verified is not a number.\r\n",
       &volume.blocks_verified},
      {"number_of_used_blocks", L"Failed to load verification state. number_of_used_blocks is not a number.\r\n",
       &volume.number_of_used_blocks},
      {"number_of_used_blocks_in_local_cache",
       L"Failed to load verification state. number_of_used_blocks_in_local_cache is not a number.\r\n",
       &volume.number_of_used_blocks_in_local_cache},
  };
  for (const Count& count : counts) {
    const picojson::value* value = member(count.name);
    // The type test takes 12 and 12.0 alike but refuses the text "12".
    if (value == nullptr || !value->is<double>()) {
      VerifyLog(kLogCritical, voduzo::RuntimeFormat(count.line));
      return std::nullopt;
    }
    *count.into = ToUnsigned(*value);
  }
  return volume;
}

}  // namespace

CNewLogger& VerificationLog() {
  // C++ runs this initialiser once, even when several threads make the first call together. The
  // first call also opens the log file.
  static CNewLogger* const logger = [] {
    auto* made = new CNewLogger(kChannelLocalCacheVerification);  // kept for the life of the process
    made->OpenFile();
    return made;
  }();
  return *logger;
}

std::wstring VerificationStatePath() { return GetModuleDirectory() + kVerificationStateFileName; }
std::wstring VerificationStatsPath() { return GetModuleDirectory() + kVerificationStatsFileName; }

// A picojson object is a sorted map, so the keys are written in alphabetical order whatever the
// order of the assignments here; is_finished comes first. The argument true of serialize asks for
// indented text.
std::string SerializeVerificationState(const LocalCacheVerificationState& state) {
  picojson::array volumes;
  for (const VolumeVerificationState& volume : state.volumes_state) {
    picojson::object o;
    o["id"] = picojson::value(volume.id);
    o["object"] = picojson::value(WideToUtf8(volume.object));
    o["blocks_total"] = Number(volume.blocks_total);
    o["blocks_verified"] = Number(volume.blocks_verified);
    o["number_of_used_blocks"] = Number(volume.number_of_used_blocks);
    o["number_of_used_blocks_in_local_cache"] = Number(volume.number_of_used_blocks_in_local_cache);
    volumes.emplace_back(o);
  }
  picojson::object root;
  root["system_uuid"] = picojson::value(state.system_uuid);
  root["is_finished"] = picojson::value(state.is_finished);
  root["verification_start_time_s"] = Number(state.verification_start_time_s);
  root["volumes_state"] = picojson::value(volumes);
  return picojson::value(root).serialize(true);
}

bool SaveVerificationState(const LocalCacheVerificationState& state) {
  const std::wstring path = VerificationStatePath();
  // The previous state file stays in place unless all steps succeed, and each failure has its own
  // line.
  switch (WriteThroughTemp(path, SerializeVerificationState(state))) {
    case ReplaceStep::kOpen:
      VerifyLog(kLogCritical, L"Failed to write verification state to file \"%S\"\r\n", Bytes(path + L".temp"));
      return false;
    case ReplaceStep::kWrite:
    case ReplaceStep::kSync:
      VerifyLog(kLogCritical, L"Failed to write verification state to file, it isn't \"good\" \"%S\"\r\n",
                Bytes(path + L".temp"));
      return false;
    case ReplaceStep::kRename:
      // The bytes were complete before the rename failed, so the line about the saved temporary
      // file comes first and the rename error follows it. A full success logs that same line
      // alone, also with the temporary name.
      VerifyLogRaw(L"Verification state was saved to file \"%S\"\r\n", Bytes(path + L".temp"));
      LogRenameFailure(path);
      return false;
    case ReplaceStep::kNone:
      break;
  }
  VerifyLogRaw(L"Verification state was saved to file \"%S\"\r\n", Bytes(path + L".temp"));
  return true;
}

// Checks the members in a fixed order and stops at the first bad one, so at most one reason is
// logged per load.
OptionalVerificationState LoadVerificationState() {
  const std::wstring path = VerificationStatePath();
  if (!Exists(path)) {
    VerifyLogRaw(
        L"Failed to load verification state. LocalCache verification state file does not exist at \"%S\"\r\n",
        Bytes(path));
    return std::nullopt;
  }
  const std::optional<std::string> text = ReadFile(path);
  picojson::value root;
  // Parse returns an error text that is empty on success. A file that could not be read gets a
  // text of its own and takes the same way out, so text is not dereferenced when it holds nothing.
  const std::string error = text ? winsim::json::Parse(*text, root) : std::string("the file cannot be read");
  if (!error.empty()) {
    VerifyLog(kLogCritical, L"Failed to load verification state. Failed to parse JSON file: \"%S\".\r\n", error);
    return std::nullopt;
  }
  if (!root.is<picojson::object>()) {
    VerifyLog(kLogCritical, L"Failed to load verification state. JSON root is not an object.\r\n");
    return std::nullopt;
  }
  const picojson::object& o = root.get<picojson::object>();
  auto member = [&](const char* name) -> const picojson::value* {
    auto it = o.find(name);
    return it == o.end() ? nullptr : &it->second;
  };
  LocalCacheVerificationState state;
  const picojson::value* system = member("system_uuid");
  if (system == nullptr || !system->is<std::string>()) {
    VerifyLog(kLogCritical, L"Failed to load verification state. system_uuid is not a string.\r\n");
    return std::nullopt;
  }
  state.system_uuid = system->get<std::string>();
  const picojson::value* finished = member("is_finished");
  // The flag is the one lenient member: if it is missing or not a boolean it reads as false, which
  // makes the verification count as unfinished. The order of the tests keeps a null pointer from
  // being used.
  state.is_finished = finished != nullptr && finished->is<bool>() && finished->get<bool>();
  const picojson::value* start = member("verification_start_time_s");
  if (start == nullptr || !start->is<double>()) {
    VerifyLog(kLogCritical, L"Failed to load verification state. verification_start_time_s is not a number.\r\n");
    return std::nullopt;
  }
  state.verification_start_time_s = ToUnsigned(*start);
  const picojson::value* volumes = member("volumes_state");
  if (volumes == nullptr || !volumes->is<picojson::array>()) {
    VerifyLog(kLogCritical, L"Failed to load verification state. volumes_state is not an array.\r\n");
    return std::nullopt;
  }
  for (const picojson::value& element : volumes->get<picojson::array>()) {
    std::optional<VolumeVerificationState> volume = ReadVolumeState(element);
    // One bad volume rejects the whole state, including the volumes already read. ReadVolumeState
    // has logged the reason by then.
    if (!volume) return std::nullopt;
    state.volumes_state.push_back(std::move(*volume));
  }
  return state;
}

// A state that is missing or cannot be loaded gives the same answer as an unfinished one, and the
// load logs its reason on each call.
bool IsLastVerificationFinished() {
  const OptionalVerificationState state = LoadVerificationState();
  return state && state->is_finished;
}

bool RemoveVerificationStateFile() {
  const int error = winsim::CurrentFileSystem().Unlink(Bytes(VerificationStatePath()));
  // A file that was not there counts as removed, so calling this twice succeeds both times.
  if (error == 0 || error == ENOENT) return true;
  VerifyLog(kLogCritical, L"Failed to remove LocalCache verification state file.\r\n");
  return false;
}

OptionalVerificationStats LoadVerificationStats() {
  const std::wstring path = VerificationStatsPath();
  if (!Exists(path)) {
    VerifyLog(kLogCritical, L"LocalCache verification stats file does not exist at \"%s\"\r\n", path);
    return std::nullopt;
  }
  try {
    const std::optional<std::string> bytes = ReadFile(path);
    // Thrown so that an unreadable file ends in the catch below and gets the same kind of line as
    // a damaged one.
    if (!bytes) throw std::runtime_error("the file cannot be read");
    // The buffer only looks at the bytes and makes no copy, so they must outlive it. They do,
    // being declared first and destroyed last. The const_cast merely satisfies the constructor, as
    // the buffer is only read from.
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
        reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes->data())), static_cast<std::uint32_t>(bytes->size()));
    StoredJsonProtocol protocol(buffer);
    rezeze::LocalCacheVerificationStats stats;
    stats.read(&protocol);
    // A text ends at its first NUL: the protocol writes one escaped and reads the escape back as
    // nothing, so a text holding one would not load back as itself once saved again.
    for (std::string* text : {&stats.errorMessage, &stats.internalErrorDetails})
      if (const std::size_t nul = text->find('\0'); nul != std::string::npos) text->resize(nul);
    return stats;
  } catch (const std::exception& e) {
    VerifyLog(kLogCritical, L"Failed to deserialize verification stats: \"%S\".\r\n", std::string(e.what()));
    return std::nullopt;
  }
}

bool SaveVerificationStats(const rezeze::LocalCacheVerificationStats& stats) {
  const std::wstring path = VerificationStatsPath();
  std::string bytes;
  try {
    // The record is written to memory first, so an exception from Thrift is logged before any file
    // has been touched.
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    apache::thrift::protocol::TJSONProtocol protocol(buffer);
    stats.write(&protocol);
    bytes = buffer->getBufferAsString();
  } catch (const std::exception& e) {
    VerifyLog(kLogCritical, L"Failed to save verification stats: \"%S\".\r\n", std::string(e.what()));
    return false;
  }
  // Open, write and sync failures share one line here, unlike in SaveVerificationState. Only the
  // rename is told apart.
  switch (WriteThroughTemp(path, bytes)) {
    case ReplaceStep::kOpen:
    case ReplaceStep::kWrite:
    case ReplaceStep::kSync:
      VerifyLog(kLogCritical, L"Failed to save verification stats: \"%S\".\r\n",
                "cannot write " + Bytes(path + L".temp"));
      return false;
    case ReplaceStep::kRename:
      LogRenameFailure(path);
      return false;
    case ReplaceStep::kNone:
      return true;
  }
  return true;
}

// MakeControlFileBase takes the volume first and the system second, the reverse of the parameters
// here. Both are strings, so a swap would compile and give a wrong file name.
std::wstring GetUsedBlocksBitmapPath(const std::string& systemId, const std::string& volumeId) {
  return MakeControlFilePath(MakeControlFileBase(Utf8ToWide(volumeId), Utf8ToWide(systemId)),
                             kVerificationBitmapKinds[0]);
}

std::wstring GetTempMissingBlocksBitmapPath(const std::string& systemId, const std::string& volumeId) {
  return MakeControlFilePath(MakeControlFileBase(Utf8ToWide(volumeId), Utf8ToWide(systemId)),
                             kVerificationBitmapKinds[1]);
}

std::wstring GetMissingBlocksBitmapPath(const std::string& systemId, const std::string& volumeId) {
  return MakeControlFilePath(MakeControlFileBase(Utf8ToWide(volumeId), Utf8ToWide(systemId)),
                             kVerificationBitmapKinds[2]);
}

// Callers may index the result: 0 is the used blocks, 1 the temporary missing blocks and 2 the
// missing blocks.
std::vector<std::wstring> GetVerificationBitmapPaths(const std::string& systemId, const std::string& volumeId) {
  return {GetUsedBlocksBitmapPath(systemId, volumeId), GetTempMissingBlocksBitmapPath(systemId, volumeId),
          GetMissingBlocksBitmapPath(systemId, volumeId)};
}

// Logs nothing itself: an exception while the bytes are made, a bitmap that gives none and a
// failed file step all come back as false. In the first two cases the existing file is not
// touched.
bool SaveBitmapFile(const CChunkBitmap& bitmap, const std::wstring& path) {
  std::optional<std::string> bytes;
  try {
    bytes = bitmap.FileBytes();
  } catch (...) {
    return false;
  }
  return bytes && WriteThroughTemp(path, *bytes) == ReplaceStep::kNone;
}

// Deletes only the final missing blocks bitmap of each volume; the used blocks and temporary files
// stay.
void DeleteMissingBlocksBitmaps(const std::string& systemId, const std::vector<VolumeEx>& volumes) {
  for (const VolumeEx& volume : volumes) {
    VerifyLogRaw(L"Deleting LocalCache missing blocks bitmap for volume \"%S\"\r\n", volume.volume.uuid);
    // The result is ignored, so a volume without such a file does not keep the next ones from
    // being handled.
    winsim::CurrentFileSystem().Unlink(Bytes(GetMissingBlocksBitmapPath(systemId, volume.volume.uuid)));
  }
}

}  // namespace LocalCache
