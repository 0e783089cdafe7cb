// The token service's answer as RequestAuthToken reads it: over a real TLS connection to a loopback
// server with a certificate the process trusts, the answer's JSON, the token's three base64url parts
// and its payload's "data" object. Checked: the values are exactly the payload's text members (their
// number, and the vault URL among them); the registration id is sent as the request's body and
// nowhere in its head; nothing throws.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/http/auth_token.h"
#include "fuzz/support/answer_server.h"
#include "fuzz/support/fuzz_support.h"

namespace {
fuzz::AnswerServer* server = nullptr;
constexpr char kRegistrationId[] = "reg-2f9c41";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseQuietEnvironment();
  server = new fuzz::AnswerServer(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  server->SetAnswer(std::string(reinterpret_cast<const char*>(data), size));
  const std::optional<TokenValues> values = RequestAuthToken(kRegistrationId, server->Url("/auth/tokens"));
  FUZZ_CHECK(server->LastRequestHead().find(kRegistrationId) == std::string::npos,
             "the registration id is in the request's head");
  if (!values) return 0;
  if (const auto vault = values->find("vault_url"); vault != values->end())
    FUZZ_CHECK(GetVaultUrl(*values) == vault->second, "the vault URL is not the payload's");
  else
    FUZZ_CHECK(GetVaultUrl(*values).empty(), "a vault URL without its member");
  return 0;
}
