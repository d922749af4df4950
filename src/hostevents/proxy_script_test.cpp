// Proxy scripts: the walk over an answer, scripts run by the engine with the built-in functions
// behind them and their answers tested against real loopback listeners, the limits of a run
// (deadline, address-space cap, account), and fetching scripts from a stock web server and
// from files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/recording_log.h"
#include "base/system_texts.h"
#include "hostevents/event_handler_impl.h"
#include "hostevents/pac_answer.h"
#include "hostevents/pac_script_test_peers.h"
#include "platform/activscp.h"
#include "platform/paths.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"
#include "platform/utf.h"

namespace {

using vemto_platform::Utf16ToUtf8;

// A null pointer gives the text "(null)", so an unset field still prints in a comparison or
// message.
std::string Str(LPCWSTR text) { return text ? Utf16ToUtf8(text) : std::string("(null)"); }
// Converts UTF-8 test text into the wide CString the handler takes, using the platform's UTF-16
// converter.
CString Wide(const std::string& text) { return CString(vemto_platform::Utf8ToUtf16(text.c_str()).c_str()); }

// The handler with its script operations reachable.
class ScriptHandler : public UEventHandlerImpl {
 public:
  using UEventHandlerImpl::DownloadAutoconfigScript;
  using UEventHandlerImpl::ExecuteAutoconfigScript;
  using UEventHandlerImpl::LoadAutoconfigScript;
  // Gives tests the handler's live settings, so they can check a mode flag after a lookup, such as
  // autoConfig being switched off when a script fails.
  UProxyInfo& settings() { return m_proxyInfo; }
};

// ---- The walk over an answer text ----

// Proxies named in `open` answer; every test is recorded.
class RecordingProbe : public IProxyAnswerProbe {
 public:
  // Takes the set of "host:port" strings that count as open, and the address the walk may take
  // without a test.
  RecordingProbe(std::set<std::string> open, std::string preferred) : m_open(std::move(open)), m_preferred(std::move(preferred)) {}
  // The cases pass an empty string where no address is preferred.
  CString preferredAddress() override { return Wide(m_preferred); }
  // Records each asked "host:port" in order, so a case can check which entries were tested and
  // that nothing after the taken entry was.
  bool reachable(const CString& host, int port) override {
    const std::string proxy = Str(host) + ":" + std::to_string(port);
    tested.push_back(proxy);
    // Only an exact match counts: with {"b:2"} open, "b:3" or "B:2" would be refused.
    return m_open.count(proxy) > 0;
  }
  std::vector<std::string> tested;

 private:
  std::set<std::string> m_open;
  std::string m_preferred;
};

// Numbered entries, each closed by "; ": Repeat("SOCKS s", 2) gives "SOCKS s1; SOCKS s2; ".
std::string Repeat(const std::string& entry, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += entry + std::to_string(i + 1) + "; ";
  return text;
}

TEST(ProxyAnswerWalk, EntriesInOrder) {
  struct Case {
    std::string answer;
    std::set<std::string> open;
    std::string preferred;
    std::string taken;  // "DIRECT" for a direct answer
    // Every host:port handed to reachable, in order; empty when the walk tested nothing.
    std::vector<std::string> tested;
  } cases[] = {
      {"PROXY a:1; PROXY b:2; DIRECT", {"b:2"}, "", "b:2", {"a:1", "b:2"}},
      {"PROXY a:1; PROXY b:2; DIRECT; PROXY c:3", {"c:3"}, "", "DIRECT", {"a:1", "b:2"}},
      {"SOCKS s:1; PROXY b:2", {"s:1", "b:2"}, "", "b:2", {"b:2"}},
      {"direct; PROXY b:2", {"b:2"}, "", "DIRECT", {}},
      {"proxy b:2", {"b:2"}, "", "DIRECT", {}},
      {"HTTPS b:2; PROXY c:3", {"b:2", "c:3"}, "", "DIRECT", {}},
      {"PROXY b:0; PROXY c; PROXY :5; PROXY d:99999; PROXY e:x; PROXY f:3", {"b:0", "f:3"}, "", "f:3", {"f:3"}},
      {"  PROXY  g:8080 ;DIRECT", {"g:8080"}, "", "g:8080", {"g:8080"}},
      {"PROXY [::1]:3128", {"[::1]:3128"}, "", "[::1]:3128", {"[::1]:3128"}},
      {"PROXY 10.0.0.1:8080; PROXY 10.0.0.2:8080", {}, "10.0.0.2", "10.0.0.2:8080", {"10.0.0.1:8080"}},
      {"PROXY 10.0.0.2:8080x", {}, "10.0.0.2", "10.0.0.2:8080", {}},
      {"", {}, "", "DIRECT", {}},
      {"PROXY a:1;", {}, "", "DIRECT", {"a:1"}},
      {"DIRECTLY; PROXY a:1", {"a:1"}, "", "DIRECT", {}},
      {"PROXYa:1", {"a:1"}, "", "DIRECT", {}},
      {"PROXY", {}, "", "DIRECT", {}},
  };
  for (const Case& c : cases) {
    RecordingProbe probe(c.open, c.preferred);
    // Preset so that a direct answer can be shown to leave host alone; the check below compares it
    // with "untouched".
    CString host = u"untouched";
    int port = -1;
    const bool taken = WalkProxyAnswer(Wide(c.answer), probe, host, port);
    // A taken entry prints as host:port and a direct answer as "DIRECT", so both kinds compare
    // with one string.
    EXPECT_EQ(c.taken, taken ? Str(host) + ":" + std::to_string(port) : std::string("DIRECT")) << c.answer;
    if (!taken) {
      EXPECT_EQ("untouched", Str(host)) << c.answer;
    }
    EXPECT_EQ(c.tested, probe.tested) << c.answer;
  }
}

// The cap counts connection tests, not entries.
TEST(ProxyAnswerWalk, TestsAtMost32Proxies) {
  struct Case {
    int proxies;       // unreachable "PROXY pN:80" entries before the last one
    bool lastTaken;    // "PROXY last:80" behind them answers
  } cases[] = {{31, true}, {32, false}, {200, false}};
  for (const Case& c : cases) {
    RecordingProbe probe({"last:80"}, "");
    // The 100 SOCKS entries in front are passed over untested and spend none of the cap. With 31
    // unreachable PROXY entries, "last:80" is the 32nd test and is taken; with 32 the cap is spent
    // before it.
    std::string answer = Repeat("SOCKS s", 100);
    for (int i = 0; i < c.proxies; ++i) answer += "PROXY p" + std::to_string(i) + ":80; ";
    answer += "PROXY last:80";
    CString host;
    int port = 0;
    EXPECT_EQ(c.lastTaken, WalkProxyAnswer(Wide(answer), probe, host, port)) << c.proxies;
    // One test per PROXY entry up to the cap: 31 entries give min(32, cap) and 200 give the cap
    // itself. The cases assume a cap of 32.
    EXPECT_EQ(static_cast<size_t>(std::min(c.proxies + 1, kMaxProxyAnswerTests)), probe.tested.size()) << c.proxies;
  }
}

// ---- Scripts run by the engine ----

// A loopback listener that accepts and closes, and a port that nobody listens on.
class Listeners {
 public:
  // The second socket is bound only to learn a port number and is closed at once, so connection
  // tests to that port find no listener while the first one accepts.
  Listeners() {
    m_open = vemto_test::Listen(AF_INET, &m_openPort);
    SOCKET closed = vemto_test::Listen(AF_INET, &m_closedPort);
    closesocket(closed);
  }
  // Only the open listener is still held; the other was closed in the constructor.
  ~Listeners() { closesocket(m_open); }
  int open() const { return m_openPort; }
  int closed() const { return m_closedPort; }

 private:
  SOCKET m_open = INVALID_SOCKET;
  USHORT m_openPort = 0;
  USHORT m_closedPort = 0;
};

struct RunResult {
  // The code ExecuteAutoconfigScript returned, 0 when the script answered.
  int result;
  std::string said;  // "DIRECT" or host:port
};

RunResult RunScript(ScriptHandler& handler, const std::string& url, const std::string& script) {
  UProxyInfo answer;
  // Preset to a nonzero value, so "DIRECT" in said shows the run itself wrote useProxy 0, also
  // when it failed; a run that left the field alone would print a host:port instead.
  answer.useProxy = 7;
  RunResult r;
  r.result = handler.ExecuteAutoconfigScript(Wide(url), Wide(script), &answer);
  r.said = answer.useProxy ? Str(answer.proxyHost) + ":" + std::to_string(answer.proxyPort) : "DIRECT";
  return r;
}

// The answer is pasted between double quotes in the script text, so it must not hold a double
// quote or backslash of its own.
std::string Answering(const std::string& answer) {
  return "function FindProxyForURL(url, host) {\n  return \"" + answer + "\";\n}\n";
}

// The same walk rules as above, with the script engine producing the answer and real connection
// attempts on loopback.
TEST(ProxyScriptRun, AnswersAgainstRealListeners) {
  Listeners l;
  const std::string open = "127.0.0.1:" + std::to_string(l.open());
  const std::string closed = "127.0.0.1:" + std::to_string(l.closed());
  struct Case {
    std::string name;
    std::string answer;
    std::string said;
  } cases[] = {
      {"first closed, second open", "PROXY " + closed + "; PROXY " + open + "; DIRECT", open},
      {"neither open", "PROXY " + closed + "; PROXY 127.0.0.1:" + std::to_string(l.closed()) + "; DIRECT", "DIRECT"},
      {"SOCKS passed over", "SOCKS " + open + "; PROXY " + open, open},
      {"direct in lower case", "direct; PROXY " + open, "DIRECT"},
      {"port 0 passed over", "PROXY 127.0.0.1:0; PROXY " + open, open},
  };
  // One handler serves all cases, and each run gets its script text directly, without a download.
  ScriptHandler handler;
  for (const Case& c : cases) {
    const RunResult r = RunScript(handler, "https://gw.example.com/", Answering(c.answer));
    EXPECT_EQ(0, r.result) << c.name;
    EXPECT_EQ(c.said, r.said) << c.name;
  }
}

TEST(ProxyScriptRun, PreferredAddressIsTakenWithoutATest) {
  ScriptHandler handler;
  // Level 112 records the most verbose lines, so the absence of "try to connect" below shows no
  // connection attempt was logged.
  URecordingLog log(112);
  // 192.0.2.7 answers nothing: only the preferred address lets the entry be taken.
  ASSERT_EQ(0, handler.mEventHandlerSetPreferredIPForHostName(u"gw.example.com", u"192.0.2.7"));
  const RunResult r = RunScript(handler, "https://gw.example.com/x", Answering("PROXY 192.0.2.7:3128"));
  EXPECT_EQ(0, r.result);
  EXPECT_EQ("192.0.2.7:3128", r.said);
  EXPECT_FALSE(log.contains("try to connect"));
}

// Each body returns the open proxy only when every check holds, so a failed check shows up as
// "DIRECT" in said rather than as a script error.
TEST(ProxyScriptRun, ArgumentsBuiltInsAndAbsentObjectCreation) {
  Listeners l;
  const std::string open = "PROXY 127.0.0.1:" + std::to_string(l.open());
  ScriptHandler handler;
  struct Case {
    std::string name;
    std::string url;
    std::string body;  // of FindProxyForURL(url, host)
  } cases[] = {
      {"url and host in order", "https://gw.example.com:444/p?q",
       "return (url == 'https://gw.example.com:444/p?q' && host == 'gw.example.com') ? '" + open + "' : 'DIRECT';"},
      {"a URL without scheme is read as https", "gw.example.com/p",
       "return (url == 'gw.example.com/p' && host == 'gw.example.com') ? '" + open + "' : 'DIRECT';"},
      {"built-in functions", "https://srv.corp.lan/",
       "return (dnsDomainIs(host, '.corp.lan') && !isPlainHostName(host) && shExpMatch(host, '*.corp.lan') && "
       "!shExpMatch('SRV.CORP.LAN', '*.corp.lan') && dnsDomainLevels(host) == 2) ? '" + open + "' : 'DIRECT';"},
      {"no object creation", "https://gw.example.com/",
       "return (typeof ActiveXObject == 'undefined' && typeof GetObject == 'undefined') ? '" + open + "' : 'DIRECT';"},
  };
  for (const Case& c : cases) {
    // The body is wrapped into FindProxyForURL(url, host). In the built-in case, "srv.corp.lan"
    // has two dots, so dnsDomainLevels gives 2, and the upper-case shExpMatch must fail, so
    // matching there is case-sensitive.
    const RunResult r = RunScript(handler, c.url, "function FindProxyForURL(url, host) {\n  " + c.body + "\n}\n");
    EXPECT_EQ(0, r.result) << c.name;
    EXPECT_EQ("127.0.0.1:" + std::to_string(l.open()), r.said) << c.name;
  }
}

// Every way a script can fail to give a string answer ends alike: code 87, a direct answer and two
// common log lines, beside the lines that name the cause.
TEST(ProxyScriptRun, ScriptsThatGiveNoAnswer) {
  struct Case {
    std::string name;
    std::string script;
    int result;
    std::vector<std::string> logged;
  } cases[] = {
      {"a number", "function FindProxyForURL(u, h) { return 42; }", 87, {"Invalid result type (type: 3)"}},
      {"null", "function FindProxyForURL(u, h) { return null; }", 87, {"Invalid result type (type: 1)"}},
      {"calls ActiveXObject", "function FindProxyForURL(u, h) {\n  var x = new ActiveXObject('WScript.Shell');\n  return 'DIRECT';\n}",
       87, {"Script error", "at line 2: 0", "Invoke failed"}},
      {"calls GetObject", "function FindProxyForURL(u, h) { return GetObject('x'); }", 87, {"Invoke failed"}},
      {"error on line 3", "function FindProxyForURL(u, h) {\n  var a = 1;\n  return undefinedName(a);\n}", 87,
       {"Script error: ", "at line 3: 0", "Invoke failed (result: 0x80020101)"}},
      {"no FindProxyForURL", "function other() { return 'DIRECT'; }", 87, {"GetIDsOfNames failed (result: 0x80020006)"}},
      {"syntax error", "function FindProxyForURL(u, h) {\n\n  return 'DIRECT' +;\n}", 87, {"Script error", "at line 3"}},
  };
  ScriptHandler handler;
  for (const Case& c : cases) {
    URecordingLog log(112);
    const RunResult r = RunScript(handler, "https://gw.example.com/", c.script);
    EXPECT_EQ(c.result, r.result) << c.name;
    EXPECT_EQ("DIRECT", r.said) << c.name;
    for (const std::string& line : c.logged) EXPECT_TRUE(log.contains(line)) << c.name << ": " << line;
    // Logged on each failure path, whatever the cause.
    EXPECT_TRUE(log.contains("use proxy = -1")) << c.name;
    EXPECT_TRUE(log.contains("Failed to determine proxy server")) << c.name;
  }
}

// ---- Limits of a run ----

// The script host processes that are children of this process: pid -> "uid gid groups".
std::map<int, std::string> ScriptHosts() {
  // Walks /proc. An entry whose name is not a number gives pid 0 from atoi and is skipped.
  std::map<int, std::string> hosts;
  DIR* dir = opendir("/proc");
  if (!dir) return hosts;
  const std::string me = std::to_string(getpid());
  while (dirent* e = readdir(dir)) {
    const int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    // A process that exits between readdir and this open gives an empty stream, so its fields stay
    // empty and it is not counted.
    std::ifstream status(std::string("/proc/") + e->d_name + "/status");
    std::string line, name, parent, uid, gid, groups;
    // The Uid: and Gid: lines hold four tab-separated ids each (real, effective, saved,
    // filesystem), and the tabs are kept in the values.
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(5);
      if (line.rfind("PPid:", 0) == 0) parent = line.substr(5);
      if (line.rfind("Uid:", 0) == 0) uid = line.substr(4);
      if (line.rfind("Gid:", 0) == 0) gid = line.substr(4);
      if (line.rfind("Groups:", 0) == 0) groups = line.substr(7);
    }
    // Trims only leading blanks and tabs; the tabs between the ids stay, which the check for 65534
    // relies on.
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(" \t"));
      return s;
    };
    // Only direct children of this test process whose name begins with "vemto-script" count.
    if (trim(parent) == me && trim(name).rfind("vemto-script", 0) == 0)
      hosts[pid] = trim(uid) + " | " + trim(gid) + " | " + trim(groups);
  }
  closedir(dir);
  return hosts;
}

class ScriptLimitsTest : public ::testing::Test {
 protected:
  // Every test here changes the process-wide limits, so they are saved before and restored after;
  // a 1.5-second deadline must not reach other tests.
  void SetUp() override { saved_ = vemto_platform::GetScriptLimits(); }
  void TearDown() override { vemto_platform::SetScriptLimits(saved_); }
  vemto_platform::ScriptLimits saved_;
};

// A script that never returns, fetched from a file by a lookup in the configured-script mode:
// the run ends at the deadline, the lookup answers direct and switches the mode off, the script
// process ran as nobody without groups and is gone.
TEST_F(ScriptLimitsTest, EndlessScriptEndsAtTheDeadlineAsNobody) {
  // Starts from the saved limits, so only the deadline differs.
  vemto_platform::ScriptLimits limits = saved_;
  limits.deadlineMs = 1500;
  vemto_platform::SetScriptLimits(limits);
  vemto_platform::TestRoot root(0755);
  const std::string file = root.path() + "/endless.pac";
  // The function never returns, so only the deadline can end the run.
  std::ofstream(file) << "function FindProxyForURL(url, host) {\n  while (true) {}\n}\n";

  ScriptHandler handler;
  UProxyInfo settings;
  // Configured-script mode without system settings; SetProxy leaves the handler holding these
  // settings.
  settings.useSystemSettings = 0;
  settings.autoConfig = 1;
  settings.autoConfigUrl = Wide("file://Z:" + file);
  ASSERT_EQ(0, handler.mEventHandlerSetProxy(&settings));

  std::atomic<bool> done{false};
  std::map<int, std::string> seen;
  // The script process lives only while the lookup runs, so a second thread polls /proc every 20
  // ms and keeps every script host it sees.
  std::thread watcher([&] {
    while (!done.load()) {
      for (const auto& h : ScriptHosts()) seen.insert(h);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  URecordingLog log(112);
  UProxyInfo answer;
  // The lookup still returns 0: the failed run only switches the mode off, and the answer falls
  // back to direct.
  EXPECT_EQ(0, handler.mEventHandlerFindProxyForUrl(u"https://gw.example.com/", &answer));
  done = true;
  watcher.join();

  EXPECT_EQ(0, answer.useProxy);
  EXPECT_EQ(0, handler.settings().autoConfig) << "the mode is switched off";
  EXPECT_TRUE(log.contains("Invoke failed (result: 0x800705B4)"));  // HRESULT_FROM_WIN32(ERROR_TIMEOUT)
  ASSERT_FALSE(seen.empty()) << "no script process was seen";
  // Only a process running as root can move a child to another account, so the account is checked
  // only then.
  if (geteuid() == 0) {
    for (const auto& h : seen) {
      // The prefix asks for 65534 in all four uid fields and all four gid fields.
      EXPECT_EQ(0u, h.second.rfind("65534\t65534\t65534\t65534 | 65534\t65534\t65534\t65534 |", 0)) << h.second;
    }
  }
  // Read after the lookup returned: no script host may outlive the run.
  EXPECT_TRUE(ScriptHosts().empty()) << "a script process is left";
}

TEST_F(ScriptLimitsTest, AllocationWithoutEndHitsTheCap) {
  vemto_platform::ScriptLimits limits = saved_;
  limits.deadlineMs = 60000;  // the cap, not the deadline, has to end it
  // 64 MiB, that is 67,108,864 bytes of address space for the script process.
  limits.addressSpaceBytes = 64u * 1024 * 1024;
  vemto_platform::SetScriptLimits(limits);
  ScriptHandler handler;
  URecordingLog log(112);
  // Each pass adds 4 KiB and a number to s and keeps every version in all, so memory use grows
  // without bound until a limit ends the run.
  const RunResult r = RunScript(handler, "https://gw.example.com/",
                          "function FindProxyForURL(url, host) {\n"
                          "  var all = [], s = 'xxxxxxxxxxxxxxxx';\n"
                          "  while (true) { s = s + s.substring(0, 4096) + all.length; all.push(s); }\n"
                          "}\n");
  // A run ended by a limit is reported like any other failed run: 87 and a direct answer.
  EXPECT_EQ(87, r.result);
  EXPECT_EQ("DIRECT", r.said);
  EXPECT_TRUE(log.contains("Invoke failed")) << "the call itself fails";
  EXPECT_FALSE(log.contains("0x800705B4")) << "the deadline ended it, not the cap";
  // The process is gone after this run too.
  EXPECT_TRUE(ScriptHosts().empty());
}

// ---- Fetching scripts ----

class ProxyScriptWeb : public ::testing::Test {
 protected:
  // The server starts once for the whole suite. A non-empty text from StartWeb is the reason every
  // test skips, and the files are written only when the server started.
  static void SetUpTestSuite() {
    skip_ = pac_script_peers::StartWeb();
    if (skip_.empty()) {
      pac_script_peers::WebWrite("proxy.pac", Answering("PROXY p1.corp.lan:8080; DIRECT"));
      // An empty body, for the case where a download succeeds but brings no text.
      pac_script_peers::WebWrite("empty.pac", "");
    }
  }
  static void TearDownTestSuite() { pac_script_peers::StopWeb(); }
  void SetUp() override {
    // Skipping here covers every test of the suite, with the reason kept in skip_.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    // Server certificates are accepted as built; the fetch finds its handler as the default.
    handler_.mEventHandlerSetSSLCertPolicy(UEventHandlerImpl::kPolicyAcceptBuilt);
    handler_.mEventHandlerSetWindowHandle(reinterpret_cast<HWND>(INVALID_HANDLE_VALUE));
    USetDefaultEventHandler(&handler_);
  }
  // Cleared so that nothing reaches handler_ as the default after the fixture is gone.
  void TearDown() override { USetDefaultEventHandler(nullptr); }
  static std::string At(const char* scheme, const char* site) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(pac_script_peers::WebPort(site));
  }

  // Static because SetUpTestSuite sets it, before any fixture object exists.
  static std::string skip_;
  vemto_platform::TestRoot root_{0755};
  ScriptHandler handler_;
};
std::string ProxyScriptWeb::skip_;

// /hop1 is expected to bring the text of proxy.pac through redirects. An empty body, an empty or
// missing file and text that is no address give 87; a missing page over HTTP gives
// STG_E_INCOMPLETE; the script text is empty on every failure.
TEST_F(ProxyScriptWeb, DownloadsOverHttpHttpsRedirectsAndFiles) {
  const std::string file = root_.path() + "/local.pac";
  const std::string emptyFile = root_.path() + "/empty.pac";
  std::ofstream(file) << Answering("DIRECT");
  std::ofstream(emptyFile).close();
  const std::string served = Answering("PROXY p1.corp.lan:8080; DIRECT");
  struct Case {
    std::string url;
    int result;
    std::string text;
  } cases[] = {
      {At("http", "plain") + "/proxy.pac", 0, served},
      {At("https", "tls") + "/proxy.pac", 0, served},
      {At("http", "plain") + "/hop1", 0, served},
      {At("https", "tls") + "/hop1", 0, served},
      {At("http", "plain") + "/empty.pac", 87, ""},
      {At("http", "plain") + "/missing.pac", static_cast<int>(STG_E_INCOMPLETE), ""},
      {"file://Z:" + file, 0, Answering("DIRECT")},
      {"file://Z:" + emptyFile, 87, ""},
      {"file://Z:" + root_.path() + "/missing.pac", 87, ""},
      {"not an address", 87, ""},
  };
  for (const Case& c : cases) {
    CString script;
    EXPECT_EQ(c.result, handler_.DownloadAutoconfigScript(Wide(c.url), script)) << c.url;
    EXPECT_EQ(c.text, Str(script)) << c.url;
  }
  // The two redirect cases together are expected to have requested /hop2 twice.
  EXPECT_EQ(2, pac_script_peers::WebCount("GET /hop2 ", 2));
}

// The script text reaches the log only at the most verbose level.
TEST_F(ProxyScriptWeb, ScriptTextOnlyAtTheMostVerboseLevel) {
  // At level 80 the served text must stay out of the log; at 112 it must appear.
  for (int level : {80, 112}) {
    URecordingLog log(level);
    CString script;
    ASSERT_EQ(0, handler_.DownloadAutoconfigScript(Wide(At("http", "plain") + "/proxy.pac"), script));
    EXPECT_EQ(level == 112, log.contains("p1.corp.lan:8080")) << level;
  }
}

// Refuses every UI request with 5, whatever is asked.
int RefusingUI(int, void*, int) { return 5; }

TEST_F(ProxyScriptWeb, RefusedUIAbortsTheDownload) {
  ASSERT_EQ(0, handler_.mEventHandlerSetUICallback(RefusingUI, nullptr));
  URecordingLog log(112);
  CString script;
  // The download is abandoned with 1223 before any text is kept.
  EXPECT_EQ(1223, handler_.DownloadAutoconfigScript(Wide(At("http", "plain") + "/proxy.pac"), script));
  EXPECT_TRUE(log.contains("Cannot lock UI state. Abort download."));
  EXPECT_EQ(0, script.GetLength());
}

// A lookup in the configured-script mode runs the script that the web server serves, twice from
// one download; the second lookup of the URL comes from the per-URL table.
TEST_F(ProxyScriptWeb, LookupRunsTheServedScript) {
  Listeners l;
  // The closed port comes first, so the answer shows the walk ran its connection tests: only the
  // open port can be taken.
  pac_script_peers::WebWrite("open.pac", Answering("PROXY 127.0.0.1:" + std::to_string(l.closed()) +
                                                   "; PROXY 127.0.0.1:" + std::to_string(l.open()) + "; DIRECT"));
  UProxyInfo settings;
  settings.useSystemSettings = 0;
  settings.autoConfig = 1;
  settings.autoConfigUrl = Wide(At("http", "plain") + "/open.pac");
  ASSERT_EQ(0, handler_.mEventHandlerSetProxy(&settings));
  // a.example appears twice; its second lookup is answered from the per-URL table without running
  // the script.
  for (const char* url : {"https://a.example/", "https://b.example/", "https://a.example/"}) {
    UProxyInfo answer;
    ASSERT_EQ(0, handler_.mEventHandlerFindProxyForUrl(Wide(url), &answer)) << url;
    EXPECT_EQ(1, answer.useProxy) << url;
    EXPECT_EQ(l.open(), answer.proxyPort) << url;
  }
  EXPECT_EQ(1, pac_script_peers::WebCount("GET /open.pac ", 1));
  // Every run answered, so the mode stays on.
  EXPECT_EQ(1, handler_.settings().autoConfig);
}

// ---- Files ----

TEST(ProxyScriptFile, NetworkPathsAndEmptyPaths) {
  vemto_platform::TestRoot root(0755);
  ScriptHandler handler;
  CString script = u"kept";
  // An empty path and a null path both give 87.
  EXPECT_EQ(87, handler.LoadAutoconfigScript(u"", script));
  EXPECT_EQ(87, handler.LoadAutoconfigScript(nullptr, script));
  // Another account's temporary folder lives in its profile under the Users folder, which only
  // root makes (an account cannot plant its own).
  if (geteuid() != 0) GTEST_SKIP() << "the account's temporary folder needs the root-made Users folder";
  // No network share is reachable here: the copy fails with the platform's answer, and the
  // temporary file made for it is gone again.
  const std::string temp = Str(SGetTempPath());
  // A UNC path: the copy to a temporary file fails with ERROR_BAD_NETPATH.
  EXPECT_EQ(ERROR_BAD_NETPATH, handler.LoadAutoconfigScript(u"\\\\server\\share\\proxy.pac", script));
  std::string linuxTemp;
  DWORD error = 0;
  // The temporary folder comes back as a Windows path and is turned into a Linux directory so it
  // can be listed.
  ASSERT_TRUE(vemto_platform::LinuxPathFromWindows(Wide(temp), &linuxTemp, &error)) << temp;
  DIR* dir = opendir(linuxTemp.c_str());
  // Every name in the folder is checked, and none may start with "vem", the prefix the test
  // expects of the copy's temporary file.
  ASSERT_NE(nullptr, dir) << linuxTemp;
  while (dirent* e = readdir(dir)) EXPECT_NE(0, std::string(e->d_name).rfind("vem", 0)) << e->d_name;
  closedir(dir);
}

}  // namespace
