/*
 * Lists the machine's adapter addresses through IP Helper procedures bound at run time. Init loads
 * IPHLPAPI.DLL and binds GetAdaptersInfo and GetIfEntry as required and GetAdaptersAddresses as
 * optional. A repeated Init binds only what is still missing. GetActiveAdaptersAddresses walks the
 * GetAdaptersInfo list, counting adapters by their GetIfEntry status and appending IPv4 texts,
 * then, if bound, walks the IPv6 GetAdaptersAddresses list for the first unicast address of each
 * operational adapter. Both buffers sit in free-on-exit pointers, so every early return releases
 * them; the destructor frees the library.
 */
#include "routing/network_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "base/exception.h"
#include "base/message_format.h"
#include "net/m_inet.h"
#include "routing/bind_proc.h"

namespace {

// Pairs with the malloc and calloc that fill the adapter buffers.
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

const LPCWSTR kActive = u"CNetworkInfo::GetActiveAdaptersAddresses";
const LPCWSTR kException = u"GetActiveAdaptersAddresses - EXCEPTION";

// The text of an IPv6 address: the socket library's form, else every group written out.
CString Ipv6Text(const IN6_ADDR& address) {
  // The fallback writes 8 groups of 4 hex digits and 7 colons, 39 characters, so its bound of 40
  // leaves room for the terminator.
  char text[65] = {};
  if (FormatInetAddress(AF_INET6, &address, text, sizeof text)) return CString(text);
  const auto* b = reinterpret_cast<const BYTE*>(&address);
  bool zero = true;
  for (int i = 0; i < 16; ++i) zero = zero && b[i] == 0;
  // An all-zero address is written as "::" rather than as eight zero groups.
  if (zero) return CString("::");
  // The fallback never shortens zero runs: 2001:db8:9::2 comes out as
  // 2001:0db8:0009:0000:0000:0000:0000:0002.
  snprintf(text, 40, "%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x", b[0], b[1], b[2], b[3],
           b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return CString(text);
}

}  // namespace

// The result of Init is not looked at; unbound procedures make GetActiveAdaptersAddresses answer 0
// later.
CNetworkInfo::CNetworkInfo() { Init(); }

CNetworkInfo::~CNetworkInfo() {
  if (m_hIpHlpApi) FreeLibrary(m_hIpHlpApi);
}

int CNetworkInfo::Init() {
  static const LPCWSTR kFunction = u"CNetworkInfo::Init";
  int result = 0;
  try {
    // Each step skips what is already bound, so a second Init neither reloads the library nor
    // rebinds.
    if (!m_hIpHlpApi) {
      m_hIpHlpApi = LoadLibraryW(u"IPHLPAPI.DLL");
      if (!m_hIpHlpApi) throw UException(u"CNetworkInfo::Init - LoadLibrary failed (IPHLPAPI.DLL)");
    }
    if (!m_pfnGetAdaptersInfo) {
      BindProc(m_hIpHlpApi, "GetAdaptersInfo", &m_pfnGetAdaptersInfo);
      if (!m_pfnGetAdaptersInfo) throw UException(u"CNetworkInfo::Init - GetProcAddress on GetAdaptersInfo failed");
    }
    if (!m_pfnGetIfEntry) {
      BindProc(m_hIpHlpApi, "GetIfEntry", &m_pfnGetIfEntry);
      if (!m_pfnGetIfEntry) throw UException(u"CNetworkInfo::Init - GetProcAddress on GetIfEntry failed");
    }
    if (!m_pfnGetAdaptersAddresses) {
      BindProc(m_hIpHlpApi, "GetAdaptersAddresses", &m_pfnGetAdaptersAddresses);
      // This procedure is optional: only a warning is logged and the result stays 0.
      if (!m_pfnGetAdaptersAddresses)
        U_LOG(U_LOG_WARNING, kFunction,
              u"GetProcAddress on GetAdaptersAddresses failed. Is the system older than Windows XP?");
    }
  } catch (...) {
    // Any throw above, including the two required procedures' failures, becomes -1.
    result = -1;
    U_LOG(U_LOG_ERROR, kFunction, u"EXCEPTION caught: CNetworkInfo::Init()  - EXCEPTION\n");
  }
  if (result != 0) U_LOG(U_LOG_ERROR, kFunction, u"Failed to initialize network info");
  return result;
}

int CNetworkInfo::GetActiveAdaptersAddresses(std::list<CString>& ipv4, std::list<CString>& ipv6, DWORD minStatus) {
  if (!m_pfnGetAdaptersInfo) {
    U_LOG(U_LOG_ERROR, kActive, u"GetProcAddress on GetAdaptersInfo failed");
    return 0;
  }
  if (!m_pfnGetIfEntry) {
    U_LOG(U_LOG_ERROR, kActive, u"GetProcAddress on GetIfEntry failed");
    return 0;
  }
  int count = 0;
  std::unique_ptr<void, FreeDeleter> adapters, addresses;  // freed on every way out
  try {
    // IPv4: every adapter's status counts, every non-PPP, non-loopback adapter's addresses are listed.
    ULONG size = 0;
    // A null buffer asks only for the size; ERROR_BUFFER_OVERFLOW brings it back, and any other
    // result ends the call with count 0.
    ULONG result = m_pfnGetAdaptersInfo(nullptr, &size);
    if (result == ERROR_BUFFER_OVERFLOW) {
      adapters.reset(malloc(size));
      if (!adapters) {
        U_LOG(U_LOG_ERROR, u"CNetworkInfo::GetNumOfAdapters", u"Cannot allocate memory for IP_ADAPTER_INFO structure");
        return count;
      }
      result = m_pfnGetAdaptersInfo(static_cast<PIP_ADAPTER_INFO>(adapters.get()), &size);
    }
    if (result != NO_ERROR) return count;
    for (auto* a = static_cast<const IP_ADAPTER_INFO*>(adapters.get()); a; a = a->Next) {
      MIB_IFROW row{};
      row.dwIndex = a->Index;
      // The status is counted before the type filter, so PPP and loopback adapters count here
      // though their addresses are not listed.
      if (m_pfnGetIfEntry(&row) == NO_ERROR && static_cast<DWORD>(row.dwOperStatus) >= minStatus) ++count;
      if (a->Type == MIB_IF_TYPE_PPP || a->Type == MIB_IF_TYPE_LOOPBACK) continue;
      for (const IP_ADDR_STRING* s = &a->IpAddressList; s; s = s->Next) {
        const char* text = s->IpAddress.String;
        // IpAddress.String may fill its array with no terminator; copying at most its size into a
        // zeroed buffer one byte larger always yields a terminated text.
        char bounded[sizeof s->IpAddress.String + 1] = {};
        memcpy(bounded, text, strnlen(text, sizeof s->IpAddress.String));
        ipv4.push_back(CString(bounded));
      }
    }

    // IPv6: the first address of each operational adapter.
    if (!m_pfnGetAdaptersAddresses) return count;
    size = 0;
    result = m_pfnGetAdaptersAddresses(AF_INET6, GAA_FLAG_INCLUDE_PREFIX, nullptr, nullptr, &size);
    if (result == ERROR_BUFFER_OVERFLOW) {
      // size / entry size + 1 whole entries give at least size bytes even when size is not a
      // multiple of the entry size; calloc zeroes them.
      const size_t entries = size / sizeof(IP_ADAPTER_ADDRESSES) + 1;
      addresses.reset(calloc(entries, sizeof(IP_ADAPTER_ADDRESSES)));
      if (!addresses) return count;
      // The call is told the real, rounded-up buffer size.
      size = static_cast<ULONG>(entries * sizeof(IP_ADAPTER_ADDRESSES));
      result = m_pfnGetAdaptersAddresses(AF_INET6, GAA_FLAG_INCLUDE_PREFIX, nullptr,
                                         static_cast<PIP_ADAPTER_ADDRESSES>(addresses.get()), &size);
    }
    if (result != NO_ERROR) return count;
    for (auto* a = static_cast<const IP_ADAPTER_ADDRESSES*>(addresses.get()); a; a = a->Next) {
      if (a->IfType == IF_TYPE_PPP || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
      MIB_IFROW row{};
      row.dwIndex = a->IfIndex;
      // An adapter whose status cannot be read, or is below operational, gives no IPv6 address.
      if (m_pfnGetIfEntry(&row) != NO_ERROR || row.dwOperStatus < MIB_IF_OPER_STATUS_OPERATIONAL) continue;
      const IP_ADAPTER_UNICAST_ADDRESS* unicast = a->FirstUnicastAddress;
      // Only the first unicast address is looked at: if it is not a complete IPv6 socket address,
      // the adapter gives none.
      if (!unicast || !unicast->Address.lpSockaddr || unicast->Address.lpSockaddr->sa_family != AF_INET6 ||
          unicast->Address.iSockaddrLength < static_cast<INT>(sizeof(SOCKADDR_IN6)))
        continue;
      const auto* in6 = reinterpret_cast<const SOCKADDR_IN6*>(unicast->Address.lpSockaddr);
      ipv6.push_back(Ipv6Text(in6->sin6_addr));
      ++count;
    }
  } catch (const UException&) {
    U_LOG(U_LOG_ERROR, kActive, CString(u"EXCEPTION caught: ") + kException);
    throw;
  } catch (const std::exception& e) {
    U_LOG(U_LOG_ERROR, kActive, formatMessage(u"%1, %2", e.what(), kException));
  } catch (...) {
    U_LOG(U_LOG_ERROR, kActive, CString(u"EXCEPTION caught: ") + kException);
    throw UException(kException);
  }
  return count;
}
