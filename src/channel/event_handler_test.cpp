/*
 * Exercises the uEventHandler entry functions through a handler that records each HandleEvent
 * call. With a handler, every entry in the table must raise exactly one event of its own type and
 * return the handler's answer unchanged. Without a handler, it must return the row's fallback and
 * log the missing pointer at the row's level. Further tests check which event field each argument
 * lands in, the host-name and proxy outputs, and the default handler pointer, which the last test
 * restores after setting it.
 */
#include "channel/event_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/recording_log.h"

namespace {

// Records each event and answers what the test sets.
class RecordingHandler : public IUEventHandler {
 public:
  // Each field mirrors one HandleEvent argument. The description is copied into a CString, so
  // tests can still read it after the entry function's string is gone.
  struct Event {
    UEventType type;
    DWORD number;
    void* context1;
    void* context2;
    CString descr;
  };
  // The event is recorded before the answer is chosen, so onEvent sees the recorded copy and can
  // write through its context pointers. The ResolveHostName and FindProxy tests rely on this to
  // fill outputs and pick the return value.
  int HandleEvent(UEventType type, DWORD number, void* c1, void* c2, LPCWSTR descr) override {
    events.push_back({type, number, c1, c2, CString(descr)});
    if (onEvent) return onEvent(events.back());
    return answer;
  }
  // No second interface is offered, so the entry functions are exercised only through HandleEvent.
  IUEventHandler2* GetEventHandler2() override { return nullptr; }

  std::vector<Event> events;
  int answer = 0;
  // When set, its return value replaces answer.
  std::function<int(const Event&)> onEvent;
};

// One row per entry function: how to call it, the event type it must raise, the log level of its
// missing-handler line, and what it returns with a null handler.
struct EntryCase {
  const char* name;
  std::function<int(IUEventHandler*)> call;
  UEventType event;
  int levelOfMissingLine;  // 48 or 112
  int answerWithoutHandler;
};

// The lambdas capture nothing, so the outputs for ResolveHostName and IsSessionClosed are statics
// that outlive the returned table.
std::vector<EntryCase> entryCases() {
  static CString out;
  static int flag;
  return {
      {"VerifySSLCert", [](IUEventHandler* h) { return uEventHandlerVerifySSLCert(h, u"gw", nullptr); },
       EVENT_TYPE_VERIFY_SSL_CERT, 48, static_cast<int>(TRUST_E_FAIL)},
      {"ConnectFailed", [](IUEventHandler* h) { return uEventHandlerConnectFailed(h, u"t", 2, 1232, u"d"); },
       EVENT_TYPE_CONNECT_FAILED, 48, 3},
      {"NeedReconnect", [](IUEventHandler* h) { return uEventHandlerNeedReconnect(h); }, EVENT_NEED_TO_RECONNECT, 112, 3},
      {"SelectClientCert",
       [](IUEventHandler* h) { return uEventHandlerSelectClientCert(h, u"gw", nullptr, 0x10000, nullptr); },
       EVENT_TYPE_SELECT_CLIENT_CERT, 48, 3},
      {"SetWindowHandle", [](IUEventHandler* h) { return uEventHandlerSetWindowHandle(h, nullptr); },
       EVENT_TYPE_SET_WINDOW_HANDLE, 48, 3},
      {"SetLockCallback", [](IUEventHandler* h) { return uEventHandlerSetLockCallback(h, nullptr, nullptr); },
       EVENT_TYPE_SET_LOCK_CALLBACK, 48, 3},
      {"IsUpInternetConnection", [](IUEventHandler* h) { return uEventHandlerIsUpInternetConnection(h); },
       EVENT_TYPE_IS_OPEN_CONNECTION, 112, 3},
      {"SetPreferredIP", [](IUEventHandler* h) { return uEventHandlerSetPreferredIPForHostName(h, u"gw", u"1.2.3.4"); },
       EVENT_SET_PREFERRED_TUNNEL_IP_FOR_HOST_NAME, 112, 3},
      {"ResolveHostName", [](IUEventHandler* h) { return uEventHandlerResolveHostName(h, u"gw", 1, &out); },
       EVENT_RESOLVE_HOST_NAME, 112, 3},
      {"StartQELD", [](IUEventHandler* h) { return uEventHandlerStartQELD(h, u"q", 9000, u"s", 1); },
       EVENT_TYPE_QELD_START, 48, 3},
      {"ClearLocalDNSCache", [](IUEventHandler* h) { return uEventHandlerClearLocalDNSCache(h); },
       EVENT_TYPE_CLEAR_LOCAL_DNS_CACHE, 112, 3},
      {"IsSessionClosed", [](IUEventHandler* h) { return uEventHandlerIsSessionClosed(h, &flag); },
       EVENT_TYPE_IS_SESSION_CLOSED, 48, 3},
      {"StartPortRedirector", [](IUEventHandler* h) { return uEventHandlerStartPortRedirector(h, 7); },
       EVENT_TYPE_PORT_REDIRECTOR_STATE_SET, 48, 3},
  };
}

// For each row, the answer 1234 must pass through with exactly one event of the row's type. A null
// handler must give the row's fallback and write the missing-handler line at the row's level.
TEST(EventHandlerEntryTest, OneEventWithHandlerNoHandlerAnswer) {
  for (const EntryCase& c : entryCases()) {
    SCOPED_TRACE(c.name);
    RecordingHandler handler;
    handler.answer = 1234;
    EXPECT_EQ(1234, c.call(&handler)) << "the answer comes back unchanged";
    ASSERT_EQ(1u, handler.events.size());
    EXPECT_EQ(c.event, handler.events[0].type);

    {
      // The recorder is scoped to this block so that it ends before the quieter one below is made.
      URecordingLog log(c.levelOfMissingLine);
      EXPECT_EQ(c.answerWithoutHandler, c.call(nullptr));
      EXPECT_TRUE(log.contains("event handler pointer not supplied"));
    }
    // Rows logged at 112 are called again under a recorder at 111, showing that the line is not
    // written one level lower.
    if (c.levelOfMissingLine == 112) {
      URecordingLog quieter(111);
      c.call(nullptr);
      EXPECT_FALSE(quieter.contains("event handler pointer not supplied"));
    }
  }
}

// ConnectFailed's 3 goes into number, 1232 arrives as the value of the context2 pointer, and the
// last string goes into descr. SetPreferredIP puts the address in context1 and the host name in
// descr.
TEST(EventHandlerEntryTest, ValuesPlacedAsTheTableSays) {
  RecordingHandler handler;
  uEventHandlerStartPortRedirector(&handler, 7);
  EXPECT_EQ(1u, handler.events.back().number) << "non-zero enable becomes 1";
  uEventHandlerConnectFailed(&handler, u"text", 3, 1232, u"descr");
  EXPECT_EQ(3u, handler.events.back().number);
  EXPECT_EQ(1232u, reinterpret_cast<uintptr_t>(handler.events.back().context2));
  EXPECT_EQ(CString(u"descr"), handler.events.back().descr);
  uEventHandlerSetPreferredIPForHostName(&handler, u"gw.example", u"10.0.0.2");
  EXPECT_EQ(CString(u"10.0.0.2"), CString(static_cast<LPCWSTR>(handler.events.back().context1)));
  EXPECT_EQ(CString(u"gw.example"), handler.events.back().descr);
}

// There are three cases. An answer with no handler action leaves the host name in the output. A
// handler that writes through context1 and returns 0 fills in the address. A null output returns
// 5, logs, and raises no event.
TEST(EventHandlerEntryTest, ResolveHostNameLeavesTheHostWhenUnanswered) {
  CString address;
  RecordingHandler handler;
  handler.answer = 3;
  EXPECT_EQ(3, uEventHandlerResolveHostName(&handler, u"gw", 2, &address));
  // The output already holds the host name when the event is raised, so a handler that writes
  // nothing leaves it there.
  EXPECT_EQ(CString(u"gw"), address);
  EXPECT_EQ(2u, handler.events.back().number);
  EXPECT_EQ(&address, handler.events.back().context1);

  handler.onEvent = [](const RecordingHandler::Event& e) {
    *static_cast<CString*>(e.context1) = u"10.1.1.1";
    return 0;
  };
  EXPECT_EQ(0, uEventHandlerResolveHostName(&handler, u"gw", 0, &address));
  EXPECT_EQ(CString(u"10.1.1.1"), address);

  // Level 2 is where the invalid-argument line appears.
  URecordingLog log(2);
  const size_t before = handler.events.size();
  EXPECT_EQ(5, uEventHandlerResolveHostName(&handler, u"gw", 0, nullptr));
  EXPECT_EQ(before, handler.events.size()) << "a null output raises no event";
  EXPECT_TRUE(log.contains("Invalid argument: pszIPAddress"));
}

// The outputs are filled only when the answer is 0 and useProxy is 1. With useProxy 0 or the
// answer 5, host and port are cleared even though the handler filled the info. A null handler
// returns 3 and clears them too.
TEST(EventHandlerEntryTest, FindProxyFillsOnlyOnAnAnswerThatNamesAProxy) {
  struct Case {
    int answer;
    int useProxy;
    const char* host;
    int port;
    const char* expectHost;
    int expectPort;
  } cases[] = {{0, 1, "proxy", 3128, "proxy", 3128}, {0, 0, "proxy", 3128, "", 0}, {5, 1, "proxy", 3128, "", 0}};
  for (const Case& c : cases) {
    RecordingHandler handler;
    // The handler also checks that the URL arrives in context2 and that the proxy info comes in
    // context1.
    handler.onEvent = [&](const RecordingHandler::Event& e) {
      auto* info = static_cast<UProxyInfo*>(e.context1);
      EXPECT_EQ(CString(u"https://gw:8443/x"), CString(static_cast<LPCWSTR>(e.context2)));
      info->useProxy = c.useProxy;
      info->proxyHost = CString(c.host);
      info->proxyPort = c.port;
      return c.answer;
    };
    // The non-empty start values show that each case overwrites both outputs.
    CString host = u"stale";
    int port = 99;
    EXPECT_EQ(c.answer, uEventHandlerFindProxyForUrl(&handler, u"https://gw:8443/x", host, port));
    EXPECT_EQ(CString(c.expectHost), host);
    EXPECT_EQ(c.expectPort, port);
  }
  CString host = u"stale";
  int port = 99;
  EXPECT_EQ(3, uEventHandlerFindProxyForUrl(nullptr, u"http://gw", host, port));
  EXPECT_EQ(CString(), host);
  EXPECT_EQ(0, port);
}

// The previous default is put back, so no later test sees a pointer to this stack object after it
// is gone.
TEST(EventHandlerEntryTest, DefaultHandlerPointer) {
  RecordingHandler handler;
  IUEventHandler* before = UGetDefaultEventHandler();
  USetDefaultEventHandler(&handler);
  EXPECT_EQ(&handler, UGetDefaultEventHandler());
  USetDefaultEventHandler(before);
}

}  // namespace
