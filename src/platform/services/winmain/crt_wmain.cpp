// The C run time's start-up of a Windows console program (platform/winmain.h).
#include <string>
#include <vector>

#include "platform/utf.h"
#include "platform/winmain.h"

int main(int argc, char** argv) {
  std::vector<std::u16string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(vemto_platform::Utf8ToUtf16(argv[i]));
  std::vector<WCHAR*> pointers;
  pointers.reserve(args.size() + 1);
  for (auto& a : args) pointers.push_back(&a[0]);
  pointers.push_back(nullptr);
  return vemto_platform::ExitStatusOf(wmain(argc, pointers.data()));
}
