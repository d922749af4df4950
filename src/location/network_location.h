// The network location test: is the machine on the corporate network ("LOCAL") or outside it
// ("REMOTE")? Two probes decide: an active adapter's DNS suffix matches a configured suffix
// pattern, or a configured domain's domain controllers answer a DNS service-record query.
#pragma once

#include <string>
#include <vector>

#include "base/cstring.h"
#include "platform/windows.h"

// Results of TestNetworkLocation.
enum : int {
  kLocationNotTested = 0,
  kLocationRemote = 1,
  kLocationLocal = 2,
};

// What succeeded in the last test that found the corporate network.
enum : int {
  kDetectedNothing = 0,
  kDetectedBySuffix = 1,
  kDetectedByDomainController = 2,
};

class INetworkLocationTest {
 public:
  virtual ~INetworkLocationTest() = default;
  // kLocationNotTested, kLocationRemote or kLocationLocal.
  virtual int TestNetworkLocation() = 0;
  // Reloads the suffix list.
  virtual void PrepareSuffixes() = 0;
};

class INetworkAvailabilityTest {
 public:
  // Non-zero when the probe succeeds.
  virtual int IsNetworkAvailable() = 0;

 protected:
  ~INetworkAvailabilityTest() = default;  // probes live on the stack of one test
};

// "SOFTWARE\Vemto Networks\RemoteAccess\AlwaysConnected\NLAConfiguration" (HKEY_LOCAL_MACHINE).
CString GetNLAConfigurationKeyPath();

// A suffix pattern of the configuration: 1 to 256 bytes, dot-separated labels of at most 63
// bytes made of letters, digits and "*", joined inside a label by single "-" or "_".
bool IsValidDNSSuffix(const std::string& text);

// True when a remote-access connection over the product's VPN adapter is connected.
bool IsVPNConnected();

class CNetworkLocationTestImpl : public INetworkLocationTest {
 public:
  CNetworkLocationTestImpl() = default;
  // Reads "DisconnectedVPNTrafficOption" once (0: traffic is blocked, nothing is tested), then the
  // suffixes of the NLA configuration key, then both probes.
  int TestNetworkLocation() override;
  // "DNSSuffixes" of the NLA configuration key.
  void PrepareSuffixes() override;

  // Both probes: kLocationLocal or kLocationRemote. The domain-controller probe runs only when
  // no suffix matched and, with bCheckVPNConnection, no VPN connection is up.
  int TestDNSSuffixesAndADDC(bool bCheckVPNConnection);
  bool TestDNSSuffixes();
  bool TestADDC();
  // Loads the comma-separated patterns of a registry value, keeping the valid ones in order.
  void PrepareSuffixes(HKEY root, LPCWSTR subkey, LPCWSTR valueName);

  const std::vector<std::string>& suffixes() const { return m_suffixes; }
  int detectionMethod() const { return m_detectionMethod; }
  const CString& detectedName() const { return m_szDetectedName; }

 protected:
  std::vector<std::string> m_suffixes;  // UTF-8
  DWORD m_dwDisconnectedVPNTrafficOption = 3;  // 3: not read yet
  int m_detectionMethod = kDetectedNothing;
  CString m_szDetectedName;
};

// The service's test: the suffixes come from the service's Parameters key, and without any
// nothing is tested.
class CNetworkLocationTestImplForSentrels : public CNetworkLocationTestImpl {
 public:
  // parametersKeyPath: the service's "SYSTEM\CurrentControlSet\services\<name>\Parameters".
  explicit CNetworkLocationTestImplForSentrels(const CString& parametersKeyPath);
  int TestNetworkLocation() override;
  void PrepareSuffixes() override;
  using CNetworkLocationTestImpl::PrepareSuffixes;

 private:
  CString m_parametersKeyPath;
  bool m_bSuffixesWereEmpty = false;
};

// The DNS-suffix probe: an operational adapter (not a dial-up one) whose DNS suffix matches a
// pattern, case-insensitively.
class CDNSSuffixTester : public INetworkAvailabilityTest {
 public:
  explicit CDNSSuffixTester(const std::vector<std::string>& suffixes);
  int IsNetworkAvailable() override;
  const CString& matchedSuffix() const { return m_szMatchedSuffix; }

 private:
  std::vector<CString> m_patterns;
  CString m_szMatchedSuffix;
};

// The domain-controller probe of one domain: its "_ldap._tcp.dc._msdcs." service record.
class CADDCTester : public INetworkAvailabilityTest {
 public:
  explicit CADDCTester(const CString& domain) : m_szDomain(domain) {}
  int IsNetworkAvailable() override;
  int IsDCAvailableDNS();

 private:
  CString m_szDomain;
};
