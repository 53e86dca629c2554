/*
 * Steps through text one UTF-8 sequence at a time with a single decoder, so the validity check,
 * which stops at the first malformed byte, and the escaping for display, which writes it in hex
 * and goes on, agree on what is malformed.
 */
#include "velkor/utils/file_text.h"

#include <algorithm>
#include <cstdint>

namespace velkor {

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when there is none.
size_t utf8_length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t code = 0;
  // C0 and C1 could only start overlong forms of ASCII; refusing them here is why the overlong
  // test below skips length 2.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // Callers keep i below text.size(), so the subtraction cannot wrap.
  if (length > text.size() - i) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    // E2 82 AC gives 0x2, then 0x82, then 0x20ac.
    code = (code << 6) | (byte(i + k) & 0x3f);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xd800 && code <= 0xdfff;
  if (overlong || surrogate || code > 0x10ffff) return 0;
  return length;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = utf8_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string printable(std::string_view text) {
  static const char* const digits = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), kMaxShownNameBytes) + 3);
  size_t i = 0;
  while (i < text.size()) {
    const size_t valid = utf8_length(text, i);
    // A malformed byte is taken alone, so decoding resumes at the next one.
    const size_t length = valid == 0 ? 1 : valid;
    // Counts input bytes, not the escaped output, which can be four times as long; exactly 256
    // bytes still fit.
    if (i + length > kMaxShownNameBytes) return out + "...";
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // U+0080..U+009F (C1 controls) are two bytes: C2 80 .. C2 9F.
    const bool c1 = valid == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
    if (valid == 0 || c < 0x20 || c == 0x7f || c1) {
      // U+0085 comes out as \xc2\x85.
      for (size_t k = 0; k < length; ++k) {
        const unsigned char b = static_cast<unsigned char>(text[i + k]);
        out += "\\x";
        out += digits[b >> 4];
        out += digits[b & 0xf];
      }
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::string quoted_name(std::string_view name) { return "'" + printable(name) + "'"; }

}  // namespace velkor
