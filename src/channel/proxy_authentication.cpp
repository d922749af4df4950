/*
 * Turns stored proxy credentials into Proxy-Authorization values, and keeps a keyed list of
 * remembered credentials. Basic builds "user:password" in UTF-8, Base64-encodes it and returns the
 * result re-encrypted. NTLM first makes sure the process-wide security package is loaded under its
 * lock, then runs one InitializeSecurityContextW leg per call through getProxyAuthorization,
 * DoAuthentication and GenClientContext; m_continueNeeded chooses between the opening leg and the
 * leg that answers a challenge. Both plug-ins decrypt the password only into a local copy, wipe
 * that copy after use and forget the credentials after one use. The credentials list locks its
 * UList for every access and deletes the entries it removes or replaces.
 */
#include "channel/proxy_authentication.h"

#include <cstring>
#include <string>

#include "base/base64.h"
#include "base/crypted_string.h"
#include "base/exception.h"
#include "base/m_strings.h"
#include "base/md5.h"
#include "base/message_format.h"
#include "base/scope_log.h"
#include "base/sync.h"
#include "platform/utf.h"

namespace {

// Writes zeros through a volatile pointer so the stores are not dropped as dead writes; an empty
// string is left untouched because the loop never runs.
void WipeBytes(std::string& s) {
  volatile char* p = s.empty() ? nullptr : &s[0];
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

}  // namespace

// Wipes the stored protected password even when no request ever consumed it.
UIProxyAuthenticationPlugin::~UIProxyAuthenticationPlugin() { forgetCredentials(); }

// Wipes the previous password before taking the new one, and resets m_continueNeeded so the next
// getProxyAuthorization starts from the first leg. Always returns 1.
int UIProxyAuthenticationPlugin::setCredentials(const CString& user, const CString& domain, const CString& password) {
  m_user = user;
  m_domain = domain;
  ClearString(m_password);
  m_password = password;
  m_continueNeeded = 0;
  return 1;
}

// Both plug-ins call this as soon as the password has become a header value or a credentials
// handle, so each further request needs setCredentials again.
void UIProxyAuthenticationPlugin::forgetCredentials() {
  m_user.Empty();
  ClearString(m_password);
  m_domain.Empty();
}

// Decrypts a local copy of the password; if decryption fails the password part is left empty
// rather than sent in protected form. Example: user "a" and password "b" give the pair "a:b", the
// UTF-8 bytes 61 3A 62 and the value "Basic YTpi", which is encrypted before it is returned. The
// target host, realm and answer are ignored.
CString UBasicProxyAuthenticationPlugin::getProxyAuthorization(const CString&, const CString&, const UHTTPResponse&) {
  CString plain = m_password;
  if (plain.GetLength() && !UCryptedString::DecryptString(plain)) plain.Empty();
  CString pair = m_user;
  pair += u":";
  pair += plain;
  ClearString(plain);
  forgetCredentials();  // one set of credentials serves one request

  // The UTF-16 pair is wiped right after conversion, and the UTF-8 bytes are wiped once Base64 has
  // consumed them.
  std::string bytes = vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(pair), static_cast<size_t>(pair.GetLength()));
  ClearString(pair);
  CString value = u"Basic ";
  EncodeBase64(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<int>(bytes.size()), value);
  WipeBytes(bytes);
  // The caller gets the header value in protected form, the same form in which it handed over the
  // password.
  UCryptedString::EncryptString(value);
  return value;
}

namespace {

// Token size used until InitPackage reads cbMaxToken from the NTLM package.
constexpr ULONG kDefaultMaxToken = 1024;

// The process-wide NTLM state: set once every part of it was had, never released.
struct NTLMPackage {
  // Serializes every read and write of the other three fields across threads.
  UCriticalSection lock;
  HMODULE library = nullptr;
  PSecurityFunctionTableW table = nullptr;  // null until fully initialised
  ULONG maxToken = kDefaultMaxToken;
};
// Function-local static initialization runs exactly once, even when first calls overlap; the
// object is heap-allocated and never deleted, so no destructor runs for it at exit.
NTLMPackage& Package() {
  static NTLMPackage* package = new NTLMPackage;
  return *package;
}

// Every NTLM failure throws an UException with code -1 and the given text, which the enclosing try
// block's boundary macro handles.
[[noreturn]] void NTLMFail(LPCWSTR function, unsigned int line, const CString& text) {
  throw UException(-1, UCutSourcePath(__FILE__), function, line, u"%s", static_cast<LPCWSTR>(text));
}

// Builds a message around one unsigned number, used here for GetLastError codes and for
// SECURITY_STATUS values shown in hex.
CString Formatted(LPCWSTR format, unsigned int value) {
  CString text;
  text.Format(format, value);
  return text;
}

}  // namespace

// Holds the package lock for the whole setup, so two threads cannot both load the package and
// publish it. Steps: load security.dll, falling back to secur32.dll; get InitSecurityInterfaceW;
// check the five functions used later; confirm "NTLM" is listed; read its maximum token size. A
// loaded library handle survives a failed call, so a retry skips LoadLibraryW.
int UNTLMProxyAuthenticationPlugin::InitPackage() {
  static const WCHAR kName[] = u"UNTLMProxyAuthenticationPlugin::InitPackage";
  NTLMPackage& package = Package();
  UAutoSync lock(&package.lock, INFINITE);
  // A non-null table is the only mark of success, because it is published last.
  if (package.table) return 0;
  int result = 0;
  UException saved;
  try {
    if (!package.library) {
      package.library = LoadLibraryW(u"security.dll");
      if (!package.library) package.library = LoadLibraryW(u"secur32.dll");
    }
    if (!package.library)
      NTLMFail(kName, __LINE__,
               Formatted(u"UNTLMProxyAuthenticationPlugin::InitPackage() - Could not load security DLL= %d", GetLastError()));
    auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(
        reinterpret_cast<void*>(GetProcAddress(package.library, "InitSecurityInterfaceW")));
    if (!init)
      NTLMFail(kName, __LINE__,
               Formatted(u"UNTLMProxyAuthenticationPlugin::InitPackage() - Could not get proc address = %d", GetLastError()));
    PSecurityFunctionTableW table = init();
    if (!table)
      NTLMFail(kName, __LINE__,
               Formatted(u"UNTLMProxyAuthenticationPlugin::InitPackage() - Could not initialize the security package = %d",
                         GetLastError()));
    // Only these five entries are required here; DeleteSecurityContext, FreeCredentialsHandle and
    // CompleteAuthToken are checked where they are used.
    if (!table->EnumerateSecurityPackagesW || !table->QuerySecurityPackageInfoW || !table->FreeContextBuffer ||
        !table->AcquireCredentialsHandleW || !table->InitializeSecurityContextW)
      NTLMFail(kName, __LINE__, u"UNTLMProxyAuthenticationPlugin::InitPackage() - Could not initialize the security package = 0");
    ULONG count = 0;
    PSecPkgInfoW packages = nullptr;
    // SECURITY_STATUS failures are negative, so status < 0 tests for an error while letting
    // informational codes through.
    SECURITY_STATUS status = table->EnumerateSecurityPackagesW(&count, &packages);
    if (status < 0)
      NTLMFail(kName, __LINE__,
               Formatted(u"UNTLMProxyAuthenticationPlugin::InitPackage() - Listing the packages failed = 0x%x",
                         static_cast<unsigned>(status)));
    bool found = false;
    // The loop stops on a null array even when count is nonzero; the array is freed whether or not
    // NTLM was found.
    for (ULONG i = 0; i < count && packages; ++i)
      if (packages[i].Name && CString(packages[i].Name) == u"NTLM") found = true;
    if (packages) table->FreeContextBuffer(packages);
    if (!found) NTLMFail(kName, __LINE__, u"UNTLMProxyAuthenticationPlugin::InitPackage() - NTLM package does not exist");
    PSecPkgInfoW info = nullptr;
    // A writable array, because QuerySecurityPackageInfoW takes a non-const name.
    WCHAR name[] = u"NTLM";
    status = table->QuerySecurityPackageInfoW(name, &info);
    if (status < 0 || !info)
      NTLMFail(kName, __LINE__,
               Formatted(u"UNTLMProxyAuthenticationPlugin::InitPackage() - Could not query package information = 0x%x",
                         static_cast<unsigned>(status)));
    package.maxToken = info->cbMaxToken;
    // maxToken is written before the table is published, and getMaxTokenSize reads it under the
    // same lock.
    table->FreeContextBuffer(info);
    // Only now is the package usable: a failure above leaves it to the next call.
    package.table = table;
  }
  // A throw from any step above lands here with the table still null, so the next call starts
  // again.
  U_CATCH_BOUNDARY_RESULT(kName, u"UNTLMProxyAuthenticationPlugin::InitPackage() - EXCEPTION", saved, result)
  return result == 0 ? 0 : -1;
}

// Returns 1024 until a successful InitPackage; the lock keeps it from reading while InitPackage
// writes.
ULONG UNTLMProxyAuthenticationPlugin::getMaxTokenSize() {
  UAutoSync lock(&Package().lock, INFINITE);
  return Package().maxToken;
}

// Returns the package to its uninitialised state, so the next InitPackage loads the library again.
void UNTLMProxyAuthenticationPlugin::resetPackageForTest() {
  UAutoSync lock(&Package().lock, INFINITE);
  Package().table = nullptr;
  Package().library = nullptr;
  Package().maxToken = kDefaultMaxToken;
}

namespace {
// Reads the table under the lock; callers keep using the pointer after the lock is released. Once
// published, only resetPackageForTest clears it.
PSecurityFunctionTableW Table() {
  UAutoSync lock(&Package().lock, INFINITE);
  return Package().table;
}
}  // namespace

// The handles start zeroed and both held flags start at 0, so a CleanSession before any exchange
// releases nothing.
UNTLMProxyAuthenticationPlugin::UNTLMProxyAuthenticationPlugin()
    : m_credentials{}, m_credentialsHeld(0), m_contextHeld(0), m_context{} {
  setScheme(u"NTLM");
}

UNTLMProxyAuthenticationPlugin::~UNTLMProxyAuthenticationPlugin() { CleanSession(); }

// Releases the context and the credentials only if their flags say they were obtained and the
// table offers the release function. The handles and flags are reset even when there is no table,
// so the next exchange starts from scratch. Always returns 0.
int UNTLMProxyAuthenticationPlugin::CleanSession() {
  U_SCOPE_LOG(U_LOG_DEBUG, u"UNTLMProxyAuthenticationPlugin::CleanSession");
  PSecurityFunctionTableW table = Table();
  if (table) {
    if (m_contextHeld && table->DeleteSecurityContext) table->DeleteSecurityContext(&m_context);
    if (m_credentialsHeld && table->FreeCredentialsHandle) table->FreeCredentialsHandle(&m_credentials);
  }
  m_context = CtxtHandle{};
  m_credentials = CredHandle{};
  m_contextHeld = 0;
  m_credentialsHeld = 0;
  return 0;
}

// Tearing down the session first means new credentials never continue a context built with the old
// ones.
int UNTLMProxyAuthenticationPlugin::setCredentials(const CString& user, const CString& domain, const CString& password) {
  U_LOG(U_LOG_DEBUG, u"UNTLMProxyAuthenticationPlugin::setCredentials", u"enter");
  CleanSession();
  return UIProxyAuthenticationPlugin::setCredentials(user, domain, password);
}

// Runs one NTLM leg. With m_continueNeeded at 0 it acquires an outbound credentials handle from
// the current user, domain and decrypted password, then starts a new context with no input.
// Otherwise it feeds the server challenge in input to the existing context. output must hold
// outputLength bytes, and on success outputLength becomes the token size. Returns 0, or -1 after
// any failure.
int UNTLMProxyAuthenticationPlugin::GenClientContext(const BYTE* input, ULONG inputLength, BYTE* output,
                                                     ULONG& outputLength) {
  static const WCHAR kName[] = u"UNTLMProxyAuthenticationPlugin::GenClientContext";
  int result = 0;
  UException saved;
  try {
    PSecurityFunctionTableW table = Table();
    if (!table) NTLMFail(kName, __LINE__, u"UNTLMProxyAuthenticationPlugin::GenClientContext() - no security package");
    // The credentials handle is acquired only at the start of an exchange; later legs reuse
    // m_credentials.
    if (!m_continueNeeded) {
      CString plain = m_password;
      if (plain.GetLength() && !UCryptedString::DecryptString(plain)) plain.Empty();
      // The identity points straight into the CString buffers. Lengths are counted in UTF-16 units
      // without terminator, matching SEC_WINNT_AUTH_IDENTITY_UNICODE.
      SEC_WINNT_AUTH_IDENTITY_W identity{};
      identity.User = reinterpret_cast<USHORT*>(const_cast<WCHAR*>(static_cast<LPCWSTR>(m_user)));
      identity.UserLength = static_cast<ULONG>(m_user.GetLength());
      identity.Domain = reinterpret_cast<USHORT*>(const_cast<WCHAR*>(static_cast<LPCWSTR>(m_domain)));
      identity.DomainLength = static_cast<ULONG>(m_domain.GetLength());
      identity.Password = reinterpret_cast<USHORT*>(const_cast<WCHAR*>(static_cast<LPCWSTR>(plain)));
      identity.PasswordLength = static_cast<ULONG>(plain.GetLength());
      identity.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
      WCHAR package[] = u"NTLM";
      TimeStamp expiry{};
      const SECURITY_STATUS status = table->AcquireCredentialsHandleW(
          nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &identity, nullptr, nullptr, &m_credentials, &expiry);
      // The plain password is wiped and the stored credentials forgotten whether or not the
      // acquisition succeeded.
      ClearString(plain);
      forgetCredentials();
      if (status < 0)
        NTLMFail(kName, __LINE__,
                 Formatted(u"UNTLMProxyAuthenticationPlugin::GenClientContext() - AcquireCredentialsHandle failed = 0x%x",
                           static_cast<unsigned>(status)));
      // Set only on success, so CleanSession frees only a handle that exists.
      m_credentialsHeld = 1;
    }
    // cbBuffer carries the caller's capacity in; the security call overwrites it with the size it
    // wrote.
    SecBuffer outBuffer{outputLength, SECBUFFER_TOKEN, output};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuffer};
    SecBuffer inBuffer{inputLength, SECBUFFER_TOKEN, const_cast<BYTE*>(input)};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuffer};
    WCHAR target[] = u"AuthSamp";
    ULONG attributes = 0;
    TimeStamp expiry{};
    // On the first leg both the old context and the input are null, which starts a new context in
    // m_context; on later legs m_context is passed as both the old and the new context.
    const SECURITY_STATUS status = table->InitializeSecurityContextW(
        &m_credentials, m_continueNeeded ? &m_context : nullptr, target, 0, 0, 0, m_continueNeeded ? &inDesc : nullptr,
        0, &m_context, &outDesc, &attributes, &expiry);
    if (status < 0)
      NTLMFail(kName, __LINE__,
               Formatted(u"UNTLMProxyAuthenticationPlugin::GenClientContext() - InitializeSecurityContext failed = 0x%x",
                         static_cast<unsigned>(status)));
    m_contextHeld = 1;
    // These statuses require CompleteAuthToken before the token may be sent. That function is
    // optional in the table, so its absence is a failure only here. The unnamed second status is
    // handled both here and by the continue check below.
    if (status == SEC_I_COMPLETE_NEEDED || status == static_cast<SECURITY_STATUS>(0x00090314L)) {
      if (!table->CompleteAuthToken)
        NTLMFail(kName, __LINE__, u"UNTLMProxyAuthenticationPlugin::GenClientContext() - Complete not supported");
      const SECURITY_STATUS completed = table->CompleteAuthToken(&m_context, &outDesc);
      if (completed < 0)
        NTLMFail(kName, __LINE__,
                 Formatted(u"UNTLMProxyAuthenticationPlugin::GenClientContext() - CompleteAuthToken failed = 0x%x",
                           static_cast<unsigned>(completed)));
    }
    // Reports the token size as it stands after any completion.
    outputLength = outBuffer.cbBuffer;
    // Stays 1 while the package expects another server token; a final leg resets it to 0, so the
    // next request starts a new exchange.
    m_continueNeeded =
        (status == SEC_I_CONTINUE_NEEDED || status == static_cast<SECURITY_STATUS>(0x00090314L)) ? 1 : 0;
    return 0;
  }
  U_CATCH_BOUNDARY_RESULT(kName, u"UNTLMProxyAuthenticationPlugin::GenClientContext() - EXCEPTION", saved, result)
  return -1;
}

// Allocates maxToken + 512 bytes but offers only maxToken as capacity. During an exchange it takes
// the text after the first space of Proxy-Authenticate (e.g. "NTLM AAAA" gives "AAAA"),
// Base64-decodes it and passes it on. Otherwise it runs the first leg with no input. On failure
// the session is cleaned and the value stays empty.
CString UNTLMProxyAuthenticationPlugin::DoAuthentication(const CString&, const CString&, const UHTTPResponse& answer) {
  static const WCHAR kName[] = u"UNTLMProxyAuthenticationPlugin::DoAuthentication";
  CString value;
  int unused = 0;
  UException saved;
  try {
    const ULONG maxToken = getMaxTokenSize();
    std::string output(maxToken + 512, '\0');
    ULONG length = maxToken;
    BYTE* out = reinterpret_cast<BYTE*>(&output[0]);
    if (m_continueNeeded) {
      CString header;
      answer.GetValue(u"Proxy-Authenticate", header);
      header = Trimmed(header);
      const int space = header.Find(u' ');
      // A header with no space carries no challenge, so the session is torn down and the next
      // attempt starts a fresh exchange.
      if (space < 0) {
        CleanSession();
        NTLMFail(kName, __LINE__, u"UNTLMProxyAuthenticationPlugin::DoAuthentication() - Wrong header from server");
      }
      const CString challenge = Trimmed(header.Mid(space + 1));
      // The buffer is sized from the text length by Base64DecodedBound, and only the first n
      // decoded bytes are passed on.
      std::string bytes(Base64DecodedBound(static_cast<size_t>(challenge.GetLength())), '\0');
      const size_t n = DecodeBase64Bytes(challenge, static_cast<size_t>(challenge.GetLength()),
                                         reinterpret_cast<BYTE*>(&bytes[0]));
      if (GenClientContext(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<ULONG>(n), out, length) != 0) {
        CleanSession();
        NTLMFail(kName, __LINE__, u"UNTLMProxyAuthenticationPlugin::DoAuthentication() - GenClientContext II failure");
      }
    } else if (GenClientContext(nullptr, 0, out, length) != 0) {
      CleanSession();
      NTLMFail(kName, __LINE__, u"UNTLMProxyAuthenticationPlugin::DoAuthentication() - GenClientContext failure");
    }
    value = u"NTLM ";
    EncodeBase64(out, static_cast<int>(length), value);
    // The buffer held the raw token, so it is wiped once the token is encoded.
    WipeBytes(output);
  }
  U_CATCH_BOUNDARY_RESULT(kName, u"UNTLMProxyAuthenticationPlugin::DoAuthentication() - EXCEPTION", saved, unused)
  UCryptedString::EncryptString(value);
  return value;
}

// Entry point for every leg. It makes sure the process-wide package is ready, and at the start of
// an exchange it clears any leftover context and credentials. The result is in protected form, or
// empty when anything threw.
CString UNTLMProxyAuthenticationPlugin::getProxyAuthorization(const CString& targetHost, const CString& realm,
                                                              const UHTTPResponse& answer) {
  static const WCHAR kName[] = u"UNTLMProxyAuthenticationPlugin::getProxyAuthorization";
  U_LOG(U_LOG_DEBUG, kName, u"enter");
  int unused = 0;
  UException saved;
  try {
    if (InitPackage() != 0)
      NTLMFail(kName, __LINE__, u"UNTLMProxyAuthenticationPlugin::getProxyAuthorization() - InitPackage failure");
    // Skipped mid-exchange, because the next leg needs m_context and m_credentials.
    if (!m_continueNeeded && CleanSession() != 0)
      NTLMFail(kName, __LINE__, u"UNTLMProxyAuthenticationPlugin::getProxyAuthorization() - CleanSession failure");
    return DoAuthentication(targetHost, realm, answer);
  }
  U_CATCH_BOUNDARY_RESULT(kName, u"UNTLMProxyAuthenticationPlugin::getProxyAuthorization() - EXCEPTION", saved, unused)
  return CString();
}

// Matches the scheme exactly and case-sensitively; the caller owns the returned object.
UIProxyAuthenticationPlugin* UCreateProxyAuthenticationPlugin(const CString& scheme) {
  if (scheme == u"BASIC") return new UBasicProxyAuthenticationPlugin();
  if (scheme == u"NTLM") return new UNTLMProxyAuthenticationPlugin();
  return nullptr;
}

// The fingerprint is taken once, over the protected password, at construction; later changes to
// the public fields do not update it.
UProxyCredentialsListItem::UProxyCredentialsListItem(const CString& key, const CString& user, const CString& domain,
                                                     const CString& password)
    : m_user(user), m_password(password), m_domain(domain), m_key(key) {
  computeFingerprint(m_user, m_domain, m_password, m_fingerprint);
}

// Wipes the password and zeroes the fingerprint before the members are destroyed.
UProxyCredentialsListItem::~UProxyCredentialsListItem() {
  ClearString(m_password);
  std::memset(m_fingerprint, 0, sizeof m_fingerprint);
}

// Each string adds GetLength()*2 bytes; e.g. user "ab", an empty domain and password "c" hash 6
// bytes in total.
void UProxyCredentialsListItem::computeFingerprint(const CString& user, const CString& domain, const CString& password,
                                                   BYTE digest[16]) {
  CMD5 md5;
  md5.Init();
  for (const CString* text : {&user, &domain, &password})
    md5.Update(reinterpret_cast<const BYTE*>(static_cast<LPCWSTR>(*text)), text->GetLength() * 2);
  md5.Final(digest);
}

// Deletes every entry while holding the lock.
UProxyCredentialsList::~UProxyCredentialsList() {
  UAutoSync lock(&m_list, INFINITE);
  m_list.deleteAll();
}

// Null items are ignored. The backward scan means removing index i never shifts an index still to
// be visited. Every entry with the same key is deleted before the new one is appended at the end.
void UProxyCredentialsList::addItem(UProxyCredentialsListItem* item) {
  if (!item) return;
  UAutoSync lock(&m_list, INFINITE);
  for (int i = m_list.getCount() - 1; i >= 0; --i) {
    auto* old = static_cast<UProxyCredentialsListItem*>(m_list.getObject(i));
    if (old && old->m_key == item->m_key) {
      m_list.removeObject(i);
      delete old;
    }
  }
  m_list.addObject(item);
}

// Returns the first entry in list order whose key matches exactly, copying its fields and its
// 16-byte fingerprint.
bool UProxyCredentialsList::findItem(const CString& key, CString& user, CString& domain, CString& password,
                                     BYTE fingerprint[16]) {
  UAutoSync lock(&m_list, INFINITE);
  for (int i = 0; i < m_list.getCount(); ++i) {
    auto* item = static_cast<UProxyCredentialsListItem*>(m_list.getObject(i));
    if (!item || item->m_key != key) continue;
    user = item->m_user;
    domain = item->m_domain;
    password = item->m_password;
    std::memcpy(fingerprint, item->m_fingerprint, 16);
    return true;
  }
  return false;
}

// An entry with an empty key matches any key, and the first match wins; e.g. entries keyed "x" and
// "" searched for "y" give index 1.
int UProxyCredentialsList::findItem(const CString& key) {
  UAutoSync lock(&m_list, INFINITE);
  for (int i = 0; i < m_list.getCount(); ++i) {
    auto* item = static_cast<UProxyCredentialsListItem*>(m_list.getObject(i));
    if (item && (item->m_key.GetLength() == 0 || item->m_key == key)) return i;
  }
  return -1;
}

bool UProxyCredentialsList::getItem(int index, CString& user, CString& domain, CString& password,
                                    BYTE fingerprint[16]) {
  UAutoSync lock(&m_list, INFINITE);
  // A null from getObject is reported as false.
  auto* item = static_cast<UProxyCredentialsListItem*>(m_list.getObject(index));
  if (!item) return false;
  user = item->m_user;
  domain = item->m_domain;
  password = item->m_password;
  std::memcpy(fingerprint, item->m_fingerprint, 16);
  return true;
}

bool UProxyCredentialsList::removeItem(int index) {
  UAutoSync lock(&m_list, INFINITE);
  auto* item = static_cast<UProxyCredentialsListItem*>(m_list.getObject(index));
  if (!item) return false;
  // The entry leaves the list before it is deleted, so the list never holds a freed pointer.
  m_list.removeObject(index);
  delete item;
  return true;
}
