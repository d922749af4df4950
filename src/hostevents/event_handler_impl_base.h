// UEventHandlerImplBase: the dispatch of the events that every host answers the same way
// (host names through the handler's own DNS cache) and of the ones only the client core
// answers, which this base refuses with 5 after logging, leaving their outputs as they were.
// It checks the required values of the events it dispatches: a missing one is a UException
// that the derived dispatch answers with -1.
#pragma once

#include "base/cstring.h"
#include "base/hash_table.h"
#include "channel/event_handler.h"
#include "platform/windows.h"
#include "tunnel/dns_cache.h"

class UEventHandlerImplBase : public IUEventHandler, public IUEventHandler2 {
 public:
  UEventHandlerImplBase() {}
  ~UEventHandlerImplBase() override;
  UEventHandlerImplBase(const UEventHandlerImplBase&) = delete;
  UEventHandlerImplBase& operator=(const UEventHandlerImplBase&) = delete;

  // Events 22, 23, 26, 27, 30 to 35, 37, 41, 42 and 44; every other number goes to
  // mEventHandlerUnknownEvent. Throws UException (code -1) for a missing required value.
  int HandleEvent(UEventType type, DWORD number, void* pContext1, void* pContext2, LPCWSTR szDescr) override;
  IUEventHandler2* GetEventHandler2() override { return this; }

  // The DNS cache's answer: 0 with the address in *address, 5 when the name does not resolve.
  virtual int mEventHandlerResolveHostName(LPCWSTR host, DWORD index, CString* address);
  virtual int mEventHandlerSetPreferredIPForHostName(LPCWSTR host, LPCWSTR address);
  // Empties the DNS cache; the dispatch answers 0 whatever this returns.
  virtual int mEventHandlerClearLocalDNSCache();
  // Logs "Unknown event" with the name and number (level 48); 3.
  virtual int mEventHandlerUnknownEvent(UEventType type, DWORD number, void* pContext1, void* pContext2,
                                        LPCWSTR szDescr);

  // Answered by the client core; here each logs "enter" (level 80) and answers 5.
  virtual int mEventHandlerLithweaveStart(const CString& host, USHORT port, const CString& session, DWORD flags);
  virtual int mEventHandlerLithweaveStop();
  virtual int mEventHandlerLithweaveCtrlChannelOnNewConfiguration();
  virtual int mEventHandlerLithweaveConfGenerationGet(int* generation);
  virtual int mEventHandlerTunnelSettingsGet(CString* settings);
  virtual int mEventHandlerNAResourceConfigGet(const CString& resourceId, void* settings, void* second);
  virtual int mEventHandlerAppResourceConfigGet(const CString& resourceId, UPropertyList* settings);
  virtual int mEventHandlerTunnelRemoteHostResolve(const CString& host, DWORD family, CString* address,
                                                   int* resultCode);
  virtual int mEventHandlerLithweaveCtrlChannelOnClose(DWORD reason);
  virtual int mEventHandlerFECConfigGet(UPropertyList* settings);
  virtual int mEventHandlerIsSessionClosed(int* closed);

  // Filled only by the client core: 2 and 3 here, nothing written.
  int GetStringPair(CString& first, CString& second) override;
  int GetInfoRecord(UEventInfoRecord& record) override;

 protected:
  UDNSCacheEx m_dnsCache;
};
