/*
 * Tests UEventHandlerImpl::HandleEvent's routing together with several of the handler's own
 * operations. SpyHandler overrides every operation so that it records its name and its arguments
 * as strings and answers 77, or throws when told to. That lets DispatchTable state, for each event
 * number, which operation runs and how the number, both context pointers and the description
 * become its arguments. Other tests cover refusal of missing required values, the handling of
 * thrown exceptions, and event names. They also cover defaults and small setters, the lock
 * callback around the URL cache, client-core events that answer 5, and the host-name cache against
 * a test hosts file.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/lock_callback.h"
#include "base/recording_log.h"
#include "hostevents/event_handler_impl.h"
#include "hostevents/event_type_names.h"
#include "net/resolve.h"
#include "platform/testing/test_hosts.h"
#include "platform/utf.h"

namespace {

using vemto_platform::Utf16ToUtf8;

// Fake addresses that are never dereferenced and only compared by Ptr. Their numeric values matter
// where a pointer reaches an operation as a number: P1 is 0x1110, that is 4368.
void* const P1 = reinterpret_cast<void*>(0x1110);
void* const P2 = reinterpret_cast<void*>(0x2220);
const char16_t kDescr[] = u"descr";
const char16_t kGateway[] = u"gw.example";
// A global, so &g_port is an address that Ptr can recognise. The start event reads 4433 through
// it.
USHORT g_port = 4433;

// How a recorded value is shown: the row's own pointers by name, texts by their characters,
// numbers in decimal.
std::string Ptr(const void* p) {
  // Matches by address identity, so an equal text at another address shows as "other". This proves
  // that the very pointer given to HandleEvent was passed on.
  if (!p) return "null";
  if (p == P1) return "p1";
  if (p == P2) return "p2";
  if (p == kDescr) return "descr";
  if (p == kGateway) return "gateway";
  if (p == &g_port) return "port";
  return "other";
}
std::string Num(unsigned long long n) { return std::to_string(n); }
// Shows a CString argument as its UTF-8 characters in quotes, for operations that receive a copy
// of a text rather than a pointer to it.
std::string Text(const CString& s) { return "'" + Utf16ToUtf8(static_cast<LPCWSTR>(s)) + "'"; }

// A handler whose every operation records its name and arguments and answers kSpyAnswer, or
// throws when told to.
class SpyHandler : public UEventHandlerImpl {
 public:
  // Differs from the handler's own answers (0, 3, 5 and -1), so a 77 from HandleEvent proves that
  // the operation's answer was passed through.
  static constexpr int kSpyAnswer = 77;
  struct Call {
    std::string op;
    std::vector<std::string> values;
  };
  enum class Throw { none, uexception, standard, breakout };

  std::vector<Call> calls;
  Throw toThrow = Throw::none;

  // Records the call before throwing, so a throwing operation still shows up in calls. The
  // breakout case throws UBreakException, which HandleEvent answers without logging.
  int rec(const char* op, std::vector<std::string> values) {
    calls.push_back({op, std::move(values)});
    switch (toThrow) {
      case Throw::uexception:
        throw UException(1234, u"EXCEPTION - %s", u"spy failed");
      case Throw::standard:
        throw std::runtime_error("spy standard failure");
      case Throw::breakout:
        throw UBreakException();
      case Throw::none:
        break;
    }
    return kSpyAnswer;
  }

  // The base's slots.
  int mEventHandlerResolveHostName(LPCWSTR h, DWORD i, CString* a) override {
    return rec("ResolveHostName", {Ptr(h), Num(i), Ptr(a)});
  }
  int mEventHandlerSetPreferredIPForHostName(LPCWSTR h, LPCWSTR a) override {
    return rec("SetPreferredIPForHostName", {Ptr(h), Ptr(a)});
  }
  int mEventHandlerClearLocalDNSCache() override { return rec("ClearLocalDNSCache", {}); }
  int mEventHandlerUnknownEvent(UEventType t, DWORD n, void* p1, void* p2, LPCWSTR d) override {
    return rec("UnknownEvent", {Num(t), Num(n), Ptr(p1), Ptr(p2), Ptr(d)});
  }
  // HandleEvent dereferences the port pointer and turns host and session into CStrings before this
  // override sees them.
  int mEventHandlerLithweaveStart(const CString& h, USHORT port, const CString& s, DWORD f) override {
    return rec("LithweaveStart", {Text(h), Num(port), Text(s), Num(f)});
  }
  int mEventHandlerLithweaveStop() override { return rec("LithweaveStop", {}); }
  int mEventHandlerLithweaveCtrlChannelOnNewConfiguration() override { return rec("OnNewConfiguration", {}); }
  int mEventHandlerLithweaveConfGenerationGet(int* g) override { return rec("ConfGenerationGet", {Ptr(g)}); }
  int mEventHandlerTunnelSettingsGet(CString* s) override { return rec("TunnelSettingsGet", {Ptr(s)}); }
  int mEventHandlerNAResourceConfigGet(const CString& id, void* s, void* t) override {
    return rec("NAResourceConfigGet", {Text(id), Ptr(s), Ptr(t)});
  }
  int mEventHandlerAppResourceConfigGet(const CString& id, UPropertyList* s) override {
    return rec("AppResourceConfigGet", {Text(id), Ptr(s)});
  }
  int mEventHandlerTunnelRemoteHostResolve(const CString& h, DWORD f, CString* a, int* r) override {
    return rec("TunnelRemoteHostResolve", {Text(h), Num(f), Ptr(a), Ptr(r)});
  }
  int mEventHandlerLithweaveCtrlChannelOnClose(DWORD r) override { return rec("CtrlChannelOnClose", {Num(r)}); }
  int mEventHandlerFECConfigGet(UPropertyList* s) override { return rec("FECConfigGet", {Ptr(s)}); }
  int mEventHandlerIsSessionClosed(int* c) override { return rec("IsSessionClosed", {Ptr(c)}); }

  // The handler's own slots.
  int mEventHandlerVerifySSLCert(LPCWSTR h, PCCERT_CONTEXT c) override { return rec("VerifySSLCert", {Ptr(h), Ptr(c)}); }
  int mEventHandlerConnectFailed(LPCWSTR t, USHORT type, DWORD e, LPCWSTR d) override {
    return rec("ConnectFailed", {Ptr(t), Num(type), Num(e), Ptr(d)});
  }
  int mEventHandlerSelectClientCert(LPCWSTR h, SecPkgContext_IssuerListInfoEx* i, DWORD l, PCCERT_CONTEXT* c,
                                    LPCWSTR s) override {
    return rec("SelectClientCert", {Ptr(h), Ptr(i), Num(l), Ptr(c), Ptr(s)});
  }
  int mEventHandlerSetWindowHandle(HWND w) override { return rec("SetWindowHandle", {Ptr(w)}); }
  // The callback pointer is cast to void* only so that Ptr can name it; the table passes P1 in
  // that slot.
  int mEventHandlerSetUICallback(UEventHandlerCallback cb, void* c) override {
    return rec("SetUICallback", {Ptr(reinterpret_cast<void*>(cb)), Ptr(c)});
  }
  int mEventHandlerSetLockCallback(UEventHandlerCallback cb, void* c) override {
    return rec("SetLockCallback", {Ptr(reinterpret_cast<void*>(cb)), Ptr(c)});
  }
  int mEventHandlerRequestProxyCredentials(DWORD n, ProxyCredentialsRequest* r) override {
    return rec("RequestProxyCredentials", {Num(n), Ptr(r)});
  }
  int mEventHandlerSetProxyCredentials(DWORD n, ProxyCredentialsRequest* r) override {
    return rec("SetProxyCredentials", {Num(n), Ptr(r)});
  }
  int mEventHandlerSetProxy(UProxyInfo* s) override { return rec("SetProxy", {Ptr(s)}); }
  int mEventHandlerFindProxyForUrl(LPCWSTR u, UProxyInfo* a) override { return rec("FindProxyForUrl", {Ptr(u), Ptr(a)}); }
  int mEventHandlerSetProxyForUrl(LPCWSTR u, UProxyInfo* a) override { return rec("SetProxyForUrl", {Ptr(u), Ptr(a)}); }
  int uEventHandlerClearLocalURLCache() override { return rec("ClearLocalURLCache", {}); }
  int m_EventHandlerNeedToReconnect(LPCWSTR t) override { return rec("NeedToReconnect", {Ptr(t)}); }
  int mEventHandlerNotifyReconnect(WPARAM v, HWND w) override { return rec("NotifyReconnect", {Num(v), Ptr(w)}); }
  int mEventHandlerNotifyTunnelClosed(HWND w) override { return rec("NotifyTunnelClosed", {Ptr(w)}); }
  int mEventHandlerSetClientCertForHost(LPCWSTR h, PCCERT_CONTEXT c) override {
    return rec("SetClientCertForHost", {Ptr(h), Ptr(c)});
  }
  int mEventHandlerFindClientCertForHost(LPCWSTR h, PCCERT_CONTEXT* c) override {
    return rec("FindClientCertForHost", {Ptr(h), Ptr(c)});
  }
  int mEventHandlerPortRedirectorStateSet(int e) override { return rec("PortRedirectorStateSet", {Num(e)}); }
  int mEventHandlerModalUIStateGet(int* f) override { return rec("ModalUIStateGet", {Ptr(f)}); }
  int mEventHandlerInitResources(HINSTANCE c, HINSTANCE d) override { return rec("InitResources", {Ptr(c), Ptr(d)}); }
  int mEventHandlerSetSSLCertPolicy(DWORD p) override { return rec("SetSSLCertPolicy", {Num(p)}); }
};

// One HandleEvent call: the first five fields are its inputs, op and values are the single spy
// call it must cause, and answer is what HandleEvent must return.
struct Row {
  DWORD type;
  DWORD number;
  void* p1;
  void* p2;
  LPCWSTR descr;
  const char* op;
  std::vector<std::string> values;
  int answer;
};

// Builds one row per routed event and one per number that has no operation of its own. Event 26
// gets real text and port pointers because its arguments are dereferenced.
std::vector<Row> DispatchTable() {
  constexpr int A = SpyHandler::kSpyAnswer;
  void* gateway = const_cast<char16_t*>(kGateway);
  void* port = &g_port;
  // Unknown numbers reach UnknownEvent with all five inputs unchanged, number 9 included, and the
  // spy's answer passed back.
  auto unknown = [](DWORD t) {
    return Row{t, 9, P1, P2, kDescr, "UnknownEvent", {Num(t), "9", "p1", "p2", "descr"}, SpyHandler::kSpyAnswer};
  };
  // Worked mappings: event 2's number 0x12345 keeps its low 16 bits, 0x2345 = 9029, and P2's value
  // 0x2220 = 8736 becomes the error code. Event 21 and event 46 take P1's value 0x1110 = 4368 as
  // the reconnect value and the policy. Event 4 passes 0x10000 = 65536 whole. Events 5 and 11 take
  // the URL from p2. Events 4, 19, 23, 25, 31, 34 and 35 take their host or id from descr.
  std::vector<Row> rows = {
      {1, 9, P1, P2, kDescr, "VerifySSLCert", {"p1", "p2"}, A},
      // The connect type is the number's low 16 bits, the error code the value of pContext2.
      {2, 0x12345, P1, P2, kDescr, "ConnectFailed", {"p1", "9029", "8736", "descr"}, A},
      {3, 9, P1, P2, kDescr, "NeedToReconnect", {"p1"}, A},
      {4, 0x10000, P1, P2, kDescr, "SelectClientCert", {"descr", "p1", "65536", "p2", "null"}, A},
      {5, 9, P1, P2, kDescr, "FindProxyForUrl", {"p2", "p1"}, A},
      {6, 9, P1, P2, kDescr, "RequestProxyCredentials", {"9", "p1"}, A},
      {7, 9, P1, P2, kDescr, "SetWindowHandle", {"p1"}, A},
      {8, 9, P1, P2, kDescr, "SetUICallback", {"p1", "p2"}, A},
      {9, 9, P1, P2, kDescr, "SetLockCallback", {"p1", "p2"}, A},
      {10, 9, P1, P2, kDescr, "SetProxy", {"p1"}, A},
      {11, 9, P1, P2, kDescr, "SetProxyForUrl", {"p2", "p1"}, A},
      {19, 9, P1, P2, kDescr, "SetClientCertForHost", {"descr", "p1"}, A},
      {20, 9, P1, P2, kDescr, "SetProxyCredentials", {"9", "p1"}, A},
      {21, 9, P1, P2, kDescr, "NotifyReconnect", {Num(0x1110), "p2"}, A},
      {22, 2, P1, P2, kDescr, "ResolveHostName", {"descr", "2", "p1"}, A},
      {23, 9, P1, P2, kDescr, "SetPreferredIPForHostName", {"descr", "p1"}, A},
      {24, 9, P1, P2, kDescr, "NotifyTunnelClosed", {"p2"}, A},
      {25, 9, P1, P2, kDescr, "FindClientCertForHost", {"descr", "p1"}, A},
      {26, 3, gateway, port, kDescr, "LithweaveStart", {"'gw.example'", "4433", "'descr'", "3"}, A},
      {27, 9, P1, P2, kDescr, "LithweaveStop", {}, A},
      {30, 9, P1, P2, kDescr, "TunnelSettingsGet", {"p1"}, A},
      {31, 1, P1, P2, kDescr, "TunnelRemoteHostResolve", {"'descr'", "1", "p2", "p1"}, A},
      {32, 0xC5002002u, P1, P2, kDescr, "CtrlChannelOnClose", {Num(0xC5002002u)}, A},
      {33, 9, P1, P2, kDescr, "OnNewConfiguration", {}, A},
      {34, 9, P1, P2, kDescr, "NAResourceConfigGet", {"'descr'", "p1", "p2"}, A},
      {35, 9, P1, P2, kDescr, "AppResourceConfigGet", {"'descr'", "p1"}, A},
      // Any non-zero number reaches the operation as 1.
      {36, 7, P1, P2, kDescr, "PortRedirectorStateSet", {"1"}, A},
      {36, 0, P1, P2, kDescr, "PortRedirectorStateSet", {"0"}, A},
      {37, 9, P1, P2, kDescr, "ConfGenerationGet", {"p1"}, A},
      {38, 9, P1, P2, kDescr, "ModalUIStateGet", {"p1"}, A},
      {41, 9, P1, P2, kDescr, "FECConfigGet", {"p1"}, A},
      // Answered 0 whatever the operation returns.
      {42, 9, P1, P2, kDescr, "ClearLocalDNSCache", {}, 0},
      {43, 9, P1, P2, kDescr, "ClearLocalURLCache", {}, A},
      {44, 9, P1, P2, kDescr, "IsSessionClosed", {"p1"}, A},
      {45, 9, P1, P2, kDescr, "InitResources", {"p1", "p2"}, A},
      {46, 9, P1, P2, kDescr, "SetSSLCertPolicy", {Num(0x1110)}, A},
  };
  // These numbers route to UnknownEvent. Together with the rows above they cover every number from
  // 0 to 47.
  for (DWORD t : {0u, 12u, 13u, 14u, 15u, 16u, 17u, 18u, 28u, 29u, 39u, 40u, 47u, 0x1234u, 0x2000u, 0x2001u})
    rows.push_back(unknown(t));
  return rows;
}

// A fresh SpyHandler per row keeps calls to exactly this row's call. SCOPED_TRACE names the row in
// any failure, and the ASSERT on the call count ends the whole test at the first row that makes no
// call or several calls.
TEST(EventDispatch, EveryNumberReachesItsOperationWithItsValues) {
  std::map<DWORD, int> seen;
  for (const Row& row : DispatchTable()) {
    SCOPED_TRACE("event " + std::to_string(row.type) + " number " + std::to_string(row.number));
    SpyHandler spy;
    EXPECT_EQ(row.answer, spy.HandleEvent(static_cast<UEventType>(row.type), row.number, row.p1, row.p2, row.descr));
    ASSERT_EQ(1u, spy.calls.size());
    EXPECT_EQ(row.op, spy.calls[0].op);
    EXPECT_EQ(row.values, spy.calls[0].values);
    ++seen[row.type];
  }
  // Every number from 0 to 47 is in the table.
  for (DWORD t = 0; t <= 47; ++t) EXPECT_TRUE(seen.count(t)) << t;
}

// An event given with one required value missing, and the exception text HandleEvent must log for
// it.
struct Required {
  DWORD type;
  void* p1;
  void* p2;
  LPCWSTR descr;
  const char* message;
};

// The number is always 0. Each event checks its values in its own order: event 34 checks descr
// before both pointers, event 35 checks p1 before descr, and event 31 checks p1, then p2, then
// descr.
TEST(EventDispatch, MissingRequiredValuesAreRefusedWithTheirMessage) {
  void* port = &g_port;
  const std::vector<Required> rows = {
      {26, nullptr, port, kDescr, "EVENT_TYPE_QELD_START, host is missing"},
      {26, P1, nullptr, kDescr, "EVENT_TYPE_QELD_START, port is missing"},
      {30, nullptr, P2, kDescr, "EVENT_TYPE_TUNNEL_SETTINGS_GET, pContext1 is NULL"},
      // All three missing: only the first is reported.
      {31, nullptr, nullptr, nullptr, "EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE, pContext1 is NULL"},
      {31, P1, nullptr, nullptr, "EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE, pContext2 is NULL"},
      {31, P1, P2, nullptr, "EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE, szDescr is NULL"},
      {34, nullptr, nullptr, nullptr, "EVENT_TYPE_LITHWEAVE_NA_RESOURCE_CONF_GET, szDescr is NULL"},
      {34, nullptr, nullptr, kDescr, "EVENT_TYPE_LITHWEAVE_NA_RESOURCE_CONF_GET, pContext1 is NULL"},
      {34, P1, nullptr, kDescr, "EVENT_TYPE_LITHWEAVE_NA_RESOURCE_CONF_GET, pContext2 is NULL"},
      {35, nullptr, nullptr, nullptr, "EVENT_TYPE_LITHWEAVE_APP_RESOURCE_CONF_GET, pContext1 is NULL"},
      {35, P1, nullptr, nullptr, "EVENT_TYPE_LITHWEAVE_APP_RESOURCE_CONF_GET, szDescr is NULL"},
      {37, nullptr, P2, kDescr, "EVENT_TYPE_LITHWEAVE_CONFIGURATION_GENERATION, pContext1 is NULL"},
      {38, nullptr, P2, kDescr, "EVENT_TYPE_UI_MODAL_STATE_GET, pContext1 is NULL"},
      {41, nullptr, P2, kDescr, "EVENT_TYPE_FEC_CONF_GET, pContext1 is NULL"},
      {44, nullptr, P2, kDescr, "EVENT_TYPE_IS_SESSION_CLOSED, pContext1 is NULL"},
  };
  const std::vector<std::string> all = {"is missing", "is NULL"};
  for (const Required& row : rows) {
    SCOPED_TRACE(row.message);
    // A fresh log per row, so the message count below covers only this event.
    URecordingLog log(112);
    SpyHandler spy;
    // A missing value is answered -1 without calling the operation.
    EXPECT_EQ(-1, spy.HandleEvent(static_cast<UEventType>(row.type), 0, row.p1, row.p2, row.descr));
    EXPECT_TRUE(spy.calls.empty());
    EXPECT_TRUE(log.contains(std::string("EXCEPTION caught: EXCEPTION - ") + row.message));
    // No other missing-value message for the same event.
    int messages = 0;
    for (const auto& line : log.lines)
      if (line.find("EXCEPTION caught:") != std::string::npos) ++messages;
    EXPECT_EQ(1, messages);
  }
}

// Exceptions from operations reached both through the handler's own routing and through the
// base's. Each kind is answered -1; a UException and a standard exception are logged in different
// forms, and a break is not logged.
TEST(EventDispatch, WhateverAnOperationThrowsIsAnsweredWithMinusOne) {
  struct Case {
    SpyHandler::Throw how;
    const char* logged;  // null: nothing is logged
  };
  const Case cases[] = {
      {SpyHandler::Throw::uexception, "EXCEPTION caught: EXCEPTION - spy failed"},
      {SpyHandler::Throw::standard, "UEventHandlerImpl::HandleEvent() - EXCEPTION, spy standard failure"},
      {SpyHandler::Throw::breakout, nullptr},
  };
  // One event the handler routes itself and one the base routes.
  for (DWORD type : {EVENT_TYPE_VERIFY_SSL_CERT, EVENT_RESOLVE_HOST_NAME}) {
    for (const Case& c : cases) {
      URecordingLog log(112);
      SpyHandler spy;
      spy.toThrow = c.how;
      CString out;
      // A real CString is given as p1 so that both routes reach their operation.
      EXPECT_EQ(-1, spy.HandleEvent(static_cast<UEventType>(type), 0, &out, P2, kDescr));
      if (c.logged) {
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;
      } else {
        EXPECT_FALSE(log.contains("EXCEPTION")) << "a break is answered silently";
      }
    }
  }
}

// The plain handler answers 3 to unknown numbers and logs the event's name and number. A number
// without a name of its own logs as EVENT_TYPE_UNKNOWN(28).
TEST(EventDispatch, UnknownNumbersAreLoggedWithTheirNamesAndAnsweredThree) {
  for (DWORD type : {0u, 12u, 28u, 0x1234u, 0x2000u}) {
    URecordingLog log(48);
    UEventHandlerImpl handler;
    EXPECT_EQ(3, handler.HandleEvent(static_cast<UEventType>(type), 5, P1, P2, kDescr));
    EXPECT_TRUE(log.contains("Unknown event, " + Utf16ToUtf8(static_cast<LPCWSTR>(EventTypeToString(type))) + ", 5"));
  }
  URecordingLog log(48);
  UEventHandlerImpl handler;
  handler.HandleEvent(static_cast<UEventType>(28), 0, nullptr, nullptr, nullptr);
  EXPECT_TRUE(log.contains("EVENT_TYPE_UNKNOWN(28)"));
}

// Numbers that the table routes to UnknownEvent, such as 16, 18 and 0x2000, still have names. A
// number without one shows its decimal value, so 0xFFFFFFFF appears as 4294967295.
TEST(EventDispatch, EventNames) {
  const std::map<DWORD, std::string> named = {
      {1, "EVENT_TYPE_VERIFY_SSL_CERT"}, {3, "EVENT_NEED_TO_RECONNECT"}, {16, "EVENT_TYPE_IS_OPEN_CONNECTION"},
      {18, "EVENT_TYPE_GET_GET_CONNECTION_STATUS"}, {21, "EVENT_NOTIFY_RECONNECT"},
      {23, "EVENT_SET_PREFERRED_TUNNEL_IP_FOR_HOST_NAME"}, {27, "EVENT_TYPE_QELD_STOP"},
      {37, "EVENT_TYPE_LITHWEAVE_CONFIGURATION_GENERATION"}, {46, "EVENT_TYPE_SET_SSL_CERT_POLICY"},
      {0x2000, "EVENT_TYPE_EXIT_CMD"}, {0x2001, "EVENT_TYPE_CHANGE_TUNNEL_SID"},
      {0, "EVENT_TYPE_UNKNOWN(0)"}, {28, "EVENT_TYPE_UNKNOWN(28)"}, {29, "EVENT_TYPE_UNKNOWN(29)"},
      {47, "EVENT_TYPE_UNKNOWN(47)"}, {0xFFFFFFFFu, "EVENT_TYPE_UNKNOWN(4294967295)"},
  };
  for (const auto& [type, name] : named) EXPECT_EQ(name, Utf16ToUtf8(static_cast<LPCWSTR>(EventTypeToString(type))));
  // Every number of the table has a name of its own.
  for (DWORD t = 1; t <= 46; ++t) {
    const std::string name = Utf16ToUtf8(static_cast<LPCWSTR>(EventTypeToString(t)));
    // rfind with position 0 is a prefix test: only 28 and 29 may carry the unknown-name form.
    EXPECT_EQ(t == 28 || t == 29, name.rfind("EVENT_TYPE_UNKNOWN(", 0) == 0) << t << " " << name;
  }
}

// A handler that lets a test look at and fill its proxy caches.
class InspectableHandler : public UEventHandlerImpl {
 public:
  // Expose the protected proxy fields so a test can fill them and check what clearing leaves
  // behind.
  UProxyInfo& proxyInfo() { return m_proxyInfo; }
  UPropertyList& proxyForUrl() { return m_proxyForUrl; }
};

// Lock and UI callbacks that count their calls by flag and record the contexts they saw.
struct CallbackLog {
  int answerToAcquire = 0;
  std::vector<std::pair<int, void*>> calls;
};
// Stands in for both the lock and the UI callback. Flag 1 acquires or begins and is answered with
// answerToAcquire, where non-zero refuses; flag 0 releases or ends and is answered 0. The reserved
// argument must be 0.
int RecordingCallback(int flag, void* context, int reserved) {
  EXPECT_EQ(0, reserved);
  auto* log = static_cast<CallbackLog*>(context);
  log->calls.push_back({flag, context});
  return flag ? log->answerToAcquire : 0;
}

// Defaults: DefaultLockCallback with the handler itself as context, no UI callback, a null window,
// SSL certificate policy 1, silent client-certificate selection off, and GetEventHandler2
// returning the handler.
TEST(EventHandlerImpl, StartsWithTheDefaultLockAndNoUICallback) {
  UEventHandlerImpl handler;
  EXPECT_EQ(reinterpret_cast<void*>(DefaultLockCallback), reinterpret_cast<void*>(handler.getLockCallback().callback));
  EXPECT_EQ(&handler, handler.getLockCallback().context);
  EXPECT_EQ(nullptr, handler.getUICallback().callback);
  EXPECT_EQ(nullptr, handler.getWindowHandle());
  EXPECT_EQ(1u, handler.getSSLCertPolicy());
  EXPECT_FALSE(handler.getSilentClientCertSelection());
  EXPECT_EQ(&handler, static_cast<UEventHandlerImpl*>(handler.GetEventHandler2()));
}

TEST(EventHandlerImpl, SmallOperationsStoreTheirValues) {
  UEventHandlerImpl handler;
  CallbackLog ui, lock;
  const HWND window = reinterpret_cast<HWND>(0x5550);
  EXPECT_EQ(0, uEventHandlerSetWindowHandle(&handler, window));
  EXPECT_EQ(window, handler.getWindowHandle());
  EXPECT_FALSE(handler.isSilentMode());
  // INVALID_HANDLE_VALUE as the window is what switches silent mode on.
  EXPECT_EQ(0, uEventHandlerSetWindowHandle(&handler, reinterpret_cast<HWND>(INVALID_HANDLE_VALUE)));
  EXPECT_TRUE(handler.isSilentMode());
  EXPECT_EQ(0, uEventHandlerSetUICallback(&handler, RecordingCallback, &ui));
  EXPECT_EQ(0, uEventHandlerSetLockCallback(&handler, RecordingCallback, &lock));
  EXPECT_EQ(&ui, handler.getUICallback().context);
  EXPECT_EQ(&lock, handler.getLockCallback().context);
  EXPECT_TRUE(ui.calls.empty() && lock.calls.empty()) << "setting calls nothing";
  EXPECT_EQ(0, uEventHandlerSetSSLCertPolicy(&handler, 0));
  EXPECT_EQ(0u, handler.getSSLCertPolicy());
  // Through HandleEvent the policy is p1's pointer value, 7 here.
  EXPECT_EQ(0, handler.HandleEvent(EVENT_TYPE_SET_SSL_CERT_POLICY, 0, reinterpret_cast<void*>(7), nullptr, nullptr));
  EXPECT_EQ(7u, handler.getSSLCertPolicy());
  EXPECT_EQ(0, handler.HandleEvent(EVENT_TYPE_INIT_RESOURCES, 0, P1, P2, nullptr));
  int modal = 5;
  // Outside any dialog the modal flag reads 0 and overwrites the 5.
  EXPECT_EQ(0, uEventHandlerModalUIStateGet(&handler, &modal));
  EXPECT_EQ(0, modal);
  // The reserved operation answers 3; the base's second interface fills nothing.
  EXPECT_EQ(3, handler.mEventHandlerReserved(nullptr));
  CString first(u"a"), second(u"b");
  // GetStringPair answers 2 and GetInfoRecord answers 3, and both leave their outputs as they
  // were: first stays "a" and number1 stays 9.
  EXPECT_EQ(2, handler.GetEventHandler2()->GetStringPair(first, second));
  UEventInfoRecord record;
  record.number1 = 9;
  EXPECT_EQ(3, handler.GetEventHandler2()->GetInfoRecord(record));
  EXPECT_EQ(u"a", first);
  EXPECT_EQ(9u, record.number1);
}

// A refused acquire returns its own code, 1223, as the answer. It gets no release call, and the
// cache keeps its per-URL entry and its script.
TEST(EventHandlerImpl, RefusingLockFailsTheOperationAndIsNotReleased) {
  InspectableHandler handler;
  handler.proxyInfo().autoDetectScriptUrl = u"http://wpad/wpad.dat";
  handler.proxyInfo().autoDetectScript = u"function FindProxyForURL(u, h) { return 'DIRECT'; }";
  handler.proxyInfo().autoConfigUrl = u"http://config/proxy.pac";
  handler.proxyInfo().autoConfigScript = u"script";
  handler.proxyForUrl().setProperty(u"https://gw.example/", u"proxy:8080");
  CallbackLog lock;
  lock.answerToAcquire = 1223;
  uEventHandlerSetLockCallback(&handler, RecordingCallback, &lock);

  EXPECT_EQ(1223, uEventHandlerClearLocalURLCache(&handler));
  ASSERT_EQ(1u, lock.calls.size()) << "no release after a refusal";
  EXPECT_EQ(1, lock.calls[0].first);
  EXPECT_EQ(1, handler.proxyForUrl().getCount());
  EXPECT_EQ(u"script", handler.proxyInfo().autoConfigScript);

  // Granted: the script fields and the table go, the configured address stays.
  lock.answerToAcquire = 0;
  lock.calls.clear();
  EXPECT_EQ(0, uEventHandlerClearLocalURLCache(&handler));
  // Acquire comes before release, with the clearing between them.
  ASSERT_EQ(2u, lock.calls.size());
  EXPECT_EQ(1, lock.calls[0].first);
  EXPECT_EQ(0, lock.calls[1].first);
  EXPECT_EQ(0, handler.proxyForUrl().getCount());
  EXPECT_EQ(0, handler.proxyInfo().autoDetectScriptUrl.GetLength());
  EXPECT_EQ(0, handler.proxyInfo().autoDetectScript.GetLength());
  EXPECT_EQ(0, handler.proxyInfo().autoConfigScript.GetLength());
  // clearProxyCache leaves autoConfigUrl alone.
  EXPECT_EQ(u"http://config/proxy.pac", handler.proxyInfo().autoConfigUrl);
}

// Event 9 with a null callback in p1 and &lock in p2 replaces the callback. After that, clearing
// runs with no lock calls.
TEST(EventHandlerImpl, NullLockCallbackSwitchesLockingOff) {
  InspectableHandler handler;
  CallbackLog lock;
  uEventHandlerSetLockCallback(&handler, RecordingCallback, &lock);
  EXPECT_EQ(0, uEventHandlerClearLocalURLCache(&handler));
  EXPECT_EQ(2u, lock.calls.size());
  EXPECT_EQ(0, handler.HandleEvent(EVENT_TYPE_SET_LOCK_CALLBACK, 0, nullptr, &lock, nullptr));
  EXPECT_EQ(0, uEventHandlerClearLocalURLCache(&handler));
  EXPECT_EQ(2u, lock.calls.size()) << "no lock calls once the callback is null";
}

// Every client-core event answers 5 and leaves each of its outputs unchanged.
TEST(EventHandlerImpl, ClientCoreEventsAreNotAvailableAndLeaveOutputsAlone) {
  UEventHandlerImpl handler;
  CString text(u"before");
  int number = 42;
  int code = 17;
  UPropertyList list;
  list.setProperty(u"kept", u"1");
  char second = 'x';
  const USHORT port = 443;
  struct Case {
    UEventType type;
    DWORD number;
    void* p1;
    void* p2;
    LPCWSTR descr;
  };
  const Case cases[] = {
      {EVENT_TYPE_QELD_START, 0, const_cast<char16_t*>(kGateway), const_cast<USHORT*>(&port), u"session"},
      {EVENT_TYPE_QELD_STOP, 0, nullptr, nullptr, nullptr},
      {EVENT_TYPE_TUNNEL_SETTINGS_GET, 0, &text, nullptr, nullptr},
      {EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE, 1, &code, &text, u"host"},
      {EVENT_TYPE_LITHWEAVE_CTRL_CHANNEL_CLOSED, 0xC0000520u, nullptr, nullptr, nullptr},
      {EVENT_TYPE_LITHWEAVE_CTRL_CHANNEL_NEW_CONFIG, 0, nullptr, nullptr, nullptr},
      {EVENT_TYPE_LITHWEAVE_NA_RESOURCE_CONF_GET, 0, &list, &second, u"resource"},
      {EVENT_TYPE_LITHWEAVE_APP_RESOURCE_CONF_GET, 0, &list, nullptr, u"resource"},
      {EVENT_TYPE_PORT_REDIRECTOR_STATE_SET, 1, nullptr, nullptr, nullptr},
      {EVENT_TYPE_LITHWEAVE_CONFIGURATION_GENERATION, 0, &number, nullptr, nullptr},
      {EVENT_TYPE_FEC_CONF_GET, 0, &list, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(static_cast<LPCWSTR>(EventTypeToString(c.type))));
    EXPECT_EQ(5, handler.HandleEvent(c.type, c.number, c.p1, c.p2, c.descr));
    EXPECT_EQ(u"before", text);
    EXPECT_EQ(42, number);
    EXPECT_EQ(17, code);
    EXPECT_EQ(1, list.getCount());
    EXPECT_EQ('x', second);
  }
  // The session question: the handler writes 0, the base alone refuses and writes nothing.
  int closed = 9;
  // The handler answers 0 and writes 0 to the flag, while the base alone answers 5 and leaves the
  // flag at 9.
  EXPECT_EQ(0, uEventHandlerIsSessionClosed(&handler, &closed));
  EXPECT_EQ(0, closed);
  UEventHandlerImplBase base;
  closed = 9;
  EXPECT_EQ(5, base.HandleEvent(EVENT_TYPE_IS_SESSION_CLOSED, 0, &closed, nullptr, nullptr));
  EXPECT_EQ(9, closed);
  // A null flag pointer is a missing required value and is answered -1.
  EXPECT_EQ(-1, handler.HandleEvent(EVENT_TYPE_IS_SESSION_CLOSED, 0, nullptr, nullptr, nullptr));
}

// Skips when the test hosts file cannot be set up. Winsock 2.2 stays started for the whole test.
TEST(EventHandlerImpl, HostNamesGoThroughTheHandlersOwnCache) {
  vemto_platform::TestHostsFile hosts{"10.1.0.1 gw.test\n"};
  if (!hosts.skipReason().empty()) GTEST_SKIP() << hosts.skipReason();
  const vemto::WSAStartuper winsock(2, 2);
  UEventHandlerImpl handler;
  // Empty cache: clearing still answers 0.
  EXPECT_EQ(0, uEventHandlerClearLocalDNSCache(&handler));
  CString address;
  // Index 0 is the host's first address.
  EXPECT_EQ(0, uEventHandlerResolveHostName(&handler, u"gw.test", 0, &address));
  EXPECT_EQ(u"10.1.0.1", address);
  // Past the host's addresses, and a name that does not resolve: 5, the output holds the name.
  EXPECT_EQ(5, uEventHandlerResolveHostName(&handler, u"gw.test", 1, &address));
  EXPECT_EQ(u"gw.test", address);
  EXPECT_EQ(5, uEventHandlerResolveHostName(&handler, u"nowhere.test", 0, &address));
  EXPECT_EQ(u"nowhere.test", address);
  EXPECT_EQ(5, uEventHandlerResolveHostName(&handler, u"gw.test", 0, nullptr));

  // The cache answers until it is cleared; the preferred address wins over it.
  hosts.Set("10.2.2.2 gw.test\n");
  EXPECT_EQ(0, uEventHandlerResolveHostName(&handler, u"gw.test", 0, &address));
  EXPECT_EQ(u"10.1.0.1", address);
  EXPECT_EQ(0, uEventHandlerSetPreferredIPForHostName(&handler, u"gw.test", u"192.0.2.7"));
  EXPECT_EQ(0, uEventHandlerResolveHostName(&handler, u"gw.test", 0, &address));
  // A preferred address wins over the cached one.
  EXPECT_EQ(u"192.0.2.7", address);
  EXPECT_EQ(0, uEventHandlerClearLocalDNSCache(&handler));
  EXPECT_EQ(0, uEventHandlerResolveHostName(&handler, u"gw.test", 0, &address));
  // After clearing, the name is resolved again and picks up the new hosts entry.
  EXPECT_EQ(u"10.2.2.2", address);
}

}  // namespace
