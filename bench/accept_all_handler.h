// Benchmarks only: the host's part for a tunnel to a peer of the benchmark's own, whose
// certificate is self-signed: every server certificate is accepted, nothing else is handled.
#pragma once

#include "channel/event_handler.h"

class AcceptAll : public IUEventHandler {
 public:
  int HandleEvent(UEventType type, DWORD, void*, void*, LPCWSTR) override {
    return type == EVENT_TYPE_VERIFY_SSL_CERT ? 0 : U_EVENT_NOT_HANDLED;
  }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }
};
