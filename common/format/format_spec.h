// Internals of win_format.h: the argument kinds, the packed argument record and the conversion-spec
// parser shared by the compile-time check and the formatter. Not for direct use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>
#include <type_traits>

namespace voduzo::format_detail {

// Turns a printf-style call into data that can be compared and then expanded. MakeArg classifies
// an argument at compile time and packs it into one Arg record, while ParseSpec reads one
// conversion into a Spec. CheckFormat walks the format, takes kinds in the order the conversions
// use them and asks Accepts about each pair. The parser and the checker are constexpr templates
// over the character type, so the same rules serve a constant evaluation and a run-time call. Code
// that expands a format must take arguments in the order CheckFormat does.
enum class ArgKind : unsigned char { Integer, Float, WideText, NarrowText, Pointer, Null, Other };

// Decay turns arrays into pointers, so a literal such as L"abc" arrives as a wchar_t pointer and
// counts as text. The text pointers are tested before the general pointer case, which would
// otherwise claim them. bool, character types and enums all count as Integer.
template <class T>
constexpr ArgKind KindOf() {
  using D = std::remove_cv_t<std::decay_t<T>>;
  if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return ArgKind::Null;
  } else if constexpr (std::is_integral_v<D> || std::is_enum_v<D>) {
    return ArgKind::Integer;
  } else if constexpr (std::is_floating_point_v<D>) {
    return ArgKind::Float;
  } else if constexpr (std::is_same_v<D, const wchar_t*> || std::is_same_v<D, wchar_t*> ||
                       std::is_same_v<D, std::wstring> || std::is_same_v<D, std::wstring_view>) {
    return ArgKind::WideText;
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*> ||
                       std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    return ArgKind::NarrowText;
  } else if constexpr (std::is_pointer_v<D>) {
    return ArgKind::Pointer;
  } else {
    return ArgKind::Other;
  }
}

// Only the members that belong to `kind` carry a value; the others keep their defaults. `ptr`
// borrows the caller's text, so the argument must outlive the formatting call.
struct Arg {
  ArgKind kind = ArgKind::Other;
  std::uint64_t bits = 0;     // integers, sign-extended to 64 bits
  double real = 0;            // floating point
  const void* ptr = nullptr;  // text or pointer
  std::size_t length = 0;     // text length in characters
};

template <class T>
Arg MakeArg(const T& value) {
  constexpr ArgKind kind = KindOf<T>();
  using D = std::remove_cv_t<std::decay_t<T>>;
  Arg a;
  a.kind = kind;
  if constexpr (kind == ArgKind::Integer) {
    if constexpr (std::is_enum_v<D>) {
      // A signed underlying type is sign-extended by this cast too, so an enum behaves like its
      // plain integer.
      a.bits = static_cast<std::uint64_t>(static_cast<std::underlying_type_t<D>>(value));
    } else if constexpr (std::is_signed_v<D>) {
      // Going through int64_t copies the sign into the upper half: -5 becomes 0xFFFFFFFFFFFFFFFB.
      // The formatter can then cut the value to any width and still find the right sign bit.
      a.bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    } else {
      a.bits = static_cast<std::uint64_t>(value);
    }
  } else if constexpr (kind == ArgKind::Float) {
    a.real = static_cast<double>(value);
  } else if constexpr (std::is_same_v<D, std::wstring> || std::is_same_v<D, std::wstring_view> ||
                       std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    a.ptr = value.data();
    a.length = value.size();
  } else if constexpr (kind == ArgKind::WideText) {
    const wchar_t* p = value;
    a.ptr = p;
    // The length is measured here, before any precision is known, so a raw pointer must be
    // zero-terminated even for "%.3s". A string_view brings its own length and needs no
    // terminator. Null is kept as null with length 0.
    a.length = p ? std::wcslen(p) : 0;
  } else if constexpr (kind == ArgKind::NarrowText) {
    const char* p = value;
    a.ptr = p;
    a.length = p ? std::strlen(p) : 0;
  } else if constexpr (kind == ArgKind::Pointer) {
    a.ptr = (const void*)(value);  // NOLINT: any object or function pointer
  } else if constexpr (kind == ArgKind::Null) {
    a.ptr = nullptr;
  } else {
    static_assert(kind != ArgKind::Other, "this type cannot be a format argument");
  }
  return a;
}

enum class LengthModifier { None, hh, h, l, ll, L, w, I, I32, I64, j, z, t };
enum class Conversion { Percent, Signed, Unsigned, Char, Text, Float, Pointer };

struct Spec {
  bool left = false, plus = false, space = false, alternate = false, zero = false;
  int width = 0;
  bool widthFromArg = false;
  // -1 means that no precision was given, which differs from 0: "%d" prints 0 as "0", while "%.0d"
  // prints nothing for it.
  int precision = -1;
  bool precisionFromArg = false;
  LengthModifier size = LengthModifier::None;
  char type = 0;           // the conversion letter
  Conversion conversion = Conversion::Percent;
  bool wideText = false;   // Char and Text: the argument is wide
  int bits = 32;           // Signed and Unsigned: the width the runtime reads
};

// Parses one conversion; `pos` points just after '%' and is moved past the conversion.
// Returns nullptr or the problem.
template <class CharT>
constexpr const char* ParseSpec(const CharT* text, std::size_t& pos, Spec& s) {
  // The reset lets a caller reuse one Spec without flags left over from the previous conversion.
  s = Spec{};
  // Flags may come in any order and may repeat. A leading 0 is taken here as a flag, so in "%08x"
  // the width loop below sees only the 8.
  for (;; ++pos) {
    CharT c = text[pos];
    if (c == '-') s.left = true;
    else if (c == '+') s.plus = true;
    else if (c == ' ') s.space = true;
    else if (c == '#') s.alternate = true;
    else if (c == '0') s.zero = true;
    else break;
  }
  if (text[pos] == '*') {
    s.widthFromArg = true;
    ++pos;
  } else {
    while (text[pos] >= '0' && text[pos] <= '9') {
      s.width = s.width * 10 + (text[pos] - '0');
      // Testing after each digit also keeps the multiplication from overflowing int: the largest
      // value ever formed is 100000 * 10 + 9.
      if (s.width > 100000) return "field width too large";
      ++pos;
    }
  }
  if (text[pos] == '.') {
    ++pos;
    // A dot without digits means precision 0, not a missing precision.
    s.precision = 0;
    if (text[pos] == '*') {
      s.precisionFromArg = true;
      ++pos;
    } else {
      while (text[pos] >= '0' && text[pos] <= '9') {
        s.precision = s.precision * 10 + (text[pos] - '0');
        if (s.precision > 100000) return "precision too large";
        ++pos;
      }
    }
  }
  switch (text[pos]) {
    case 'h':
      ++pos;
      if (text[pos] == 'h') { s.size = LengthModifier::hh; ++pos; } else { s.size = LengthModifier::h; }
      break;
    case 'l':
      ++pos;
      if (text[pos] == 'l') { s.size = LengthModifier::ll; ++pos; } else { s.size = LengthModifier::l; }
      break;
    case 'L': s.size = LengthModifier::L; ++pos; break;
    case 'w': s.size = LengthModifier::w; ++pos; break;
    case 'j': s.size = LengthModifier::j; ++pos; break;
    case 'z': s.size = LengthModifier::z; ++pos; break;
    case 't': s.size = LengthModifier::t; ++pos; break;
    case 'I':
      ++pos;
      if (text[pos] == '6' && text[pos + 1] == '4') { s.size = LengthModifier::I64; pos += 2; }
      else if (text[pos] == '3' && text[pos + 1] == '2') { s.size = LengthModifier::I32; pos += 2; }
      else { s.size = LengthModifier::I; }
      break;
    default: break;
  }
  CharT t = text[pos];
  // This test comes before the advance, so `pos` never moves beyond the terminator.
  if (t == 0) return "format ends inside a conversion";
  ++pos;
  // The range is checked before narrowing to char. Otherwise the wide character 0x164 would lose
  // its upper byte and pass as 0x64, the letter d.
  if (t < 0x20 || t > 0x7e) return "unknown conversion";
  s.type = static_cast<char>(t);
  constexpr bool wideFormat = sizeof(CharT) > 1;
  switch (s.type) {
    case '%':
      s.conversion = Conversion::Percent;
      return nullptr;
    case 'd': case 'i':
      s.conversion = Conversion::Signed;
      break;
    case 'o': case 'u': case 'x': case 'X':
      s.conversion = Conversion::Unsigned;
      break;
    case 'c': case 'C': case 's': case 'S': {
      bool upper = s.type == 'C' || s.type == 'S';
      // The lower-case letters take text of the format's own kind and the capitals take the other
      // kind. For a wide format, %s gives true != false, so wide, and %S gives true != true, so
      // narrow. For a narrow format the results swap. An h, l or w modifier overrides this.
      bool wide = wideFormat != upper;
      if (s.size == LengthModifier::h) wide = false;
      else if (s.size == LengthModifier::l || s.size == LengthModifier::w) wide = true;
      else if (s.size != LengthModifier::None) return "length modifier not valid for text";
      s.wideText = wide;
      s.conversion = (s.type == 'c' || s.type == 'C') ? Conversion::Char : Conversion::Text;
      return nullptr;
    }
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      if (s.size != LengthModifier::None && s.size != LengthModifier::l && s.size != LengthModifier::L)
        return "length modifier not valid for floating point";
      s.conversion = Conversion::Float;
      return nullptr;
    case 'p':
      if (s.size != LengthModifier::None) return "length modifier not valid for a pointer";
      s.conversion = Conversion::Pointer;
      return nullptr;
    case 'n':
      return "%n is not supported";
    default:
      return "unknown conversion";
  }
  switch (s.size) {
    // l stays at 32 bits even where the compiler's long has 64, so "%ld" prints 0x100000005 as 5.
    // Code that needs the full value must use ll, I64, j, z, t or I.
    case LengthModifier::None: case LengthModifier::l: case LengthModifier::I32: s.bits = 32; break;
    case LengthModifier::hh: s.bits = 8; break;
    case LengthModifier::h: s.bits = 16; break;
    case LengthModifier::ll: case LengthModifier::I64: case LengthModifier::j:
    case LengthModifier::z: case LengthModifier::t: case LengthModifier::I:
      s.bits = 64;
      break;
    default:
      // Reached for L and w, which are valid only with floating point and text respectively.
      return "length modifier not valid for an integer";
  }
  return nullptr;
}

// Integer size is not compared, because every integer is packed into 64 bits and cut to the
// conversion's width later. A bare nullptr fits both text and pointer conversions. A character
// pointer has a text kind, so %p refuses it unless it is cast to a void pointer.
constexpr bool Accepts(const Spec& s, ArgKind kind) {
  switch (s.conversion) {
    case Conversion::Signed: case Conversion::Unsigned: case Conversion::Char:
      return kind == ArgKind::Integer;
    case Conversion::Float:
      return kind == ArgKind::Float;
    case Conversion::Text:
      return kind == ArgKind::Null || kind == (s.wideText ? ArgKind::WideText : ArgKind::NarrowText);
    case Conversion::Pointer:
      return kind == ArgKind::Pointer || kind == ArgKind::Null;
    default:
      return false;
  }
}

// Checks a whole format against the argument kinds; nullptr when they fit.
template <class CharT>
constexpr const char* CheckFormat(const CharT* text, const ArgKind* kinds, std::size_t count) {
  if (text == nullptr) return "null format";
  std::size_t next = 0;
  for (std::size_t pos = 0; text[pos] != 0;) {
    // The increment happens for every character, so after a '%' `pos` is already where ParseSpec
    // expects it.
    if (text[pos++] != '%') continue;
    Spec s;
    if (const char* problem = ParseSpec(text, pos, s)) return problem;
    // "%%" takes no argument, so `next` must stay where it is.
    if (s.conversion == Conversion::Percent) continue;
    // The bound is tested first, so `kinds` is not read past `count`. Arguments are taken as
    // width, precision, value: "%*.*f" uses up three, in that order.
    if (s.widthFromArg && (next >= count || kinds[next++] != ArgKind::Integer)) return "'*' width needs an integer";
    if (s.precisionFromArg && (next >= count || kinds[next++] != ArgKind::Integer))
      return "'*' precision needs an integer";
    if (next >= count) return "more conversions than arguments";
    if (!Accepts(s, kinds[next++])) return "argument type does not fit its conversion";
  }
  // Unused arguments are refused as well, so a format that passes consumes exactly `count` of
  // them.
  if (next != count) return "more arguments than conversions";
  return nullptr;
}

// Not constexpr on purpose: reaching it in a constant evaluation fails the build with its reason.
void FormatDoesNotMatchArguments(const char* problem);

// With `check` false the format is expanded without comparing it to `args`, so the caller must
// already know that CheckFormat accepts the pair.
std::wstring FormatWide(const wchar_t* format, const Arg* args, std::size_t count, bool check);
std::string FormatNarrow(const char* format, const Arg* args, std::size_t count, bool check);

}  // namespace voduzo::format_detail
