// The certificate viewer's record and function, bound by name at run time; the library is
// released after each view.
#include "hostevents/cert_viewer.h"

#include "base/message_format.h"
#include "platform/module.h"

namespace {

struct CRYPTUI_VIEWCERTIFICATE_STRUCTW {
  DWORD dwSize;
  HWND hwndParent;
  DWORD dwFlags;
  LPCWSTR szTitle;
  PCCERT_CONTEXT pCertContext;
  LPCSTR* rgszPurposes;
  DWORD cPurposes;
  const void* pCryptProviderData;
  BOOL fpCryptProviderDataTrustedUsage;
  DWORD idxSigner;
  DWORD idxCert;
  BOOL fCounterSigner;
  DWORD idxCounterSigner;
  DWORD cStores;
  HCERTSTORE* rghStores;
  DWORD cPropSheetPages;
  const void* rgPropSheetPages;
  DWORD nStartPage;
};
typedef BOOL (*CryptUIDlgViewCertificateWFn)(const CRYPTUI_VIEWCERTIFICATE_STRUCTW*, BOOL*);

// The size the record has for the viewer, whatever this build's layout.
constexpr DWORD kRecordSize = 72;
// No detail page, no editing of properties, no adding to a store, no export.
constexpr DWORD kViewFlags = 0x2016;

}  // namespace

bool ViewCertificateWithCryptUI(LPCWSTR function, HWND dialog, PCCERT_CONTEXT certificate, LPCSTR purpose,
                                DWORD storeCount, HCERTSTORE* stores) {
  HMODULE cryptui = LoadLibraryW(u"Cryptui.dll");
  auto view = cryptui ? reinterpret_cast<CryptUIDlgViewCertificateWFn>(
                            reinterpret_cast<void*>(GetProcAddress(cryptui, "CryptUIDlgViewCertificateW")))
                      : nullptr;
  if (!view) {
    U_LOG(2, function, u"CryptUIDlgViewCertificate function not available");
    if (cryptui) FreeLibrary(cryptui);
    return false;
  }
  LPCSTR purposes[] = {purpose};
  CRYPTUI_VIEWCERTIFICATE_STRUCTW record = {};
  record.dwSize = kRecordSize;
  record.hwndParent = dialog;
  record.dwFlags = kViewFlags;
  record.pCertContext = certificate;
  record.rgszPurposes = purposes;
  record.cPurposes = 1;
  record.cStores = stores ? storeCount : 0;
  record.rghStores = stores;
  BOOL changed = FALSE;
  view(&record, &changed);
  FreeLibrary(cryptui);
  return true;
}
