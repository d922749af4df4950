// The C run time's start-up of a Windows program (platform/winmain.h).
#include "platform/environment.h"
#include "platform/winmain.h"
#include "platform/winuser.h"

int main() {
  LPWSTR line = GetCommandLineW();
  // The arguments start after the program's name (quoted or up to the first blank) and blanks.
  bool quoted = false;
  while (*line && (quoted || (*line != u' ' && *line != u'\t'))) {
    if (*line == u'"') quoted = !quoted;
    ++line;
  }
  while (*line == u' ' || *line == u'\t') ++line;
  return vemto_platform::ExitStatusOf(wWinMain(nullptr, nullptr, line, SW_SHOWDEFAULT));
}
