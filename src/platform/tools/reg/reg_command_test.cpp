// vemto-reg's commands against the registry of a throwaway root: the command shapes and their
// answers as a table, export then import giving the same values back in both file encodings,
// both registry views, and an account's own rights (the program run as another account).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/testing/test_child.h"
#include "platform/testing/test_root.h"
#include "platform/tools/reg/reg_command.h"
#include "platform/utf.h"

namespace vemto_reg {
namespace {

// The exit code and the text of both streams from one in-process run of RunRegCommand.
struct RegRun {
  int code;
  std::string out, err;
};

// `input` is all the command can read for its questions. With the default empty input a question
// gets no answer, which the table below shows as a cancelled overwrite.
RegRun Reg(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  const int code = RunRegCommand(args, in, out, err);
  return {code, out.str(), err.str()};
}

// The whole standard output of a write that succeeds and prints nothing else.
const char kOk[] = "The operation completed successfully.\n";
const char kParameters[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\VemtoSentrelService\\Parameters";

// Returns a query's value line without its four-space indent and newline, or standard error if the
// command fails. For "\nHKEY_...\VPNServers\n    Server0    REG_SZ    x\n\n" it finds the indent
// on the value line and returns "Server0    REG_SZ    x". Output with no four-space run is
// returned whole.
std::string Query(const std::string& key, const std::string& value, const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"query", key, "/v", value};
  args.insert(args.end(), more.begin(), more.end());
  const RegRun r = Reg(args);
  if (r.code != 0) return r.err;
  const size_t name = r.out.find("    ");
  return name == std::string::npos ? r.out : r.out.substr(name + 4, r.out.find('\n', name) - name - 4);
}

// root_.path() is the directory where the tests below write and read their .reg files.
class RegCommand : public ::testing::Test {
 protected:
  vemto_platform::TestRoot root_{0755};
};

// The steps run in order against one registry, so later steps depend on earlier ones. The
// overwrite question comes up only because the first step made Server0, and the two deletes of
// Semi need the add before them.
TEST_F(RegCommand, CommandsAnswerAsTheRegistryToolDoes) {
  const std::string vpn = std::string(kParameters) + "\\VPNServers";
  // DWORD data is checked at its bounds: 4294967295 (0xffffffff) is accepted, 4294967296, one
  // above it, is refused, and so are non-digits and a sign.
  const struct {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string out;  // the whole of standard output, or "*" followed by a part of it
    std::string err;  // a part of standard error
  } steps[] = {
      {{"add", vpn, "/v", "Server0", "/t", "REG_SZ", "/d", "https://127.0.0.1:8443/"}, "", 0, kOk, ""},
      {{"query", vpn, "/v", "Server0"}, "", 0,
       "\nHKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VemtoSentrelService\\Parameters\\VPNServers\n"
       "    Server0    REG_SZ    https://127.0.0.1:8443/\n\n",
       ""},
      // Without /f the question is asked; no answer leaves the value.
      {{"add", vpn, "/v", "Server0", "/d", "https://other/"}, "", 1,
       "Value Server0 exists, overwrite (Yes/No)? \nThe operation was cancelled.\n", ""},
      {{"add", vpn, "/v", "Server0", "/d", "https://10.0.0.1/"}, "yes\n", 0, "*completed successfully", ""},
      {{"add", kParameters, "/v", "ConfigurationPollInterval", "/t", "reg_dword", "/d", "0xBB8", "/f"}, "", 0, kOk, ""},
      {{"add", kParameters, "/v", "LogonAttemptsInterval", "/t", "REG_DWORD", "/d", "4294967295", "/f"}, "", 0, kOk, ""},
      {{"add", kParameters, "/v", "List", "/t", "REG_MULTI_SZ", "/d", "a\\0b\\0c"}, "", 0, kOk, ""},
      {{"add", kParameters, "/v", "Semi", "/t", "REG_MULTI_SZ", "/s", ";", "/d", "x;y"}, "", 0, kOk, ""},
      {{"add", kParameters, "/v", "Blob", "/t", "REG_BINARY", "/d", "00fF10"}, "", 0, kOk, ""},
      {{"add", kParameters, "/ve", "/d", "default"}, "", 0, kOk, ""},
      {{"add", "HKCU\\Software\\Empty"}, "", 0, kOk, ""},
      // Faults of the command line, each refused before anything is written.
      {{"add", kParameters, "/v", "Bad", "/t", "REG_DWORD", "/d", "4294967296"}, "", 1, "", "/d of a REG_DWORD"},
      {{"add", kParameters, "/v", "Bad", "/t", "REG_DWORD", "/d", "12ab"}, "", 1, "", "/d of a REG_DWORD"},
      {{"add", kParameters, "/v", "Bad", "/t", "REG_DWORD", "/d", "-1"}, "", 1, "", "/d of a REG_DWORD"},
      {{"add", kParameters, "/v", "Bad", "/t", "REG_BINARY", "/d", "abc"}, "", 1, "", "/d of a REG_BINARY"},
      {{"add", kParameters, "/v", "Bad", "/t", "REG_MULTI_SZ", "/d", "a\\0\\0b"}, "", 1, "", "no empty string"},
      {{"add", kParameters, "/v", "Bad", "/t", "REG_QWORD", "/d", "1"}, "", 1, "", "/t takes REG_SZ, REG_DWORD"},
      {{"add", kParameters, "/v"}, "", 1, "", "/v needs a value"},
      {{"add", kParameters, "/v", "a", "/ve"}, "", 1, "", "give one of /v, /ve and /va"},
      {{"add", "HKEY_NOWHERE\\X", "/v", "a"}, "", 1, "", "must begin with HKLM, HKCU, HKCR or HKU"},
      {{"add", kParameters, "extra"}, "", 1, "", "an argument too many: extra"},
      {{"frobnicate", kParameters}, "", 1, "", "no command frobnicate"},
      {{}, "", 1, "", "vemto-reg query"},
      {{"/?"}, "", 0, "*vemto-reg import FileName", ""},
      {{"query", kParameters, "/v", "Bad"}, "", 1, "",
       "ERROR: The system was unable to find the specified registry key or value."},
      {{"query", "HKLM\\SYSTEM\\Nothing"}, "", 1, "", "unable to find"},
      {{"delete", kParameters, "/v", "Nothing", "/f"}, "", 1, "", "unable to find"},
      {{"delete", "HKLM"}, "", 1, "", "a root key cannot be deleted"},
      {{"delete", kParameters, "/v", "Semi"}, "no\n", 1, "*The operation was cancelled.", ""},
      {{"delete", kParameters, "/v", "Semi"}, "y\n", 0, "*completed successfully", ""},
  };
  for (const auto& s : steps) {
    std::string line;
    // The arguments joined with spaces, printed with any failure to show which step it was.
    for (const auto& a : s.args) line += a + " ";
    const RegRun r = Reg(s.args, s.input);
    EXPECT_EQ(s.code, r.code) << line << "\n" << r.out << r.err;
    // A leading "*" turns the check into a search for the rest; otherwise the output must match
    // exactly, so an empty expectation means nothing was printed.
    if (!s.out.empty() && s.out[0] == '*')
      EXPECT_NE(std::string::npos, r.out.find(s.out.substr(1))) << line << "\n" << r.out;
    else
      EXPECT_EQ(s.out, r.out) << line;
    // An empty expected part is found at position 0 of any text, so such steps set no requirement
    // on standard error.
    EXPECT_NE(std::string::npos, r.err.find(s.err)) << line << "\n" << r.err;
  }
  // The unanswered overwrite left the value and the "yes" replaced it, so the data is the one
  // given last.
  EXPECT_EQ("Server0    REG_SZ    https://10.0.0.1/", Query(vpn, "Server0"));
  // 0xBB8, given in mixed case with the type in lower case, reads back as 0xbb8, the DWORD 3000.
  EXPECT_EQ("ConfigurationPollInterval    REG_DWORD    0xbb8", Query(kParameters, "ConfigurationPollInterval"));
  EXPECT_EQ("LogonAttemptsInterval    REG_DWORD    0xffffffff", Query(kParameters, "LogonAttemptsInterval"));
  // The \0 separators given in /d are shown back in the same form.
  EXPECT_EQ("List    REG_MULTI_SZ    a\\0b\\0c", Query(kParameters, "List"));
  // Hex digits given in either case come back in upper case.
  EXPECT_EQ("Blob    REG_BINARY    00FF10", Query(kParameters, "Blob"));
  // Semi went with the table's last step and every add of Bad was refused, so neither value
  // exists.
  EXPECT_EQ("ERROR: The system was unable to find the specified registry key or value.\n", Query(kParameters, "Semi"));
  EXPECT_EQ("ERROR: The system was unable to find the specified registry key or value.\n", Query(kParameters, "Bad"));

  // The key with its values and the list of keys below it.
  const RegRun all = Reg({"query", kParameters});
  // Without /s, a key's query shows its own values and the full names of the keys under it, but
  // not their values.
  EXPECT_EQ(0, all.code);
  EXPECT_NE(std::string::npos, all.out.find("    (Default)    REG_SZ    default\n")) << all.out;
  EXPECT_NE(std::string::npos, all.out.find("\nHKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VemtoSentrelService"
                                            "\\Parameters\\VPNServers\n"))
      << all.out;
  // Server0 lives in VPNServers, so it appears only when /s walks down into that key.
  EXPECT_EQ(std::string::npos, Reg({"query", kParameters}).out.find("Server0"));
  EXPECT_NE(std::string::npos, Reg({"query", kParameters, "/s"}).out.find("    Server0    REG_SZ"));

  // /va empties the key; a key goes with every key below it.
  EXPECT_EQ(0, Reg({"delete", kParameters, "/va", "/f"}).code);
  EXPECT_EQ(std::string::npos, Reg({"query", kParameters}).out.find("REG_"));
  // Deleting the service key takes VPNServers below it as well, while the parent Services stays.
  EXPECT_EQ(0, Reg({"delete", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\VemtoSentrelService", "/f"}).code);
  EXPECT_EQ(1, Reg({"query", vpn}).code);
  EXPECT_EQ(0, Reg({"query", "HKLM\\SYSTEM\\CurrentControlSet\\Services"}).code);
}

// A round trip through names and data that need escaping, an empty default value, nested keys, a
// long binary value and values the add command cannot make.
TEST_F(RegCommand, ExportThenImportGivesTheSameValuesInBothEncodings) {
  const std::string key = "HKCU\\Software\\Vemto Round";
  // The value name holds a quote and a backslash, and the data holds both plus a non-ASCII
  // character given as UTF-8, so export must escape them and import must undo it.
  ASSERT_EQ(0, Reg({"add", key, "/v", "text \"q\" \\", "/d", "C:\\Program Files\\\"x\" \xc3\xa9"}).code);
  ASSERT_EQ(0, Reg({"add", key, "/ve", "/d", ""}).code);
  ASSERT_EQ(0, Reg({"add", key, "/v", "n", "/t", "REG_DWORD", "/d", "7"}).code);
  ASSERT_EQ(0, Reg({"add", key + "\\a\\b", "/v", "m", "/t", "REG_MULTI_SZ", "/d", "x\\0y"}).code);
  // 200 hex digits make 100 bytes, long enough that the exported hex line wraps.
  ASSERT_EQ(0, Reg({"add", key + "\\c", "/v", "bin", "/t", "REG_BINARY", "/d", std::string(200, 'e')}).code);
  HKEY raw = nullptr;
  // The registry functions write what the command line cannot: a REG_EXPAND_SZ and a REG_SZ whose
  // data has no terminator. The file can hold these only as hex bytes.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Vemto Round", 0, KEY_SET_VALUE, &raw));
  const BYTE expand[] = {'%', 0, 'X', 0, '%', 0, 0, 0};
  const BYTE unterminated[] = {'A', 0, 'B', 0};
  RegSetValueExW(raw, u"expand", 0, REG_EXPAND_SZ, expand, sizeof expand);
  RegSetValueExW(raw, u"unterminated", 0, REG_SZ, unterminated, sizeof unterminated);
  RegCloseKey(raw);

  const std::string file = root_.path() + "/round.reg";
  const RegRun exported = Reg({"export", key, file});
  ASSERT_EQ(0, exported.code) << exported.err;
  const std::string first = vemto_test::ReadWholeFile(file);
  // Export writes UTF-16 LE, beginning with its byte order mark.
  ASSERT_EQ(std::string("\xFF\xFE", 2), first.substr(0, 2));
  // Without /y the existing file stays unless the answer is yes.
  EXPECT_EQ(1, Reg({"export", key, file}, "n\n").code);

  // The same file as UTF-8.
  std::u16string wide;
  // Rebuilds the UTF-16 units from the little-endian byte pairs after the mark, so that the same
  // text can be written as UTF-8 without a mark.
  for (size_t i = 2; i + 1 < first.size(); i += 2)
    wide.push_back(static_cast<char16_t>(static_cast<uint8_t>(first[i]) | (static_cast<uint8_t>(first[i + 1]) << 8)));
  const std::string utf8File = root_.path() + "/round-utf8.reg";
  std::ofstream(utf8File, std::ios::binary) << vemto_platform::Utf16ToUtf8(wide.c_str(), wide.size());

  // Each pass deletes the key, imports one encoding and exports again. Matching the first export
  // byte for byte shows every key, value and type came back, in the UTF-16 form that export always
  // writes.
  for (const std::string& source : {file, utf8File}) {
    ASSERT_EQ(0, Reg({"delete", key, "/f"}).code);
    ASSERT_EQ(1, Reg({"query", key}).code);
    const RegRun imported = Reg({"import", source});
    EXPECT_EQ(kOk, imported.out) << imported.err;
    const std::string again = root_.path() + "/again.reg";
    // /y overwrites again.reg on the second pass without asking.
    ASSERT_EQ(0, Reg({"export", key, again, "/y"}).code);
    EXPECT_EQ(first, vemto_test::ReadWholeFile(again)) << source;
  }
  // A file with a fault changes nothing and says where the fault is.
  const std::string bad = root_.path() + "/bad.reg";
  // The file deletes the key first, then faults on its sixth line: after the header, a blank line,
  // the [-...] line, a blank line and [HKCU\Software\Other], the dword's digits stop at "1" and
  // "z" is left over.
  std::ofstream(bad) << "Windows Registry Editor Version 5.00\n\n[-" << "HKCU\\Software\\Vemto Round]\n\n"
                     << "[HKCU\\Software\\Other]\n\"x\"=dword:1z\n";
  const RegRun refused = Reg({"import", bad});
  EXPECT_EQ(1, refused.code);
  EXPECT_EQ("ERROR: " + bad + ", line 6: more after the value's data\n", refused.err);
  // The key is still there, so the [-key] ahead of the fault was not applied.
  EXPECT_EQ(0, Reg({"query", key}).code);
  // A file that does not exist fails as well.
  EXPECT_EQ(1, Reg({"import", root_.path() + "/missing.reg"}).code);
}

// One path is written in both views with different data, then read back through each view.
TEST_F(RegCommand, TheViewSwitchesPickTheViewOfSoftware) {
  ASSERT_EQ(0, Reg({"add", "HKLM\\SOFTWARE\\Vemto View", "/v", "v", "/d", "64", "/reg:64"}).code);
  ASSERT_EQ(0, Reg({"add", "HKLM\\SOFTWARE\\Vemto View", "/v", "v", "/d", "32", "/reg:32"}).code);
  EXPECT_EQ("v    REG_SZ    64", Query("HKLM\\SOFTWARE\\Vemto View", "v", {"/reg:64"}));
  EXPECT_EQ("v    REG_SZ    32", Query("HKLM\\SOFTWARE\\Vemto View", "v", {"/reg:32"}));
  // Without a switch, the programs' view; the 32-bit keys live under WOW6432Node in the other.
  EXPECT_EQ("v    REG_SZ    32", Query("HKLM\\SOFTWARE\\Vemto View", "v"));
  // In the 64-bit view, the same 32-bit value is reached through WOW6432Node.
  EXPECT_EQ("v    REG_SZ    32", Query("HKLM\\SOFTWARE\\WOW6432Node\\Vemto View", "v", {"/reg:64"}));

  const std::string file = root_.path() + "/view.reg";
  // Exporting from the 64-bit view, deleting there and importing with /reg:64 restores the 64-bit
  // value, while the 32-bit value is untouched throughout.
  ASSERT_EQ(0, Reg({"export", "HKLM\\SOFTWARE\\Vemto View", file, "/reg:64"}).code);
  ASSERT_EQ(0, Reg({"delete", "HKLM\\SOFTWARE\\Vemto View", "/f", "/reg:64"}).code);
  EXPECT_EQ("v    REG_SZ    32", Query("HKLM\\SOFTWARE\\Vemto View", "v", {"/reg:32"}));
  ASSERT_EQ(0, Reg({"import", file, "/reg:64"}).code);
  EXPECT_EQ("v    REG_SZ    64", Query("HKLM\\SOFTWARE\\Vemto View", "v", {"/reg:64"}));
}

// The program as another account: it reads the machine's settings, and writes none of them.
TEST_F(RegCommand, AnotherAccountWritesWithItsOwnRightsOnly) {
  // setpriv must run as root to change the user and group ids.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another account";
  // Written by the test's own account; 3000 is 0xbb8, which the other account must read back.
  ASSERT_EQ(0, Reg({"add", kParameters, "/v", "ConfigurationPollInterval", "/t", "REG_DWORD", "/d", "3000"}).code);
  // Through setpriv, as the account nobody; the output's lines without the empty ones, then the
  // exit status.
  auto asNobody = [](const std::vector<std::string>& args) {
    // The shell runs the program ($0) with the arguments after it, merges standard error into
    // standard output, drops empty lines with grep . and prints the exit status last. Both streams
    // therefore come back as one list of lines.
    std::vector<std::string> all = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    "/bin/sh", "-c", "out=$(\"$0\" \"$@\" 2>&1); code=$?; printf '%s\\n' \"$out\" | grep .; "
                                    "echo \"exit $code\"", VEMTO_REG_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    int status = 0;
    RegRun r{-1, "", ""};
    // The "exit " line sets the code and every other line is output; if that line never comes, the
    // code stays -1.
    for (const std::string& line : vemto_platform::RunChildToEnd(all, &status)) {
      if (line.compare(0, 5, "exit ") == 0)
        r.code = std::stoi(line.substr(5));
      else
        r.out += line + "\n";
    }
    return r;
  };
  RegRun r = asNobody({"query", kParameters, "/v", "ConfigurationPollInterval"});
  EXPECT_EQ(0, r.code) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("REG_DWORD    0xbb8")) << r.out;
  // Both the write and the key's deletion are refused, each with the registry's message as the
  // only non-empty line.
  r = asNobody({"add", kParameters, "/v", "ConfigurationPollInterval", "/t", "REG_DWORD", "/d", "1", "/f"});
  EXPECT_EQ(1, r.code);
  EXPECT_EQ("ERROR: Access is denied.\n", r.out);
  r = asNobody({"delete", kParameters, "/f"});
  EXPECT_EQ(1, r.code);
  EXPECT_EQ("ERROR: Access is denied.\n", r.out);
  // Afterwards the value still holds 3000.
  EXPECT_EQ("ConfigurationPollInterval    REG_DWORD    0xbb8", Query(kParameters, "ConfigurationPollInterval"));
}

}  // namespace
}  // namespace vemto_reg
