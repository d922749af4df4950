// The Internet security manager's interface: URL zones and URL-action policies. The layer has
// no such manager (objbase.h: CoCreateInstance of its class answers REGDB_E_CLASSNOTREG); the
// interface and its identifiers are here for callers that ask for it.
#pragma once

#include "platform/objbase.h"
#include "platform/types.h"

struct IInternetSecurityMgrSite;
struct IEnumString;

#define URLZONE_LOCAL_MACHINE 0
#define URLZONE_INTRANET 1
#define URLZONE_TRUSTED 2
#define URLZONE_INTERNET 3
#define URLZONE_UNTRUSTED 4

#define URLACTION_CLIENT_CERT_PROMPT 0x00001A04

#define PUAF_NOUI 0x00000001

#define URLPOLICY_ALLOW 0x00
#define URLPOLICY_QUERY 0x01
#define URLPOLICY_DISALLOW 0x03

// {7B8A2D94-0AC9-11D1-896C-00C04FB6BFC4}
extern const CLSID CLSID_InternetSecurityManager;
// {79EAC9EE-BAF9-11CE-8C82-00AA004BA90B}
extern const IID IID_IInternetSecurityManager;

struct IInternetSecurityManager : public IUnknown {
  virtual HRESULT SetSecuritySite(IInternetSecurityMgrSite* pSite) = 0;
  virtual HRESULT GetSecuritySite(IInternetSecurityMgrSite** ppSite) = 0;
  virtual HRESULT MapUrlToZone(LPCWSTR pwszUrl, DWORD* pdwZone, DWORD dwFlags) = 0;
  virtual HRESULT GetSecurityId(LPCWSTR pwszUrl, BYTE* pbSecurityId, DWORD* pcbSecurityId, DWORD_PTR dwReserved) = 0;
  virtual HRESULT ProcessUrlAction(LPCWSTR pwszUrl, DWORD dwAction, BYTE* pPolicy, DWORD cbPolicy, BYTE* pContext,
                                   DWORD cbContext, DWORD dwFlags, DWORD dwReserved) = 0;
  virtual HRESULT QueryCustomPolicy(LPCWSTR pwszUrl, REFGUID guidKey, BYTE** ppPolicy, DWORD* pcbPolicy,
                                    BYTE* pContext, DWORD cbContext, DWORD dwReserved) = 0;
  virtual HRESULT SetZoneMapping(DWORD dwZone, LPCWSTR lpszPattern, DWORD dwFlags) = 0;
  virtual HRESULT GetZoneMappings(DWORD dwZone, IEnumString** ppenumString, DWORD dwFlags) = 0;

 protected:
  ~IInternetSecurityManager() = default;
};
