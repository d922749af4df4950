// CObjectFrame: the automation object and its name, address and pattern members. The calendar
// members are in object_frame_calendar.cpp.
#include "hostevents/object_frame.h"

#include <cstring>
#include <string>

#include "base/message_format.h"
#include "base/wfnmatch.h"

namespace {

// The function name shown on Invoke's log lines.
constexpr WCHAR kInvoke[] = u"CObjectFrame::Invoke";
// The longest pattern shExpMatch accepts, in characters.
constexpr size_t kMostExpressionChars = 1024;
// The longest text shExpMatch will match against, in characters.
constexpr size_t kMostMatchedChars = 65536;

struct Member {
  const WCHAR* name;
  DISPID id;
};

// Searched in order by GetIDsOfNames with an exact, case-sensitive comparison. Each script-visible
// member needs a row here, or its name answers DISP_E_UNKNOWNNAME.
const Member kMembers[] = {
    {u"alert", CObjectFrame::DISPID_ALERT},
    {u"dnsDomainIs", CObjectFrame::DISPID_DNS_DOMAIN_IS},
    {u"localHostOrDomainIs", CObjectFrame::DISPID_LOCAL_HOST_OR_DOMAIN_IS},
    {u"isResolvable", CObjectFrame::DISPID_IS_RESOLVABLE},
    {u"isInNet", CObjectFrame::DISPID_IS_IN_NET},
    {u"dnsResolve", CObjectFrame::DISPID_DNS_RESOLVE},
    {u"myIpAddress", CObjectFrame::DISPID_MY_IP_ADDRESS},
    {u"dnsDomainLevels", CObjectFrame::DISPID_DNS_DOMAIN_LEVELS},
    {u"shExpMatch", CObjectFrame::DISPID_SH_EXP_MATCH},
    {u"weekdayRange", CObjectFrame::DISPID_WEEKDAY_RANGE},
    {u"timeRange", CObjectFrame::DISPID_TIME_RANGE},
    {u"dateRange", CObjectFrame::DISPID_DATE_RANGE},
    {u"isPlainHostName", CObjectFrame::DISPID_IS_PLAIN_HOST_NAME},
};

// Stops at the first difference or at the end of a. The texts are equal only when both end there.
// Example: "ab" against "abc" stops with *a == 0 and *b == 'c', so false.
bool SameText(LPCWSTR a, LPCWSTR b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// The caller must pass a non-null text.
size_t TextLength(LPCWSTR text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// How a text argument shows in the log.
LPCWSTR Shown(LPCWSTR text) { return text ? text : u"null"; }

// The text of a string argument; null for every other type.
LPCWSTR TextOf(const VARIANT& v) { return v.vt == VT_BSTR ? v.bstrVal : nullptr; }

// The name in the ANSI code page, as the resolver takes it; false when it does not convert.
bool ToAnsi(LPCWSTR text, std::string* out) {
  if (!text) return false;
  // With a length of -1 the first call returns the buffer size the converted text needs, including
  // its terminating NUL.
  const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return false;
  out->assign(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, text, -1, &(*out)[0], size, nullptr, nullptr) != size) return false;
  // Drops the NUL the second call wrote. Example: "abc" needs size 4 and leaves a 3-character
  // string.
  out->resize(static_cast<size_t>(size) - 1);
  return true;
}

// The first IPv4 address the resolver knows for the name (the local host for "").
bool ResolveFirst(LPCWSTR host, in_addr* address) {
  std::string name;
  if (!ToAnsi(host, &name)) return false;
  const hostent* entry = gethostbyname(name.c_str());
  // Only a 4-byte (IPv4) entry with at least one address counts as resolved.
  if (!entry || entry->h_length != 4 || !entry->h_addr_list || !entry->h_addr_list[0]) return false;
  // Copies just the first address of the list.
  memcpy(address, entry->h_addr_list[0], sizeof *address);
  return true;
}

// inet_addr of a wide text; INADDR_NONE (all bits set) for a text that is no address.
ULONG AddressOf(LPCWSTR text) {
  std::string narrow;
  if (!ToAnsi(text, &narrow)) return INADDR_NONE;
  // inet_addr's result is in network byte order, as isInNet compares it.
  return inet_addr(narrow.c_str());
}

CString DottedText(const in_addr& address) {
  // inet_ntoa's text is copied into a CString at once. A null result gives an empty text.
  const char* text = inet_ntoa(address);
  return CString(text ? text : "");
}

void SetBool(VARIANT* result, bool value) {
  result->vt = VT_BOOL;
  result->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

// Stores an address text as the call's result; the result stays false when no string can be
// allocated.
void SetText(VARIANT* result, const CString& text) {
  BSTR copy = SysAllocString(text);
  if (!copy) return;
  result->vt = VT_BSTR;
  result->bstrVal = copy;
}

// How many arguments a member with a fixed list reads; -1 for the others.
int FixedArgumentCount(DISPID id) {
  // Invoke refuses a call with fewer arguments than this and reads the last this-many of them.
  switch (id) {
    case CObjectFrame::DISPID_DNS_DOMAIN_IS:
    case CObjectFrame::DISPID_LOCAL_HOST_OR_DOMAIN_IS:
    case CObjectFrame::DISPID_SH_EXP_MATCH:
      return 2;
    case CObjectFrame::DISPID_IS_IN_NET:
      return 3;
    case CObjectFrame::DISPID_IS_RESOLVABLE:
    case CObjectFrame::DISPID_DNS_RESOLVE:
    case CObjectFrame::DISPID_DNS_DOMAIN_LEVELS:
    case CObjectFrame::DISPID_IS_PLAIN_HOST_NAME:
      return 1;
    case CObjectFrame::DISPID_MY_IP_ADDRESS:
      return 0;
    default:
      return -1;
  }
}

// How many parameters a member with a variable list has; 0 for the others.
UINT VariableArgumentCount(DISPID id) {
  // An upper bound only: fewer arguments are accepted and the rest read as empty.
  switch (id) {
    case CObjectFrame::DISPID_WEEKDAY_RANGE:
      return 3;
    case CObjectFrame::DISPID_TIME_RANGE:
    case CObjectFrame::DISPID_DATE_RANGE:
      return 7;
    default:
      return 0;
  }
}

}  // namespace

CObjectFrame::CObjectFrame(TimeSource now) : m_now(now) {
  WSADATA data;
  // Records whether this object's own WSAStartup succeeded, which the destructor relies on.
  m_winsockStarted = WSAStartup(MAKEWORD(1, 0), &data) == 0;
}

CObjectFrame::~CObjectFrame() {
  // Only a start-up of our own is ended: a failed one must not take away another user's.
  if (m_winsockStarted) WSACleanup();
}

// IUnknown and IDispatch both answer the same IDispatch pointer, and a reference is added for the
// caller.
HRESULT CObjectFrame::QueryInterface(REFIID riid, void** ppvObject) {
  if (!ppvObject) return E_POINTER;
  if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDispatch)) {
    *ppvObject = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  *ppvObject = nullptr;
  return E_NOINTERFACE;
}

ULONG CObjectFrame::AddRef() { return ++m_refCount; }

ULONG CObjectFrame::Release() {
  // The count is copied before delete this, because the member cannot be read afterwards.
  const ULONG count = --m_refCount;
  if (count == 0) delete this;
  return count;
}

HRESULT CObjectFrame::GetTypeInfoCount(UINT* pctinfo) {
  if (!pctinfo) return E_POINTER;
  *pctinfo = 1;
  return S_OK;
}

HRESULT CObjectFrame::GetTypeInfo(UINT, LCID, ITypeInfo**) { return E_NOTIMPL; }

// Every name is looked up even after a miss. A missed name leaves its rgDispId slot unwritten, and
// the call then answers DISP_E_UNKNOWNNAME.
HRESULT CObjectFrame::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) {
  if (!IsEqualGUID(riid, IID_NULL)) return E_INVALIDARG;
  if (cNames > 0 && (!rgszNames || !rgDispId)) return E_POINTER;
  HRESULT answer = S_OK;
  for (UINT k = 0; k < cNames; ++k) {
    bool found = false;
    for (const Member& member : kMembers) {
      // A null name never matches any member.
      if (rgszNames[k] && SameText(rgszNames[k], member.name)) {
        rgDispId[k] = member.id;
        found = true;
        break;
      }
    }
    if (!found) answer = DISP_E_UNKNOWNNAME;
  }
  return answer;
}

HRESULT CObjectFrame::Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                             VARIANT* pVarResult, EXCEPINFO*, UINT*) {
  // Only method calls are served, with IID_NULL as IDispatch requires.
  if (!IsEqualGUID(riid, IID_NULL) || !(wFlags & DISPATCH_METHOD)) return E_INVALIDARG;
  // A null DISPPARAMS counts as a call with no arguments.
  const UINT count = pDispParams ? pDispParams->cArgs : 0;
  if (count > 0 && !pDispParams->rgvarg) return E_INVALIDARG;
  U_LOG(U_LOG_DEBUG, kInvoke, formatMessage(u"Disp_id: %2, Args cnt: %1", count, static_cast<long>(dispIdMember)));
  for (UINT k = 0; k < count; ++k)
    U_LOG(U_LOG_DEBUG, kInvoke, formatMessage(u"args #%1 type: %2", k, pDispParams->rgvarg[k].vt));
  // The result is set to false first, so every later early S_OK return leaves the script a defined
  // boolean.
  if (pVarResult) SetBool(pVarResult, false);

  // rgvarg holds the arguments last first: parameter j of the last n arguments (in script
  // order) is rgvarg[n - 1 - j].
  auto argument = [&](UINT n, UINT j) -> const VARIANT& { return pDispParams->rgvarg[n - 1 - j]; };

  // alert takes no arguments, and its result stays false.
  if (dispIdMember == DISPID_ALERT) {
    alert();
    return S_OK;
  }

  const int fixed = FixedArgumentCount(dispIdMember);
  if (fixed >= 0) {
    const UINT n = static_cast<UINT>(fixed);
    if (count < n) return E_INVALIDARG;
    LPCWSTR text[3] = {nullptr, nullptr, nullptr};
    for (UINT j = 0; j < n; ++j) {
      // A non-string argument ends the call with S_OK and a false result, without running the
      // member.
      if (argument(n, j).vt != VT_BSTR) return S_OK;
      text[j] = TextOf(argument(n, j));
    }
    // With no result slot the member is never run, so no name lookup takes place.
    if (!pVarResult) return S_OK;
    switch (dispIdMember) {
      case DISPID_DNS_DOMAIN_IS:
        SetBool(pVarResult, dnsDomainIs(text[0], text[1]));
        break;
      case DISPID_LOCAL_HOST_OR_DOMAIN_IS:
        SetBool(pVarResult, localHostOrDomainIs(text[0], text[1]));
        break;
      case DISPID_SH_EXP_MATCH:
        SetBool(pVarResult, shExpMatch(text[0], text[1]));
        break;
      case DISPID_IS_IN_NET:
        SetBool(pVarResult, isInNet(text[0], text[1], text[2]));
        break;
      case DISPID_IS_RESOLVABLE:
        SetBool(pVarResult, isResolvable(text[0]));
        break;
      case DISPID_DNS_RESOLVE: {
        CString address;
        // dnsResolve runs only when called with exactly one argument. On failure the result stays
        // false rather than becoming an empty string.
        if (count == 1 && dnsResolve(text[0], &address)) SetText(pVarResult, address);
        break;
      }
      case DISPID_DNS_DOMAIN_LEVELS:
        // The only member whose result is a number (VT_UI4) rather than a boolean.
        pVarResult->vt = VT_UI4;
        pVarResult->ulVal = dnsDomainLevels(text[0]);
        break;
      case DISPID_IS_PLAIN_HOST_NAME:
        SetBool(pVarResult, isPlainHostName(text[0]));
        break;
      case DISPID_MY_IP_ADDRESS: {
        CString address;
        if (myIpAddress(&address)) SetText(pVarResult, address);
        break;
      }
      default:
        break;
    }
    return S_OK;
  }

  const UINT most = VariableArgumentCount(dispIdMember);
  // A DISPID with neither a fixed nor a variable argument list, or one GetIDsOfNames never hands
  // out, is refused.
  if (most == 0) return E_FAIL;
  if (count == 0) return E_INVALIDARG;
  // Only rgvarg[0], the last script argument, must be a string. Any other non-string argument
  // reads as an empty text.
  if (pDispParams->rgvarg[0].vt != VT_BSTR || !pVarResult) return S_OK;
  // Example: weekdayRange with two arguments gives n = 2, so x[0] and x[1] are the two arguments
  // in script order and x[2] stays empty.
  const UINT n = count < most ? count : most;
  // Seven slots, the largest count VariableArgumentCount returns.
  CString x[7];
  for (UINT j = 0; j < n; ++j) {
    LPCWSTR text = TextOf(argument(n, j));
    if (text) x[j] = text;
  }
  bool answer = false;
  if (dispIdMember == DISPID_WEEKDAY_RANGE)
    answer = weekdayRange(x[0], x[1], x[2]);
  else if (dispIdMember == DISPID_TIME_RANGE)
    answer = timeRange(x);
  else
    answer = dateRange(x);
  SetBool(pVarResult, answer);
  return S_OK;
}

void CObjectFrame::alert() { U_LOG(U_LOG_DEBUG, u"CObjectFrame::alert", u"alert()"); }

bool CObjectFrame::dnsDomainIs(LPCWSTR host, LPCWSTR domain) {
  U_LOG(U_LOG_DEBUG, u"CObjectFrame::dnsDomainIs",
        formatMessage(u"dnsDomainIs(%1, %2)", Shown(host), Shown(domain)));
  if (!host || !domain || !*domain) return false;
  const size_t hostLength = TextLength(host), domainLength = TextLength(domain);
  return hostLength >= domainLength && SameText(host + hostLength - domainLength, domain);
}

bool CObjectFrame::localHostOrDomainIs(LPCWSTR host, LPCWSTR hostdom) {
  U_LOG(U_LOG_DEBUG, u"CObjectFrame::localHostOrDomainIs",
        formatMessage(u"localHostOrDomainIs(%1, %2)", Shown(host), Shown(hostdom)));
  if (!host || !hostdom) return false;
  if (SameText(host, hostdom)) return true;
  const size_t hostLength = TextLength(host);
  // The length test comes first, so memcmp reads only characters inside hostdom.
  return TextLength(hostdom) > hostLength && memcmp(host, hostdom, hostLength * sizeof(WCHAR)) == 0 &&
         hostdom[hostLength] == u'.';
}

bool CObjectFrame::isResolvable(LPCWSTR host) {
  U_LOG(U_LOG_DEBUG, u"CObjectFrame::isResolvable", formatMessage(u"isResolvable(%1)", Shown(host)));
  in_addr address;
  return ResolveFirst(host, &address);
}

bool CObjectFrame::isInNet(LPCWSTR host, LPCWSTR pattern, LPCWSTR mask) {
  U_LOG(U_LOG_DEBUG, u"CObjectFrame::isInNet",
        formatMessage(u"isInNet(%1, %2, %3)", Shown(host), Shown(pattern), Shown(mask)));
  // A pattern or mask that is not a dotted address becomes INADDR_NONE.
  const ULONG patternAddress = AddressOf(pattern), maskAddress = AddressOf(mask);
  ULONG hostAddress = AddressOf(host);
  // A host that is not a literal address is resolved, and its first IPv4 address is used.
  if (hostAddress == INADDR_NONE) {
    in_addr resolved;
    if (!ResolveFirst(host, &resolved)) return false;
    hostAddress = resolved.s_addr;
  }
  return (hostAddress & maskAddress) == patternAddress;
}

bool CObjectFrame::dnsResolve(LPCWSTR host, CString* address) {
  U_LOG(U_LOG_DEBUG, u"CObjectFrame::dnsResolve", formatMessage(u"dnsResolve(%1)", Shown(host)));
  in_addr resolved;
  if (!ResolveFirst(host, &resolved)) {
    U_LOG(U_LOG_INFO, u"CObjectFrame::dnsResolve",
          formatMessage(u"PACFile:Resolving hostname \"%1\"... failed!", Shown(host)));
    return false;
  }
  *address = DottedText(resolved);
  U_LOG(U_LOG_INFO, u"CObjectFrame::dnsResolve",
        formatMessage(u"PACFile:Resolving hostname \"%1\"... resolved to %2", Shown(host), *address));
  return true;
}

bool CObjectFrame::myIpAddress(CString* address) {
  U_LOG(U_LOG_DEBUG, u"CObjectFrame::myIpAddress", u"myIpAddress()");
  in_addr resolved;
  // The empty name asks the resolver for the local host.
  if (!ResolveFirst(u"", &resolved)) {
    U_LOG(U_LOG_WARNING, u"CObjectFrame::myIpAddress", u"PACFile:Failed to get my ip");
    return false;
  }
  *address = DottedText(resolved);
  U_LOG(U_LOG_INFO, u"CObjectFrame::myIpAddress", formatMessage(u"PACFile:get myIpAddress - %1", *address));
  return true;
}

DWORD CObjectFrame::dnsDomainLevels(LPCWSTR host) {
  U_LOG(U_LOG_DEBUG, u"CObjectFrame::dnsDomainLevels", formatMessage(u"dnsDomainLevels(%1)", Shown(host)));
  DWORD levels = 0;
  for (LPCWSTR p = host; p && *p; ++p)
    if (*p == u'.') ++levels;
  return levels;
}

bool CObjectFrame::shExpMatch(LPCWSTR str, LPCWSTR shexp) {
  U_LOG(U_LOG_DEBUG, u"CObjectFrame::shExpMatch", formatMessage(u"shExpMatch(%1, %2)", Shown(str), Shown(shexp)));
  if (!str || !shexp) return false;
  // The script is outside input and runs the match here, in the service: the matcher recurses
  // once per '*' and works in time of the product of both lengths, so both are bounded far
  // above any host name, URL or pattern a real script uses.
  if (TextLength(shexp) > kMostExpressionChars || TextLength(str) > kMostMatchedChars) {
    U_LOG(U_LOG_WARNING, u"CObjectFrame::shExpMatch", u"text or expression too long; no match");
    return false;
  }
  // The pattern comes first in wfnmatch's arguments, and 0 means a match.
  return wfnmatch(shexp, str, 0) == 0;
}

bool CObjectFrame::isPlainHostName(LPCWSTR host) {
  U_LOG(U_LOG_DEBUG, u"CObjectFrame::isPlainHostName", formatMessage(u"isPlainHostName(%1)", Shown(host)));
  // A null host has no dots, so it counts as plain.
  for (LPCWSTR p = host; p && *p; ++p)
    if (*p == u'.') return false;
  return true;
}
