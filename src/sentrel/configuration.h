// The service's configuration: gateway addresses, intervals, the SSL-error policy and the
// client-certificate store from the service's Parameters key, and the stored credentials.
#pragma once

#include <vector>

#include "base/cstring.h"
#include "platform/windows.h"

namespace Sentrels {

// Client-certificate store locations.
const DWORD kStoreLocationServices = 0x50000;     // CERT_SYSTEM_STORE_SERVICES
const DWORD kStoreLocationLocalMachine = 0x20000;  // CERT_SYSTEM_STORE_LOCAL_MACHINE
const DWORD kStoreLocationUnknown = 0;

// Defaults and limits.
const LONGLONG kDefaultLogonAttemptsIntervalMs = 30000;
const LONGLONG kDefaultRetryIntervalMs = 3000;
const DWORD kDefaultLogonAttemptsIntervalSec = 30;
const size_t kMaxVPNServers = 1;

class Configuration {
 public:
  Configuration();
  Configuration(const Configuration& other) = default;
  // Every field in declaration order; assigning a record to itself changes nothing.
  Configuration& operator=(const Configuration& other) = default;

  // True when the record may be used; a zero logon interval becomes the default.
  bool verify();
  // Several lines for the log; the password shows as "***".
  CString toString() const;

  CString userName;
  CString password;
  std::vector<CString> servers;
  LONGLONG logonAttemptsInterval;
  LONGLONG retryInterval;
  bool ignoreSSLErrors;
  DWORD clientCertStoreLocation;
  CString clientCertStoreName;
};

class ConfigurationRegistry {
 public:
  // Fills the Parameters-backed fields; reports nothing to the caller.
  static void readConfiguration(Configuration& config);
  // Fills userName and password; false when no credentials are stored. A stored text that does
  // not decrypt raises a UException.
  static bool readCredentials(Configuration& config);
};

// A gateway address accepted as it stands; construction raises a UException otherwise.
class URLParam {
 public:
  explicit URLParam(LPCWSTR text);
  const CString& value() const { return m_value; }
  operator const CString&() const { return m_value; }

 private:
  CString m_value;
};

}  // namespace Sentrels

// The service's name, from its string resource 20000.
CString GetServiceName();
// "Software\Vemto Networks\" + the service name: the stored credentials' key under the current user.
CString GetCredentialsKeyPath();
// "SYSTEM\CurrentControlSet\services\" + the service name + "\Parameters".
CString GetParametersKeyPath();
// The host part of a gateway address: an IPv6 or IPv4 literal (IPv6 also in URL brackets), or a
// DNS name of at most 255 characters.
bool isValidHost(LPCWSTR host);
