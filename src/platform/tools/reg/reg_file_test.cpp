// .reg files: what the platform's editor writes reads back to the same bytes, in both encodings;
// what this writer makes reads back to the same values; a faulty file is refused whole, at its
// line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/tools/reg/reg_file.h"
#include "platform/utf.h"

namespace vemto_reg {
namespace {

// The string's bytes as they stand, with no mark added, so it serves for UTF-8 input both with and
// without EF BB BF in front.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Converts the UTF-8 text to UTF-16 and lays each unit low byte first after the FF FE mark, so "é"
// (U+00E9) becomes E9 00.
std::vector<uint8_t> Utf16Le(const std::string& utf8) {
  const std::u16string text = vemto_platform::Utf8ToUtf16(utf8.c_str(), utf8.size());
  std::vector<uint8_t> out = {0xFF, 0xFE};
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

// Starts at index 2 to skip the mark the writer puts first, then joins byte pairs low byte first;
// the i + 1 < size test drops an odd trailing byte.
std::string Utf8Of(const std::vector<uint8_t>& utf16) {
  std::u16string text;
  for (size_t i = 2; i + 1 < utf16.size(); i += 2) text.push_back(static_cast<char16_t>(utf16[i] | (utf16[i + 1] << 8)));
  return vemto_platform::Utf16ToUtf8(text.c_str(), text.size());
}

// REG_SZ data as the registry stores it: each unit low byte first, then a two-byte NUL terminator,
// so u"ab" gives 61 00 62 00 00 00.
std::vector<uint8_t> Sz(const std::u16string& s) {
  std::vector<uint8_t> out;
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// A value that sets its data, so remove stays false.
RegFileValue Val(const std::u16string& name, DWORD type, std::vector<uint8_t> data) {
  RegFileValue v;
  v.name = name;
  v.type = type;
  v.data = std::move(data);
  return v;
}

// As the platform's editor writes a file: escapes, a default value, a dword, REG_MULTI_SZ and
// REG_EXPAND_SZ as hex(7) and hex(2), bytes going on over two lines, a deleted value and key.
const char kEditorFile[] =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vemto Test]\r\n"
    "\"Path\"=\"C:\\\\Program Files\\\\\\\"quoted\\\"\"\r\n"
    "@=\"d\xc3\xa9\x66\x61ut\"\r\n"
    "\"Count\"=dword:0000000a\r\n"
    "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
    "\"Expand\"=hex(2):25,00,54,00,00,00\r\n"
    "\"Bytes\"=hex:01,02,\\\r\n"
    "  ff\r\n"
    "\"Old\"=-\r\n"
    "; a comment\r\n"
    "\r\n"
    "[-HKEY_CURRENT_USER\\Software\\Gone]\r\n";

// What kEditorFile must read as, in file order: the two wrapped "Bytes" lines join into 01,02,ff;
// dword:0000000a gives 10 as little-endian 0A 00 00 00; the comment line leaves nothing; "Old" and
// the deleted key carry no type or data.
RegFile EditorFileValues() {
  RegFile f;
  RegFileKey k;
  k.path = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vemto Test";
  // In the file "\\\\" gives one backslash and "\\\"" one quote; the default value's é, stored
  // there as two UTF-8 bytes, must read back as the single unit U+00E9.
  k.values = {Val(u"Path", REG_SZ, Sz(u"C:\\Program Files\\\"quoted\"")), Val(u"", REG_SZ, Sz(u"d\u00e9faut")),
              Val(u"Count", REG_DWORD, {10, 0, 0, 0}), Val(u"List", REG_MULTI_SZ, {0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0}),
              Val(u"Expand", REG_EXPAND_SZ, {0x25, 0, 0x54, 0, 0, 0}), Val(u"Bytes", REG_BINARY, {1, 2, 0xff})};
  RegFileValue old;
  old.name = u"Old";
  old.remove = true;
  k.values.push_back(old);
  f.keys.push_back(k);
  RegFileKey gone;
  gone.path = u"HKEY_CURRENT_USER\\Software\\Gone";
  gone.remove = true;
  f.keys.push_back(gone);
  return f;
}

// The same text is fed four ways: UTF-16 LE with its mark, UTF-8 without a mark, UTF-8 with EF BB
// BF, and UTF-8 with LF-only line ends; each must give exactly the same values.
TEST(RegFile, TheEditorsFileReadsInBothEncodingsAndWritesBackAsItWas) {
  const RegFile expected = EditorFileValues();
  // Each pass finds a CRLF and erases its CR, so the loop ends once no CRLF is left.
  const std::string lf = [] {
    std::string s(kEditorFile);
    for (size_t at; (at = s.find("\r\n")) != std::string::npos;) s.erase(at, 1);
    return s;
  }();
  for (const auto& bytes : {Utf16Le(kEditorFile), Bytes(kEditorFile), Bytes("\xEF\xBB\xBF" + std::string(kEditorFile)),
                            Bytes(lf)}) {
    RegFile f;
    std::string error;
    ASSERT_TRUE(ParseRegFile(bytes.data(), bytes.size(), &f, &error)) << error;
    EXPECT_EQ(expected, f);
  }
  // The writer gives the editor's text back, byte for byte, only the wrapped bytes on one line.
  std::vector<uint8_t> written;
  std::string error;
  ASSERT_TRUE(WriteRegFile(expected, &written, &error));
  std::string text(kEditorFile);
  // ",\\\r\n  ff" is 8 characters (comma, backslash, CR, LF, two spaces, "ff"); the writer keeps
  // the value on one line, so ",ff" takes their place.
  text.replace(text.find(",\\\r\n  ff"), 8, ",ff");
  // The writer keeps no comments; 13 is the length of "; a comment\r\n".
  text.erase(text.find("; a comment\r\n"), 13);
  // The writer's output ends with one more CRLF than the editor's text, an empty line after the
  // last key.
  text += "\r\n";
  EXPECT_EQ(text, Utf8Of(written));
  // Utf8Of skips the first two bytes, so the FF FE mark is checked here on its own.
  EXPECT_EQ(0xFF, written[0]);
  EXPECT_EQ(0xFE, written[1]);
}

// Values chosen to hit every form the writer can pick; the UTF-16 output and its UTF-8
// transcription must both read back equal, and line lengths and a few exact lines are checked.
TEST(RegFile, EveryKindOfValueSurvivesWriteAndRead) {
  RegFile f;
  RegFileKey k;
  // The key path holds non-ASCII letters, quotes and a "]", which the key line must still carry
  // through to the reader.
  k.path = u"HKEY_USERS\\S-1-5-18\\Software\\\u00c9t\u00e9 \"x\" ]";
  std::vector<uint8_t> longBytes(300);
  // 300 bytes of i * 7 modulo 256, enough that the hex line has to be wrapped.
  for (size_t i = 0; i < longBytes.size(); ++i) longBytes[i] = static_cast<uint8_t>(i * 7);
  k.values = {
      Val(u"text \"quoted\" \\ back", REG_SZ, Sz(u"a \\\" b \u4e2d")),
      Val(u"", REG_SZ, Sz(u"")),
      Val(u"no terminator", REG_SZ, {0x41, 0}),             // not a text: hex(1)
      Val(u"line break", REG_SZ, Sz(u"one\r\ntwo")),        // not on one line: hex(1)
      Val(u"inner nul", REG_SZ, {0x41, 0, 0, 0, 0x42, 0, 0, 0}),
      Val(u"odd", REG_SZ, {0x41, 0, 0}),
      Val(u"dword", REG_DWORD, {0xb8, 0x0b, 0, 0x80}),
      Val(u"short dword", REG_DWORD, {1, 2, 3}),             // hex(4)
      Val(u"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}),
      Val(u"multi", REG_MULTI_SZ, {0x61, 0, 0, 0, 0, 0}),
      Val(u"expand", REG_EXPAND_SZ, Sz(u"%TEMP%\\x")),
      Val(u"none", REG_NONE, {}),
      Val(u"empty binary", REG_BINARY, {}),
      Val(u"long binary", REG_BINARY, longBytes),
      Val(u"big type", 0x12345678u, {0xAA}),
  };
  f.keys.push_back(k);
  // A bare root with no path below it and no values must still come back as a key.
  RegFileKey root;
  root.path = u"HKEY_CLASSES_ROOT";
  f.keys.push_back(root);

  std::vector<uint8_t> written;
  std::string error;
  ASSERT_TRUE(WriteRegFile(f, &written, &error)) << error;
  const std::string utf8 = Utf8Of(written);
  // Both encodings are read back: the writer's UTF-16 LE with its mark, and the same text as UTF-8
  // without a mark.
  for (const auto& bytes : {written, Bytes(utf8)}) {
    RegFile back;
    ASSERT_TRUE(ParseRegFile(bytes.data(), bytes.size(), &back, &error)) << error << "\n" << utf8;
    EXPECT_EQ(f, back) << utf8;
  }
  // Each line, its CRLF left out, is at most 80 characters, so the long binary must go on over
  // several lines ending in "\".
  for (size_t at = 0, end; (end = utf8.find("\r\n", at)) != std::string::npos; at = end + 2)
    EXPECT_LE(end - at, 80u) << utf8.substr(at, end - at);
  // dword data is little-endian: bytes b8 0b 00 80 read as 0x80000bb8, written as eight lowercase
  // hex digits.
  EXPECT_NE(std::string::npos, utf8.find("\"dword\"=dword:80000bb8\r\n")) << utf8;
  EXPECT_NE(std::string::npos, utf8.find("\"no terminator\"=hex(1):41,00\r\n")) << utf8;
  // A type with no form of its own is written as hex(N) with N in hexadecimal, so 0x12345678 gives
  // hex(12345678).
  EXPECT_NE(std::string::npos, utf8.find("\"big type\"=hex(12345678):aa\r\n")) << utf8;
  // Empty data still writes "hex:" with nothing after the colon.
  EXPECT_NE(std::string::npos, utf8.find("\"empty binary\"=hex:\r\n")) << utf8;
}

// A line break in a name would split its line, so WriteRegFile refuses the file and its error says
// so.
TEST(RegFile, ANameWithALineBreakIsNotWritten) {
  RegFile f;
  RegFileKey k;
  k.path = u"HKEY_CURRENT_USER\\x";
  k.values = {Val(u"a\nb", REG_SZ, Sz(u"v"))};
  f.keys.push_back(k);
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_FALSE(WriteRegFile(f, &out, &error));
  EXPECT_NE(std::string::npos, error.find("line break")) << error;
}

// Each case must fail, and its error must begin with the given text, line number included.
TEST(RegFile, AFaultyFileIsRefusedWholeAtItsLine) {
  const std::string head = "Windows Registry Editor Version 5.00\n\n[HKLM\\SOFTWARE\\T]\n";
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"REGEDIT4\n\n[HKLM\\X]\n", "line 1: the first line is not"},
      {"Windows Registry Editor Version 5.00\n\"a\"=\"b\"\n", "line 2: a value before any key"},
      {head + "\"a\"=\"b\\n\"\n", "line 4: a \"\\\" that escapes neither"},
      {head + "\"a\"=\"open\n", "line 4: a text without its closing quote"},
      {head + "\"a\"=dword:123456789\n", "line 4: a dword of other than 1 to 8"},
      {head + "\"a\"=dword:\n", "line 4: a dword of other than 1 to 8"},
      {head + "\"a\"=dword:12 x\n", "line 4: more after the value's data"},
      {head + "\"a\"=hex:01,1g\n", "line 4: bytes not separated by commas"},
      {head + "\"a\"=hex:01,,02\n", "line 4: bytes other than two hexadecimal digits"},
      {head + "\"a\"=hex:100\n", "line 4: bytes other than two hexadecimal digits"},
      {head + "\"a\"=hex:11111111111111111111\n", "line 4: bytes other than two hexadecimal digits"},
      {head + "\"a\"=hex(7:00\n", "line 4: a type other than"},
      {head + "\"a\"=hex 01\n", "line 4: \"hex\" without \":\""},
      {head + "\"a\"=hex:01,\\\n  02,\\", "line 5: a \"\\\" on the file's last line"},
      {head + "\"a\"=hex:01,\\\n  02,\\\n", "line 4: bytes other than two"},  // goes on to an empty line
      {head + "\"a\"=hex:01,\\\n  02,zz\n", "line 4: bytes other than two"},
      {head + "\"a\"=\"b\"\n\"c\"=\"d\n", "line 5: a text without its closing quote"},
      {head + "\"a\" \"b\"\n", "line 4: a value name without \"=\""},
      {head + "\"a\"=word\n", "line 4: data that is neither"},
      {head + "junk\n", "line 4: neither a key, a value nor a comment"},
      {head + "[HKLM\\X\n", "line 4: a key without its closing \"]\""},
      {head + "[HKEY_NOWHERE\\X]\n", "line 4: a key outside the registry's roots"},
      {head + "[-HKEY_LOCAL_MACHINE]\n", "line 4: a root key cannot be deleted"},
      {head + "[-HKLM\\X]\n\"a\"=\"b\"\n", "line 5: a value under a key that is deleted"},
      {head + "\"a\"=\"\xff\"\n", "line 4: not UTF-8 text"},
      {head + std::string("\"a\"=\"\0\"\n", 8), "line 4: a NUL character"},
      {"\xFE\xFF", "line 1: UTF-16 big-endian"},
      {head + "[HKLM\\X\r]\n", "line 4: a carriage return inside the line"},
  };
  for (const auto& c : cases) {
    RegFile f;
    std::string error;
    EXPECT_FALSE(ParseRegFile(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), &f, &error)) << c.text;
    // find returning 0 means the error starts with the expected text; a longer message still
    // passes.
    EXPECT_EQ(0u, error.find(c.error)) << "got: " << error << "\nfor: " << c.text;
    // A fault anywhere leaves the output empty, even when keys before it were already read.
    EXPECT_TRUE(f.keys.empty());
  }
  // Half a UTF-16 character at the end.
  std::vector<uint8_t> odd = Utf16Le(head);
  odd.push_back(0x41);
  RegFile f;
  std::string error;
  EXPECT_FALSE(ParseRegFile(odd.data(), odd.size(), &f, &error));
  EXPECT_EQ("line 1: the UTF-16 text ends in half a character", error);
}

}  // namespace
}  // namespace vemto_reg
