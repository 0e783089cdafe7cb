/*
 * Posts a registration id to the token service as JSON and unpacks the string values under "data"
 * from the payload of the token that comes back. Data narrows step by step: the answer is parsed
 * as JSON, its "token" text is cut at the dots and decoded, and the decoded payload is parsed
 * again for its members. A step that finds the wrong shape logs or returns at once, so a caller
 * gets either a map, possibly empty, or no value.
 */
#include "common/http/auth_token.h"

#include <stdexcept>

#include "common/format/win_format.h"
#include "common/http/http_requestor.h"
#include "common/http/json_map.h"
#include "common/http/url_parts.h"
#include "common/logging/log_manager.h"
#include "common/text/base64.h"

namespace {

// Payload values may identify the machine; they are logged as this text.
constexpr const char* kRedacted = "redacted";

CLogManager& Log() { return CLogManager::GetInstance(); }

// Only the check matters; the parsed value is dropped. Failures are thrown as runtime_error, which
// is not an invalid_argument, so they land in the second handler of RequestAuthToken.
void RequireJsonObject(const std::string& text, const char* part) {
  picojson::value value;
  const std::string error = winsim::json::Parse(text, value, kJsonStringMapLimits);
  if (!error.empty()) throw std::runtime_error(std::string("the token's ") + part + " is not JSON: " + error);
  if (!value.is<picojson::object>()) throw std::runtime_error(std::string("the token's ") + part + " is not a JSON object");
}

// The payload text of an unverified JSON Web Token (header.payload.signature). The signature is not
// checked: the answer is trusted through the TLS connection to the token service.
std::string DecodeTokenPayload(std::string_view token) {
  const std::size_t headerEnd = token.find('.');
  // Without a first dot npos is carried over, because headerEnd + 1 would wrap to 0 and restart
  // the search. One test below then covers both missing dots.
  const std::size_t payloadEnd = headerEnd == std::string_view::npos ? headerEnd : token.find('.', headerEnd + 1);
  if (payloadEnd == std::string_view::npos) throw std::invalid_argument("the token does not have three parts");
  RequireJsonObject(Base64UrlDecode(token.substr(0, headerEnd)), "header");
  // For "aa.bbbb.cc" headerEnd is 2 and payloadEnd is 7, so four characters are taken from
  // position 3: "bbbb".
  std::string payload = Base64UrlDecode(token.substr(headerEnd + 1, payloadEnd - headerEnd - 1));
  RequireJsonObject(payload, "payload");
  return payload;
}

// Serializing through picojson escapes quotes and control characters in the id, so they cannot end
// the JSON string early.
std::string RequestBody(std::string_view registrationId) {
  picojson::object body;
  body["realm"] = picojson::value("auth-token");
  body["token"] = picojson::value(std::string(registrationId));
  return picojson::value(body).serialize();
}

}  // namespace

std::optional<TokenValues> RequestAuthToken(std::string_view registrationId, std::string_view tokenUrl) {
  const std::string_view url = tokenUrl.empty() ? kDefaultAuthTokenUrl : tokenUrl;
  const std::optional<UrlParts> parts = DecomposeUrl(url);
  // HTTPRequestor::Create uses a plain socket for a scheme other than "https", so this test must
  // come before the post.
  if (!parts || parts->scheme != "https") {
    Log().LogError(kLogToFile, L"Token service URL must be https, the registration id is not sent: %S\r\n",
                   voduzo::EscapeOutsideText(url));
    return std::nullopt;
  }

  const std::optional<std::string> answer = HttpPostJson(url, RequestBody(registrationId));
  if (!answer) return std::nullopt;
  const std::optional<picojson::object> json = ParseJsonStringMap(*answer);
  if (!json) return std::nullopt;
  const auto token = json->find("token");
  if (token == json->end()) {
    Log().LogError(kLogToFile, L"Cannot find '%S' in auth response JSON.\r\n", "token");
    return std::nullopt;
  }
  if (!token->second.is<std::string>()) {
    Log().LogError(kLogToFile, L"Token in auth response is not a string.\r\n");
    return std::nullopt;
  }

  std::string payloadText;
  // The invalid_argument handler has to stand first, since that type is also a std::exception and
  // the first match wins.
  try {
    payloadText = DecodeTokenPayload(token->second.get<std::string>());
  } catch (const std::invalid_argument& e) {
    Log().LogError(kLogToFile, L"Token in auth response is not in correct format: %S.\r\n", std::string(e.what()));
    return std::nullopt;
  } catch (const std::exception& e) {
    Log().LogError(kLogToFile, L"Token in auth response has bad Base64 decoding failed or is an invalid invalid json: %S.\r\n",
                   voduzo::EscapeOutsideText(e.what()));
    return std::nullopt;
  }

  const std::optional<picojson::object> payload = ParseJsonStringMap(payloadText);
  if (!payload) return std::nullopt;
  const auto data = payload->find("data");
  if (data == payload->end()) {
    Log().LogVerbose(kLogToFile, L"'%S' not found in token payload: '%S'\r\n", "data", kRedacted);
    return std::nullopt;
  }
  if (!data->second.is<picojson::object>()) {
    Log().LogError(kLogToFile, L"Token in auth response has bad Base64 decoding failed or is an invalid invalid json: %S.\r\n",
                   "the payload's 'data' is not an object");
    return std::nullopt;
  }

  TokenValues values;
  // A value that is not text is skipped without failing the request: {"a":"x","n":5} yields only
  // "a".
  for (const auto& [key, value] : data->second.get<picojson::object>()) {
    if (value.is<std::string>()) {
      values[key] = value.get<std::string>();
    } else {
      Log().LogVerbose(kLogToFile, L"Unexpected type in response token payload: '%S': '%S'\r\n",
                       voduzo::EscapeOutsideText(key), kRedacted);
    }
  }
  return values;
}

// A missing key and a key with empty text give the same result.
std::string GetVaultUrl(const TokenValues& values) {
  const auto found = values.find("vault_url");
  return found == values.end() ? std::string() : found->second;
}
