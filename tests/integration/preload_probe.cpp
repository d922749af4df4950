// A library an attacker preloads into a signed program: its code runs inside that program
// before main, and says so on the program's standard output.
#include <unistd.h>

__attribute__((constructor)) static void AnnounceForeignCode() {
  static const char kLine[] = "preloaded code runs\n";
  ssize_t n = write(1, kLine, sizeof kLine - 1);
  (void)n;
}
