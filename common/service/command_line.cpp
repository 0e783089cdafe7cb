/*
 * Turns a service program's first argument into a command and, for debug, a run time, and widens
 * narrow arguments for entries that take wide ones.
 */
#include "common/service/command_line.h"

#include <exception>
#include <locale>
#include <string_view>

#include "common/text/text_convert.h"

ServiceCommandLine ParseServiceCommandLine(int argc, wchar_t** argv) {
  ServiceCommandLine line;
  // A missing, null or unprefixed argument leaves the defaults: run as the service.
  if (argc < 2 || argv[1] == nullptr || (argv[1][0] != L'-' && argv[1][0] != L'/')) return line;
  // The classic locale keeps the comparison independent of the user's language settings.
  const std::wstring option = ToLowerCopy(std::wstring_view(argv[1] + 1), std::locale::classic());
  if (option == L"install") line.command = ServiceCommand::kInstall;
  else if (option == L"remove") line.command = ServiceCommand::kRemove;
  else if (option == L"interactive") line.command = ServiceCommand::kInteractive;
  else if (option.starts_with(L"debug")) line.command = ServiceCommand::kDebug;
  else line.command = ServiceCommand::kUsage;
  if (line.command != ServiceCommand::kDebug) return line;

  // The digits after the first '=', read as a decimal number; a value past 32 bits saturates.
  const std::size_t equals = option.find(L'=');
  if (equals == std::wstring::npos) return line;
  std::uint64_t ms = 0;
  for (std::size_t i = equals + 1; i < option.size() && option[i] >= L'0' && option[i] <= L'9'; ++i) {
    ms = ms * 10 + static_cast<std::uint64_t>(option[i] - L'0');
    // Clamping after each digit keeps the next multiplication within 64 bits. For 99999999999 the
    // tenth digit gives 9999999999, cut to 4294967294, and the eleventh is cut again.
    if (ms > 0xFFFFFFFEull) ms = 0xFFFFFFFEull;
  }
  line.debugMilliseconds = static_cast<std::uint32_t>(ms);
  return line;
}

WideArguments::WideArguments(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    try {
      texts_.push_back(Utf8ToWide(argv[i]));
    } catch (const std::exception&) {
      texts_.emplace_back();  // an argument that is no UTF-8 is no option either
    }
  }
  // Pointers are taken only once texts_ is complete, because growing the vector can move short
  // strings and their characters.
  for (std::wstring& text : texts_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
}
