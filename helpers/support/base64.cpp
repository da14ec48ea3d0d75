#include "base64.h"

#include <array>
#include <cstdint>

namespace support {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

size_t encodedLength(size_t size, bool pad) {
  return pad ? (size + 2) / 3 * 4 : size / 3 * 4 + (size % 3 == 0 ? 0 : size % 3 + 1);
}

// Writes encodedLength(bytes.size(), pad) characters to `out`.
void encodeTo(std::string_view bytes, const char* alphabet, bool pad, char* out) {
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                 uint8_t(bytes[i + 2]);
    *out++ = alphabet[v >> 18 & 63];
    *out++ = alphabet[v >> 12 & 63];
    *out++ = alphabet[v >> 6 & 63];
    *out++ = alphabet[v & 63];
  }
  size_t left = bytes.size() - i;
  if (left == 0) return;
  uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
  if (left == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
  *out++ = alphabet[v >> 18 & 63];
  *out++ = alphabet[v >> 12 & 63];
  if (left == 2) *out++ = alphabet[v >> 6 & 63];
  if (pad) {
    *out++ = '=';
    if (left == 1) *out++ = '=';
  }
}

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out(encodedLength(bytes.size(), pad), '\0');
  encodeTo(bytes, alphabet, pad, out.data());
  return out;
}

constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; i++) table[uint8_t(kStdAlphabet[i])] = int8_t(i);
  return table;
}

constexpr std::array<int8_t, 256> kStdDecode = decodeTable();

Error illegalBase64(size_t position) {
  return Error("illegal base64 data at input byte " + std::to_string(position));
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t at = 0;
  for (;;) {
    std::array<uint8_t, 4> quantum{};
    size_t filled = 0;
    bool last = false;
    while (filled < 4) {
      if (at == text.size()) {
        if (filled == 0) return out;
        // Padding is required, so a quantum cut short is an error.
        return illegalBase64(at - filled);
      }
      char c = text[at++];
      int8_t value = kStdDecode[uint8_t(c)];
      if (value >= 0) {
        quantum[filled++] = uint8_t(value);
        continue;
      }
      if (isLineBreak(c)) continue;
      if (c != '=' || filled < 2) return illegalBase64(at - 1);
      if (filled == 2) {
        // Two characters need "==": find the second "=".
        while (at < text.size() && isLineBreak(text[at])) at++;
        if (at == text.size()) return illegalBase64(at);
        if (text[at] != '=') return illegalBase64(at);
        at++;
      }
      while (at < text.size() && isLineBreak(text[at])) at++;
      if (at < text.size()) return illegalBase64(at);
      last = true;
      break;
    }
    uint32_t v = uint32_t(quantum[0]) << 18 | uint32_t(quantum[1]) << 12 |
                 uint32_t(quantum[2]) << 6 | quantum[3];
    out += char(v >> 16 & 0xFF);
    if (filled >= 3) out += char(v >> 8 & 0xFF);
    if (filled == 4) out += char(v & 0xFF);
    if (last) return out;
  }
}

std::string encodeBase64(std::string_view bytes) { return encode(bytes, kStdAlphabet, true); }

std::string encodeBase64URL(std::string_view bytes) { return encode(bytes, kURLAlphabet, false); }

size_t base64URLLength(size_t size) { return encodedLength(size, false); }

void encodeBase64URLTo(std::string_view bytes, char* out) {
  encodeTo(bytes, kURLAlphabet, false, out);
}

}  // namespace support
