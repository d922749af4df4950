// Tests only: the host's event handler as far as the name cache goes.
#pragma once

#include "channel/event_handler.h"
#include "tunnel/dns_cache.h"

// Events 22, 23 and 42 go to one cache, as the host's handler sends them.
class CacheHandler : public IUEventHandler {
 public:
  int HandleEvent(UEventType type, DWORD number, void* context1, void*, LPCWSTR text) override {
    switch (type) {
      case EVENT_RESOLVE_HOST_NAME:
        return cache.ResolveHostName(text, number, static_cast<CString*>(context1));
      case EVENT_SET_PREFERRED_TUNNEL_IP_FOR_HOST_NAME:
        return cache.SetPreferredIPForHostName(text, static_cast<LPCWSTR>(context1));
      case EVENT_TYPE_CLEAR_LOCAL_DNS_CACHE:
        cache.ClearCache();
        return 0;
      default:
        return U_EVENT_NOT_HANDLED;
    }
  }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }

  UDNSCacheEx cache;
};
