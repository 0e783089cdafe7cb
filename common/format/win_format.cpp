/*
 * Expands a format and its packed arguments into a string, with one set of templates for wide and
 * narrow output. If asked to check, Format first compares the format with the argument kinds; a
 * mismatch is reported and gives an empty string. The main loop then copies plain characters,
 * parses each conversion, takes its '*' values and its argument in order, and calls the routine
 * for that conversion, which appends to the shared output. Separately, Escape replaces line breaks
 * with visible sequences.
 */
#include "common/format/win_format.h"

#include <cstdio>
#include <stdexcept>

#include "common/format/invalid_parameter.h"

namespace voduzo {
namespace format_detail {

void FormatDoesNotMatchArguments(const char* problem) { throw std::logic_error(problem); }

namespace {

// Zero and negative counts add nothing, so callers can pass width minus length without testing
// whether the text already fills the field.
template <class CharT>
void Pad(std::basic_string<CharT>& out, int count, CharT fill) {
  if (count > 0) out.append(static_cast<std::size_t>(count), fill);
}

// Appends `body` (with its sign or prefix apart) justified in the field the conversion asks for.
template <class CharT>
void Justify(std::basic_string<CharT>& out, const Spec& s, int width, bool left, std::string_view prefix,
             std::string_view body, bool zeroPad) {
  int len = static_cast<int>(prefix.size() + body.size());
  if (!left && !zeroPad) Pad(out, width - len, CharT(' '));
  for (char c : prefix) out.push_back(static_cast<CharT>(static_cast<unsigned char>(c)));
  // Zeros go between prefix and body: for -42 in "%05d" the length is 3, so two zeros follow the
  // sign and give -0042.
  if (!left && zeroPad) Pad(out, width - len, CharT('0'));
  for (char c : body) out.push_back(static_cast<CharT>(static_cast<unsigned char>(c)));
  if (left) Pad(out, width - len, CharT(' '));
  (void)s;
}

template <class CharT>
void FormatInteger(std::basic_string<CharT>& out, const Spec& s, int width, bool left, int precision,
                   std::uint64_t bits) {
  // Shifting a 64-bit value by 64 is undefined, so the full width needs its own case.
  std::uint64_t mask = s.bits == 64 ? ~0ull : ((1ull << s.bits) - 1);
  std::uint64_t value = bits & mask;
  bool negative = false;
  if (s.conversion == Conversion::Signed) {
    std::uint64_t signBit = 1ull << (s.bits - 1);
    if (value & signBit) {
      negative = true;
      // Two's complement negation within the field. For %hd and 0xFFFF this gives 1, printed as
      // -1. The smallest value maps to itself, which is its correct magnitude when read as
      // unsigned, so LLONG_MIN needs no special case.
      value = (~value + 1) & mask;  // magnitude
    }
  }
  unsigned base = 10;
  const char* digits = "0123456789abcdef";
  if (s.type == 'o') base = 8;
  if (s.type == 'x' || s.type == 'X') base = 16;
  if (s.type == 'X') digits = "0123456789ABCDEF";
  char buf[72];
  int n = 0;
  // Digits come out lowest first and are reversed below. The longest result is 22 octal digits for
  // 64 bits. Zero produces no digits at all; the minimum of one digit then supplies its "0".
  for (std::uint64_t v = value; v != 0; v /= base) buf[n++] = digits[v % base];
  std::string body;
  int minDigits = precision < 0 ? 1 : precision;
  if (precision == 0 && value == 0) minDigits = 0;
  for (int i = n; i < minDigits; ++i) body.push_back('0');
  for (int i = n - 1; i >= 0; --i) body.push_back(buf[i]);
  // The octal prefix is a leading digit rather than a separate prefix, and it is added only when
  // precision has not already put a zero there. "%#o" turns 8 into 010.
  if (s.type == 'o' && s.alternate && (body.empty() || body[0] != '0')) body.insert(body.begin(), '0');
  std::string prefix;
  if (s.conversion == Conversion::Signed) {
    if (negative) prefix = "-";
    else if (s.plus) prefix = "+";
    else if (s.space) prefix = " ";
  }
  // Zero gets no 0x. This cannot overwrite a sign, because x and X are never Signed conversions.
  if (s.alternate && value != 0 && (s.type == 'x' || s.type == 'X')) prefix = s.type == 'x' ? "0x" : "0X";
  // An explicit precision switches the 0 flag off, so "%08.3d" pads with spaces.
  Justify(out, s, width, left, prefix, body, s.zero && precision < 0);
}

template <class CharT>
void FormatFloat(std::basic_string<CharT>& out, const Spec& s, int width, bool left, int precision, double v) {
  // The conversion is rebuilt for snprintf, with width and precision passed as arguments. It needs
  // at most 11 characters, including the terminator. The length modifier is left out because the
  // value is always a double.
  char spec[32];
  int k = 0;
  spec[k++] = '%';
  if (left) spec[k++] = '-';
  if (s.plus) spec[k++] = '+';
  if (s.space) spec[k++] = ' ';
  if (s.alternate) spec[k++] = '#';
  if (s.zero) spec[k++] = '0';
  spec[k++] = '*';
  spec[k++] = '.';
  spec[k++] = '*';
  spec[k++] = s.type;
  spec[k] = 0;
  int prec = precision < 0 ? 6 : precision;
  // The first call only measures and the second one writes. The extra character holds snprintf's
  // terminator and is dropped by the resize.
  int need = std::snprintf(nullptr, 0, spec, width, prec, v);
  if (need < 0) return;
  std::string text(static_cast<std::size_t>(need) + 1, '\0');
  std::snprintf(text.data(), text.size(), spec, width, prec, v);
  text.resize(static_cast<std::size_t>(need));
  for (char c : text) out.push_back(static_cast<CharT>(static_cast<unsigned char>(c)));
}

// One character of the argument's kind, as the output's kind: narrow bytes widen by value, wide
// characters above 255 do not fit a narrow output and become '?'.
template <class CharT>
CharT ConvertChar(std::uint32_t c, bool fromWide) {
  if constexpr (sizeof(CharT) == 1) {
    if (fromWide && c > 0xFF) return '?';
    return static_cast<CharT>(static_cast<unsigned char>(c));
  } else {
    return static_cast<CharT>(fromWide ? c : (c & 0xFF));
  }
}

template <class CharT>
void FormatText(std::basic_string<CharT>& out, const Spec& s, int width, bool left, int precision,
                const Arg& a) {
  static constexpr char kNull[] = "(null)";
  const void* ptr = a.ptr;
  std::size_t length = a.length;
  bool wide = s.wideText;
  if (ptr == nullptr) {
    ptr = kNull;
    length = sizeof(kNull) - 1;
    // The replacement text is made of bytes, so it must be read as narrow even for a wide
    // conversion. Width and precision apply to it as to other text.
    wide = false;
  }
  // Precision only shortens the text. The loops below rely on `length` alone and do not look for a
  // terminator.
  if (precision >= 0 && length > static_cast<std::size_t>(precision)) length = static_cast<std::size_t>(precision);
  int padding = width - static_cast<int>(length);
  // The 0 flag also pads text and characters with zeros, but only on the left side.
  CharT fill = s.zero && !left ? CharT('0') : CharT(' ');
  if (!left) Pad(out, padding, fill);
  if (wide) {
    const auto* w = static_cast<const wchar_t*>(ptr);
    for (std::size_t i = 0; i < length; ++i) out.push_back(ConvertChar<CharT>(static_cast<std::uint32_t>(w[i]), true));
  } else {
    const auto* n = static_cast<const unsigned char*>(ptr);
    for (std::size_t i = 0; i < length; ++i) out.push_back(ConvertChar<CharT>(n[i], false));
  }
  if (left) Pad(out, padding, CharT(' '));
}

template <class CharT>
void FormatChar(std::basic_string<CharT>& out, const Spec& s, int width, bool left, std::uint64_t bits) {
  std::uint32_t c = s.wideText ? static_cast<std::uint32_t>(bits) : static_cast<std::uint32_t>(bits & 0xFF);
  CharT fill = s.zero && !left ? CharT('0') : CharT(' ');
  if (!left) Pad(out, width - 1, fill);
  out.push_back(ConvertChar<CharT>(c, s.wideText));
  if (left) Pad(out, width - 1, CharT(' '));
}

template <class CharT>
void FormatPointer(std::basic_string<CharT>& out, const Spec& s, int width, bool left, const void* p) {
  char buf[24];
  // Always 16 digits, so the 24-character buffer is large enough. Precision and the 0 flag have no
  // effect on pointers.
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
  Justify(out, s, width, left, "", buf, false);
}

// The result points into a buffer owned by the thread and holds only until the next call on that
// thread, so a handler that keeps the text must copy it.
const wchar_t* ProblemText(const char* problem) {
  // The handler receives wide texts; the problems are plain ASCII literals.
  static thread_local std::wstring text;
  text.assign(problem, problem + std::strlen(problem));
  return text.c_str();
}

template <class CharT>
std::basic_string<CharT> Format(const CharT* format, const Arg* args, std::size_t count, bool check) {
  std::basic_string<CharT> out;
  if (check) {
    ArgKind kinds[64];
    // Clamped so the copy stays inside `kinds`. A larger count is refused on the next step without
    // running CheckFormat.
    std::size_t n = count < 64 ? count : 64;
    for (std::size_t i = 0; i < n; ++i) kinds[i] = args[i].kind;
    const char* problem = count > 64 ? "too many arguments" : CheckFormat(format, kinds, n);
    if (problem != nullptr) {
      ReportInvalidParameter(ProblemText(problem), L"WinFormat", nullptr, 0);
      // Reached only if the handler returns; nothing has been appended yet.
      return out;
    }
  }
  std::size_t next = 0;
  for (std::size_t pos = 0; format[pos] != 0;) {
    CharT c = format[pos++];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    Spec s;
    // The result is not examined here: the format has either passed the check above or been
    // vouched for by a caller that passed `check` as false.
    ParseSpec(format, pos, s);
    if (s.conversion == Conversion::Percent) {
      out.push_back(CharT('%'));
      continue;
    }
    int width = s.width;
    bool left = s.left;
    int precision = s.precision;
    if (s.widthFromArg) {
      // Width, precision and value are taken in the same order as in CheckFormat; changing one
      // side alone would pair conversions with the wrong arguments.
      auto w = static_cast<std::int32_t>(args[next++].bits);
      if (w < 0) {
        left = true;
        // A negative '*' width means left-justify in its absolute value, so -4 acts like "%-4d".
        // INT32_MIN has no positive counterpart in 32 bits and is replaced before the cap applies.
        w = w == INT32_MIN ? INT32_MAX : -w;
      }
      width = w > 100000 ? 100000 : w;
    }
    if (s.precisionFromArg) {
      auto p = static_cast<std::int32_t>(args[next++].bits);
      // A negative '*' precision counts as none given. Larger values are capped at the limit
      // ParseSpec sets for written ones.
      precision = p < 0 ? -1 : (p > 100000 ? 100000 : p);
    }
    const Arg& a = args[next++];
    switch (s.conversion) {
      case Conversion::Signed: case Conversion::Unsigned:
        FormatInteger(out, s, width, left, precision, a.bits);
        break;
      case Conversion::Char:
        FormatChar(out, s, width, left, a.bits);
        break;
      case Conversion::Text:
        FormatText(out, s, width, left, precision, a);
        break;
      case Conversion::Float:
        FormatFloat(out, s, width, left, precision, a.real);
        break;
      case Conversion::Pointer:
        FormatPointer(out, s, width, left, a.ptr);
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace

std::wstring FormatWide(const wchar_t* format, const Arg* args, std::size_t count, bool check) {
  return Format(format, args, count, check);
}

std::string FormatNarrow(const char* format, const Arg* args, std::size_t count, bool check) {
  return Format(format, args, count, check);
}

}  // namespace format_detail

namespace {

// Each CR or LF becomes a backslash and a letter, so the result stays on one line. Existing
// backslashes are copied unchanged, so a real line feed and a typed "\n" look the same afterwards
// and the original cannot be recovered.
template <class CharT>
std::basic_string<CharT> Escape(std::basic_string_view<CharT> text) {
  std::basic_string<CharT> out;
  out.reserve(text.size());
  for (CharT c : text) {
    if (c == CharT('\r')) {
      out.push_back(CharT('\\'));
      out.push_back(CharT('r'));
    } else if (c == CharT('\n')) {
      out.push_back(CharT('\\'));
      out.push_back(CharT('n'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::wstring EscapeOutsideText(std::wstring_view text) { return Escape(text); }
std::string EscapeOutsideText(std::string_view text) { return Escape(text); }

}  // namespace voduzo
