/*
 * Reads the service's settings from the registry into a Configuration, checks them, and renders
 * them for the log. The service name comes from a string resource, and every key path and the
 * default certificate store name are built from it. readConfiguration fills servers, interval, SSL
 * flag and certificate store from the Parameters key under HKEY_LOCAL_MACHINE, keeping only
 * servers that URLParam accepts. readCredentials decrypts the user name and password stored under
 * HKEY_CURRENT_USER. verify is the check to run on a filled Configuration, and it also replaces a
 * zero interval with the default.
 */
#include "sentrel/configuration.h"

#include <boost/regex.hpp>
#include <exception>
#include <string>

#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/reg_access.h"
#include "base/system_texts.h"
#include "base/url.h"
#include "sentrel/data_encryption.h"
#include "sentrel/ip_literal.h"

namespace {

// String resource holding the service name; the key paths and the default store name all depend on
// it.
const UINT kServiceNameResource = 20000;

}  // namespace

CString GetServiceName() { return loadStringFromResources(kServiceNameResource, nullptr); }

CString GetCredentialsKeyPath() {
  CString path(u"Software\\Vemto Networks\\");
  path += GetServiceName();
  return path;
}

// The Parameters subkey of the service's own key in the services tree; readConfiguration reads it
// from HKEY_LOCAL_MACHINE.
CString GetParametersKeyPath() {
  CString path(u"SYSTEM\\CurrentControlSet\\services\\");
  path += GetServiceName();
  path += u"\\Parameters";
  return path;
}

bool isValidHost(LPCWSTR host) {
  if (!host) return false;
  const CString wide(host);
  const int length = wide.GetLength();
  std::string narrow = toStdString(wide);
  if (Sentrels::isIpAddressLiteral(narrow)) return true;
  // A URL writes an IPv6 literal in brackets, and the URL splitter keeps them.
  if (narrow.size() > 2 && narrow.front() == '[' && narrow.back() == ']')
    return narrow.find(':') != std::string::npos && Sentrels::isIpAddressLiteral(narrow.substr(1, narrow.size() - 2));
  if (length > 255) return false;
  // Static, so it is built once. regex_match requires the whole host to match: labels joined by
  // dots, each one character or 2–63 characters that start and end with a word character. So
  // "a-b.example" passes, while "-a.b" and "a.b." fail.
  static const boost::regex kHostPattern(
      "^([\\w\\d]\\.|[\\w\\d][-\\w\\d_]{0,61}[\\w\\d]\\.)*([\\w\\d]|[\\w\\d][-\\w\\d_]{0,61}[\\w\\d])$");
  return boost::regex_match(narrow, kHostPattern);
}

namespace Sentrels {

// Only validates the text, which it keeps. It throws UException -1 for null text, an unparsable
// URL, a port outside 0–65535, or a host that isValidHost refuses.
URLParam::URLParam(LPCWSTR text) : m_value(text) {
  int scheme = 0;
  CString host, path;
  int port = 0;
  const bool ok = text && ParseURL(CString(text), scheme, host, path, port, false) && port >= 0 && port <= 65535 &&
                  isValidHost(host);
  if (!ok)
    throw UException(-1, u"InputParams", u"Sentrels::URLParam::URLParam", __LINE__, u"EXCEPTION - %s, %s",
                     u"invalid value", text ? text : u"");
}

Configuration::Configuration()
    : logonAttemptsInterval(kDefaultLogonAttemptsIntervalMs),
      retryInterval(kDefaultRetryIntervalMs),
      ignoreSSLErrors(false),
      clientCertStoreLocation(kStoreLocationServices) {
  // By default the store is the service's "MY" store, named as the service name followed by "\MY".
  clientCertStoreName = GetServiceName();
  clientCertStoreName += u"\\MY";
}

// Returns false for an empty list or any empty entry; the first empty entry's index is logged.
// More servers than kMaxVPNServers only draws a warning, so true is still returned.
bool Configuration::verify() {
  static const WCHAR kFunction[] = u"Sentrels::Configuration::verify";
  if (servers.empty()) {
    U_LOG(U_LOG_ERROR, kFunction, u"No VPN Servers configured");
    return false;
  }
  for (size_t i = 0; i < servers.size(); ++i) {
    if ((servers[i].GetLength() == 0)) {
      U_LOG(U_LOG_ERROR, kFunction,
            UMessageFormat(u"VPN server address parameter is empty (index=%1)").arg(static_cast<unsigned long>(i)));
      return false;
    }
  }
  if (servers.size() > kMaxVPNServers) {
    U_LOG(U_LOG_WARNING, kFunction,
          UMessageFormat(u"number of VPN servers (%1) in the configuration exceeds maximum allowed (%2), not all "
                         u"configured VPN Servers will be used")
              .arg(static_cast<unsigned long>(servers.size()))
              .arg(static_cast<unsigned long>(kMaxVPNServers)));
  }
  if (logonAttemptsInterval == 0) {
    U_LOG(U_LOG_WARNING, kFunction,
          UMessageFormat(u"Logon attempts interval parameter is set to 0. Default value %1 will be used")
              .arg(kDefaultLogonAttemptsIntervalSec));
    // The warning gives the default in seconds, while the field stores milliseconds.
    logonAttemptsInterval = kDefaultLogonAttemptsIntervalMs;
  }
  return true;
}

CString Configuration::toString() const {
  CString s;
  // Integer division, so 2500 ms is shown as 2 seconds.
  s += SFormat(u"Logon Attempts interval in seconds: %I64d\n", logonAttemptsInterval / 1000);
  if ((userName.GetLength() != 0)) {
    s += u"UserName: ";
    s += userName;
    s += u"\n";
    s += u"Password: ";
    // The password itself is never written, only whether it is empty.
    s += (password.GetLength() == 0) ? u"<empty>" : u"***";
    s += u"\n";
  } else {
    s += u"UserName: <Not Set>\n";
  }
  s += SFormat(u"Number of VPN Servers: %u\n", static_cast<unsigned>(servers.size()));
  for (size_t i = 0; i < servers.size(); ++i) {
    s += SFormat(u"VPN Server%u: ", static_cast<unsigned>(i));
    s += servers[i];
    s += u"\n";
  }
  s += ignoreSSLErrors ? u"Ignoring SSL errors\n" : u"Not Ignoring SSL errors\n";
  s += u"Client Certificate Store Location: ";
  s += clientCertStoreLocation == kStoreLocationLocalMachine ? u"system"
       : clientCertStoreLocation == kStoreLocationServices   ? u"service"
                                                              : u"unknown";
  s += u"\n";
  s += u"Client Certificate Store Name: ";
  s += clientCertStoreName;
  s += u"\n";
  return s;
}

void ConfigurationRegistry::readConfiguration(Configuration& config) {
  static const WCHAR kFunction[] = u"Sentrels::ConfigurationRegistry::readConfiguration";
  const CString keyPath = GetParametersKeyPath();
  // Cleared first, so a second read replaces the list rather than adding to it.
  config.servers.clear();
  U_LOG(U_LOG_INFO, kFunction,
        formatMessage(u"%1, %2", u"Reading configuration from the following registry key", keyPath));

  U_LOG(U_LOG_INFO, kFunction, u"reading logon timeout value");
  const DWORD seconds =
      GetRegistryAsDWORDW(HKEY_LOCAL_MACHINE, keyPath, u"LogonAttemptsInterval", kDefaultLogonAttemptsIntervalSec, 0);
  // 64-bit product: a large setting must not wrap to a near-zero retry period.
  config.logonAttemptsInterval = static_cast<LONGLONG>(seconds) * 1000;
  U_LOG(U_LOG_INFO, kFunction,
        UMessageFormat(u"LogonAttemptsInterval: %1 ms").arg(static_cast<long long>(config.logonAttemptsInterval)));

  U_LOG(U_LOG_INFO, kFunction, u"reading VPN servers values");
  CString serversKey = keyPath;
  serversKey += u"\\VPNServers";
  // Reads Server0 through Server(kMaxVPNServers − 1). An empty or missing value is skipped without
  // ending the loop, so a gap in the numbering loses nothing after it.
  for (unsigned index = 0; index < kMaxVPNServers; ++index) {
    const CString valueName = UMessageFormat(u"Server%1").arg(index).str();
    const CString text = SGetRegistryAsString(HKEY_LOCAL_MACHINE, serversKey, valueName, u"", 0, 0);
    if ((text.GetLength() == 0)) continue;
    // Built before the try so that every handler below can log it.
    const CString failure = UMessageFormat(u"Failed to validate server %1, skipping").arg(text).str();
    try {
      // Constructed only to validate the text; if it throws, the push is skipped and only this
      // server is lost.
      URLParam param(text);
      config.servers.push_back(text);
    } catch (const UBreakException&) {
    } catch (const UException&) {
      ULogCaught(__FILE__, __LINE__, kFunction, failure);
    } catch (const std::exception& e) {
      ULogCaughtStandard(__FILE__, __LINE__, failure, e.what());
    } catch (...) {
      ULogCaught(__FILE__, __LINE__, kFunction, failure);
    }
  }

  // Only a value of exactly 1 enables ignoring SSL errors; any other value, or none, leaves it
  // off.
  config.ignoreSSLErrors = GetRegistryAsDWORDW(HKEY_LOCAL_MACHINE, keyPath, u"IgnoreSSLErrors", 0, 0) == 1;

  // An empty or missing value keeps the constructor's default location; any text other than the
  // two names gives kStoreLocationUnknown.
  const CString location = SGetRegistryAsString(HKEY_LOCAL_MACHINE, keyPath, u"ClientCertStoreLocation", u"", 0, 0);
  if ((location.GetLength() != 0)) {
    if (location == u"service")
      config.clientCertStoreLocation = kStoreLocationServices;
    else if (location == u"system")
      config.clientCertStoreLocation = kStoreLocationLocalMachine;
    else
      config.clientCertStoreLocation = kStoreLocationUnknown;
  }

  const CString storeName = SGetRegistryAsString(HKEY_LOCAL_MACHINE, keyPath, u"ClientCertStoreName", u"", 0, 0);
  if ((storeName.GetLength() != 0)) {
    // Depends on the location just read above, so the two values must be read in this order. Only
    // in the service location does the name get the service-name prefix; an empty value keeps the
    // default "\MY" name.
    if (config.clientCertStoreLocation == kStoreLocationServices) {
      CString name = GetServiceName();
      name += u"\\";
      name += storeName;
      config.clientCertStoreName = name;
    } else {
      config.clientCertStoreName = storeName;
    }
  }
}

bool ConfigurationRegistry::readCredentials(Configuration& config) {
  static const WCHAR kFunction[] = u"Sentrels::ConfigurationRegistry::readCredentials";
  const CString keyPath = GetCredentialsKeyPath();
  const CString storedUser = SGetRegistryAsString(HKEY_CURRENT_USER, keyPath, u"username", u"", 0, 0);
  // No stored user name clears both fields and reports that there are no credentials.
  if ((storedUser.GetLength() == 0)) {
    U_LOG(U_LOG_INFO, kFunction, u"username is empty, assume no credentials provided");
    config.userName.Empty();
    config.password.Empty();
    return false;
  }
  vemto::crypto::decryptPersistentString(storedUser, config.userName);
  // The password is read and decrypted even when it is empty, and true is returned once a user
  // name is stored.
  const CString storedPassword = SGetRegistryAsString(HKEY_CURRENT_USER, keyPath, u"password", u"", 0, 0);
  vemto::crypto::decryptPersistentString(storedPassword, config.password);
  return true;
}

}  // namespace Sentrels
