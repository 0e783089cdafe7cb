/*
 * Cuts by bytes: 300 become 255, and 255 stay.
 */
#include "common/service/agent_exception.h"

std::string CutAgentExceptionText(std::string text) {
  if (text.size() > kAgentExceptionMaxChars) text.resize(kAgentExceptionMaxChars);
  return text;
}
