// The token request: posts the machine's registration id to the token service and returns the
// text values of the answer's token payload (its "data" object), such as "vault_url". Stateless
// functions; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

using TokenValues = std::map<std::string, std::string>;

// Used when the configured token URL is empty.
inline constexpr std::string_view kDefaultAuthTokenUrl = "https://auth.voduzo.com/auth/tokens";

// None on any failure (each is logged once). The URL must be https, since the registration id is a
// secret; any other URL is refused before anything is sent.
std::optional<TokenValues> RequestAuthToken(std::string_view registrationId, std::string_view tokenUrl);

// The value of "vault_url"; empty when the map has none.
std::string GetVaultUrl(const TokenValues& values);

