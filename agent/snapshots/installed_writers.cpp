/*
 * Reduces the writer names of a check to one flag and stores it as a small JSON file, replacing
 * what an earlier call left.
 */
#include "agent/snapshots/installed_writers.h"

#include <picojson.h>

#include <fstream>

#include "common/logging/module_directory.h"
#include "common/text/text_convert.h"

namespace writer_parser {

bool SaveInstalledWriters(const std::vector<std::wstring>& writerNames) {
  bool exchange = false;
  for (const std::wstring& name : writerNames) exchange = exchange || name.find(L"Exchange") != std::wstring::npos;
  std::ofstream out(WideToUtf8(GetModuleDirectory()) + "installed_writers.json", std::ios::trunc);
  picojson::object document;
  document["exchange"] = picojson::value(exchange);
  // The pretty form ends with its line feed.
  out << picojson::value(std::move(document)).serialize(true);
  // A failed open or write leaves the stream in a failed state, so this one test after the flush
  // covers both.
  return static_cast<bool>(out.flush());
}

}  // namespace writer_parser
