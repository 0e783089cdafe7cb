/*
 * Drives HTTPRequestor and HttpPostJson against scripted local servers, plain and TLS. Most tests
 * go through Fetch, which runs Create, Perform and ReadBody in that order and stops at the first
 * step that yields nothing. They then compare the head, the body and the log with what the
 * server's script sent, or with what the server recorded. Time-outs are real waits, so the pauses
 * in the scripts and the seconds given to Fetch have to be changed together.
 */
#include "common/http/http_requestor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>

#include "http_test_support.h"
#include "testbed/http/scripted_http_server.h"

namespace {

using namespace std::chrono_literals;
using http_test::HttpTest;
using testbed::Answer;
using testbed::ScriptedHttpServer;
using testbed::ServerOptions;

// The leading true turns TLS on; default options, written {}, give a plain server.
ServerOptions Tls(const std::filesystem::path& cert, const std::filesystem::path& key) { return {true, cert, key}; }

ServerOptions TrustedTls() { return Tls(HttpTest::Pki().serverCert, HttpTest::Pki().serverKey); }

// Sets neither target nor Host; the requestor supplies those from its URL.
HttpRequest Get() {
  HttpRequest request;
  request.method = "GET";
  request.version = "HTTP/1.1";
  request.headers = {{"Connection", "close"}};
  return request;
}

// Result of one GET: the head when Perform succeeded, the body and ReadBody's result.
struct Fetched {
  std::optional<HttpResponse> response;
  // Stays false when there is no head, so a false here means a failed body just when `response` is
  // set.
  bool bodyOk = false;
  std::string body;
};

Fetched Fetch(const std::string& url, unsigned timeoutSeconds = 5) {
  // Declared before the requestor, so it is destroyed after it; the requestor holds a reference to
  // this context.
  boost::asio::io_context io;
  Fetched result;
  std::unique_ptr<HTTPRequestor> requestor = HTTPRequestor::Create(url, io);
  if (!requestor) return result;
  result.response = requestor->Perform(Get(), timeoutSeconds);
  if (!result.response) return result;
  std::ostringstream out;
  result.bodyOk = requestor->ReadBody(out);
  // Copied even when ReadBody failed, because tests check which bytes got through before the
  // failure.
  result.body = out.str();
  return result;
}

TEST_F(HttpTest, PostJsonSendsExactBytesAndReturnsBodyWhateverTheStatus) {
  ScriptedHttpServer server(TrustedTls(), [](const testbed::ReceivedRequest&) {
    return testbed::Respond(500, R"({"error":"x"})");
  });
  const std::string body = R"({"realm":"auth-token","token":"r"})";

  const std::optional<std::string> answer = HttpPostJson(server.Url("/a/b?c=d"), body);

  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, R"({"error":"x"})");
  ASSERT_EQ(server.Requests().size(), 1u);
  // Comparing the raw bytes pins the order of the headers and the exact target, query included.
  // The length sent is that of the body, here 34.
  EXPECT_EQ(server.Requests()[0].raw,
            "POST /a/b?c=d HTTP/1.1\r\n"
            "Host: localhost:" + std::to_string(server.port()) + "\r\n"
            "Accept: */*\r\n"
            "Content-Type: application/json\r\n"
            "Connection: close\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n"
            "\r\n" + body);
}

TEST_F(HttpTest, ParsesStatusLineAndHeadersAndSendsEmptyPath) {
  ScriptedHttpServer server({}, [](const testbed::ReceivedRequest&) {
    // Each line tries one parsing rule. Blanks before a value are dropped and those after it kept;
    // a header with an empty or blank value, or a line with no colon, is left out. A lone line
    // feed does not end a header, since lines end at CR LF, so the forged log line stays part of
    // its value.
    return Answer{testbed::Send(
        "HTTP/1.1 404 Not Found\r\n"
        "K:   v\r\n"
        "Dropped:\r\n"
        "OnlyBlanks:   \r\n"
        "no colon here\r\n"
        "X-Two: a: b \r\n"
        "Forged: a\n2030-01-01 00:00:00.000 [T:00000000]     INFO: SERVER\r\n"
        "Content-Length: 0\r\n"
        "\r\n")};
  });

  const Fetched fetched = Fetch("http://127.0.0.1:" + std::to_string(server.port()));

  ASSERT_EQ(server.Requests().size(), 1u);
  // The URL has no path, so nothing stands between the two spaces. Sixteen characters cover the
  // request line with its CR LF and the first letter of the next header.
  EXPECT_EQ(server.Requests()[0].raw.substr(0, 16), "GET  HTTP/1.1\r\nH");
  ASSERT_TRUE(fetched.response.has_value());
  EXPECT_EQ(fetched.response->httpVersion, "HTTP/1.1");
  EXPECT_EQ(fetched.response->statusCode, 404u);
  // The reason phrase was "Not Found"; the message holds its first word.
  EXPECT_EQ(fetched.response->message, "Not");
  const HttpHeaders expected = {{"K", "v"},
                                {"X-Two", "a: b "},
                                {"Forged", "a\n2030-01-01 00:00:00.000 [T:00000000]     INFO: SERVER"},
                                {"Content-Length", "0"}};
  EXPECT_EQ(fetched.response->headers, expected);
  EXPECT_TRUE(fetched.bodyOk);

  const std::string log = LogText();
  EXPECT_NE(log.find("HTTPRequestor: response header http_version=HTTP/1.1, status_code=404, messageNot.\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("HTTPRequestor: header: key=K value=v.\r\n"), std::string::npos);
  // A header value cannot start a line of its own in the log.
  EXPECT_NE(log.find("key=Forged value=a\\n2030-01-01"), std::string::npos);
  EXPECT_EQ(log.find("\n2030-01-01"), std::string::npos);
}

TEST_F(HttpTest, SilentServerTimesOutWithTheSystemText) {
  // The same silent server stalls a plain request at the head and a TLS one at the handshake.
  struct Case {
    bool https;
    const char* logged;
  };
  const Case cases[] = {{false, "HTTPRequestor: read response failed: "}, {true, "HTTPRequestor: connection error: "}};
  // Makes sure the system text is the real time-out message; with an empty one the log searches
  // below would prove much less.
  ASSERT_NE(TimedOutText().find("did not properly respond after a period of time"), std::string::npos);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    ScriptedHttpServer server({}, [](const testbed::ReceivedRequest&) { return Answer{testbed::WaitForClientClose()}; });
    const std::string url = (c.https ? "https://localhost:" : "http://localhost:") + std::to_string(server.port()) + "/";
    const auto started = std::chrono::steady_clock::now();

    const Fetched fetched = Fetch(url, 1);

    EXPECT_FALSE(fetched.response.has_value());
    // Checks the lower bound, so giving up early fails the test. How far past one second the call
    // may run is not checked.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    // Searching the whole log is enough here, since the two cases expect different prefixes.
    EXPECT_NE(LogText().find(c.logged + TimedOutText() + ".\r\n"), std::string::npos);
  }
}

TEST_F(HttpTest, BodyStallFailsButSlowProgressCompletes) {
  ScriptedHttpServer stalled({}, [](const testbed::ReceivedRequest&) {
    // Ten bytes are announced and three sent, then the connection stays open in silence. The head
    // arrives in time, so the failure must come from ReadBody.
    return Answer{testbed::Send(testbed::ResponseHead(200, {"Content-Length: 10"}) + "abc"),
                  testbed::WaitForClientClose()};
  });
  const Fetched cut = Fetch(stalled.Url("/"), 1);
  ASSERT_TRUE(cut.response.has_value());
  EXPECT_FALSE(cut.bodyOk);
  EXPECT_EQ(cut.body, "abc");
  EXPECT_NE(LogText().find("HTTPRequestor: data read failed: " + TimedOutText() + ".\r\n"), std::string::npos);

  // Each pause is shorter than the time-out, all of them together longer.
  ScriptedHttpServer slow(TrustedTls(), [](const testbed::ReceivedRequest&) {
    // Six pauses of 300 ms add up to 1.8 seconds against a time-out of one second. A limit on the
    // whole body would fail this, while a limit on each stretch without progress lets it through.
    Answer answer{testbed::Send(testbed::ResponseHead(200, {"Transfer-Encoding: chunked"}))};
    for (int i = 0; i < 6; ++i) {
      answer.push_back(testbed::Pause(300ms));
      answer.push_back(testbed::Send(testbed::Chunk("part" + std::to_string(i) + ";")));
    }
    // The empty chunk marks the end of the body; without it the close would count as a cut.
    answer.push_back(testbed::Send(testbed::Chunk("")));
    return answer;
  });
  const Fetched slowly = Fetch(slow.Url("/"), 1);
  ASSERT_TRUE(slowly.response.has_value());
  EXPECT_TRUE(slowly.bodyOk);
  EXPECT_EQ(slowly.body, "part0;part1;part2;part3;part4;part5;");
}

TEST_F(HttpTest, TlsRequiresTrustedChainAndMatchingHost) {
  const auto& pki = Pki();
  // A chain that is sound in itself but ends at a CA the client does not trust.
  const testbed::TestKeyCert otherCa = testbed::TestKeyCert::SelfSigned({.commonName = "other CA", .isCa = true});
  // The certificate names localhost correctly, which leaves its issuer as the reason for refusal.
  testbed::TestKeyCert::IssuedBy(otherCa, {.commonName = "localhost",
                                           .altNames = {{testbed::SubjectAltName::Kind::Dns, "localhost"}}})
      .Write(Folder() / "untrusted.pem", Folder() / "untrusted.key");
  struct Case {
    const char* name;
    std::filesystem::path cert, key;
    const char* host;
    bool accepted;
  };
  // The third row uses the same good certificate as the first but connects by address, so it fails
  // on the name check alone.
  const Case cases[] = {
      {"trusted", pki.serverCert, pki.serverKey, "localhost", true},
      {"wrong host", pki.wrongHostCert, pki.wrongHostKey, "localhost", false},
      {"address not in certificate", pki.serverCert, pki.serverKey, "127.0.0.1", false},
      {"untrusted CA", Folder() / "untrusted.pem", Folder() / "untrusted.key", "localhost", false},
      {"self-signed", pki.selfSignedCert, pki.selfSignedKey, "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server(Tls(c.cert, c.key), [](const testbed::ReceivedRequest&) { return testbed::Respond(200, "ok"); });

    // The failure text is the same for each refused row, so the search has to begin where this
    // row's log begins.
    const std::size_t logBefore = LogText().size();

    const Fetched fetched = Fetch(server.Url("/", c.host));

    EXPECT_EQ(fetched.response.has_value(), c.accepted);
    const bool verifyFailed = LogText().find("HTTPRequestor: connection error: certificate verify failed.\r\n", logBefore) != std::string::npos;
    EXPECT_EQ(verifyFailed, !c.accepted);
    // A refused certificate ends the connection during the handshake, before the request is sent,
    // so the server must have recorded none.
    EXPECT_EQ(server.Requests().size(), c.accepted ? 1u : 0u);
    if (c.accepted) {
      EXPECT_EQ(fetched.body, "ok");
    }
  }
}

TEST_F(HttpTest, BodyEndsAsItsFramingSays) {
  using testbed::Chunk;
  using testbed::ResponseHead;
  using testbed::Send;
  struct Case {
    const char* name;
    bool tls;
    Answer answer;
    bool ok;
    std::string body;
  };
  // Carries both framings on purpose. Chunked must win: "hello world" has 11 bytes and would be
  // cut to three if the length counted.
  const std::string chunked = ResponseHead(200, {"Transfer-Encoding: chunked", "Content-Length: 3"});
  // A body with a length or with chunks is whole once its own end is reached, even if the server
  // keeps the connection open, and broken if the close comes first. With neither, the close is the
  // end, with or without a TLS notice. In the row with size 2, "he" is delivered and then "ll"
  // stands where CR LF must be, so the read fails with those two bytes already written.
  const Case cases[] = {
      {"length, cut short", false, {Send(ResponseHead(200, {"Content-Length: 10"}) + "abcd")}, false, "abcd"},
      {"length, TLS cut short without notice", true,
       {Send(ResponseHead(200, {"Content-Length: 10"}) + "abcd"), testbed::CloseWithoutNotify()}, false, "abcd"},
      {"length, complete while the server keeps the connection", true,
       {Send(ResponseHead(200, {"Content-Length: 4"}) + "abcdEXTRA"), testbed::WaitForClientClose()}, true, "abcd"},
      {"length not a number", false, {Send(ResponseHead(200, {"Content-Length: 4x"}) + "abcd")}, false, ""},
      {"chunked, with extension and trailer", true,
       {Send(chunked + "5;name=v\r\nhello\r\n" + Chunk(" world") + "0\r\nTrailer: t\r\n\r\n"),
        testbed::WaitForClientClose()},
       true, "hello world"},
      {"chunked, cut before the last chunk", false, {Send(chunked + Chunk("hello"))}, false, "hello"},
      {"chunked, size not hex", false, {Send(chunked + "zz\r\nhello\r\n")}, false, ""},
      {"chunked, data longer than its size", false, {Send(chunked + "2\r\nhello\r\n0\r\n\r\n")}, false, "he"},
      {"neither, plain close", false, {Send(ResponseHead(200, {}) + "to the end")}, true, "to the end"},
      {"neither, TLS close without notice", true,
       {Send(ResponseHead(200, {}) + "to the end"), testbed::CloseWithoutNotify()}, true, "to the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing the row by reference is sound because the server is destroyed at the end of each
    // pass, before the table.
    ScriptedHttpServer server(c.tls ? TrustedTls() : ServerOptions{},
                              [&](const testbed::ReceivedRequest&) { return c.answer; });

    // Where the server waits for the client to close, a reader that missed the end of the body
    // would stall until this time-out and report failure.
    const Fetched fetched = Fetch(server.Url("/"), 2);

    ASSERT_TRUE(fetched.response.has_value());
    EXPECT_EQ(fetched.bodyOk, c.ok);
    EXPECT_EQ(fetched.body, c.body);
  }
}

// A stream that fails (full, or past a cap its caller set) ends the read at once: the rest of a body
// that would run on for ever is never taken.
TEST_F(HttpTest, BodyReadStopsWhenTheOutputFails) {
  ScriptedHttpServer server(ServerOptions{}, [](const testbed::ReceivedRequest&) {
    return Answer{testbed::Send(testbed::ResponseHead(200, {}) + "first"), testbed::Pause(std::chrono::seconds(5)),
                  testbed::Send("never read")};
  });
  boost::asio::io_context io;
  std::unique_ptr<HTTPRequestor> requestor = HTTPRequestor::Create(server.Url("/"), io);
  // Sixty seconds is far longer than the server's pause, so a false from ReadBody cannot be a
  // time-out.
  ASSERT_TRUE(requestor && requestor->Perform(Get(), 60));
  std::ostringstream out;
  // The stream is broken before the read starts, so the first write already fails.
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(requestor->ReadBody(out));  // read on, it would have ended well after the pause
  EXPECT_NE(LogText().find("HTTPRequestor: data read failed: the body could not be written to its destination.\r\n"),
            std::string::npos);
}

// curl, trusting the same test CA, reads the same body from the same server: the server, its
// certificates and the client agree.
TEST_F(HttpTest, CurlReadsWhatTheClientReads) {
  // The middle chunk of 20000 bytes is larger than the 4096-byte buffer used below, so the
  // comparison covers a body collected in many pieces.
  ScriptedHttpServer server(TrustedTls(), [](const testbed::ReceivedRequest&) {
    return Answer{testbed::Send(testbed::ResponseHead(200, {"Transfer-Encoding: chunked"}) + testbed::Chunk("{\"a\":") +
                                testbed::Chunk(std::string(20000, 'x')) + testbed::Chunk("}") + testbed::Chunk(""))};
  });
  const std::string url = server.Url("/oracle");

  const Fetched fetched = Fetch(url);

  // The noproxy option keeps proxy settings in the environment from diverting the request. The
  // single quotes stop the shell from expanding the star and protect the path and URL.
  const std::string command = "curl --silent --show-error --noproxy '*' --cacert '" + Pki().caCert.string() + "' '" + url + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string curlBody;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) curlBody.append(buffer, n);
  // pclose waits for curl and returns its exit status, so a refused certificate, a failed transfer
  // or a machine without curl fails here and not in the comparison.
  ASSERT_EQ(pclose(pipe), 0) << command;

  ASSERT_TRUE(fetched.bodyOk);
  // Five bytes for the opening piece, 20000 for the filler and one for the closing brace.
  EXPECT_EQ(fetched.body.size(), 20006u);
  EXPECT_EQ(fetched.body, curlBody);
}

TEST_F(HttpTest, UnusableUrlsGiveNoRequestor) {
  boost::asio::io_context io;
  // One URL has a scheme that is not supported, the other a port above 65535, the largest there
  // is.
  for (const char* url : {"ftp://localhost/x", "http://localhost:99999/x"}) {
    EXPECT_EQ(HTTPRequestor::Create(url, io), nullptr) << url;
    EXPECT_NE(LogText().find(std::string("HTTPRequestor: invalid url string: ") + url + ".\r\n"), std::string::npos);
  }
  // No scheme and no port: nothing names the service, so the connection fails.
  EXPECT_FALSE(Fetch("localhost/x", 1).response.has_value());
}

}  // namespace
