/*
 * Runs RequestAuthToken against a scripted TLS server and checks the request it sends, the values
 * it returns and the text it logs. Jwt wraps a payload as a token, TokenAnswer puts the token in
 * the service's JSON, and Ask serves that answer and makes the call. The log grows through a test,
 * so the table tests that look for a refusal note its length before each case and search what was
 * added after it.
 */
#include "common/http/auth_token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "http_test_support.h"
#include "testbed/http/scripted_http_server.h"
#include "testbed/json/hostile_json.h"

namespace {

using http_test::HttpTest;

// base64url without padding, through OpenSSL's standard encoder.
std::string Base64Url(const std::string& bytes) {
  // EVP_EncodeBlock writes four characters for each group of three bytes begun, plus a terminating
  // NUL. Four input bytes make two groups, so the buffer holds 4 * 2 + 1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this drops it. Otherwise the padding loop would see
  // a NUL at the end and strip nothing.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // The base64url alphabet differs from plain base64 in these two characters.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Header and third part are fixed, so a test varies just the payload in the middle.
std::string Jwt(const std::string& payload) {
  return Base64Url(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64Url(payload) + "." + Base64Url("signature");
}

// The token is spliced in without JSON escaping, which holds as long as it has no quotes,
// backslashes or control characters; base64url text and dots have none.
std::string TokenAnswer(const std::string& token) { return R"({"expires":3600,"token":")" + token + "\"}"; }

class AuthTokenTest : public HttpTest {
 protected:
  // Answers every request with `body` and asks for a token.
  std::optional<TokenValues> Ask(const std::string& body) {
    // The body is captured by value because the server stays in the member after Ask returns. A
    // second call replaces the server of the first.
    server_ = std::make_unique<testbed::ScriptedHttpServer>(
        testbed::ServerOptions{true, Pki().serverCert, Pki().serverKey},
        [body](const testbed::ReceivedRequest&) { return testbed::Respond(200, body); });
    return RequestAuthToken("reg-id", server_->Url("/auth/tokens"));
  }
  std::unique_ptr<testbed::ScriptedHttpServer> server_;
};

TEST_F(AuthTokenTest, PostsTheRegistrationIdAsJson) {
  const std::string payload = R"({"data":{"vault_url":"vault.test"}})";
  testbed::ScriptedHttpServer server({true, Pki().serverCert, Pki().serverKey}, [&](const testbed::ReceivedRequest&) {
    return testbed::Respond(200, TokenAnswer(Jwt(payload)));
  });

  // The id passed in is a"b\c, two characters of which JSON must escape.
  const std::optional<TokenValues> values = RequestAuthToken("a\"b\\c", server.Url("/auth/tokens"));

  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(GetVaultUrl(*values), "vault.test");
  ASSERT_EQ(server.Requests().size(), 1u);
  const testbed::ReceivedRequest request = server.Requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/auth/tokens");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  // In this raw literal the backslashes are real bytes of the body, so the quote and the backslash
  // of the id each arrive with one in front.
  EXPECT_EQ(request.body, R"({"realm":"auth-token","token":"a\"b\\c"})");
}

TEST_F(AuthTokenTest, TakesTheStringMembersOfThePayloadData) {
  struct Case {
    const char* name;
    std::string payload;
    TokenValues values;
  };
  // The first row's number is skipped and its "sub", outside "data", is not taken. In the last row
  // the trailing space makes the payload 19 bytes, one more than a multiple of three: it encodes
  // to 26 characters, where padded base64 would have 28, so the decoder has to cope with two
  // missing padding characters.
  const Case cases[] = {
      {"strings and a number", R"({"data":{"vault_url":"https://v.test:9443","port":5,"site":"s1"},"sub":"x"})",
       {{"site", "s1"}, {"vault_url", "https://v.test:9443"}}},
      {"empty data", R"({"data":{}})", {}},
      {"needs padding", R"({"data":{"a":"b"}} )", {{"a", "b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<TokenValues> values = Ask(TokenAnswer(Jwt(c.payload)));
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(*values, c.values);
  }
  EXPECT_EQ(GetVaultUrl({}), "");
  // Payload values stay out of the log; only the key of the skipped member shows.
  EXPECT_NE(LogText().find("Unexpected type in response token payload: 'port': 'redacted'\r\n"), std::string::npos);
  EXPECT_EQ(LogText().find("v.test"), std::string::npos);
}

TEST_F(AuthTokenTest, RejectsMalformedAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    const char* logged;
  };
  // The rows follow the order in which an answer is unpacked: outer JSON, token member, three
  // parts, base64url, payload JSON, then "data". The "secret-value" in the last two is what the
  // check at the end of the loop looks for in the log.
  const Case cases[] = {
      {"not JSON", "<html>Bad Gateway</html>", "Cannot read JSON. Error: "},
      {"an array", R"([{"token":"x"}])", "Not expected format output for JSON.\r\n"},
      {"no token", R"({"tokens":"x"})", "Cannot find 'token' in auth response JSON.\r\n"},
      {"token a number", R"({"token":5})", "Token in auth response is not a string.\r\n"},
      {"two parts", TokenAnswer(Base64Url("{}") + "." + Base64Url(R"({"data":{}})")),
       "Token in auth response is not in correct format: "},
      {"bad base64url", TokenAnswer("eyJ!." + Base64Url(R"({"data":{}})") + ".c"),
       "Token in auth response has bad Base64 decoding failed or is an invalid invalid json: "},
      {"payload not JSON", TokenAnswer(Jwt("not json")),
       "Token in auth response has bad Base64 decoding failed or is an invalid invalid json: "},
      {"data not an object", TokenAnswer(Jwt(R"({"data":"secret-value"})")),
       "Token in auth response has bad Base64 decoding failed or is an invalid invalid json: "},
      {"no data", TokenAnswer(Jwt(R"({"sub":"secret-value"})")), "'data' not found in token payload: 'redacted'\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows expect the same message, so a search of the whole log could be satisfied by an
    // earlier row.
    const std::size_t logBefore = LogText().size();

    EXPECT_FALSE(Ask(c.answer).has_value());

    const std::string logged = LogText().substr(logBefore);
    EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    EXPECT_EQ(logged.find("secret-value"), std::string::npos);
  }
}

// The answer and the token's payload, deep, huge, out of range or not UTF-8: the answer's parse
// error or the token's, never a crash; both at the nesting bound are read.
TEST_F(AuthTokenTest, RefusesHostileJsonInTheAnswerAndThePayload) {
  const std::string payload = R"({"data":{"vault_url":"vault.test"}})";
  const std::string answer = TokenAnswer(Jwt(payload));
  // Repeats the byte bound of kJsonStringMapLimits; the two must change together, or the cases
  // built around the bound miss it.
  const winsim::json::Limits limits{.maxBytes = 64 * 1024};
  struct Case {
    std::string name, answer, line, refusal;  // the site's log line and the entry's message in it
  };
  std::vector<Case> cases;
  for (const auto& c : testbed::HostileJsonCases(answer, limits))
    cases.push_back({"answer: " + c.name, c.text, "Cannot read JSON. Error: ", c.refusal});
  for (const auto& c : testbed::HostileJsonCases(payload, limits)) {
    Case row{"payload: " + c.name, TokenAnswer(Jwt(c.text)),
             "is an invalid invalid json: the token's payload is not JSON: ", c.refusal};
    // Base64 grows the payload by a third: 49152 bytes become 65536 characters, which fill the
    // limit before the rest of the answer is added. The outer parse then refuses the answer before
    // the token is looked at.
    if (row.answer.size() > limits.maxBytes) {  // a payload near the bound makes the answer larger than it
      row.line = "Cannot read JSON. Error: ";
      row.refusal = "larger than the limit";
    }
    cases.push_back(std::move(row));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logBefore = LogText().size();
    EXPECT_FALSE(Ask(c.answer).has_value());
    const std::string logged = LogText().substr(logBefore);
    const std::size_t at = logged.find(c.line);
    ASSERT_NE(at, std::string::npos) << logged;
    // The refusal must stand on the same log line as the prefix. If it is missing, find gives
    // npos, the largest value, and the comparison fails too.
    EXPECT_LT(logged.find(c.refusal, at), logged.find('\n', at)) << logged.substr(at, 300);
  }
  // These accept cases show that the depth refusals above do not come from nesting as such.
  for (const std::string& atBound : {testbed::WithNestedMember(answer, 64),
                                     TokenAnswer(Jwt(testbed::WithNestedMember(payload, 64)))}) {
    const std::optional<TokenValues> values = Ask(atBound);
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(GetVaultUrl(*values), "vault.test");
  }
}

TEST_F(AuthTokenTest, RefusesTokenUrlsThatAreNotHttps) {
  // This server speaks plain HTTP and would answer with a usable token, so a request that did go
  // out would succeed and be noticed.
  testbed::ScriptedHttpServer server({}, [](const testbed::ReceivedRequest&) {
    return testbed::Respond(200, TokenAnswer(Jwt(R"({"data":{}})")));
  });
  const std::string port = std::to_string(server.port());
  // The second URL has no scheme at all; it must be refused just like an explicit http one.
  for (const std::string& url : {"http://localhost:" + port + "/auth/tokens", "localhost:" + port + "/auth/tokens"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(RequestAuthToken("reg-id", url).has_value());
    EXPECT_NE(LogText().find("Token service URL must be https, the registration id is not sent: " + url),
              std::string::npos);
  }
  // Waiting a moment, instead of reading the count at once, also catches a request that arrives
  // late.
  EXPECT_FALSE(server.WaitForRequests(1, std::chrono::milliseconds(100)));
}

}  // namespace
