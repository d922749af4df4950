/*
 * Tests the console layer. It checks that signals become control events for the handlers, asked
 * newest first on a thread other than the test's, and that a Ctrl-C no handler takes ends the
 * process. It also checks command-line splitting and quoting, and terminal modes read and set
 * through a pseudo-terminal or refused on a pipe. The handlers write the shared globals from the
 * listener's thread, so the event values and the thread flag are atomic. The mode tests swap
 * standard input for the lifetime of a StdinReplaced.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/files/command_line.h"
#include "platform/windows.h"

namespace {

// -1 means not yet called; otherwise each holds the last event value its handler saw.
std::atomic<int> g_first{-1}, g_second{-1};
// Starts true and turns false once Second runs on any thread other than g_testThread, which is set
// before either handler is added.
std::atomic<bool> g_sameThread{true};
std::thread::id g_testThread;

// Takes every event by returning TRUE, which ends the walk.
BOOL WINAPI First(DWORD event) {
  g_first = static_cast<int>(event);
  return TRUE;
}
BOOL WINAPI Second(DWORD event) {  // added last, asked first; passes the event on
  g_second = static_cast<int>(event);
  g_sameThread = std::this_thread::get_id() == g_testThread;
  return FALSE;
}

// Delivery is asynchronous, so this polls every 10 ms up to 500 times (about 5 s) and returns
// whether v reached value.
bool WaitFor(const std::atomic<int>& v, int value) {
  for (int i = 0; i < 500 && v != value; ++i) usleep(10000);
  return v == value;
}

}  // namespace

TEST(ConsoleControl, SignalsBecomeEventsForTheHandlersLastAddedFirst) {
  g_testThread = std::this_thread::get_id();
  ASSERT_TRUE(SetConsoleCtrlHandler(First, TRUE));
  ASSERT_TRUE(SetConsoleCtrlHandler(Second, TRUE));
  struct {
    int signo;
    int event;
  } cases[] = {{SIGINT, CTRL_C_EVENT}, {SIGQUIT, CTRL_BREAK_EVENT}, {SIGHUP, CTRL_CLOSE_EVENT},
               {SIGTERM, CTRL_SHUTDOWN_EVENT}};
  for (const auto& c : cases) {
    // Reset before each signal, so a value left from the previous case cannot pass.
    g_first = g_second = -1;
    kill(getpid(), c.signo);
    // First is asked last, so once it has the event, Second has already run and g_second can be
    // read without waiting.
    EXPECT_TRUE(WaitFor(g_first, c.event)) << c.signo;
    EXPECT_EQ(c.event, g_second.load());
  }
  // Second records the thread on each call, so this reflects the last of the four deliveries.
  EXPECT_FALSE(g_sameThread) << "handlers run on a thread of their own";
  EXPECT_TRUE(SetConsoleCtrlHandler(Second, FALSE));
  // The second removal finds no entry left and must fail with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(SetConsoleCtrlHandler(Second, FALSE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  g_first = g_second = -1;
  kill(getpid(), SIGINT);
  EXPECT_TRUE(WaitFor(g_first, CTRL_C_EVENT));
  // Second is gone, so only First is asked and g_second keeps its reset value.
  EXPECT_EQ(-1, g_second.load());
  // This leaves no routine and no ignore, so SetConsoleCtrlHandler removes the signal listener.
  EXPECT_TRUE(SetConsoleCtrlHandler(First, FALSE));
}

// The child adds Second, which passes every event on, then raises SIGINT. With no routine taking
// it, the child must die of SIGINT before sleep ends and _exit(0) runs. The threadsafe style
// re-runs the test binary for the child, because the handlers run on a thread of their own.
TEST(ConsoleControlDeathTest, AnEventNoHandlerTakesEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetConsoleCtrlHandler(Second, TRUE);
        kill(getpid(), SIGINT);
        sleep(10);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

// Each case pairs a command line with its arguments. The third line reads p a\\b "c d" e\"f "g\\"
// h. Backslashes not before a quote stay (a\\b), one backslash before a quote escapes it (e"f),
// and two before a closing quote become one (g\). In the fifth case, "" inside quotes gives a
// literal quote (a"b).
TEST(CommandLine, SplitsAndQuotesAsTheWindowsRunTime) {
  struct {
    const char16_t* line;
    std::vector<std::u16string> args;
  } cases[] = {
      {u"prog", {u"prog"}},
      {u"\"C:\\Program Files\\x.exe\" -debug", {u"C:\\Program Files\\x.exe", u"-debug"}},
      {u"p a\\\\b \"c d\" e\\\"f \"g\\\\\" h", {u"p", u"a\\\\b", u"c d", u"e\"f", u"g\\", u"h"}},
      {u"p \"\" x", {u"p", u"", u"x"}},
      {u"p \"a\"\"b\"", {u"p", u"a\"b"}},
      {u"C:\\dir\\prog.exe\t/Service", {u"C:\\dir\\prog.exe", u"/Service"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.args, vemto_platform::SplitCommandLine(c.line));
  // Round trip: QuoteArgument must turn each argument (empty, spaced, ending in a backslash, or
  // holding quotes) into text that splits back into exactly that argument after the program name.
  for (const std::u16string& arg : {std::u16string(u""), std::u16string(u"a b"), std::u16string(u"tail\\"),
                                    std::u16string(u"q\"uote\\\"s"), std::u16string(u"x\\ y\\\\")}) {
    const std::u16string line = u"p " + vemto_platform::QuoteArgument(arg);
    const std::vector<std::u16string> expected = {u"p", arg};
    EXPECT_EQ(expected, vemto_platform::SplitCommandLine(line.c_str()));
  }
  // This program's own line: its path, then its arguments.
  const std::vector<std::u16string> own = vemto_platform::SplitCommandLine(GetCommandLineW());
  ASSERT_FALSE(own.empty());
  WCHAR self[1024];
  // The module path must equal the first argument of the process's own command line.
  ASSERT_GT(GetModuleFileNameW(nullptr, self, 1024), 0u);
  EXPECT_EQ(std::u16string(self), own[0]);
}

#include <fcntl.h>
#include <pty.h>
#include <termios.h>

namespace {

// Puts fd on standard input for the life of the object.
class StdinReplaced {
 public:
  // Saves a duplicate of the real standard input, then points fd 0 at fd. The destructor restores
  // fd 0 and closes the copy, and leaves closing fd to the test.
  explicit StdinReplaced(int fd) : saved_(dup(0)) { dup2(fd, 0); }
  ~StdinReplaced() {
    dup2(saved_, 0);
    close(saved_);
  }

 private:
  int saved_;
};

}  // namespace

// The test expects a fresh pseudo-terminal to start with echo, canonical input and signals on, so
// GetConsoleMode reports all three flags.
TEST(ConsoleMode, EchoOfATerminalGoesOffAndBackOn) {
  int master = -1, slave = -1;
  ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
  {
    StdinReplaced replaced(slave);
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    ASSERT_TRUE(GetConsoleMode(input, &mode));
    EXPECT_EQ(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT, mode);
    // Clears only echo. ICANON must survive, which shows that SetConsoleMode keeps the other
    // flags.
    ASSERT_TRUE(SetConsoleMode(input, mode & ~ENABLE_ECHO_INPUT));
    struct termios t;
    ASSERT_EQ(0, tcgetattr(slave, &t));
    EXPECT_EQ(0u, t.c_lflag & ECHO);
    EXPECT_NE(0u, t.c_lflag & ICANON);
    DWORD now = 0;
    ASSERT_TRUE(GetConsoleMode(input, &now));
    EXPECT_EQ(ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT, now);
    // Restores the original mode, so the terminal ends as it began.
    ASSERT_TRUE(SetConsoleMode(input, mode));
    ASSERT_EQ(0, tcgetattr(slave, &t));
    EXPECT_NE(0u, t.c_lflag & ECHO);
  }
  close(master);
  close(slave);
}

// A pipe is not a terminal, so tcgetattr fails and both mode calls report ERROR_INVALID_HANDLE.
TEST(ConsoleMode, RedirectedHandlesAreNoConsole) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  {
    StdinReplaced replaced(fds[0]);
    DWORD mode = 0;
    EXPECT_FALSE(GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_FALSE(SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), 0));
  }
  close(fds[0]);
  close(fds[1]);
  // 5 is none of the three standard handle ids, so GetStdHandle refuses it.
  EXPECT_EQ(INVALID_HANDLE_VALUE, GetStdHandle(5));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  DWORD mode = 0;
  // INVALID_HANDLE_VALUE (-1) lies outside -10 to -12, so it maps to no descriptor.
  EXPECT_FALSE(GetConsoleMode(INVALID_HANDLE_VALUE, &mode));
}
