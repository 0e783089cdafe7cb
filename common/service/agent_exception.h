// AgentException: the agent's exception for failures that abort an operation, with a printf-style
// message (Windows runtime conventions: in a narrow format "%s" is narrow text, "%S" wide). Values;
// safe to copy between threads.
#pragma once

#include <exception>
#include <string>

#include "common/format/win_format.h"

class AgentException : public std::exception {
 public:
  explicit AgentException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Longest message RaiseAgentException keeps; longer text is cut (which may split a UTF-8 sequence).
inline constexpr std::size_t kAgentExceptionMaxChars = 255;

std::string CutAgentExceptionText(std::string text);

// Throws AgentException with the formatted message, cut to 255 characters.
template <class... Args>
[[noreturn]] void RaiseAgentException(voduzo::NFormatString<Args...> format, const Args&... args) {
  throw AgentException(CutAgentExceptionText(voduzo::WinFormat(format, args...)));
}
