// Proxy settings from the registry and client certificates from the user's store, for the
// commands "proxy_settings_location" and "set_client_cert".
#include "tunnelmgr/command_host.h"

#include "base/message_format.h"
#include "base/reg_access.h"
#include "platform/wincrypt.h"
#include "servicehost/cert_info.h"

// The key under HKEY_CURRENT_USER that readCommandProxySettings opens. Tests create it with the
// same constant.
const WCHAR kCommandProxySettingsKey[] = u"SOFTWARE\\Vemto Networks\\RemoteAccess\\Logging";

namespace {

// 1998 bytes hold 999 WCHARs. The buffer has one more slot for the terminator.
constexpr DWORD kProxyTextBytes = 1998;

// A REG_SZ value of at most kProxyTextBytes bytes; false when it cannot be read.
bool readText(HKEY key, LPCWSTR name, CString& text) {
  WCHAR buffer[kProxyTextBytes / sizeof(WCHAR) + 1] = {};
  DWORD type = 0;
  // size goes in as the buffer's usable bytes and comes back as the bytes written. A longer value
  // makes the query fail, so readText returns false.
  DWORD size = kProxyTextBytes;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size) != ERROR_SUCCESS)
    return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  // For example, a value of the full 1998 bytes puts the terminator at index 999, the buffer's
  // last slot.
  buffer[size / sizeof(WCHAR)] = 0;  // size is at most kProxyTextBytes: within the buffer
  text = buffer;
  return true;
}

// Returns false when the value is missing or is not a REG_DWORD, and leaves value as it was.
bool readNumber(HKEY key, LPCWSTR name, DWORD& value) {
  DWORD type = 0;
  DWORD data = 0;
  DWORD size = sizeof(data);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    return false;
  value = data;
  return true;
}

}  // namespace

// Returns the open's error with settings untouched. Once the key opens it returns ERROR_SUCCESS,
// and only the fields the chosen case sets are changed.
LONG readCommandProxySettings(UProxyInfo& settings) {
  HKEY key = nullptr;
  const LONG opened = RegOpenKeyExW(HKEY_CURRENT_USER, kCommandProxySettingsKey, 0, KEY_READ, &key);
  if (opened != ERROR_SUCCESS) return opened;
  KeyCloser closer(&key);
  DWORD detect = 1;
  // A missing or non-DWORD ProxyDetectType counts as 1, which falls to the default case.
  if (!readNumber(key, u"ProxyDetectType", detect)) detect = 1;
  CString text;
  switch (detect) {
    case 0:
      settings.useSystemSettings = 0;
      settings.autoConfig = 0;
      settings.useProxy = 0;
      break;
    case 2:
      // Without readable UserProxy text, settings stay as passed in. A missing port leaves 0.
      if (readText(key, u"UserProxy", text)) {
        DWORD port = 0;
        readNumber(key, u"UserProxyPort", port);
        settings.useSystemSettings = 0;
        settings.useProxy = 1;
        settings.proxyHost = text;
        settings.proxyPort = static_cast<int>(port);
      }
      break;
    case 3:
      if (readText(key, u"PACURL", text)) {
        settings.useSystemSettings = 0;
        settings.autoConfig = 1;
        settings.autoConfigUrl = text;
      }
      break;
    // Type 1 and any unlisted number select system settings.
    default: settings.useSystemSettings = 1; break;
  }
  return ERROR_SUCCESS;
}

// Returns the host's answer for the last matching certificate offered, or 0 when the store cannot
// be opened or nothing matches.
int offerClientCertByHash(IUEventHandler* handler, const CString& tunnel, const CString& hash) {
  CCertInfo certificates;
  HCERTSTORE store = certificates.CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
  if (!store) return 0;
  int result = 0;
  PCCERT_CONTEXT certificate = nullptr;
  // The loop does not stop at a match, so each matching client certificate is offered in turn.
  while ((certificate = certificates.CertEnumCertificatesInStore(store, certificate)) != nullptr) {
    if (!certificates.IsClientCertificate(certificate)) continue;
    // The hash compares without regard to case, so lower-case input matches.
    if (certificates.GetClientCertHash(certificate).CompareNoCase(hash) != 0) continue;
    result = uEventHandlerSetClientCertForHost(handler, tunnel, certificate);
  }
  certificates.CertCloseStore(store, 0);
  return result;
}
