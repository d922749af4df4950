// Zones and URL actions through the Internet security manager, created per call.
#include "hostevents/url_zone.h"

#include <string>

#include "base/exception.h"
#include "base/message_format.h"
#include "platform/objbase.h"
#include "platform/urlmon.h"

namespace {

// The function names that every exception and boundary log in these functions carries, so that
// both calls log under their own public names.
constexpr WCHAR kZone[] = u"isURLInZone()";
constexpr WCHAR kAction[] = u"checkURLActionFlag()";

// A null URL counts as length zero, so it passes the length check and goes to the security manager
// as it is.
size_t UrlLength(LPCWSTR url) { return url ? std::char_traits<char16_t>::length(url) : 0; }

// Each call creates a new manager through COM and hands its one reference to the caller, who
// releases it. A failed creation or a null interface is thrown with the HRESULT as both the
// exception code and the formatted argument.
IInternetSecurityManager* CreateSecurityManager(LPCWSTR function, LPCWSTR failure) {
  IInternetSecurityManager* manager = nullptr;
  const HRESULT result = CoCreateInstance(CLSID_InternetSecurityManager, nullptr, CLSCTX_ALL,
                                          IID_IInternetSecurityManager, reinterpret_cast<void**>(&manager));
  if (FAILED(result) || !manager)
    throw UException(static_cast<int>(result), UCutSourcePath(__FILE__), function, __LINE__, failure,
                     static_cast<unsigned>(result));
  return manager;
}

}  // namespace

bool isURLInZone(LPCWSTR url, DWORD zone) {
  DWORD found = URLZONE_UNTRUSTED;
  UException saved;
  try {
    const size_t length = UrlLength(url);
    // A URL longer than kMaxZoneUrlLength characters is refused before any COM object is created;
    // for example, 6000 characters throws with len=6000.
    if (length > kMaxZoneUrlLength)
      throw UException(-1, UCutSourcePath(__FILE__), kZone, __LINE__, u"isURLInZone() - url is too long, len=%d",
                       static_cast<int>(length));
    IInternetSecurityManager* manager =
        CreateSecurityManager(kZone, u"isURLInZone() - CoCreateInstance() FAILED (result=%x");
    const HRESULT result = manager->MapUrlToZone(url, &found, 0);
    // Released before the result is checked, so the throw below does not keep the reference alive.
    manager->Release();
    if (FAILED(result))
      throw UException(static_cast<int>(result), UCutSourcePath(__FILE__), kZone, __LINE__,
                       u"isURLInZone() - MapUrlToZone() FAILED (result=%x)", static_cast<unsigned>(result));
  }
  // Catches and logs anything thrown above, so the caller only ever gets the comparison as its
  // result.
  U_CATCH_BOUNDARY(kZone, u"isURLInZone() - EXCEPTION", saved)
  return found == zone;
}

DWORD checkURLActionFlag(LPCWSTR url, DWORD action) {
  // All bits set marks an unknown policy; every failing step returns it unchanged.
  DWORD policy = 0xFFFFFFFF;
  UException saved;
  try {
    const size_t length = UrlLength(url);
    if (length > kMaxZoneUrlLength)
      throw UException(-1, UCutSourcePath(__FILE__), kAction, __LINE__,
                       u"checkURLActionFlag() - url is too long, len=%d", static_cast<int>(length));
    IInternetSecurityManager* manager =
        CreateSecurityManager(kAction, u"checkURLActionFlag() - CoCreateInstance() FAILED (result=%x");
    // The policy buffer that ProcessUrlAction fills. It is copied to policy only after the call
    // succeeds, so a failure keeps the unknown marker.
    DWORD answer = 0xFFFFFFFF;
    // PUAF_NOUI keeps the manager from asking the user, and no context bytes are passed.
    const HRESULT result = manager->ProcessUrlAction(url, action, reinterpret_cast<BYTE*>(&answer), sizeof answer,
                                                     nullptr, 0, PUAF_NOUI, 0);
    manager->Release();
    if (FAILED(result))
      throw UException(static_cast<int>(result), UCutSourcePath(__FILE__), kAction, __LINE__,
                       u"checkURLActionFlag() - ProcessUrlAction() FAILED (result=%x)", static_cast<unsigned>(result));
    policy = answer;
  }
  U_CATCH_BOUNDARY(kAction, u"checkURLActionFlag() - EXCEPTION", saved)
  return policy;
}
