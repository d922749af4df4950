/*
 * Reads and writes registry export files. ParseRegFile decodes UTF-16 LE (after its FF FE mark) or
 * UTF-8 bytes into lines. A Parser then walks those lines once, turning [key] and [-key] headers
 * into RegFileKey entries and appending each value line as a RegFileValue to the latest key.
 * WriteRegFile goes the other way: for each value it picks a quoted text, a dword: or hex bytes,
 * and it always produces UTF-16 LE with CRLF line ends. Errors come back as text beginning "line
 * N: " with N counted from 1, and a failed parse leaves the key list empty.
 */
#include "platform/tools/reg/reg_file.h"

#include <cstdio>
#include <cstring>

#include "platform/registry.h"
#include "platform/tools/reg/reg_names.h"
#include "platform/utf.h"

namespace vemto_reg {

namespace {

// The only header accepted on line one (trailing blanks allowed), and the first line WriteRegFile
// writes.
const char16_t kHeader[] = u"Windows Registry Editor Version 5.00";

// Only blank and tab count as space; any other whitespace is part of the text.
bool IsSpace(char16_t c) { return c == u' ' || c == u'\t'; }

// Value of one hex digit in either case, e.g. 'B' gives 11, or -1 so that the loops below stop at
// the first non-digit.
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

std::u16string TrimRight(std::u16string s) {
  while (!s.empty() && IsSpace(s.back())) s.pop_back();
  return s;
}

size_t SkipSpace(const std::u16string& s, size_t at) {
  while (at < s.size() && IsSpace(s[at])) ++at;
  return at;
}

// Folds case only for ASCII letters of s, so `word` must be given in lower case; running off the
// end of s counts as a mismatch.
bool StartsWithNoCase(const std::u16string& s, size_t at, const char* word) {
  for (size_t i = 0; word[i]; ++i) {
    if (at + i >= s.size()) return false;
    char16_t c = s[at + i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != static_cast<char16_t>(word[i])) return false;
  }
  return true;
}

// Splits the file's text into lines (LF or CRLF ends), decoding UTF-16 LE after its mark or UTF-8.
bool DecodeLines(const uint8_t* data, size_t size, std::vector<std::u16string>* lines, std::string* error) {
  lines->clear();
  // A big-endian mark is refused by name rather than being read as UTF-8.
  if (size >= 2 && data[0] == 0xFE && data[1] == 0xFF) {
    *error = "line 1: UTF-16 big-endian text is not read; save the file as UTF-16 LE or UTF-8";
    return false;
  }
  // After the mark every byte pair is one unit, low byte first; an odd size would leave a lone
  // byte.
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
    if (size % 2 != 0) {
      *error = "line 1: the UTF-16 text ends in half a character";
      return false;
    }
    std::u16string line;
    for (size_t i = 2; i < size; i += 2) {
      const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
      // Only LF splits lines; a CR before it is dropped in the pass below, so CRLF and LF ends
      // read alike.
      if (c == u'\n') {
        lines->push_back(std::move(line));
        line.clear();
      } else {
        line.push_back(c);
      }
    }
    // The text after the last LF is a line too, possibly an empty one.
    lines->push_back(std::move(line));
  } else {
    // A UTF-8 byte order mark is skipped; with no mark at all the bytes are read as UTF-8.
    size_t start = (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) ? 3 : 0;
    while (true) {
      size_t end = start;
      while (end < size && data[end] != '\n') ++end;
      bool invalid = false;
      const char* text = reinterpret_cast<const char*>(data + start);
      // The first call, with no buffer, gives the length that sizes the line and reports invalid
      // bytes; the second call fills the line.
      std::u16string line(vemto_platform::Utf8ToUtf16(text, end - start, nullptr, 0, &invalid), u'\0');
      if (!line.empty()) vemto_platform::Utf8ToUtf16(text, end - start, &line[0], line.size(), nullptr);
      if (invalid) {
        *error = "line " + std::to_string(lines->size() + 1) + ": not UTF-8 text";
        return false;
      }
      lines->push_back(std::move(line));
      // A file ending in LF yields a final empty line, as the UTF-16 branch does.
      if (end >= size) break;
      start = end + 1;
    }
  }
  // One CR is removed from each line's end; any NUL or other CR left in the line refuses the file,
  // with the line number counted from 1.
  for (size_t i = 0; i < lines->size(); ++i) {
    std::u16string& line = (*lines)[i];
    if (!line.empty() && line.back() == u'\r') line.pop_back();
    if (line.find(u'\0') != std::u16string::npos) {
      *error = "line " + std::to_string(i + 1) + ": a NUL character";
      return false;
    }
    // A bare carriage return would become part of a name or a text that no line can hold.
    if (line.find(u'\r') != std::u16string::npos) {
      *error = "line " + std::to_string(i + 1) + ": a carriage return inside the line";
      return false;
    }
  }
  return true;
}

// Holds all the lines and the index of the line being read. Bytes may advance line_ past
// continuation lines, and the loop in Run then resumes after them.
class Parser {
 public:
  explicit Parser(std::vector<std::u16string> lines) : lines_(std::move(lines)) {}

  bool Run(RegFile* out) {
    if (lines_.empty() || TrimRight(lines_[0]) != kHeader)
      return Fail(0, "the first line is not \"Windows Registry Editor Version 5.00\"");
    for (line_ = 1; line_ < lines_.size(); ++line_) {
      const std::u16string& text = lines_[line_];
      const size_t at = SkipSpace(text, 0);
      // Blank lines and lines whose first non-blank character is ';' are skipped.
      if (at == text.size() || text[at] == u';') continue;
      if (text[at] == u'[') {
        if (!Key(TrimRight(text.substr(at)), out)) return false;
      } else if (text[at] == u'"' || text[at] == u'@') {
        if (out->keys.empty()) return Fail(line_, "a value before any key");
        if (out->keys.back().remove) return Fail(line_, "a value under a key that is deleted");
        RegFileValue value;
        if (!Value(at, &value)) return false;
        out->keys.back().values.push_back(std::move(value));
      } else {
        return Fail(line_, "neither a key, a value nor a comment");
      }
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  // Turns the zero-based index into the one-based number shown in the message.
  bool Fail(size_t line, const std::string& what) {
    error_ = "line " + std::to_string(line + 1) + ": " + what;
    return false;
  }

  bool Key(const std::u16string& text, RegFile* out) {
    // The text starts at '[' and has no trailing blanks, so it needs at least two characters and
    // must end in ']'.
    if (text.size() < 2 || text.back() != u']') return Fail(line_, "a key without its closing \"]\"");
    RegFileKey key;
    // "[-HKCU\X]" gives the path "-HKCU\X", which becomes a removal of "HKCU\X".
    std::u16string path = text.substr(1, text.size() - 2);
    if (!path.empty() && path[0] == u'-') {
      key.remove = true;
      path.erase(0, 1);
    }
    RootKey root;
    std::u16string sub;
    if (!SplitKeyName(path, &root, &sub)) return Fail(line_, "a key outside the registry's roots");
    // "[-HKLM]" splits to an empty sub and is refused.
    if (key.remove && sub.empty()) return Fail(line_, "a root key cannot be deleted");
    // The stored path is rebuilt by JoinKeyName from the split parts rather than copied from the
    // line.
    key.path = JoinKeyName(root, sub);
    out->keys.push_back(std::move(key));
    return true;
  }

  // A quoted text from s[at] (the opening quote); *end is after the closing one.
  bool Quoted(const std::u16string& s, size_t at, std::u16string* text, size_t* end) {
    text->clear();
    for (size_t i = at + 1; i < s.size(); ++i) {
      if (s[i] == u'"') {
        *end = i + 1;
        return true;
      }
      // After a backslash only a backslash or a quote may follow, and the pair gives that one
      // character; a backslash before anything else, or at the line's end, fails.
      if (s[i] == u'\\') {
        if (i + 1 >= s.size() || (s[i + 1] != u'\\' && s[i + 1] != u'"'))
          return Fail(line_, "a \"\\\" that escapes neither \"\\\" nor a quote");
        ++i;
      }
      text->push_back(s[i]);
    }
    // A text must close on its own line; reaching the line's end first is a fault.
    return Fail(line_, "a text without its closing quote");
  }

  bool OnlySpaceAfter(const std::u16string& s, size_t at) {
    if (SkipSpace(s, at) != s.size()) return Fail(line_, "more after the value's data");
    return true;
  }

  // `at` is on the opening '"' or '@'. For '@' the name stays empty, which is how the default
  // value is written, and reading resumes right after it.
  bool Value(size_t at, RegFileValue* value) {
    const std::u16string& s = lines_[line_];
    size_t pos = at + 1;
    if (s[at] == u'"') {
      if (!Quoted(s, at, &value->name, &pos)) return false;
    }
    pos = SkipSpace(s, pos);
    if (pos >= s.size() || s[pos] != u'=') return Fail(line_, "a value name without \"=\"");
    pos = SkipSpace(s, pos + 1);
    // "-" marks the value for deletion and must stand alone after the '='.
    if (pos < s.size() && s[pos] == u'-') {
      value->remove = true;
      return OnlySpaceAfter(s, pos + 1);
    }
    if (pos < s.size() && s[pos] == u'"') {
      std::u16string text;
      size_t end = 0;
      if (!Quoted(s, pos, &text, &end) || !OnlySpaceAfter(s, end)) return false;
      // Text is stored as REG_SZ data, each unit low byte first, followed by a two-byte
      // terminator, so "ab" becomes 61 00 62 00 00 00.
      value->type = REG_SZ;
      for (char16_t c : text) {
        value->data.push_back(static_cast<uint8_t>(c & 0xFF));
        value->data.push_back(static_cast<uint8_t>(c >> 8));
      }
      value->data.push_back(0);
      value->data.push_back(0);
      return true;
    }
    if (StartsWithNoCase(s, pos, "dword:")) {
      pos += 6;
      DWORD number = 0;
      size_t digits = 0;
      // Reads hex digits, e.g. dword:bb8 gives 3000, stored low byte first as b8 0b 00 00; more
      // than 8 digits are refused below before the number is used.
      for (; pos < s.size() && HexDigit(s[pos]) >= 0; ++pos, ++digits)
        number = (number << 4) | static_cast<DWORD>(HexDigit(s[pos]));
      if (digits == 0 || digits > 8) return Fail(line_, "a dword of other than 1 to 8 hexadecimal digits");
      if (!OnlySpaceAfter(s, pos)) return false;
      value->type = REG_DWORD;
      for (int i = 0; i < 4; ++i) value->data.push_back(static_cast<uint8_t>(number >> (8 * i)));
      return true;
    }
    if (StartsWithNoCase(s, pos, "hex")) {
      pos += 3;
      value->type = REG_BINARY;
      // hex(n) sets the type to n read in hexadecimal, e.g. hex(a) gives type 10; plain hex: keeps
      // REG_BINARY.
      if (pos < s.size() && s[pos] == u'(') {
        DWORD type = 0;
        size_t digits = 0;
        for (++pos; pos < s.size() && HexDigit(s[pos]) >= 0; ++pos, ++digits)
          type = (type << 4) | static_cast<DWORD>(HexDigit(s[pos]));
        if (digits == 0 || digits > 8 || pos >= s.size() || s[pos] != u')')
          return Fail(line_, "a type other than \"hex(\" 1 to 8 hexadecimal digits \")\"");
        value->type = type;
        ++pos;
      }
      if (pos >= s.size() || s[pos] != u':') return Fail(line_, "\"hex\" without \":\"");
      // The bytes may go on past this line, so Bytes gets the rest of the line after ':'.
      return Bytes(s.substr(pos + 1), &value->data);
    }
    return Fail(line_, "data that is neither a text, dword:, hex: nor \"-\"");
  }

  // Comma-separated bytes, going on to the next line after a "\" at a line's end.
  bool Bytes(std::u16string text, std::vector<uint8_t>* data) {
    // Errors name the value's first line even after continuation lines are joined.
    const size_t first = line_;
    text = TrimRight(text);
    // Each trailing backslash is dropped and the next line, without its leading blanks, is
    // appended; line_ advances so that Run skips those lines.
    while (!text.empty() && text.back() == u'\\') {
      text.pop_back();
      if (line_ + 1 >= lines_.size()) return Fail(line_, "a \"\\\" on the file's last line");
      ++line_;
      text += TrimRight(lines_[line_].substr(SkipSpace(lines_[line_], 0)));
    }
    size_t pos = SkipSpace(text, 0);
    // "hex:" with nothing after it gives empty data.
    if (pos == text.size()) return true;
    while (true) {
      pos = SkipSpace(text, pos);
      int byte = 0, digits = 0;
      // Reads a run of hex digits. Only the first two count, and a run of any other length fails,
      // so "0f" and "f" both give 15 while "abc" is refused.
      for (; pos < text.size() && HexDigit(text[pos]) >= 0; ++pos, ++digits)
        if (digits < 2) byte = byte * 16 + HexDigit(text[pos]);
      if (digits == 0 || digits > 2)
        return Fail(first, "bytes other than two hexadecimal digits each");
      data->push_back(static_cast<uint8_t>(byte));
      pos = SkipSpace(text, pos);
      if (pos == text.size()) return true;
      // A trailing comma leads to an empty run on the next pass, which fails.
      if (text[pos] != u',') return Fail(first, "bytes not separated by commas");
      ++pos;
    }
  }

  std::vector<std::u16string> lines_;
  size_t line_ = 0;
  std::string error_;
};

// Widens each byte to one UTF-16 unit, which suits the ASCII strings passed here.
void Append(std::u16string* out, const char* ascii) {
  while (*ascii) out->push_back(static_cast<char16_t>(*ascii++));
}

// Puts a backslash before each backslash and quote, the two escapes Quoted reads back.
void AppendQuoted(std::u16string* out, const std::u16string& text) {
  out->push_back(u'"');
  for (char16_t c : text) {
    if (c == u'\\' || c == u'"') out->push_back(u'\\');
    out->push_back(c);
  }
  out->push_back(u'"');
}

bool Writable(const std::u16string& text) {
  // The explicit length 3 matters: without it the constructor would stop at the NUL, and NUL would
  // not be searched for.
  return text.find_first_of(std::u16string(u"\r\n\0", 3)) == std::u16string::npos;
}

// A REG_SZ whose data reads back as a quoted text: UTF-16 with one terminator at the end only,
// and no line break.
bool AsText(const RegFileValue& v, std::u16string* text) {
  // The data needs whole UTF-16 units and at least a terminator. The loop takes every unit but the
  // last, and the last must be zero. Writable then rejects any earlier NUL, so data with an inner
  // terminator or none goes out as hex; e.g. 41 00 42 00 has no terminator and is not text.
  if (v.type != REG_SZ || v.data.size() < 2 || v.data.size() % 2 != 0) return false;
  text->clear();
  for (size_t i = 0; i + 2 < v.data.size(); i += 2)
    text->push_back(static_cast<char16_t>(v.data[i] | (v.data[i + 1] << 8)));
  if (v.data[v.data.size() - 2] != 0 || v.data.back() != 0) return false;
  return Writable(*text);
}

// `column` is how many characters the line already holds (the name and '='), so wrapping counts
// them. The prefix is hex:, or hex(type): with the type in lower-case hex.
void AppendHex(std::u16string* out, const RegFileValue& v, size_t column) {
  char prefix[24];
  if (v.type == REG_BINARY)
    snprintf(prefix, sizeof prefix, "hex:");
  else
    snprintf(prefix, sizeof prefix, "hex(%x):", static_cast<unsigned>(v.type));
  Append(out, prefix);
  column += strlen(prefix);
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < v.data.size(); ++i) {
    if (i > 0) {
      out->push_back(u',');
      ++column;
      // Lines stay within 80 columns, as the platform's editor wraps them.
      if (column + 3 > 78) {
        Append(out, "\\\r\n  ");
        column = 2;
      }
    }
    out->push_back(static_cast<char16_t>(kDigits[v.data[i] >> 4]));
    out->push_back(static_cast<char16_t>(kDigits[v.data[i] & 15]));
    column += 2;
  }
}

}  // namespace

// Keys are cleared first and again when the parser fails, so a failed call returns no keys from
// the file.
bool ParseRegFile(const uint8_t* data, size_t size, RegFile* out, std::string* error) {
  out->keys.clear();
  std::vector<std::u16string> lines;
  if (!DecodeLines(data, size, &lines, error)) return false;
  Parser parser(std::move(lines));
  if (parser.Run(out)) return true;
  out->keys.clear();
  *error = parser.error();
  return false;
}

bool WriteRegFile(const RegFile& file, std::vector<uint8_t>* out, std::string* error) {
  // The output is the header and a blank line, then each key as its bracket line, its value lines
  // and a blank line, all ending in CRLF.
  std::u16string text(kHeader);
  Append(&text, "\r\n\r\n");
  for (const RegFileKey& key : file.keys) {
    // Names holding CR, LF or NUL are refused, because the parser splits lines on LF and refuses
    // CR and NUL inside a line.
    if (!Writable(key.path)) {
      *error = "the key " + vemto_platform::Utf16ToUtf8(key.path.c_str(), key.path.size()) +
               " has a line break in its name, which a .reg file cannot hold";
      return false;
    }
    text += key.remove ? u"[-" : u"[";
    text += key.path;
    Append(&text, "]\r\n");
    for (const RegFileValue& v : key.values) {
      if (!Writable(v.name)) {
        *error = "a value of " + vemto_platform::Utf16ToUtf8(key.path.c_str(), key.path.size()) +
                 " has a line break in its name, which a .reg file cannot hold";
        return false;
      }
      const size_t start = text.size();
      if (v.name.empty())
        text.push_back(u'@');
      else
        AppendQuoted(&text, v.name);
      text.push_back(u'=');
      std::u16string asText;
      // Order of choice: deletion; then a REG_SZ that reads as text; then a 4-byte REG_DWORD as
      // eight hex digits (b8 0b 00 00 becomes dword:00000bb8); anything else, including a
      // REG_DWORD of another size, as hex.
      if (v.remove) {
        text.push_back(u'-');
      } else if (AsText(v, &asText)) {
        AppendQuoted(&text, asText);
      } else if (v.type == REG_DWORD && v.data.size() == 4) {
        char number[16];
        snprintf(number, sizeof number, "dword:%08x",
                 static_cast<unsigned>(v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) |
                                       (static_cast<uint32_t>(v.data[3]) << 24)));
        Append(&text, number);
      } else {
        // text.size() - start is the length of the name and '=' already on this line.
        AppendHex(&text, v, text.size() - start);
      }
      Append(&text, "\r\n");
    }
    Append(&text, "\r\n");
  }
  // Always UTF-16 LE with its FF FE mark, each unit low byte first.
  out->assign({0xFF, 0xFE});
  out->reserve(2 + text.size() * 2);
  for (char16_t c : text) {
    out->push_back(static_cast<uint8_t>(c & 0xFF));
    out->push_back(static_cast<uint8_t>(c >> 8));
  }
  return true;
}

}  // namespace vemto_reg
