/*
 * Checks that each event's required pointers are present, throwing through missing() on the first
 * null, then turns the untyped contexts into typed arguments for one virtual handler per event and
 * returns its answer. Host-name events are served by m_dnsCache. Most others log and answer
 * U_EVENT_NOT_AVAILABLE here, so a derived class answers them by overriding the matching handler.
 * Entry and exit are logged at debug level around both steps.
 */
#include "hostevents/event_handler_impl_base.h"

#include "base/exception.h"
#include "base/message_format.h"
#include "hostevents/event_type_names.h"

namespace {

// One label for HandleEvent's log lines and for the exceptions thrown on its behalf, so both show
// the same function name.
constexpr LPCWSTR kHandleEvent = u"UEventHandlerImplBase::HandleEvent";

// A missing required value: the dispatch above answers -1.
[[noreturn]] void missing(LPCWSTR message) { U_THROW(kHandleEvent, u"EXCEPTION - %s", message); }

// The client core answers these events; this base only says it was asked.
int notAvailable(LPCWSTR function) {
  // Logged under the name the calling handler passes in, so each stub's entry still shows under
  // its own function.
  U_LOG(U_LOG_DEBUG, function, u"enter");
  return U_EVENT_NOT_AVAILABLE;
}

}  // namespace

UEventHandlerImplBase::~UEventHandlerImplBase() {}

int UEventHandlerImplBase::HandleEvent(UEventType type, DWORD number, void* pContext1, void* pContext2,
                                       LPCWSTR szDescr) {
  // Read once so the entry and exit lines are both written or both skipped. When debug logging is
  // off, neither message is formatted.
  const bool verbose = ULogEnabled(U_LOG_DEBUG);
  if (verbose) ULogWrite(U_LOG_DEBUG, __FILE__, __LINE__, kHandleEvent, formatMessage(u"enter", EventTypeToString(type)));

  // Validation runs before any handler is called, so a handler never receives a null that the
  // second switch would dereference. QELD_START, for example, reads pContext2 as a USHORT. Events
  // without a case here pass their contexts on unchecked.
  switch (type) {
    case EVENT_TYPE_QELD_START:
      if (!pContext1) missing(u"EVENT_TYPE_QELD_START, host is missing");
      if (!pContext2) missing(u"EVENT_TYPE_QELD_START, port is missing");
      break;
    case EVENT_TYPE_TUNNEL_SETTINGS_GET:
      if (!pContext1) missing(u"EVENT_TYPE_TUNNEL_SETTINGS_GET, pContext1 is NULL");
      break;
    case EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE:
      if (!pContext1) missing(u"EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE, pContext1 is NULL");
      if (!pContext2) missing(u"EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE, pContext2 is NULL");
      if (!szDescr) missing(u"EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE, szDescr is NULL");
      break;
    case EVENT_TYPE_LITHWEAVE_NA_RESOURCE_CONF_GET:
      // The checks run in this order, so when several values are null the exception names szDescr.
      if (!szDescr) missing(u"EVENT_TYPE_LITHWEAVE_NA_RESOURCE_CONF_GET, szDescr is NULL");
      if (!pContext1) missing(u"EVENT_TYPE_LITHWEAVE_NA_RESOURCE_CONF_GET, pContext1 is NULL");
      if (!pContext2) missing(u"EVENT_TYPE_LITHWEAVE_NA_RESOURCE_CONF_GET, pContext2 is NULL");
      break;
    case EVENT_TYPE_LITHWEAVE_APP_RESOURCE_CONF_GET:
      if (!pContext1) missing(u"EVENT_TYPE_LITHWEAVE_APP_RESOURCE_CONF_GET, pContext1 is NULL");
      if (!szDescr) missing(u"EVENT_TYPE_LITHWEAVE_APP_RESOURCE_CONF_GET, szDescr is NULL");
      break;
    case EVENT_TYPE_LITHWEAVE_CONFIGURATION_GENERATION:
      if (!pContext1) missing(u"EVENT_TYPE_LITHWEAVE_CONFIGURATION_GENERATION, pContext1 is NULL");
      break;
    case EVENT_TYPE_FEC_CONF_GET:
      if (!pContext1) missing(u"EVENT_TYPE_FEC_CONF_GET, pContext1 is NULL");
      break;
    case EVENT_TYPE_IS_SESSION_CLOSED:
      if (!pContext1) missing(u"EVENT_TYPE_IS_SESSION_CLOSED, pContext1 is NULL");
      break;
    default:
      break;
  }

  int answer;
  // Each case fixes what the contexts mean for that event. Strings are copied into CString where
  // the handler takes a const reference.
  switch (type) {
    case EVENT_RESOLVE_HOST_NAME:
      answer = mEventHandlerResolveHostName(szDescr, number, static_cast<CString*>(pContext1));
      break;
    case EVENT_SET_PREFERRED_TUNNEL_IP_FOR_HOST_NAME:
      answer = mEventHandlerSetPreferredIPForHostName(szDescr, static_cast<LPCWSTR>(pContext1));
      break;
    case EVENT_TYPE_QELD_START:
      answer = mEventHandlerLithweaveStart(CString(static_cast<LPCWSTR>(pContext1)),
                                           *static_cast<const USHORT*>(pContext2), CString(szDescr), number);
      break;
    case EVENT_TYPE_QELD_STOP:
      answer = mEventHandlerLithweaveStop();
      break;
    case EVENT_TYPE_TUNNEL_SETTINGS_GET:
      answer = mEventHandlerTunnelSettingsGet(static_cast<CString*>(pContext1));
      break;
    case EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE:
      // The contexts go to the handler in swapped order: pContext2 is the address output and
      // pContext1 the result-code output.
      answer = mEventHandlerTunnelRemoteHostResolve(CString(szDescr), number, static_cast<CString*>(pContext2),
                                                    static_cast<int*>(pContext1));
      break;
    case EVENT_TYPE_LITHWEAVE_CTRL_CHANNEL_CLOSED:
      answer = mEventHandlerLithweaveCtrlChannelOnClose(number);
      break;
    case EVENT_TYPE_LITHWEAVE_CTRL_CHANNEL_NEW_CONFIG:
      answer = mEventHandlerLithweaveCtrlChannelOnNewConfiguration();
      break;
    case EVENT_TYPE_LITHWEAVE_NA_RESOURCE_CONF_GET:
      // Both contexts are passed on untyped. Only the override knows what they point to.
      answer = mEventHandlerNAResourceConfigGet(CString(szDescr), pContext1, pContext2);
      break;
    case EVENT_TYPE_LITHWEAVE_APP_RESOURCE_CONF_GET:
      answer = mEventHandlerAppResourceConfigGet(CString(szDescr), static_cast<UPropertyList*>(pContext1));
      break;
    case EVENT_TYPE_LITHWEAVE_CONFIGURATION_GENERATION:
      answer = mEventHandlerLithweaveConfGenerationGet(static_cast<int*>(pContext1));
      break;
    case EVENT_TYPE_FEC_CONF_GET:
      answer = mEventHandlerFECConfigGet(static_cast<UPropertyList*>(pContext1));
      break;
    case EVENT_TYPE_CLEAR_LOCAL_DNS_CACHE:
      // The handler's own return value is dropped; this event always answers U_EVENT_HANDLED.
      mEventHandlerClearLocalDNSCache();
      answer = U_EVENT_HANDLED;
      break;
    case EVENT_TYPE_IS_SESSION_CLOSED:
      // Returns at once, so this event writes no exit line after its entry line.
      return mEventHandlerIsSessionClosed(static_cast<int*>(pContext1));
    default:
      // Every number without a case, including any added later to UEventType, reaches this
      // overridable hook with all of its arguments.
      answer = mEventHandlerUnknownEvent(type, number, pContext1, pContext2, szDescr);
      break;
  }

  // The exit line carries the numeric answer, the value the caller receives.
  if (verbose)
    ULogWrite(U_LOG_DEBUG, __FILE__, __LINE__, kHandleEvent, formatMessage(u"exit", EventTypeToString(type), answer));
  return answer;
}

int UEventHandlerImplBase::mEventHandlerResolveHostName(LPCWSTR host, DWORD index, CString* address) {
  constexpr LPCWSTR kFunction = u"UEventHandlerImplBase::mEventHandlerResolveHostName";
  // The entry line records the host and index before the cache lookup.
  U_LOG(U_LOG_DEBUG, kFunction, formatMessage(u"enter, (hostname, index)", host, index));
  const int answer = m_dnsCache.ResolveHostName(host, index, address);
  // The address pointer may be null here: the log then shows an empty address rather than
  // dereferencing it.
  U_LOG(U_LOG_DEBUG, kFunction, formatMessage(u"host resolved", host, address ? *address : CString(), answer));
  return answer;
}

int UEventHandlerImplBase::mEventHandlerSetPreferredIPForHostName(LPCWSTR host, LPCWSTR address) {
  U_LOG(U_LOG_DEBUG, u"UEventHandlerImplBase::mEventHandlerSetPreferredIPForHostName",
        formatMessage(u"enter, (szHostName, szIPAddress)", host, address));
  // The cache's own result is returned unchanged, with nothing logged after the call.
  return m_dnsCache.SetPreferredIPForHostName(host, address);
}

int UEventHandlerImplBase::mEventHandlerClearLocalDNSCache() {
  U_LOG(U_LOG_DEBUG, u"UEventHandlerImplBase::mEventHandlerClearLocalDNSCache", u"enter");
  // Empties the cache m_dnsCache holds, for later ResolveHostName calls on this handler.
  m_dnsCache.ClearCache();
  return U_EVENT_HANDLED;
}

// Logged at info level, so an unknown event is seen even when debug logging is off. The contexts
// and szDescr are ignored.
int UEventHandlerImplBase::mEventHandlerUnknownEvent(UEventType type, DWORD number, void*, void*, LPCWSTR) {
  U_LOG(U_LOG_INFO, u"UEventHandlerImplBase::mEventHandlerUnknownEvent",
        formatMessage(u"Unknown event", EventTypeToString(type), number));
  return U_EVENT_NOT_HANDLED;
}

// Logs host and port itself rather than going through notAvailable. The session and flags
// arguments are ignored.
int UEventHandlerImplBase::mEventHandlerLithweaveStart(const CString& host, USHORT port, const CString&, DWORD) {
  U_LOG(U_LOG_DEBUG, u"UEventHandlerImplBase::mEventHandlerLithweaveStart", formatMessage(u"enter (host, port)", host, port));
  return U_EVENT_NOT_AVAILABLE;
}

int UEventHandlerImplBase::mEventHandlerLithweaveStop() {
  return notAvailable(u"UEventHandlerImplBase::mEventHandlerLithweaveStop");
}

int UEventHandlerImplBase::mEventHandlerLithweaveCtrlChannelOnNewConfiguration() {
  return notAvailable(u"UEventHandlerImplBase::mEventHandlerLithweaveCtrlChannelOnNewConfiguration");
}

// None of these stubs writes through the output pointer it receives, so the caller's value stays
// as it was.
int UEventHandlerImplBase::mEventHandlerLithweaveConfGenerationGet(int*) {
  return notAvailable(u"UEventHandlerImplBase::mEventHandlerLithweaveConfGenerationGet");
}

int UEventHandlerImplBase::mEventHandlerTunnelSettingsGet(CString*) {
  U_LOG(U_LOG_DEBUG, u"UEventHandlerImplBase::mEventHandlerTunnelSettingsGet", u"enter (a_csSettings)");
  return U_EVENT_NOT_AVAILABLE;
}

int UEventHandlerImplBase::mEventHandlerNAResourceConfigGet(const CString& resourceId, void*, void*) {
  U_LOG(U_LOG_DEBUG, u"UEventHandlerImplBase::mEventHandlerNAResourceConfigGet",
        formatMessage(u"enter (a_csResourceId)", resourceId));
  return U_EVENT_NOT_AVAILABLE;
}

int UEventHandlerImplBase::mEventHandlerAppResourceConfigGet(const CString& resourceId, UPropertyList*) {
  U_LOG(U_LOG_DEBUG, u"UEventHandlerImplBase::mEventHandlerAppResourceConfigGet",
        formatMessage(u"enter (a_csResourceId)", resourceId));
  return U_EVENT_NOT_AVAILABLE;
}

int UEventHandlerImplBase::mEventHandlerTunnelRemoteHostResolve(const CString&, DWORD, CString*, int*) {
  return notAvailable(u"UEventHandlerImplBase::mEventHandlerTunnelRemoteHostResolve");
}

int UEventHandlerImplBase::mEventHandlerLithweaveCtrlChannelOnClose(DWORD reason) {
  U_LOG(U_LOG_DEBUG, u"UEventHandlerImplBase::mEventHandlerLithweaveCtrlChannelOnClose",
        formatMessage(u"enter (a_dwReason)", reason));
  return U_EVENT_NOT_AVAILABLE;
}

int UEventHandlerImplBase::mEventHandlerFECConfigGet(UPropertyList*) {
  return notAvailable(u"UEventHandlerImplBase::mEventHandlerFECConfigGet");
}

int UEventHandlerImplBase::mEventHandlerIsSessionClosed(int*) {
  return notAvailable(u"UEventHandlerImplBase::mEventHandlerIsSessionClosed");
}

// A fixed answer; neither string is touched.
int UEventHandlerImplBase::GetStringPair(CString&, CString&) { return 2; }

// A fixed answer; the record is left unchanged.
int UEventHandlerImplBase::GetInfoRecord(UEventInfoRecord&) { return 3; }
