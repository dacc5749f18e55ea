// Fuzzes the reports' text encodings: whatever bytes a test writes (or a test's name, or the
// reason it is ignored, or a stray process's line holds) come back, after the JSON Lines or the
// JUnit XML report and a strict parse of it, as the same characters. As docs/reports.md says, each
// byte that does not belong to a valid UTF-8 sequence comes back as one U+FFFD, and in XML the
// characters that XML 1.0 cannot carry (C0 controls other than tab, line feed and carriage return;
// and DEL, U+FFFE, U+FFFF) come back as the visible text \xNN.
//
// Input: the bytes themselves. The parsers below are written for this check: strict, small, and
// sharing nothing with the encoder.
#include <cstddef>
#include <cstdint>
#include <cstdio>  // and open_memstream, POSIX
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/core/reporter.hpp"
#include "runner/reports/json_report.hpp"
#include "runner/reports/junit_report.hpp"

namespace {

// Prints what went wrong and then the document it was found in, and aborts so that libFuzzer
// records the input as a crash; the `%.*s` with the view's size prints a string_view that need not
// end in a NUL.
[[noreturn]] void fail(const std::string& what, std::string_view document = {}) {
  std::fprintf(stderr, "fuzz_report_text: %s\n%.*s\n", what.c_str(),
               static_cast<int>(document.size()), document.data());
  std::abort();
}

// Every parser and comparison below fails through this check, so any broken rule ends the run with
// the offending document attached.
void require(bool holds, const std::string& what, std::string_view document = {}) {
  if (!holds) {
    fail(what, document);
  }
}

// ---- UTF-8, after the Unicode Standard's table of well-formed byte sequences (3-7) ----

bool in(std::uint8_t byte, std::uint8_t low, std::uint8_t high) {
  // Both bounds are included, so in(b, 0x80, 0xBF) accepts exactly the continuation bytes.
  return byte >= low && byte <= high;
}

/// The length of the well-formed UTF-8 sequence at the start of `bytes`, or 0 when there is none.
std::size_t sequence_length(std::string_view bytes) {
  // Reads past the end as 0, which no continuation range accepts, so a sequence cut short by the
  // end of the bytes gives 0 instead of reading out of bounds.
  const auto at = [&](std::size_t i) {
    return i < bytes.size() ? static_cast<std::uint8_t>(bytes[i]) : std::uint8_t{0};
  };
  const std::uint8_t lead = at(0);
  const auto tail = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (!in(at(i), 0x80, 0xBF)) {
        return false;
      }
    }
    return true;
  };
  if (lead <= 0x7F) {
    return 1;
  }
  // C0 and C1 are left out as leads: they could only encode code points below 0x80, which would be
  // overlong.
  if (in(lead, 0xC2, 0xDF)) {
    return tail(1, 2) ? 2 : 0;
  }
  // After E0 the second byte must be A0..BF; 80..9F would be an overlong encoding of a code point
  // below U+0800.
  if (lead == 0xE0) {
    return in(at(1), 0xA0, 0xBF) && tail(2, 3) ? 3 : 0;
  }
  if (in(lead, 0xE1, 0xEC) || in(lead, 0xEE, 0xEF)) {
    return tail(1, 3) ? 3 : 0;
  }
  // After ED the second byte stops at 9F, which keeps out U+D800..U+DFFF, the surrogates.
  if (lead == 0xED) {
    return in(at(1), 0x80, 0x9F) && tail(2, 3) ? 3 : 0;
  }
  // After F0 the second byte must be 90..BF, which keeps out overlong four-byte forms below
  // U+10000.
  if (lead == 0xF0) {
    return in(at(1), 0x90, 0xBF) && tail(2, 4) ? 4 : 0;
  }
  if (in(lead, 0xF1, 0xF3)) {
    return tail(1, 4) ? 4 : 0;
  }
  // After F4 the second byte stops at 8F, so nothing above U+10FFFF is accepted.
  if (lead == 0xF4) {
    return in(at(1), 0x80, 0x8F) && tail(2, 4) ? 4 : 0;
  }
  // C0, C1, F5..FF and a stray continuation byte start no sequence.
  return 0;
}

// Assembles the scalar value of a sequence that sequence_length has already checked, doing no
// checks itself; for example E2 82 AC gives 0x2 << 12 | 0x02 << 6 | 0x2C = U+20AC.
char32_t code_point(std::string_view sequence) {
  const auto byte = [&](std::size_t i) { return char32_t{static_cast<std::uint8_t>(sequence[i])}; };
  switch (sequence.size()) {
    case 1:
      return byte(0);
    case 2:
      return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
      return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    // Length 4; callers pass only lengths 1 to 4.
    default:
      return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 |
             (byte(3) & 0x3F);
  }
}

/// The characters of `bytes`, each byte outside a well-formed sequence read as U+FFFD.
std::u32string characters_of(std::string_view bytes) {
  // Builds the expected characters that every field must come back as.
  std::u32string characters;
  // At most one character per byte, so this reserve is never outgrown.
  characters.reserve(bytes.size());
  while (!bytes.empty()) {
    // An invalid byte is replaced on its own and skipped by one: E2 82 at the end gives 0 for E2
    // (its third byte reads as 0), then 0 for the lone 82, so two U+FFFD.
    const std::size_t length = sequence_length(bytes);
    characters += length == 0 ? U'\uFFFD' : code_point(bytes.substr(0, length));
    bytes.remove_prefix(length == 0 ? 1 : length);
  }
  return characters;
}

/// The characters of a document, which must be valid UTF-8 throughout.
std::u32string strictly_decoded(std::string_view document) {
  // Unlike characters_of, nothing is replaced here: a report must be valid UTF-8 whatever bytes
  // went into it.
  std::u32string characters;
  characters.reserve(document.size());
  for (std::string_view rest = document; !rest.empty();) {
    const std::size_t length = sequence_length(rest);
    require(length != 0, "a report that is not valid UTF-8", document);
    characters += code_point(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  return characters;
}

/// What XML makes of `characters`: those it cannot carry, and DEL, as the text \xNN.
std::u32string as_xml_carries(std::u32string_view characters) {
  // Builds the text the XML report is expected to yield, which the parsed attributes and text are
  // compared against.
  std::u32string out;
  for (const char32_t c : characters) {
    // XML 1.0's Char production leaves out C0 controls other than tab, LF and CR, and U+FFFE and
    // U+FFFF; DEL is allowed yet escaped as well. Surrogates never reach here, since characters_of
    // yields none.
    const bool visible_escape = (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F ||
                                c == 0xFFFE || c == 0xFFFF;
    if (!visible_escape) {
      out += c;
      continue;
    }
    static constexpr std::u32string_view kHex = U"0123456789ABCDEF";
    out += U"\\x";
    // Only U+FFFE and U+FFFF exceed 0xFF in this branch, so they take four hex digits (\xFFFE) and
    // every other escaped character two (\x01, \x7F).
    if (c > 0xFF) {
      out += kHex[c >> 12 & 0xF];
      out += kHex[c >> 8 & 0xF];
    }
    out += kHex[c >> 4 & 0xF];
    out += kHex[c & 0xF];
  }
  return out;
}

// Renders characters for failure messages: printable ASCII as itself, anything else as <U+XXXX>,
// which at most 10 characters plus the NUL fits the 16-byte buffer.
std::string printable(std::u32string_view characters) {
  std::string out;
  for (const char32_t c : characters) {
    char buffer[16];
    const int written =
        c >= 0x20 && c < 0x7F
            ? std::snprintf(buffer, sizeof buffer, "%c", static_cast<char>(c))
            : std::snprintf(buffer, sizeof buffer, "<U+%04X>", static_cast<unsigned>(c));
    out.append(buffer, static_cast<std::size_t>(written));
  }
  return out;
}

// Fails with both sides rendered by printable, so a mismatch in an invisible character can still
// be read.
void require_same(std::u32string_view found, std::u32string_view expected, const std::string& where,
                  std::string_view document) {
  require(found == expected,
          where + " came back as\n  " + printable(found) + "\ninstead of\n  " + printable(expected),
          document);
}

// ---- JSON (RFC 8259), strict ----

struct Json {
  // Only the structure is kept: numbers and booleans store no value, and `text` is filled only for
  // strings.
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  std::u32string text;  ///< a string's characters
  std::vector<Json> items;
  std::vector<std::pair<std::u32string, Json>> members;

  // Linear search in which the first member with the key wins; a missing key fails, and since fail
  // never returns, no value is needed after the loop.
  [[nodiscard]] const Json& at(std::u32string_view key, std::string_view document) const {
    for (const auto& [member_name, value] : members) {
      if (member_name == key) {
        return value;
      }
    }
    fail("a JSON object without the member " + printable(key), document);
  }
};

// Parses decoded characters, not bytes; `document_` serves only to show the raw report in failure
// messages.
class JsonParser {
 public:
  JsonParser(std::u32string_view text, std::string_view document)
      : text_(text), document_(document) {}

  // A line must hold exactly one value, with nothing but white space after it.
  Json whole() {
    Json value = parse_value();
    skip_space();
    require(position_ == text_.size(), "JSON text after the value", document_);
    return value;
  }

 private:
  // The end reads as U'\0', which starts no token, so a value missing at the end falls to the
  // number case and fails in digits.
  char32_t peek() const { return position_ < text_.size() ? text_[position_] : U'\0'; }
  char32_t next() {
    require(position_ < text_.size(), "JSON cut short", document_);
    return text_[position_++];
  }
  // Consumes a character even when it does not match, but a mismatch aborts anyway.
  void expect(char32_t c) { require(next() == c, "unexpected JSON", document_); }
  void skip_space() {
    // These four characters are the whole of JSON's white space.
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') {
      ++position_;
    }
  }
  void expect_word(std::u32string_view word) {
    for (const char32_t c : word) {
      expect(c);
    }
  }

  Json parse_value() {
    skip_space();
    Json value;
    switch (peek()) {
      case '{':
        value.kind = Json::Kind::object;
        ++position_;
        skip_space();
        if (peek() == '}') {
          ++position_;
          return value;
        }
        // Each member must start with '"' through parse_string, so a trailing comma such as
        // {"a":1,} fails there.
        for (;;) {
          skip_space();
          std::u32string name = parse_string();
          skip_space();
          expect(':');
          value.members.emplace_back(std::move(name), parse_value());
          skip_space();
          // next() consumes the closing brace; on anything else the step back lets expect(',')
          // check that same character.
          if (next() == '}') {
            return value;
          }
          --position_;
          expect(',');
        }
      case '[':
        value.kind = Json::Kind::array;
        ++position_;
        skip_space();
        if (peek() == ']') {
          ++position_;
          return value;
        }
        for (;;) {
          // A trailing comma, as in [1,], reaches parse_value with ']' and fails as a number
          // without digits.
          value.items.push_back(parse_value());
          skip_space();
          if (next() == ']') {
            return value;
          }
          --position_;
          expect(',');
        }
      case '"':
        value.kind = Json::Kind::string;
        value.text = parse_string();
        return value;
      case 't':
        value.kind = Json::Kind::boolean;
        expect_word(U"true");
        return value;
      case 'f':
        value.kind = Json::Kind::boolean;
        expect_word(U"false");
        return value;
      // The kind stays null from Json's default.
      case 'n':
        expect_word(U"null");
        return value;
      // Anything else is taken to be a number, and a character that starts no number fails in
      // digits.
      default:
        value.kind = Json::Kind::number;
        parse_number();
        return value;
    }
  }

  void digits() {
    require(peek() >= '0' && peek() <= '9', "a JSON number without digits", document_);
    while (peek() >= '0' && peek() <= '9') {
      ++position_;
    }
  }

  // Follows RFC 8259's grammar: after a leading 0 no digit may follow, so in 01 the number ends at
  // 0 and the 1 then fails as unexpected text.
  void parse_number() {
    if (peek() == '-') {
      ++position_;
    }
    if (peek() == '0') {
      ++position_;
    } else {
      digits();
    }
    if (peek() == '.') {
      ++position_;
      digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      ++position_;
      if (peek() == '+' || peek() == '-') {
        ++position_;
      }
      digits();
    }
  }

  // Reads exactly four hex digits of either case; 00e9 gives 0xE9.
  char32_t hex4() {
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char32_t c = next();
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        value |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        value |= c - 'A' + 10;
      } else {
        fail("a bad \\u escape in JSON", document_);
      }
    }
    return value;
  }

  std::u32string parse_string() {
    expect('"');
    std::u32string out;
    for (;;) {
      const char32_t c = next();
      if (c == '"') {
        return out;
      }
      // RFC 8259 forbids raw characters below U+0020 in strings, so the encoder must escape every
      // one; DEL may appear raw.
      require(c >= 0x20, "a raw control character in a JSON string", document_);
      if (c != '\\') {
        out += c;
        continue;
      }
      switch (next()) {
        case '"':
          out += U'"';
          break;
        case '\\':
          out += U'\\';
          break;
        case '/':
          out += U'/';
          break;
        case 'b':
          out += U'\b';
          break;
        case 'f':
          out += U'\f';
          break;
        case 'n':
          out += U'\n';
          break;
        case 'r':
          out += U'\r';
          break;
        case 't':
          out += U'\t';
          break;
        case 'u': {
          char32_t unit = hex4();
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            expect('\\');
            expect('u');
            const char32_t low = hex4();
            require(low >= 0xDC00 && low <= 0xDFFF, "a lone high surrogate in JSON", document_);
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          // A joined pair is always at least 0x10000, so only a low surrogate standing alone fails
          // here.
          require(unit < 0xDC00 || unit > 0xDFFF, "a lone low surrogate in JSON", document_);
          out += unit;
          break;
        }
        default:
          fail("a bad escape in a JSON string", document_);
      }
    }
  }

  std::u32string_view text_;
  std::string_view document_;
  std::size_t position_ = 0;
};

// ---- XML 1.0, strict, for the documents a report writes: elements, attributes, text ----

struct Element {
  std::u32string name;
  std::vector<std::pair<std::u32string, std::u32string>> attributes;
  // Text is concatenated across the children, so text either side of a child element ends up in
  // one string.
  std::u32string text;  ///< the character data directly inside, children left out
  std::vector<Element> children;

  // Returns a copy of the first attribute with the key, or nullopt when there is none.
  [[nodiscard]] std::optional<std::u32string> attribute(std::u32string_view key) const {
    for (const auto& [attribute_name, value] : attributes) {
      if (attribute_name == key) {
        return value;
      }
    }
    return std::nullopt;
  }
  // The first child with the name, or null; the pointer lives only as long as this element.
  [[nodiscard]] const Element* child(std::u32string_view key) const {
    for (const Element& element : children) {
      if (element.name == key) {
        return &element;
      }
    }
    return nullptr;
  }
};

// XML 1.0's Char production; anything outside it fails in the constructor or in a character
// reference.
bool is_xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Only ASCII letters, digits and -_:. make a name, so any other name character fails the parse.
bool is_name_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == ':' || c == '.';
}

class XmlParser {
 public:
  // Checks every character and normalizes line ends before any parsing, so a literal CR in the
  // report comes back as LF; a CR survives the comparison only when written as a character
  // reference, which is resolved afterwards.
  XmlParser(std::u32string_view text, std::string_view document) : document_(document) {
    // End-of-line handling (XML 1.0, 2.11): a parser reads CR LF and a lone CR as LF.
    text_.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      require(is_xml_char(text[i]), "a character XML 1.0 cannot carry", document_);
      if (text[i] == '\r') {
        text_ += U'\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') {
          ++i;
        }
      } else {
        text_ += text[i];
      }
    }
  }

  // The declaration's contents are not checked, only its start and its first "?>"; no comment,
  // DOCTYPE or processing instruction is accepted after it, since element() needs a name after
  // '<'.
  Element document() {
    require(text_.starts_with(U"<?xml "), "no XML declaration", document_);
    const std::size_t end = text_.find(U"?>");
    require(end != std::u32string::npos, "an XML declaration without its end", document_);
    position_ = end + 2;
    skip_space();
    Element root = element();
    skip_space();
    require(position_ == text_.size(), "XML text after the root element", document_);
    return root;
  }

 private:
  char32_t peek() const { return position_ < text_.size() ? text_[position_] : U'\0'; }
  char32_t next() {
    require(position_ < text_.size(), "XML cut short", document_);
    return text_[position_++];
  }
  void expect(char32_t c) { require(next() == c, "unexpected XML", document_); }
  bool at_space() const {
    return peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r';
  }
  void skip_space() {
    while (at_space()) {
      ++position_;
    }
  }

  // Needs at least one name character, so "<!--" or "< a" fails here.
  std::u32string name() {
    const std::size_t start = position_;
    while (is_name_char(peek())) {
      ++position_;
    }
    require(position_ > start, "an XML name expected", document_);
    return text_.substr(start, position_ - start);
  }

  /// A reference after its '&': one of the five entities, or a character reference.
  char32_t reference() {
    const std::size_t end = text_.find(U';', position_);
    require(end != std::u32string::npos, "a reference without its ';'", document_);
    const std::u32string_view body = std::u32string_view(text_).substr(position_, end - position_);
    position_ = end + 1;
    if (body == U"amp") {
      return '&';
    }
    if (body == U"lt") {
      return '<';
    }
    if (body == U"gt") {
      return '>';
    }
    if (body == U"quot") {
      return '"';
    }
    if (body == U"apos") {
      return '\'';
    }
    require(body.size() >= 2 && body[0] == '#', "an unknown entity", document_);
    const bool hex = body[1] == 'x';
    const std::u32string_view number = body.substr(hex ? 2 : 1);
    // With at most 8 digits the value fits 32 bits (0xFFFFFFFF or 99999999 at most), so the range
    // check below sees it without overflow.
    require(!number.empty() && number.size() <= 8, "a bad character reference", document_);
    char32_t value = 0;
    for (const char32_t c : number) {
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        fail("a bad character reference", document_);
      }
      value = value * (hex ? 16 : 10) + digit;
    }
    require(is_xml_char(value), "a reference to a character XML 1.0 cannot carry", document_);
    return value;
  }

  std::u32string attribute_value() {
    const char32_t quote = next();
    require(quote == '"' || quote == '\'', "an unquoted attribute value", document_);
    std::u32string value;
    // Reads up to the matching quote, so the other quote may appear literally.
    for (char32_t c = next(); c != quote; c = next()) {
      require(c != '<', "a '<' in an attribute value", document_);
      if (c == '&') {
        value += reference();
      } else {
        // Attribute-value normalization (3.3.3): a literal white-space character reads as a space.
        value += c == '\t' || c == '\n' ? U' ' : c;
      }
    }
    return value;
  }

  // Parses one element and its content recursively; the character after the name decides between
  // an attribute, '/>' or '>'.
  Element element() {
    expect('<');
    Element result;
    result.name = name();
    for (;;) {
      // Recorded before the skip, so `<a b="1"c="2">` fails: each attribute must follow white
      // space.
      const bool spaced = at_space();
      skip_space();
      if (peek() == '/') {
        ++position_;
        expect('>');
        return result;
      }
      if (peek() == '>') {
        ++position_;
        break;
      }
      require(spaced, "attributes without space between them", document_);
      std::u32string key = name();
      // A duplicate attribute makes the document ill-formed, so it fails.
      require(!result.attribute(key), "an attribute given twice", document_);
      skip_space();
      expect('=');
      skip_space();
      result.attributes.emplace_back(std::move(key), attribute_value());
    }
    for (;;) {
      const char32_t c = next();
      if (c == '&') {
        result.text += reference();
      } else if (c != '<') {
        // XML forbids "]]>" in character data, so the encoder must escape a '>' that follows two
        // ']'.
        require(c != '>' || !result.text.ends_with(U"]]"), "']]>' in XML text", document_);
        result.text += c;
      } else if (peek() == '/') {
        ++position_;
        require(name() == result.name, "an end tag of another element", document_);
        skip_space();
        expect('>');
        return result;
      } else {
        --position_;
        result.children.push_back(element());
      }
    }
  }

  // A normalized copy owned by the parser, unlike JsonParser's view.
  std::u32string text_;
  std::string_view document_;
  std::size_t position_ = 0;
};

// ---- the reports ----

/// What `write` writes to a stream.
template <class Write>
std::string written(Write write) {
  // Collects what `write` writes into a malloc'd buffer; the reporter made inside `write` is a
  // temporary destroyed when that statement ends, so whatever it writes then still reaches the
  // stream before fclose.
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&buffer, &size);
  require(stream != nullptr, "open_memstream failed");
  write(stream);
  // Only after fclose are `buffer` and `size` final, so the string is copied afterwards and the
  // buffer freed.
  std::fclose(stream);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

/// The three events that carry test texts, sent to `reporter`.
void send_events(runner::Reporter& reporter, const runner::TestReport& failed,
                 const runner::TestReport& ignored, const runner::RunSummary& summary) {
  reporter.run_started(runner::RunStart{
      .selected = 2, .filtered_out = 0, .workers = 1, .isolation = runner::Isolation::process});
  reporter.test_finished(failed);
  reporter.test_finished(ignored);
  reporter.run_finished(summary);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The same bytes go into the name, file, output, failure cause, ignore reason and stray process
  // line, so every text field is checked against one expected value.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::u32string characters = characters_of(bytes);

  const runner::TestCase failed_test{.name = bytes, .run = nullptr, .location = {.file = bytes}};
  const runner::TestCase ignored_test{
      .name = "fuzz::ignored", .run = nullptr, .ignored = true, .ignore_reason = bytes};
  const runner::TestReport failed{.test = &failed_test,
                                  .outcome = runner::Outcome::failed,
                                  .output = bytes,
                                  .elapsed = {},
                                  .failure = runner::FailureKind::check,
                                  .cause = bytes};
  const runner::TestReport ignored{
      .test = &ignored_test, .outcome = runner::Outcome::ignored, .output = {}, .elapsed = {}};
  runner::RunSummary summary{.passed = 0, .failed = 1, .ignored = 1};
  summary.stray_processes = {bytes};
  const runner::ReportSettings settings{.program = "fuzz/report_text"};

  // JSON Lines: one event a line, each a JSON object.
  const std::string lines = written([&](std::FILE* out) {
    send_events(*runner::make_json_reporter(settings, out), failed, ignored, summary);
  });
  std::vector<Json> events;
  // Splits on '\n' byte by byte; this is safe in valid UTF-8, since 0x0A never occurs inside a
  // multibyte sequence.
  for (std::string_view rest = lines; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    require(end != std::string_view::npos, "a JSON Lines report whose last line is not ended",
            lines);
    const std::string_view line = rest.substr(0, end);
    // Each line is decoded strictly on its own, while the whole report is shown if it fails.
    events.push_back(JsonParser(strictly_decoded(line), lines).whole());
    require(events.back().kind == Json::Kind::object, "a JSON line that is no object", lines);
    rest.remove_prefix(end + 1);
  }
  require(events.size() == 4, "not one JSON line per event", lines);
  require_same(events[1].at(U"name", lines).text, characters, "a test's name in JSON", lines);
  require_same(events[1].at(U"output", lines).text, characters, "a test's output in JSON", lines);
  require_same(events[1].at(U"failure_message", lines).text, characters,
               "a failure's cause in JSON", lines);
  require_same(events[2].at(U"reason", lines).text, characters, "an ignore reason in JSON", lines);
  const Json& strays = events[3].at(U"stray_processes", lines);
  require(strays.items.size() == 1, "not one stray process in JSON", lines);
  require_same(strays.items[0].text, characters, "a stray process in JSON", lines);

  // JUnit XML: one document.
  const std::string xml = written([&](std::FILE* out) {
    send_events(*runner::make_junit_reporter(settings, out), failed, ignored, summary);
  });
  // The expected root is a testsuite with three children: the two testcases and system-err.
  const Element suite = XmlParser(strictly_decoded(xml), xml).document();
  require(suite.name == U"testsuite" && suite.children.size() == 3, "an unexpected suite", xml);
  // The XML form of the input, which every text and attribute in the suite must equal.
  const std::u32string in_xml = as_xml_carries(characters);
  for (const Element& testcase : suite.children) {
    if (const Element* failure = testcase.child(U"failure")) {
      require_same(testcase.attribute(U"name").value_or(U"(none)"), in_xml, "a test's name in XML",
                   xml);
      require_same(testcase.attribute(U"file").value_or(U"(none)"), in_xml, "a test's file in XML",
                   xml);
      require_same(failure->text, in_xml, "a failure's cause in XML", xml);
      require_same(failure->attribute(U"message").value_or(U"(none)"), in_xml,
                   "a failure's message in XML", xml);
      const Element* out = testcase.child(U"system-out");
      // system-out may be absent only when there is no output to carry.
      require(out != nullptr || in_xml.empty(), "a failed test without its system-out", xml);
      require_same(out != nullptr ? out->text : std::u32string(), in_xml, "a test's output in XML",
                   xml);
    } else if (const Element* skipped = testcase.child(U"skipped")) {
      require_same(skipped->attribute(U"message").value_or(U"(none)"), in_xml,
                   "an ignore reason in XML", xml);
    } else if (testcase.name == U"system-err") {
      std::u32string expected;
      // Widens the heading byte by byte; the expected text is that heading, a line feed, then the
      // stray process line as XML carries it.
      for (const char c : std::string_view(runner::kStrayProcessesHeading)) {
        expected += static_cast<char32_t>(c);
      }
      require_same(testcase.text, expected + U"\n" + in_xml, "a stray process in XML", xml);
    } else {
      fail("an unexpected element in the suite", xml);
    }
  }
  // Reached only when every field came back the same, so the input is kept.
  return 0;
}
