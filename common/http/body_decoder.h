// HttpBodyDecoder: finds the end of an answer's body from its headers and turns the bytes that
// follow the head into the body: chunked transfer-encoding is decoded, a Content-Length is counted,
// and without either the body runs to the end of the stream. One decoder per answer; not shared.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "common/http/http_message.h"

class HttpBodyDecoder {
 public:
  // A malformed Content-Length leaves the decoder failed (see error()).
  explicit HttpBodyDecoder(const HttpHeaders& headers);

  // Takes the next bytes of the stream and writes the body bytes among them to `out`; bytes after
  // the end of the body are ignored. False once the decoder has failed.
  bool Feed(std::string_view bytes, std::ostream& out);
  // The framing has seen the whole body; more bytes are not needed.
  bool complete() const { return state_ == State::kDone; }
  // Whether the stream may end here: only when the body runs to the end of the stream, or is complete.
  bool MayEndHere() const { return complete() || mode_ == Mode::kToEndOfStream; }
  const boost::system::error_code& error() const { return error_; }

 private:
  enum class Mode { kToEndOfStream, kLength, kChunked };
  enum class State { kSizeLine, kData, kDataEnd, kTrailer, kDone, kFailed };

  bool Fail();
  // Collects one line (LF-terminated, CR before it dropped); true when `line_` holds a whole line.
  bool TakeLine(std::string_view& bytes);
  bool ParseSizeLine();

  Mode mode_ = Mode::kToEndOfStream;
  State state_ = State::kData;
  std::uint64_t remaining_ = 0;  // bytes left of the body (kLength) or of the current chunk
  std::string line_;
  bool lineComplete_ = false;
  boost::system::error_code error_;
};
