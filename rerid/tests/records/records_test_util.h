// Helpers of the record codec tests: hex literals and CBOR byte builders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "primitives/cbor.h"

namespace rerid::db::test {

using Bytes = std::vector<uint8_t>;

// Parses hex digits; spaces and commas are ignored.
inline Bytes hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    if (!s.empty()) s += ' ';
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Concatenates byte pieces: cat({hex("a1"), txt("Set"), hex("80")}).
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A definite text string item.
inline Bytes txt(std::string_view s) {
  CborEncoder e;
  e.text(s);
  return e.take();
}

inline Bytes uint_item(uint64_t v) {
  CborEncoder e;
  e.uint(v);
  return e.take();
}

// Decodes one whole buffer as a T through T::parse_value_cbor.
template <class T>
Result<T, CborError> decode(const Bytes& b) {
  return decode_whole<T>(b, [](CborDecoder& d) { return T::parse_value_cbor(d); });
}

// Encodes through T::serialize_cbor.
template <class T>
Bytes encode(const T& v) {
  CborEncoder e;
  auto st = T::serialize_cbor(v, e);
  (void)st;
  return e.take();
}

// The text of a decoding result's error, or "ok".
template <class R>
std::string error_text(const R& r) {
  return r.ok() ? std::string("ok") : r.error().text();
}

}  // namespace rerid::db::test
