/*
 * Escapes arbitrary bytes into JSON string literals and XML 1.0 text. Each public function gives
 * encode() two things: a test for printable ASCII that needs no escape, and a writer for one code
 * point. encode() copies runs of such bytes whole and passes everything else to decode(), which
 * turns each invalid byte into U+FFFD. The writer then emits an escape, a character reference or
 * the code point as UTF-8.
 */
#include "runner/reports/text_encoding.hpp"

#include <cstdint>
#include <cstdio>

namespace runner {
namespace {

// Emitted for a byte that starts no valid sequence; decode consumes only that byte, so decoding
// picks up again at the next one.
constexpr char32_t kReplacement = 0xFFFD;

/// Decodes the UTF-8 sequence at the start of `text`, returning the code point and its length;
/// an invalid, overlong, surrogate or truncated sequence yields U+FFFD for its first byte.
std::pair<char32_t, std::size_t> decode(std::string_view text) {
  // Converted through uint8_t so that bytes from 0x80 up compare as 128 to 255, whatever the
  // signedness of char; callers pass non-empty text.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) {
    return {lead, 1};
  }
  std::size_t length = 0;
  char32_t code = 0;
  char32_t smallest = 0;
  // 0xC0 and 0xC1 could only start overlong forms, and leads from 0xF5 up would exceed U+10FFFF,
  // so all of these get the replacement. Example: C3 A9 gives code 0x03, then (0x03 << 6) | 0x29 =
  // 0xE9.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
    smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
    smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
    smallest = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (text.size() < length) {
    return {kReplacement, 1};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0u) != 0x80u) {
      return {kReplacement, 1};
    }
    code = (code << 6) | (byte(i) & 0x3Fu);
  }
  // smallest rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800, so only E0 is
  // replaced; each following 0x80 byte is a lead in no range and becomes U+FFFD too.
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return {kReplacement, 1};
  }
  return {code, length};
}

void append_utf8(std::string& out, char32_t code) {
  const auto put = [&](char32_t bits) {
    out += static_cast<char>(static_cast<std::uint8_t>(bits));
  };
  if (code < 0x80) {
    put(code);
  } else if (code < 0x800) {
    put(0xC0 | (code >> 6));
    put(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    put(0xE0 | (code >> 12));
    put(0x80 | ((code >> 6) & 0x3F));
    put(0x80 | (code & 0x3F));
  } else {
    put(0xF0 | (code >> 18));
    put(0x80 | ((code >> 12) & 0x3F));
    put(0x80 | ((code >> 6) & 0x3F));
    put(0x80 | (code & 0x3F));
  }
}

void append_hex(std::string& out, const char* format, unsigned value) {
  char buffer[16];
  const int written = std::snprintf(buffer, sizeof buffer, format, value);
  out.append(buffer, static_cast<std::size_t>(written));
}

/// Encodes `text` one code point at a time, except that runs of bytes for which `as_is` holds
/// (printable ASCII that needs no escape) are copied whole: a test's output is mostly such runs.
template <class AsIs, class EncodeOne>
std::string encode(std::string_view text, AsIs as_is, EncodeOne encode_one) {
  std::string out;
  out.reserve(text.size() + 2);
  // Each pass removes at least one byte, because decode never returns a length of zero, so the
  // loop ends.
  while (!text.empty()) {
    std::size_t plain = 0;
    while (plain < text.size() && as_is(static_cast<unsigned char>(text[plain]))) {
      ++plain;
    }
    if (plain != 0) {
      out.append(text.substr(0, plain));
      text.remove_prefix(plain);
      continue;
    }
    const auto [code, length] = decode(text);
    encode_one(out, code);
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  // Bytes from 0x80 up fail this test and go through decode, which is how invalid UTF-8 becomes
  // U+FFFD.
  const auto as_is = [](unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; };
  out += encode(text, as_is, [](std::string& o, char32_t code) {
    switch (code) {
      case '"':
        o += "\\\"";
        return;
      case '\\':
        o += "\\\\";
        return;
      case '\n':
        o += "\\n";
        return;
      case '\r':
        o += "\\r";
        return;
      case '\t':
        o += "\\t";
        return;
      default:
        break;
    }
    if (code < 0x20 || code == 0x7F) {
      append_hex(o, "\\u%04x", static_cast<unsigned>(code));
    } else {
      append_utf8(o, code);
    }
  });
  out += '"';
  return out;
}

std::string xml_text(std::string_view text) {
  const auto as_is = [](unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'';
  };
  return encode(text, as_is, [](std::string& o, char32_t code) {
    switch (code) {
      case '&':
        o += "&amp;";
        return;
      case '<':
        o += "&lt;";
        return;
      case '>':
        o += "&gt;";
        return;
      case '"':
        o += "&quot;";
        return;
      case '\'':
        o += "&apos;";
        return;
      // Newline, tab and carriage return are written as character references so they keep their
      // values inside an attribute, where XML normalises literal ones to spaces.
      case '\n':
        o += "&#10;";
        return;
      case '\t':
        o += "&#9;";
        return;
      case '\r':
        o += "&#13;";
        return;
      default:
        break;
    }
    // %02X sets only a minimum width, so 0x01 gives \x01 and 0xFFFE gives \xFFFE.
    if (code < 0x20 || code == 0x7F || code == 0xFFFE || code == 0xFFFF) {
      append_hex(o, "\\x%02X", static_cast<unsigned>(code));
    } else {
      append_utf8(o, code);
    }
  });
}

}  // namespace runner
