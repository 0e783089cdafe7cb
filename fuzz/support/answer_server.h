// AnswerServer: the peer of the fuzz targets whose input is an answer to one of the product's HTTP
// requests. It listens on 127.0.0.1 (plain, or TLS with the test PKI's "localhost" certificate, which
// it makes the only trusted authority of the process through SSL_CERT_FILE), reads each request's head
// and body, sends the next answer's bytes and closes in order. One thread serves one connection
// at a time (the product's clients make one request at a time) and keeps only the last request, so a
// campaign of millions of requests holds no more than one. SetAnswer and LastRequest from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

class AnswerServer {
 public:
  explicit AnswerServer(bool tls = false);
  ~AnswerServer();
  AnswerServer(const AnswerServer&) = delete;
  AnswerServer& operator=(const AnswerServer&) = delete;

  // "http://127.0.0.1:<port><path>", or "https://localhost:<port><path>" for the certificate's name.
  std::string Url(std::string_view path) const;
  // The bytes the following connections receive: the first connection the first answer, and so on,
  // the last answer again to every connection after it.
  void SetAnswers(std::vector<std::string> answers);
  void SetAnswer(std::string bytes) { SetAnswers({std::move(bytes)}); }
  // The head (request line and header lines, without the blank line) of the last request, and how
  // many requests came so far.
  std::string LastRequestHead() const;
  std::size_t requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fuzz
