/*
 * Splits Windows command lines into arguments, quotes single arguments back, and builds the
 * process's own command line from its module path and /proc/self/cmdline. SplitCommandLine treats
 * the program apart: quotes group there but backslashes stay literal. For later arguments
 * QuoteArgument is its inverse. GetCommandLineW joins the quoted pieces with single blanks, builds
 * the string on the first call and keeps it for the life of the process.
 */
#include "platform/files/command_line.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/module.h"
#include "platform/utf.h"

namespace vemto_platform {

namespace {

// Only space and tab separate arguments; a line break or other control character stays inside an
// argument.
bool IsBlank(WCHAR c) { return c == u' ' || c == u'\t'; }

}  // namespace

std::vector<std::u16string> SplitCommandLine(const WCHAR* commandLine) {
  std::vector<std::u16string> args;
  // A null line gives an empty vector, with not even a program entry.
  if (!commandLine) return args;
  const WCHAR* p = commandLine;
  // The program: quotes group, nothing is escaped.
  std::u16string program;
  bool quoted = false;
  // A quote toggles grouping and is dropped: "C:\a b\x.exe" -y gives the program C:\a b\x.exe.
  for (; *p && (quoted || !IsBlank(*p)); ++p) {
    if (*p == u'"')
      quoted = !quoted;
    else
      program.push_back(*p);
  }
  // The program is pushed even when empty (a line that begins with a blank), so a non-null line
  // always gives at least one element.
  args.push_back(program);
  for (;;) {
    while (IsBlank(*p)) ++p;
    if (!*p) break;
    std::u16string arg;
    quoted = false;
    while (*p && (quoted || !IsBlank(*p))) {
      // Backslashes are counted first because their meaning depends on whether a quote follows
      // them.
      size_t backslashes = 0;
      while (*p == u'\\') {
        ++backslashes;
        ++p;
      }
      if (*p == u'"') {
        // Example: three backslashes then a quote give one backslash and a literal quote; two give
        // one backslash, and the quote toggles grouping.
        arg.append(backslashes / 2, u'\\');
        if (backslashes % 2) {
          arg.push_back(u'"');
          ++p;
        } else if (quoted && p[1] == u'"') {  // "" inside quotes is one quote
          arg.push_back(u'"');
          p += 2;
        } else {
          quoted = !quoted;
          ++p;
        }
      } else {
        // Backslashes not followed by a quote are copied as they stand. The test below rejects the
        // terminator, and a blank outside quotes, that may follow them, which leaves the outer
        // loop to end the argument.
        arg.append(backslashes, u'\\');
        if (*p && (quoted || !IsBlank(*p))) arg.push_back(*p++);
      }
    }
    args.push_back(arg);
  }
  return args;
}

std::u16string QuoteArgument(const std::u16string& argument) {
  // Without a blank, tab or quote no quoting is needed; an empty argument still becomes "" so that
  // it is not lost when split.
  if (!argument.empty() && argument.find_first_of(u" \t\"") == std::u16string::npos) return argument;
  std::u16string out(1, u'"');
  size_t backslashes = 0;
  for (WCHAR c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, each pending backslash is doubled and one more escapes the quote; elsewhere
    // they pass unchanged. Example: a\"b becomes "a\\\"b".
    out.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, u'\\');
  out.push_back(u'"');
  return out;
}

}  // namespace vemto_platform

LPWSTR GetCommandLineW() {
  // Built once: callers keep the pointer for the life of the process.
  static std::u16string* line = [] {
    auto* text = new std::u16string;
    WCHAR self[MAX_PATH * 4];
    // If the module path fails or fills the buffer, the program part becomes the quoted empty
    // argument "".
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    *text = vemto_platform::QuoteArgument(n > 0 && n < MAX_PATH * 4 ? std::u16string(self, n) : std::u16string());
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The text up to the first NUL, argv[0], is skipped; without any NUL no arguments are
    // appended.
    size_t start = raw.find('\0');  // argv[0] is replaced by the program's own path
    // The start + 1 < size test stops at the NUL that ends the last argument.
    while (start != std::string::npos && start + 1 < raw.size()) {
      const size_t end = raw.find('\0', start + 1);
      const std::string arg = raw.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
      *text += u' ';
      *text += vemto_platform::QuoteArgument(vemto_platform::Utf8ToUtf16(arg.c_str(), arg.size()));
      start = end;
    }
    return text;
  }();
  // Every call returns the same buffer, inside the static string.
  return &(*line)[0];
}
