// The addresses of the machine's LAN adapters: the IPv4 addresses of every adapter other than
// PPP and loopback, and the first IPv6 address of each operational one. IP Helper is bound at
// run time; without GetAdaptersAddresses only the IPv4 part runs.
#pragma once

#include <list>

#include "base/cstring.h"
#include "platform/iphlpapi.h"
#include "platform/module.h"

class CNetworkInfo {
 public:
  // Runs Init; its result is not looked at (a later call then answers 0).
  CNetworkInfo();
  virtual ~CNetworkInfo();
  CNetworkInfo(const CNetworkInfo&) = delete;
  CNetworkInfo& operator=(const CNetworkInfo&) = delete;

  // 0 when the library, GetAdaptersInfo and GetIfEntry are bound; -1 (logged) otherwise.
  int Init();
  // Appends the IPv4 address texts ("0.0.0.0" for an adapter without one) and the IPv6 ones.
  // Returns the number of adapters whose operational status is at least minStatus plus the
  // number of IPv6 addresses appended.
  int GetActiveAdaptersAddresses(std::list<CString>& ipv4, std::list<CString>& ipv6, DWORD minStatus);

 private:
  HMODULE m_hIpHlpApi = nullptr;
  decltype(&::GetAdaptersInfo) m_pfnGetAdaptersInfo = nullptr;
  decltype(&::GetIfEntry) m_pfnGetIfEntry = nullptr;
  decltype(&::GetAdaptersAddresses) m_pfnGetAdaptersAddresses = nullptr;
};
