// CObjectFrame: the built-in functions a proxy auto-configuration script calls (name tests,
// name resolution, address masks, shell-expression matching, weekday, time and date tests), as
// an automation object. The script host puts it behind the named item "PAC_NAMESPACE" with
// global members, so the script calls the members by their plain names: the engine asks
// GetIDsOfNames for a name and calls it with Invoke.
//
// Lifetime: created with reference count 0; the caller adds the first reference. Creating the
// frame starts Windows Sockets (version 1.0) for the name functions; the release that brings the
// count to zero ends that start-up and deletes the frame. The count is a plain counter: a frame
// lives on one thread, the script host's.
#pragma once

#include <ctime>

#include "base/cstring.h"
#include "platform/oleauto.h"
#include "platform/windows.h"

class CObjectFrame final : public IDispatch {
 public:
  // The dispatch identifiers of the members.
  enum DispId : DISPID {
    DISPID_ALERT = 1,
    DISPID_DNS_DOMAIN_IS = 2,
    DISPID_LOCAL_HOST_OR_DOMAIN_IS = 3,
    DISPID_IS_RESOLVABLE = 4,
    DISPID_IS_IN_NET = 5,
    DISPID_DNS_RESOLVE = 6,
    DISPID_MY_IP_ADDRESS = 7,
    DISPID_DNS_DOMAIN_LEVELS = 8,
    DISPID_SH_EXP_MATCH = 9,
    DISPID_WEEKDAY_RANGE = 10,
    DISPID_TIME_RANGE = 11,
    DISPID_DATE_RANGE = 12,
    DISPID_IS_PLAIN_HOST_NAME = 13,
  };

  // Where the calendar members read the present moment (seconds since 1970, UTC); null reads
  // the process's clock (time()). Tests hand in a fixed moment.
  using TimeSource = time_t (*)();

  explicit CObjectFrame(TimeSource now = nullptr);
  CObjectFrame(const CObjectFrame&) = delete;
  CObjectFrame& operator=(const CObjectFrame&) = delete;

  // IUnknown: the frame for IID_IUnknown and IID_IDispatch.
  HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IDispatch. GetTypeInfoCount answers 1, GetTypeInfo E_NOTIMPL. GetIDsOfNames wants IID_NULL
  // and compares names exactly; an unknown name leaves its slot alone and answers
  // DISP_E_UNKNOWNNAME. Invoke wants IID_NULL and DISPATCH_METHOD (else E_INVALIDARG), answers
  // E_INVALIDARG for too few arguments, E_FAIL for an unknown identifier and S_OK otherwise; the
  // result is VT_BOOL false unless the member gives another answer.
  HRESULT GetTypeInfoCount(UINT* pctinfo) override;
  HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
  HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

  // The members. Texts may be null (an argument the script did not give as a string).
  void alert();
  // The host ends with the non-empty domain (exact case).
  bool dnsDomainIs(LPCWSTR host, LPCWSTR domain);
  // The two are equal, or hostdom is host followed by '.' and more.
  bool localHostOrDomainIs(LPCWSTR host, LPCWSTR hostdom);
  // The resolver finds an IPv4 address for the name.
  bool isResolvable(LPCWSTR host);
  // The host's address (its own text when it is one, else its first resolved address) masked
  // with the mask equals the pattern; the pattern itself is not masked.
  bool isInNet(LPCWSTR host, LPCWSTR pattern, LPCWSTR mask);
  // The name's first IPv4 address as dotted text; false when it does not resolve.
  bool dnsResolve(LPCWSTR host, CString* address);
  // The local host's first IPv4 address as dotted text; false when there is none.
  bool myIpAddress(CString* address);
  // The count of '.' in the host.
  DWORD dnsDomainLevels(LPCWSTR host);
  // The text matches the shell expression (case-sensitive, "\" escapes).
  bool shExpMatch(LPCWSTR str, LPCWSTR shexp);
  // Weekday names ("SUN" to "SAT", any case); "GMT" (exact) tests universal time.
  bool weekdayRange(LPCWSTR wd1, LPCWSTR wd2, LPCWSTR gmt);
  // The forms (h1, h2 [, "GMT"]), (h1, m1, h2, m2 [, "GMT"]) and (h1, m1, s1, h2, m2, s2 [, "GMT"]);
  // empty texts stand for parameters the script did not give.
  bool timeRange(const CString (&x)[7]);
  // Single values (day, month name or year), and the ranges of days, months, day-months,
  // month-years and day-month-years, with an optional trailing "GMT".
  bool dateRange(const CString (&x)[7]);
  // The host contains no '.' (also a null host).
  bool isPlainHostName(LPCWSTR host);

 private:
  ~CObjectFrame();

  // The calendar moment the calendar members test, broken down in universal or local time.
  bool Now(bool gmt, struct tm* out) const;

  ULONG m_refCount = 0;
  TimeSource m_now;
  bool m_winsockStarted = false;
};
