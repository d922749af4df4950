// Proxy authentication: the plug-ins that turn credentials into a "Proxy-Authorization" value
// (Basic, and NTLM over the platform's security package), and the host's remembered proxy
// credentials with their fingerprint.
//
// Secrets: a plug-in receives the password in the protected form of UCryptedString and keeps
// it so; it returns the header value protected too. Plain copies live only for the moment of
// use and are wiped. A set of credentials is used once: Basic consumes it when it encodes it,
// NTLM when it acquires its credentials handle.
//
// No lock: a plug-in belongs to one proxy channel and runs on its thread. The process-wide NTLM
// state is set up by the first thread that authenticates (under a lock of its own).
#pragma once

#include "base/cstring.h"
#include "base/list.h"
#include "base/object.h"
#include "channel/http.h"
#include "platform/sspi.h"
#include "platform/windows.h"

class UIProxyAuthenticationPlugin : public UObject {
 public:
  UIProxyAuthenticationPlugin() : m_continueNeeded(0) {}
  ~UIProxyAuthenticationPlugin() override;
  UIProxyAuthenticationPlugin(const UIProxyAuthenticationPlugin&) = delete;
  UIProxyAuthenticationPlugin& operator=(const UIProxyAuthenticationPlugin&) = delete;

  // 1 while an exchange has sent a token and waits for the proxy's next challenge.
  virtual int isContinueNeeded() { return m_continueNeeded; }
  // The password in protected form. Returns 1.
  virtual int setCredentials(const CString& user, const CString& domain, const CString& password);
  virtual CString getScheme() { return m_scheme; }
  // The header value in protected form; empty when it could not be made.
  virtual CString getProxyAuthorization(const CString& targetHost, const CString& realm,
                                        const UHTTPResponse& answer) = 0;

  void setScheme(LPCWSTR scheme) { m_scheme = scheme; }

 protected:
  // Empties the user and the domain, wipes the password.
  void forgetCredentials();

  int m_continueNeeded;
  CString m_user;
  CString m_password;  // protected form
  CString m_domain;
  CString m_scheme;
};

class UBasicProxyAuthenticationPlugin : public UIProxyAuthenticationPlugin {
 public:
  UBasicProxyAuthenticationPlugin() { setScheme(u"BASIC"); }
  // "Basic " and the Base64 of user ":" password (UTF-8); consumes the credentials.
  CString getProxyAuthorization(const CString& targetHost, const CString& realm, const UHTTPResponse& answer) override;
};

class UNTLMProxyAuthenticationPlugin : public UIProxyAuthenticationPlugin {
 public:
  UNTLMProxyAuthenticationPlugin();
  ~UNTLMProxyAuthenticationPlugin() override;

  int setCredentials(const CString& user, const CString& domain, const CString& password) override;
  // First leg: "NTLM " and the NEGOTIATE token; second leg (an exchange in progress): the
  // AUTHENTICATE token answering the challenge in the answer's "Proxy-Authenticate".
  CString getProxyAuthorization(const CString& targetHost, const CString& realm, const UHTTPResponse& answer) override;

  // The process-wide security package: 0 once its function table, the "NTLM" package and its
  // maximum token size are all had; else -1, and the next call tries again.
  static int InitPackage();
  // The maximum token size of the package (1024 until InitPackage has it).
  static ULONG getMaxTokenSize();
  // Forgets the process-wide package so that the next InitPackage starts again (tests only).
  static void resetPackageForTest();

  int CleanSession();

 private:
  int GenClientContext(const BYTE* input, ULONG inputLength, BYTE* output, ULONG& outputLength);
  CString DoAuthentication(const CString& targetHost, const CString& realm, const UHTTPResponse& answer);

  CredHandle m_credentials;
  int m_credentialsHeld;
  int m_contextHeld;
  CtxtHandle m_context;
};

// A new plug-in for the scheme "NTLM" or "BASIC"; null for any other.
UIProxyAuthenticationPlugin* UCreateProxyAuthenticationPlugin(const CString& scheme);

// One remembered set of proxy credentials, found by its key (target host, proxy host, realm and
// scheme joined). The fingerprint lets the host see whether the proxy just refused this set.
class UProxyCredentialsListItem : public UObject {
 public:
  // The password in the protected form in which the host received it.
  UProxyCredentialsListItem(const CString& key, const CString& user, const CString& domain, const CString& password);
  ~UProxyCredentialsListItem() override;

  // MD5 over the UTF-16LE code units of user, domain and password (protected form), in that
  // order, without terminators or separators.
  static void computeFingerprint(const CString& user, const CString& domain, const CString& password, BYTE digest[16]);

  CString m_user;
  CString m_password;
  CString m_domain;
  BYTE m_fingerprint[16];
  CString m_key;
};

// The host's remembered credentials; owns its entries.
class UProxyCredentialsList : public UObject {
 public:
  UProxyCredentialsList() {}
  ~UProxyCredentialsList() override;
  UProxyCredentialsList(const UProxyCredentialsList&) = delete;
  UProxyCredentialsList& operator=(const UProxyCredentialsList&) = delete;

  // Takes the entry; an entry of the same key is replaced (deleted).
  void addItem(UProxyCredentialsListItem* item);
  // A copy of the entry with exactly this key; false when there is none.
  bool findItem(const CString& key, CString& user, CString& domain, CString& password, BYTE fingerprint[16]);
  int getCount() const { return m_list.getCount(); }

  // The host's search: the index of the first entry whose key is empty or equals key exactly
  // (an entry with the empty key answers every key), or -1.
  int findItem(const CString& key);
  // Copies of the entry at index; false for an index out of range.
  bool getItem(int index, CString& user, CString& domain, CString& password, BYTE fingerprint[16]);
  // Removes and deletes the entry at index; false for an index out of range.
  bool removeItem(int index);

 private:
  UList m_list;
};
