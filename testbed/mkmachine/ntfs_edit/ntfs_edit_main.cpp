// ntfs-edit IMAGE STEPS: applies a list of changes to an NTFS volume image through libntfs-3g (no
// mount). STEPS is a JSON file holding an array of steps, each an object with "op" and its members:
//   {"op": "mkdir", "path": "A\\B"}                      every missing folder of the path
//   {"op": "write", "path": "A\\f", "from": HOST_FILE}  create or replace the file's contents
//   {"op": "append", "path": "A\\f", "from": HOST_FILE}
//   {"op": "delete", "path": "A"}                        a file, or a folder and all below it
//   {"op": "rename", "path": "A\\f", "to": "B\\g"}
//   {"op": "times", "path": "A\\f", "created": T, "modified": T, "accessed": T}   FILETIME, each optional
//   {"op": "attributes", "path": "A\\f", "value": 6}      FILE_ATTRIBUTE_* bits
//   {"op": "lsn", "record": 40, "lsn": 12345}            set one file record's LSN
//   {"op": "files", "folder": "Bulk", "count": N, "per_folder": 1000, "size": 0}
//       N new files Bulk\dNNNNN\fNNNNNNN.txt in one step (NtfsBulkFiles; folder, per_folder and size
//       optional), for volumes with many files
// Large numbers (FILETIMEs, LSNs) may be given as decimal texts. Prints one line a step:
// "<index> <op> lsn <L> records <r,...>". Exit status 0 done, 2 a bad command line or step list (nothing
// changed), 1 a step that failed (the steps before it stay, the volume stays consistent).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "testbed/mkmachine/ntfs_edit/ntfs_image_editor.h"
#include "winsim/cli/command_line.h"
#include "winsim/json/json_parse.h"

namespace {

struct BadStep {
  std::string what;
};

const picojson::value* Member(const picojson::object& step, const char* name) {
  auto it = step.find(name);
  return it == step.end() ? nullptr : &it->second;
}

std::string Text(const picojson::object& step, const char* name) {
  const picojson::value* v = Member(step, name);
  if (!v || !v->is<std::string>()) throw BadStep{std::string("\"") + name + "\": a text is expected"};
  return v->get<std::string>();
}

std::optional<std::int64_t> Number(const picojson::object& step, const char* name) {
  const picojson::value* v = Member(step, name);
  if (!v) return std::nullopt;
  if (v->is<double>()) {
    const double d = v->get<double>();
    if (d >= -9007199254740992.0 && d <= 9007199254740992.0 && d == static_cast<double>(static_cast<std::int64_t>(d)))
      return static_cast<std::int64_t>(d);
  } else if (v->is<std::string>()) {
    const std::string& s = v->get<std::string>();
    std::size_t used = 0;
    try {
      const long long n = std::stoll(s, &used, 10);
      if (used == s.size()) return n;
    } catch (const std::exception&) {
    }
  }
  throw BadStep{std::string("\"") + name + "\": an integer is expected"};
}

std::string ReadFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw BadStep{"not a file: " + path};
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) throw BadStep{"cannot read " + path};
  return bytes;
}

// Runs one step; without an editor only checks it (members, readable source files).
std::string Run(testbed::NtfsImageEditor* editor, const picojson::object& step) {
  const std::string op = Text(step, "op");
  if (op == "mkdir") {
    const std::string path = Text(step, "path");
    return editor ? editor->MakeFolders(path) : std::string();
  }
  if (op == "write" || op == "append") {
    const std::string path = Text(step, "path");
    const std::string bytes = ReadFile(Text(step, "from"));
    if (!editor) return {};
    return op == "write" ? editor->WriteFile(path, bytes) : editor->AppendFile(path, bytes);
  }
  if (op == "delete") {
    const std::string path = Text(step, "path");
    return editor ? editor->Delete(path) : std::string();
  }
  if (op == "rename") {
    const std::string from = Text(step, "path"), to = Text(step, "to");
    return editor ? editor->Rename(from, to) : std::string();
  }
  if (op == "times") {
    testbed::NtfsFileTimes times;
    if (auto t = Number(step, "created")) times.created = static_cast<std::uint64_t>(*t);
    if (auto t = Number(step, "modified")) times.modified = static_cast<std::uint64_t>(*t);
    if (auto t = Number(step, "accessed")) times.accessed = static_cast<std::uint64_t>(*t);
    const std::string path = Text(step, "path");
    return editor ? editor->SetTimes(path, times) : std::string();
  }
  if (op == "attributes") {
    auto value = Number(step, "value");
    if (!value || *value < 0 || *value > 0xFFFFFFFFll) throw BadStep{"\"value\": attribute bits are expected"};
    const std::string path = Text(step, "path");
    return editor ? editor->SetAttributes(path, static_cast<std::uint32_t>(*value)) : std::string();
  }
  if (op == "lsn") {
    auto record = Number(step, "record");
    auto lsn = Number(step, "lsn");
    if (!record || *record < 0 || !lsn) throw BadStep{"\"record\" and \"lsn\" are expected"};
    return editor ? editor->SetRecordLsn(static_cast<std::uint64_t>(*record), *lsn) : std::string();
  }
  if (op == "files") {
    testbed::NtfsBulkFiles files;
    if (Member(step, "folder")) files.folder = Text(step, "folder");
    const auto count = Number(step, "count");
    if (!count || *count < 0) throw BadStep{"\"count\": a number of files is expected"};
    files.count = static_cast<std::uint64_t>(*count);
    if (const auto perFolder = Number(step, "per_folder")) {
      if (*perFolder < 1 || *perFolder > 0xFFFFFFFFll) throw BadStep{"\"per_folder\": at least 1 is expected"};
      files.perFolder = static_cast<std::uint32_t>(*perFolder);
    }
    if (const auto size = Number(step, "size")) {
      if (*size < 0 || *size > 0xFFFFFFFFll) throw BadStep{"\"size\": a byte count is expected"};
      files.size = static_cast<std::uint32_t>(*size);
    }
    return editor ? editor->AddFiles(files) : std::string();
  }
  throw BadStep{"unknown op \"" + op + "\""};
}

int Edit(const std::string& image, const std::string& stepsFile) {
  picojson::value doc;
  std::string text;
  try {
    text = ReadFile(stepsFile);
  } catch (const BadStep& e) {
    std::fprintf(stderr, "ntfs-edit: %s\n", e.what.c_str());
    return 2;
  }
  if (std::string error = winsim::json::Parse(text, doc); !error.empty() || !doc.is<picojson::array>()) {
    std::fprintf(stderr, "ntfs-edit: %s: %s\n", stepsFile.c_str(), error.empty() ? "an array of steps is expected" : error.c_str());
    return 2;
  }
  const picojson::array& steps = doc.get<picojson::array>();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    try {
      if (!steps[i].is<picojson::object>()) throw BadStep{"an object is expected"};
      Run(nullptr, steps[i].get<picojson::object>());
    } catch (const BadStep& e) {
      std::fprintf(stderr, "ntfs-edit: steps[%zu]: %s\n", i, e.what.c_str());
      return 2;
    }
  }
  std::string error;
  std::unique_ptr<testbed::NtfsImageEditor> editor = testbed::NtfsImageEditor::Open(image, &error);
  if (!editor) {
    std::fprintf(stderr, "ntfs-edit: %s\n", error.c_str());
    return 1;
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const picojson::object& step = steps[i].get<picojson::object>();
    try {
      error = Run(editor.get(), step);
    } catch (const BadStep& e) {  // a source file that went away after the check
      error = e.what;
    }
    if (!error.empty()) {
      std::fprintf(stderr, "ntfs-edit: steps[%zu] (%s): %s\n", i, Text(step, "op").c_str(), error.c_str());
      editor->Close();
      return 1;
    }
    std::string records;
    for (std::uint64_t r : editor->LastTouched()) {
      if (!records.empty()) records += ',';
      records += std::to_string(r);
    }
    std::printf("%zu %s lsn %lld records %s\n", i, Text(step, "op").c_str(),
                static_cast<long long>(editor->LastLsn()), records.empty() ? "-" : records.c_str());
  }
  if (error = editor->Close(); !error.empty()) {
    std::fprintf(stderr, "ntfs-edit: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const winsim::cli::Tool tool("ntfs-edit",
                               "usage: ntfs-edit IMAGE STEPS.json\n"
                               "Applies the steps of STEPS.json (mkdir, write, append, delete, rename, times, attributes,\n"
                               "lsn, files) to the NTFS volume image IMAGE and prints one line a step.\n");
  return tool.Main(argc, argv, [&](const std::vector<std::string>& args) {
    if (args.size() != 2) return tool.BadCommandLine("an IMAGE and a STEPS.json are wanted");
    return Edit(args[0], args[1]);
  });
}
