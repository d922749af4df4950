// UTunnelManager::executeCommand on a manager that is not listening: the line's parsing, the
// command table and the replies, with a host that records the events it is asked.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/crypted_string.h"
#include "base/error_log.h"
#include "base/m_strings.h"
#include "base/recording_log.h"
#include "channel/event_handler.h"
#include "platform/registry.h"
#include "platform/testing/test_pki.h"
#include "platform/testing/test_root.h"
#include "platform/testing/test_sockets.h"
#include "platform/windows.h"
#include "servicehost/cert_info.h"
#include "tunnel/tie_pool.h"
#include "tunnelmgr/command_host.h"
#include "tunnelmgr/tunnel_manager.h"

namespace {

// Turns a CString into a std::string with toStdString, so replies and event texts compare against
// plain char literals in EXPECT_EQ.
std::string narrow(const CString& text) { return toStdString(text); }

// The host's side: records every event and answers as the test sets it.
class RecordingHost : public IUEventHandler {
 public:
  // The type is kept as an int, so events of any type are recorded, including types no case below
  // looks at.
  struct Event {
    int type;
    std::string text;  // what the event carried that a test looks at
  };

  // Fills in whatever the manager asked for through the contexts, records the event with its text
  // under the lock, and returns the answer the test set for that type, or 0 when none was set.
  int HandleEvent(UEventType type, DWORD, void* context1, void* context2, LPCWSTR description) override {
    std::string text;
    switch (type) {
      // context1 is the answer the manager reads back and context2 is the URL. The answer is
      // filled only while proxyHost is non-empty, so by default the reply carries an empty host
      // and port 0.
      case EVENT_TYPE_FIND_PROXY_FOR_URL: {
        auto* answer = static_cast<UProxyInfo*>(context1);
        text = narrow(static_cast<LPCWSTR>(context2));
        if (proxyHost.GetLength() != 0) {
          answer->useProxy = 1;
          answer->proxyHost = proxyHost;
          answer->proxyPort = proxyPort;
        }
        break;
      }
      case EVENT_TYPE_SET_PROXY: {
        // The settings are read from context2 when it is given, else from context1, and copied
        // into proxySet so a test can check their fields after the call.
        auto* settings = static_cast<UProxyInfo*>(context2 ? context2 : context1);
        if (settings) proxySet.push_back(*settings);
        break;
      }
      case EVENT_TYPE_SET_PROXY_CREDENTIALS: {
        // The password arrives protected and is decrypted here, so a test compares clear text. The
        // three parts are joined as user|domain|password.
        auto* request = static_cast<ProxyCredentialsRequest*>(context1);
        CString password = *request->password;
        UCryptedString::DecryptString(password);
        text = narrow(*request->user) + "|" + narrow(*request->domain) + "|" + narrow(password);
        break;
      }
      case EVENT_TYPE_SET_CLIENT_CERT_FOR_HOST:
        // A non-null context1 means a certificate was offered. The description is the tunnel's
        // name.
        text = (context1 ? "certificate for " : "none for ") + narrow(description);
        break;
      case EVENT_SET_PREFERRED_TUNNEL_IP_FOR_HOST_NAME:
        text = narrow(description) + " " + narrow(static_cast<LPCWSTR>(context1));
        break;
      // These query events write the test's chosen value through the int that context1 points at.
      case EVENT_TYPE_UI_MODAL_STATE_GET: *static_cast<int*>(context1) = modal; break;
      case EVENT_TYPE_IS_SESSION_CLOSED: *static_cast<int*>(context1) = closed; break;
      case EVENT_TYPE_LITHWEAVE_CONFIGURATION_GENERATION: *static_cast<int*>(context1) = generation; break;
      default: break;
    }
    // Only the record and the answer lookup are under the lock. The writes above happen before it
    // is taken.
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(Event{static_cast<int>(type), text});
    // With no answer set for a type, the manager sees 0.
    auto found = answers.find(static_cast<int>(type));
    return found == answers.end() ? 0 : found->second;
  }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }

  // The events of one type, in order.
  std::vector<Event> of(int type) {
    // Copies the matching events under the same lock that HandleEvent takes.
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Event> found;
    for (const auto& e : events)
      if (e.type == type) found.push_back(e);
    return found;
  }

  std::mutex lock;
  std::vector<Event> events;
  // The answer per event type that HandleEvent returns. Types not in the map answer 0.
  std::map<int, int> answers;
  // While this is empty, FIND_PROXY_FOR_URL leaves the manager's answer as it was.
  CString proxyHost;
  int proxyPort = 0;
  int modal = 0;
  int closed = 0;
  // modal, closed and generation are the values written for the three query events.
  int generation = 0;
  // Every SET_PROXY event appends a copy here. Tests clear it before each run they check.
  std::vector<UProxyInfo> proxySet;
};

class CommandExecuteTest : public ::testing::Test {
 protected:
  // The host becomes both the process-wide default handler and the manager's own. Setting the
  // manager's handler records events, so they are cleared before a test starts counting.
  void SetUp() override {
    USetDefaultEventHandler(&host);
    manager.reset(new UTunnelManager());
    manager->setEventHandler(&host);
    host.events.clear();  // the callbacks' registration
  }
  // The handlers are detached before the manager is destroyed, and the default handler is reset
  // last, so nothing outlives the test still pointing at the host.
  void TearDown() override {
    manager->setEventHandler(nullptr);
    manager.reset();
    USetDefaultEventHandler(nullptr);
  }

  // Calls the static executeCommand against this test's manager and returns the reply as narrow
  // text.
  std::string run(const std::u16string& line) {
    CString reply;
    UTunnelManager::executeCommand(CString(line.c_str()), manager.get(), reply);
    return narrow(reply);
  }
  // The protected form a client core sends for a session id.
  static std::u16string protect(LPCWSTR session) {
    CString text;
    // The session id is protected with UCryptedString, in the form the session command expects.
    UCryptedString::EncryptString(text, session);
    return std::u16string(static_cast<LPCWSTR>(text));
  }
  std::string attach(const std::u16string& session, const std::u16string& pid) {
    // A session line with host, session, user agent and pid, the items whose absence the parsing
    // test reports one by one.
    return run(u"cmd=session&host=gw.example&session=" + session + u"&ua=UA&pid=" + pid);
  }

  // Collects log output so tests can search it with contains. It is declared before the host and
  // manager, so it exists for the whole of each test.
  URecordingLog log{127};
  RecordingHost host;
  std::unique_ptr<UTunnelManager> manager;
};

TEST_F(CommandExecuteTest, LineParsingAndFixedReplies) {
  struct Case {
    const char16_t* line;
    const char* reply;
  } cases[] = {
      // The command value compares exactly; item names ignore case.
      {u"cmd=Connect", "result=-1&error=unknown command = Connect"},
      {u"CMD=init_tunnel_type&type=3", "result=-5"},
      {u"cmd=init_tunnel_type", "result=-5"},
      {u"foo=bar", "result=-1&error=unknown command = "},
      {u"", "result=-1&error=unknown command = "},
      {u"   \r\n", "result=-1&error=unknown command = "},
      // "cmd" anywhere, blanks around every item, the later of two values.
      {u"type=1&cmd=init_tunnel_type", "result=-5"},
      {u" cmd = set_log_level & value = 40 \r\n", "result=0"},
      {u"cmd=set_log_level&value=200&value=31", "result=0"},
      {u"cmd=set_log_level&value=127", "result=0"},
      {u"cmd=set_log_level&value=30", "result=1"},
      {u"cmd=set_log_level&value=128", "result=1"},
      {u"cmd=set_log_level&value=abc", "result=1"},
      {u"cmd=set_log_level", "result=1"},
      {u"cmd=show_fec_info&id=a%20b", "result=0&not supported"},
      {u"cmd=isWaitUI", "result=0&isWaitUI=false"},
      {u"cmd=isWaitUI&transport=http", "result=0&isWaitUI=false"},
      {u"cmd=reinit", "result=-1&error=invalid parameter"},
      {u"cmd=connect", "result=-1&error=LumBrix server is missing"},
      {u"cmd=connect&host=gw.example", "result=-1&error=user name is missing"},
      {u"cmd=connect&host=gw.example&user=u", "result=-1&error=password is missing"},
      {u"cmd=session&session=s", "result=-1&error=LumBrix server is missing"},
      {u"cmd=session&host=gw.example", "result=-1&error=session is missing"},
      {u"cmd=session&host=gw.example&session=s", "result=-1&error=user agent is missing"},
      {u"cmd=open", "result=-1&error=missing remote host"},
      {u"cmd=open&type=1&port=80", "result=-1&error=missing remote host"},
      {u"cmd=open&host=intranet", "result=-1&error=missing remote port"},
      {u"cmd=resolve", "result=-1&error=missing remote host"},
      {u"cmd=resolveIPv6", "result=-1&error=missing remote host"},
      {u"cmd=set_default_stats_window&handle=777", "result=-1&error=error"},
      {u"cmd=proxy_settings_location&location=Registry", "result=0"},
      {u"cmd=proxy_settings_location", "result=0"},
      {u"cmd=statistics_by_resource&resource_id=unknown", "result=-1&"},
  };
  // Each line's text is streamed with a failure, which shows which case failed.
  for (const auto& c : cases) EXPECT_EQ(c.reply, run(c.line)) << narrow(c.line);
  // The accepted values are 40, 31 (the later of 200 and 31) and 127, while 30 and 128 are
  // refused. So the level left behind is 127, the last accepted value.
  EXPECT_EQ(127, g_errorLog->GetLevel());
  EXPECT_TRUE(log.contains("Bad log level provided: 30"));
  EXPECT_TRUE(log.contains("init_tunnel_type: unsupported operation for the specified tunnel"));
  EXPECT_TRUE(log.contains("set_default_stats_window, invalid hWnd, 777"));
  // Nothing above reached the host.
  EXPECT_TRUE(host.events.empty());
}

// Values that would go into a gateway request or a tunnel-open request must not add items or
// lines to it: the command is refused before anything is opened or resolved.
TEST_F(CommandExecuteTest, HostAndParamsThatWouldChangeARequestAreRefused) {
  const char16_t* lines[] = {
      u"cmd=open&host=a b&port=80",
      u"cmd=open&host=intranet%0d%0aX-Injected:1&port=80",
      u"cmd=open&host=intranet?cmd=getsettings&port=80",
      u"cmd=open&host=intranet&port=80&params=a=1 b=2",
      u"cmd=open&host=intranet&port=80&params=a=1\tb",
      u"cmd=open&type=2&params=x\x01y",
      u"cmd=open_all_tunnels&resource_id=r&params=a b",
      u"cmd=resolve&host=intranet/path",
      u"cmd=resolve&host=two words",
      u"cmd=resolveIPv6&host=[::1]x",
  };
  // Each line is refused with the same reply, whatever item made it invalid.
  for (const char16_t* line : lines) EXPECT_EQ("result=-1&error=invalid parameter", run(line)) << narrow(line);
  EXPECT_TRUE(log.contains("invalid remote host"));
  EXPECT_TRUE(log.contains("invalid tunnel parameters"));
  EXPECT_TRUE(host.events.empty());
  // No listener exists afterwards, which shows nothing was opened.
  EXPECT_EQ(0, manager->getListenerCount());
}

TEST_F(CommandExecuteTest, WindowAndStatsWindowHandles) {
  // An empty handle and a number that names no window both answer 0 but leave m_hWindow null and
  // raise no SET_WINDOW_HANDLE event.
  EXPECT_EQ("result=0", run(u"cmd=window&handle="));
  EXPECT_EQ(nullptr, manager->m_hWindow.load());
  EXPECT_EQ("result=0", run(u"cmd=window&handle=12345"));  // names no window
  EXPECT_EQ(nullptr, manager->m_hWindow.load());
  EXPECT_TRUE(host.of(EVENT_TYPE_SET_WINDOW_HANDLE).empty());
  EXPECT_EQ("result=0", run(u"cmd=window&handle=-1"));
  // -1 is stored as the window and reported to the host exactly once.
  EXPECT_EQ(reinterpret_cast<HWND>(static_cast<intptr_t>(-1)), manager->m_hWindow.load());
  EXPECT_EQ(1u, host.of(EVENT_TYPE_SET_WINDOW_HANDLE).size());

  // Without the process-wide handler the window is still stored, and the missing handler logged.
  USetDefaultEventHandler(nullptr);
  // Cleared first, so the store that follows is seen to come from this run alone.
  manager->m_hWindow = nullptr;
  EXPECT_EQ("result=0", run(u"cmd=window&handle=-1"));
  EXPECT_EQ(reinterpret_cast<HWND>(static_cast<intptr_t>(-1)), manager->m_hWindow.load());
  EXPECT_TRUE(log.contains("event handler pointer not supplied"));

  // A known notify window is set, so the refused handle below is seen to leave it unchanged, while
  // handle 0 clears it.
  manager->m_hNotifyWindow = reinterpret_cast<HWND>(static_cast<intptr_t>(99));
  EXPECT_EQ("result=-1&error=error", run(u"cmd=set_default_stats_window&handle=12345"));
  EXPECT_EQ(reinterpret_cast<HWND>(static_cast<intptr_t>(99)), manager->m_hNotifyWindow.load());
  EXPECT_EQ("result=0", run(u"cmd=set_default_stats_window&handle=0"));
  EXPECT_EQ(nullptr, manager->m_hNotifyWindow.load());
}

TEST_F(CommandExecuteTest, ModalUiFlagReadByIsWaitUI) {
  // isWaitUI answers from m_bWaitUI as it stands: non-zero gives true, 0 gives false.
  manager->m_bWaitUI = 1;
  EXPECT_EQ("result=0&isWaitUI=true", run(u"cmd=isWaitUI"));
  manager->m_bWaitUI = 0;
  EXPECT_EQ("result=0&isWaitUI=false", run(u"cmd=isWaitUI"));
}

TEST_F(CommandExecuteTest, ProxyCredentialsReachTheHostProtected) {
  // Each value goes into the command Base64-encoded. The host sees user and domain decoded and the
  // password protected, which RecordingHost decrypts.
  const CString user = EncodeBase64(u"alice");
  const CString domain = EncodeBase64(u"CORP");
  const CString password = EncodeBase64(u"s3cret pass");
  EXPECT_EQ("result=1", run(u"cmd=proxy_credentials&username=" + std::u16string(user) + u"&domain=" +
                            std::u16string(domain) + u"&password=" + std::u16string(password)));
  const auto events = host.of(EVENT_TYPE_SET_PROXY_CREDENTIALS);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("alice|CORP|s3cret pass", events[0].text);
  // The answer does not change the reply; nor does a missing handler.
  host.answers[EVENT_TYPE_SET_PROXY_CREDENTIALS] = 5;
  manager->setEventHandler(nullptr);
  EXPECT_EQ("result=1", run(u"cmd=proxy_credentials"));
}

TEST_F(CommandExecuteTest, HostAnswersPassThrough) {
  // No proxy is set on the host, so the reply carries an empty host and port 0.
  EXPECT_EQ("result=0&proxy_host=&proxy_port=0", run(u"cmd=FindProxyForURL&URL=http://intranet/"));
  host.proxyHost = u"proxy.corp";
  host.proxyPort = 3128;
  EXPECT_EQ("result=0&proxy_host=proxy.corp&proxy_port=3128", run(u"cmd=FindProxyForURL&URL=http://intranet/"));
  EXPECT_EQ("http://intranet/", host.of(EVENT_TYPE_FIND_PROXY_FOR_URL).back().text);
  // A non-zero answer leaves the reply as it is with no proxy, even though the host filled in
  // proxy.corp:3128.
  host.answers[EVENT_TYPE_FIND_PROXY_FOR_URL] = 3;
  EXPECT_EQ("result=0&proxy_host=&proxy_port=0", run(u"cmd=FindProxyForURL&URL=http://intranet/"));

  host.answers[EVENT_SET_PREFERRED_TUNNEL_IP_FOR_HOST_NAME] = 7;
  // The host's answer to these two events becomes the reply's result unchanged.
  EXPECT_EQ("result=7", run(u"cmd=set_preferred_tunnel_ip&tunnel=gw&ip=10.0.0.1"));
  EXPECT_EQ("gw 10.0.0.1", host.of(EVENT_SET_PREFERRED_TUNNEL_IP_FOR_HOST_NAME).back().text);
  host.answers[EVENT_TYPE_SET_CLIENT_CERT_FOR_HOST] = 4;
  // Upper-case NULL tells the host "none" without a certificate, and the answer 4 is the reply.
  EXPECT_EQ("result=4", run(u"cmd=set_client_cert&tunnel=gw&clientcerthash=NULL"));
  EXPECT_EQ("none for gw", host.of(EVENT_TYPE_SET_CLIENT_CERT_FOR_HOST).back().text);
  // "null" is a hash like any other: the (empty) store is searched, nothing offered.
  vemto_platform::TestRoot root;
  // Lower-case null is searched for in the store. Nothing matches, so the reply is 0 and the event
  // count stays at 1.
  EXPECT_EQ("result=0", run(u"cmd=set_client_cert&tunnel=gw&clientcerthash=null"));
  EXPECT_EQ(1u, host.of(EVENT_TYPE_SET_CLIENT_CERT_FOR_HOST).size());
}

// The store offers every certificate that may authenticate a client and carries the hash; the
// hash compares without regard to case.
TEST_F(CommandExecuteTest, ClientCertificatePickedByHash) {
  vemto_platform::TestRoot root;
  const auto& pki = vemto_platform::TestPki::Get();
  // One client identity and one server identity go into the current user's MY store, the store
  // that offerClientCertByHash opens.
  vemto_platform::InstallIdentity(CERT_SYSTEM_STORE_CURRENT_USER, u"MY", pki.clients[0], root.path());
  vemto_platform::InstallIdentity(CERT_SYSTEM_STORE_CURRENT_USER, u"MY", pki.server, root.path());
  CCertInfo info;
  // Computes a certificate's hash with the same GetClientCertHash the command compares against,
  // then frees the context it got.
  auto hashOf = [&info](const vemto_platform::SigningIdentity& id) {
    PCCERT_CONTEXT context = vemto_platform::PeerCertContext(id);
    CString hash = info.GetClientCertHash(context);
    CertFreeCertificateContext(context);
    return std::u16string(static_cast<LPCWSTR>(hash));
  };
  std::u16string clientHash = hashOf(pki.clients[0]);
  // The hash is 40 characters long.
  ASSERT_EQ(40u, clientHash.size());
  // The hash is lower-cased, so a match shows that the comparison ignores case.
  for (auto& ch : clientHash) ch = static_cast<char16_t>(towlower(ch));
  // An answer of 6 shows up in the reply only if an offer was made.
  host.answers[EVENT_TYPE_SET_CLIENT_CERT_FOR_HOST] = 6;
  EXPECT_EQ("result=6", run(u"cmd=set_client_cert&tunnel=gw&clientcerthash=" + clientHash));
  auto offered = host.of(EVENT_TYPE_SET_CLIENT_CERT_FOR_HOST);
  ASSERT_EQ(1u, offered.size());
  EXPECT_EQ("certificate for gw", offered[0].text);
  // A server-only certificate is never offered, even by its own hash.
  EXPECT_EQ("result=0", run(u"cmd=set_client_cert&tunnel=gw&clientcerthash=" + hashOf(pki.server)));
  EXPECT_EQ(1u, host.of(EVENT_TYPE_SET_CLIENT_CERT_FOR_HOST).size());
}

TEST_F(CommandExecuteTest, ProxySettingsFromTheUsersRegistry) {
  vemto_platform::TestRoot root;
  // No key: the open's error, and nothing reaches the host.
  EXPECT_EQ("result=2", run(u"cmd=proxy_settings_location&location=registry"));
  EXPECT_TRUE(host.proxySet.empty());

  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kCommandProxySettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key, nullptr));
  auto setNumber = [&](LPCWSTR name, DWORD value) {
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  };
  auto setText = [&](LPCWSTR name, const std::u16string& value) {
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
  };
  struct Case {
    // -1 means ProxyDetectType is not written at all. That case comes first because later cases
    // leave their value in the key.
    int detect;  // -1: no value
    int kind, useProxy, autoConfig;
    const char* proxyHost;
    int proxyPort;
    const char* url;
  } cases[] = {
      {-1, 1, 0, 0, "", 0, ""},
      {0, 0, 0, 0, "", 0, ""},
      {1, 1, 0, 0, "", 0, ""},
      {2, 0, 1, 0, "proxy.corp", 8080, ""},
      {3, 0, 0, 1, "", 0, "http://wpad/proxy.pac"},
      {7, 1, 0, 0, "", 0, ""},
  };
  // All three values are present for every case, so only ProxyDetectType decides which of them is
  // used.
  setText(u"UserProxy", u"proxy.corp");
  setNumber(u"UserProxyPort", 8080);
  setText(u"PACURL", u"http://wpad/proxy.pac");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detect);
    if (c.detect >= 0) setNumber(u"ProxyDetectType", static_cast<DWORD>(c.detect));
    host.proxySet.clear();
    EXPECT_EQ("result=0", run(u"cmd=proxy_settings_location&location=registry"));
    ASSERT_EQ(1u, host.proxySet.size());
    const UProxyInfo& s = host.proxySet[0];
    // kind is checked against useSystemSettings. A missing type and the unlisted type 7 both give
    // 1, like type 1.
    EXPECT_EQ(c.kind, s.useSystemSettings);
    EXPECT_EQ(c.useProxy, s.useProxy);
    EXPECT_EQ(c.autoConfig, s.autoConfig);
    EXPECT_EQ(c.proxyHost, narrow(s.proxyHost));
    EXPECT_EQ(c.proxyPort, s.proxyPort);
    EXPECT_EQ(c.url, narrow(s.autoConfigUrl));
  }
  // Type 2 without its text, type 3 without its URL: the settings as constructed.
  RegDeleteValueW(key, u"UserProxy");
  RegDeleteValueW(key, u"PACURL");
  for (DWORD detect : {2u, 3u}) {
    setNumber(u"ProxyDetectType", detect);
    host.proxySet.clear();
    EXPECT_EQ("result=0", run(u"cmd=proxy_settings_location&location=registry"));
    ASSERT_EQ(1u, host.proxySet.size());
    EXPECT_EQ(1, host.proxySet[0].useSystemSettings);
    EXPECT_EQ(0, host.proxySet[0].useProxy);
    EXPECT_EQ(0, host.proxySet[0].autoConfig);
  }
  RegCloseKey(key);
}

TEST_F(CommandExecuteTest, TunnelPoolInfoWhenThePoolsExist) {
  // Without a pool-manager instance the command answers "not supported".
  EXPECT_EQ("result=0&not supported", run(u"cmd=show_tunnel_pool_info"));
  UTiePoolManager::setInstance(new UTiePoolManager());
  const std::string reply = run(u"cmd=show_tunnel_pool_info");
  // The instance is cleared before the checks, so a failed expectation does not leave it set for
  // later tests.
  UTiePoolManager::setInstance(nullptr);
  // rfind at position 0 checks that the reply starts with "result=0&".
  EXPECT_EQ(0u, reply.rfind("result=0&", 0)) << reply;
  EXPECT_NE(std::string::npos, reply.find("pools")) << reply;
}

TEST_F(CommandExecuteTest, SessionsAndExitCountPerProcess) {
  const std::u16string s1 = protect(u"S1");
  // The same protected id attached from two processes, 34 and 12, is accepted both times.
  EXPECT_EQ("result=0", attach(s1, u"34"));
  EXPECT_EQ("result=0", attach(s1, u"12"));
  // A held session: connect refuses before it looks at anything else; another id is refused.
  EXPECT_EQ("result=-2&error=already have a session", run(u"cmd=connect"));
  EXPECT_EQ("result=-1&error=already has a session", attach(protect(u"S2"), u"12"));
  EXPECT_EQ("result=-1&error=already has a session", run(u"cmd=session&host=gw.example&ua=UA"));
  // The later pid counts; blanks around every item.
  EXPECT_EQ("result=0&count=1", run(u"cmd=exit&pid=12&pid=34"));
  EXPECT_TRUE(host.of(EVENT_TYPE_EXIT_CMD).empty());
  // With blanks trimmed this detaches pid 12, the last process. The reply is plain result=0 and
  // the host gets one EXIT_CMD event.
  EXPECT_EQ("result=0", run(u" cmd = exit & pid = 12 "));
  EXPECT_EQ(1u, host.of(EVENT_TYPE_EXIT_CMD).size());
  // The host refuses the exit: its answer is the error.
  host.answers[EVENT_TYPE_EXIT_CMD] = -7;
  // A non-zero answer to EXIT_CMD becomes the reply's error text, and the failure is logged.
  EXPECT_EQ("result=-1&error=-7", run(u"cmd=exit&pid=12"));
  EXPECT_TRUE(log.contains("a_manager->exit() failed"));
}

TEST_F(CommandExecuteTest, ReadinessFromConfigurationModalUiAndSessionState) {
  // With the control channel on, the generation comes from the host.
  host.answers[EVENT_TYPE_QELD_START] = 0;
  EXPECT_EQ("result=0",
            run(u"cmd=session&host=gw.example&session=" + protect(u"S1") + u"&ua=UA&pid=1&CtrlChannelEnabled=1"));
  struct Case {
    int generation, modal, closed;
    const char* reply;
  } cases[] = {
      {1, 1, 5, "result=1"},
      {0, 1, 5, "result=2"},
      {0, 0, static_cast<int>(0xC5002003u), "result=4"},
      {0, 0, static_cast<int>(0xC5002004u), "result=3&error=3305119748"},
      {0, 0, 0, "result=0"},
  };
  for (const auto& c : cases) {
    host.generation = c.generation;
    host.modal = c.modal;
    host.closed = c.closed;
    EXPECT_EQ(c.reply, run(u"cmd=is_ready")) << c.generation << c.modal << c.closed;
  }
}

}  // namespace
