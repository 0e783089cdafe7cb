/*
 * Runs a small state machine that strips the framing from an HTTP body. The constructor picks the
 * framing from the headers, and Feed then moves through the states as bytes arrive, in pieces cut
 * at any point. A chunked body cycles through size line, data and the line end after the data
 * until a size of zero leads to the trailers. The state, the count of bytes left and the partly
 * read line live in members, so pieces must be fed in stream order.
 */
#include "common/http/body_decoder.h"

#include <algorithm>
#include <cctype>

#include "common/http/http_errors.h"

namespace {

// Checked after each TakeLine, so a line without an LF cannot grow much beyond this plus one
// piece.
constexpr std::size_t kMaxLine = 8192;

std::string Lower(std::string_view text) {
  std::string lower(text);
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// True when the last transfer coding of the header value is "chunked".
bool EndsWithChunked(std::string_view value) {
  const std::string lower = Lower(value);
  const std::size_t comma = lower.rfind(',');
  // "gzip, chunked" leaves " chunked" after the last comma and matches; "chunked, gzip" does not.
  return Trim(std::string_view(lower).substr(comma == std::string::npos ? 0 : comma + 1)) == "chunked";
}

bool ParseDecimal(std::string_view text, std::uint64_t& value) {
  text = Trim(text);
  // Nineteen digits fit in 64 bits; twenty might overflow. Signs fail the digit test below.
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

HttpBodyDecoder::HttpBodyDecoder(const HttpHeaders& headers) {
  bool haveLength = false;
  std::uint64_t length = 0;
  for (const auto& [key, value] : headers) {
    const std::string name = Lower(key);
    if (name == "transfer-encoding" && EndsWithChunked(value)) {
      mode_ = Mode::kChunked;
    } else if (name == "content-length") {
      std::uint64_t parsed = 0;
      // Repeated lengths are accepted when they agree: 5 and 5 pass, 5 and 6 fail.
      if (!ParseDecimal(value, parsed) || (haveLength && parsed != length)) {
        error_ = MakeErrorCode(HttpBodyError::kBadLength);
        state_ = State::kFailed;
      }
      haveLength = true;
      length = parsed;
    }
  }
  // Decided after the loop so that the order of the headers does not matter.
  if (mode_ == Mode::kChunked) {
    // Chunking decides the framing; a Content-Length beside it is ignored.
    error_ = {};
    state_ = State::kSizeLine;
  } else if (state_ != State::kFailed && haveLength) {
    mode_ = Mode::kLength;
    remaining_ = length;
    // A zero length is complete at once, because Feed does nothing with empty input and the caller
    // would otherwise wait for bytes.
    state_ = length == 0 ? State::kDone : State::kData;
  }
}

bool HttpBodyDecoder::Fail() {
  error_ = MakeErrorCode(HttpBodyError::kBadChunk);
  state_ = State::kFailed;
  return false;
}

bool HttpBodyDecoder::TakeLine(std::string_view& bytes) {
  // The finished line is cleared only on the next call, so that Feed and ParseSizeLine can still
  // read it.
  if (lineComplete_) {
    line_.clear();
    lineComplete_ = false;
  }
  const std::size_t lf = bytes.find('\n');
  line_.append(bytes.substr(0, lf));
  bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
  if (lf == std::string_view::npos) return false;
  // Dropped only once the LF is found, so "1a\r" followed by "\n" in the next piece still gives
  // "1a".
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  lineComplete_ = true;
  return true;
}

bool HttpBodyDecoder::ParseSizeLine() {
  std::string_view text = Trim(std::string_view(line_).substr(0, line_.find(';')));
  // Fifteen hex digits stay below 2^60, so the sum cannot overflow. "1a;x=y" is cut to "1a" and
  // gives 1 * 16 + 10 = 26.
  if (text.empty() || text.size() > 15) return false;
  remaining_ = 0;
  for (const char c : text) {
    const int digit = HexValue(c);
    if (digit < 0) return false;
    remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
  }
  return true;
}

bool HttpBodyDecoder::Feed(std::string_view bytes, std::ostream& out) {
  while (!bytes.empty()) {
    switch (state_) {
      case State::kFailed:
        return false;
      case State::kDone:
        return true;
      case State::kData: {
        if (mode_ == Mode::kToEndOfStream) {
          out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
          return true;
        }
        // With 10 bytes remaining and 25 in the piece, 10 are written and the other 15 go round
        // the loop under the next state.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        out.write(bytes.data(), static_cast<std::streamsize>(take));
        bytes.remove_prefix(take);
        remaining_ -= take;
        if (remaining_ == 0) state_ = mode_ == Mode::kLength ? State::kDone : State::kDataEnd;
        break;
      }
      case State::kSizeLine:
      case State::kDataEnd:
      case State::kTrailer: {
        const bool whole = TakeLine(bytes);
        // The bound holds for a line however it arrived, whole or split.
        if (line_.size() > kMaxLine) return Fail();
        if (!whole) break;
        if (state_ == State::kDataEnd) {
          // Chunk data must be followed directly by a line end; text here means that the size and
          // the data disagree.
          if (!line_.empty()) return Fail();
          state_ = State::kSizeLine;
        } else if (state_ == State::kSizeLine) {
          if (!ParseSizeLine()) return Fail();
          state_ = remaining_ == 0 ? State::kTrailer : State::kData;
        } else if (line_.empty()) {
          state_ = State::kDone;  // the blank line after the last chunk's trailers
        }
        break;
      }
    }
  }
  // A decoder that failed in its constructor reports it here even for an empty piece.
  return state_ != State::kFailed;
}
