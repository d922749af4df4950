// The DNS registry patcher: puts the VPN's DNS server at the front of the interfaces' server lists
// and the VPN's suffixes at the front of the suffix search list, in the TCP/IP values of the
// registry, with a backup value beside every value it changes ("<name>_Vemto_BACKUP_VALUE"), and
// restores them. After a change the DNS client rereads its configuration (FlushDNS).
//
// Edits of one value are serialised across threads and processes by a named mutex; the instance
// itself takes no lock, so its owner must not call it from two threads at once.
#pragma once

#include <memory>
#include <vector>

#include "base/cstring.h"
#include "platform/windows.h"

// Restores any value from its backup beside it and deletes the backup once the value is written.
// TRUE when the value was written; FALSE without a backup, or when the write failed (the backup
// then stays). "DefaultConnectionSettings" gets the current change counter + 1 in its second word.
BOOL RestoreRegistryValueFromBackup(HKEY hKey, LPCWSTR szValueName);

struct InterfacePatchRecord {
  int patched = 0;
  WCHAR name[261] = {};
};

class UDNSRegistry {
 public:
  UDNSRegistry();
  virtual ~UDNSRegistry();
  UDNSRegistry(const UDNSRegistry&) = delete;
  UDNSRegistry& operator=(const UDNSRegistry&) = delete;

  virtual LSTATUS OpenInterfacesKey(REGSAM access, HKEY* key);
  virtual LSTATUS OpenParametersKey(REGSAM access, HKEY* key);
  virtual BOOL IsInterfaceOperational(LPCWSTR szSubKeyName);

  int PatchDNSServers(LPCWSTR szDNSServers, LPCWSTR szVPNAddress, int bPatch);
  int InsertDNSSuffix(LPCWSTR szDNSSuffix, int bPatch, int bAddSuffixesFromNICs);
  int InsertDNSSuffixWin2k(LPCWSTR szDNSSuffix, int bPatch);
  int InsertDNSWin2k(LPCWSTR szDNSServer, LPCWSTR szVPNAddress, int bPatch);
  int PatchRegValue(HKEY hKey, LPCWSTR szValueName, LPCWSTR szServerName, int bPatch, int bSpaceSeparated,
                    int bCheckBackup);
  int RestoreBackupRegValue(HKEY hKey, LPCWSTR szValueName);
  static bool NeedToUpdateBackupValue(const CString& backup, const CString& server, CString& current,
                                      int bSpaceSeparated);
  int CheckInterfaceIPAddress(HKEY hInterfaceKey, LPCWSTR szExcludedAddress);
  void LogSearchListKey(LPCWSTR szValueName);

  // How long an edit waits for the named mutex (10000 ms; tests shorten it).
  void SetMutexWait(DWORD ms) { m_dwMutexWait = ms; }

 private:
  bool TakeMutex();
  void InsertSuffix(HKEY key, const CString& entry, int* result);

  HANDLE m_hMutex = nullptr;
  CString m_szDNSServer;
  CString m_szAddedSuffixes;
  int m_bAddSuffixesFromNICs = 1;
  int m_bSuffixesPatched = 0;
  std::vector<std::unique_ptr<InterfacePatchRecord>> m_interfaces;
  DWORD m_dwMutexWait = 10000;
};

// The pure list edit behind PatchRegValue, on the value's text: the new text, or false when
// nothing is to be written (patching: the entry already stands first).
bool EditDnsList(const CString& oldText, const CString& entry, bool patch, bool spaceSeparated, bool oldWasSet,
                 CString* newText);
