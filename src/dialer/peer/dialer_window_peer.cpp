// Tests only: a process other than the dialer's that tries to reach the dialer's window by the
// handle value it is given. Prints whether the handle names a window here, then, for each
// message tried, "post|send <message> <result> <last error>".
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/winuser.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const HWND hWnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::strtoull(argv[1], nullptr, 10)));
  std::printf("IsWindow %d\n", IsWindow(hWnd) ? 1 : 0);
  DWORD address = 0x0500000A;  // 10.0.0.5
  const LPARAM lParam = reinterpret_cast<LPARAM>(&address);
  struct Try {
    const char* name;
    UINT message;
  } tries[] = {{"1045", WM_USER + 21}, {"1046", WM_USER + 22}, {"RasDialEvent", RegisterWindowMessageA("RasDialEvent")}};
  for (const auto& t : tries) {
    SetLastError(0);
    const BOOL posted = PostMessageW(hWnd, t.message, 1, lParam);
    std::printf("post %s %d %u\n", t.name, posted ? 1 : 0, static_cast<unsigned>(GetLastError()));
    SetLastError(0);
    const LRESULT sent = SendMessageW(hWnd, t.message, 1, lParam);
    std::printf("send %s %d %u\n", t.name, static_cast<int>(sent), static_cast<unsigned>(GetLastError()));
  }
  std::fflush(stdout);
  return 0;
}
