/*
 * Runs a TLS client session over another channel, the transport, through the security package's
 * function table, which is loaded once per process under a lock and shared by every instance. The
 * constructor acquires outbound credentials. Open opens the transport if needed, and then
 * PerformClientHandshake and ClientHandshakeLoop exchange tokens until the package reports success
 * and the event handler accepts the server certificate; PrepareBuffers then sizes the record
 * buffers. Write encrypts the caller's data in chunks of at most one message. Read serves
 * plaintext from a window in m_amDecryptedBuffer, which ReadToBuffer and DecryptHeld refill from
 * the undecrypted bytes held in m_amRawInputBuffer.
 */
#include "channel/ssl_socket.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/exception.h"
#include "base/scope_log.h"
#include "base/error_log.h"
#include "base/message_format.h"
#include "servicehost/cert_info.h"

namespace {

// Source names that each method passes to its log lines and to the exceptions it throws.
const WCHAR kLoad[] = u"USSLSocket::LoadSecurityLibrary";
const WCHAR kCreds[] = u"USSLSocket::CreateCredentials";
const WCHAR kOpen[] = u"USSLSocket::Open";
const WCHAR kFirst[] = u"USSLSocket::PerformClientHandshake";
const WCHAR kLoop[] = u"USSLSocket::ClientHandshakeLoop";
const WCHAR kClientCert[] = u"USSLSocket::GetNewClientCredentials";
const WCHAR kPrepare[] = u"USSLSocket::PrepareBuffers";
const WCHAR kWrite[] = u"USSLSocket::Write";
const WCHAR kReadTo[] = u"USSLSocket::ReadToBuffer";
const WCHAR kRead[] = u"USSLSocket::Read";
const WCHAR kDisconnect[] = u"USSLSocket::DisconnectFromServer";

// Process-wide state set by LoadSecurityLibrary; in this code only a failed load frees the
// library.
HMODULE g_securityLibrary = nullptr;
PSecurityFunctionTableW g_sft = nullptr;
// Channels are built on many threads at once (each listener's accept thread): the first ones
// must not load the package side by side.
std::mutex g_loadLock;

// Marks a credential or context handle as not held; both halves are set, and the checks below test
// them against it.
constexpr ULONG_PTR kNoHandle = static_cast<ULONG_PTR>(-1);

// Throws a UException that carries the code, source file, function and line; the catch boundary of
// the enclosing method turns it into a result or saves it for a rethrow.
#define SSL_FAIL(code, function, ...) \
  throw UException((code), UCutSourcePath(__FILE__), (function), __LINE__, __VA_ARGS__)

// A token the package allocated, freed on every path.
struct OutToken {
  // The destructor frees whatever buffer the package left in pvBuffer, so a throw between the call
  // and the send does not leak it.
  SecBuffer buffer{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc desc{SECBUFFER_VERSION, 1, &buffer};
  ~OutToken() {
    if (buffer.pvBuffer && g_sft) g_sft->FreeContextBuffer(buffer.pvBuffer);
  }
};

}  // namespace

PSecurityFunctionTableW USSLSocket::securityTable() { return g_sft; }

// A non-null table also makes g_securityLibrary non-null, so the constructor skips
// LoadSecurityLibrary; a null table clears both.
void USSLSocket::setSecurityTableForTest(PSecurityFunctionTableW table) {
  g_sft = table;
  g_securityLibrary = table ? g_securityLibrary : nullptr;
  if (table && !g_securityLibrary) g_securityLibrary = reinterpret_cast<HMODULE>(table);
}

// Runs under g_loadLock from the constructor. Success returns from inside the try; any failure
// unloads the library, clears both globals and rethrows, so a later constructor tries the load
// again.
void USSLSocket::LoadSecurityLibrary() {
  UException saved;
  try {
    g_securityLibrary = LoadLibraryW(u"Secur32.dll");
    if (!g_securityLibrary)
      SSL_FAIL(-1, kLoad, u"USSLSocket::LoadSecurityLibrary() - Error 0x%x loading %s.\n", GetLastError(),
               u"Secur32.dll");
    auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(
        reinterpret_cast<void*>(GetProcAddress(g_securityLibrary, "InitSecurityInterfaceW")));
    if (!init)
      SSL_FAIL(-1, kLoad, u"USSLSocket::LoadSecurityLibrary() - Error 0x%x reading InitSecurityInterface entry point.\n",
               GetLastError());
    g_sft = init();
    if (!g_sft)
      SSL_FAIL(-1, kLoad, u"USSLSocket::LoadSecurityLibrary() - Error 0x%x reading security interface.\n",
               GetLastError());
    return;
  }
  U_CATCH_BOUNDARY(kLoad, u"USSLSocket::LoadSecurityLibrary() - EXCEPTION", saved)
  if (g_securityLibrary) FreeLibrary(g_securityLibrary);
  g_securityLibrary = nullptr;
  g_sft = nullptr;
  // Makes sure an exception is rethrown even when the boundary caught something that left saved
  // empty.
  if (!saved.isFilled()) saved = UException(u"USSLSocket::LoadSecurityLibrary() - EXCEPTION");
  U_RETHROW_SAVED(saved);
}

// Handles start as kNoHandle so that hasContext and the destructor know nothing is held yet; a
// failed load or credential acquisition throws out of the constructor.
USSLSocket::USSLSocket(IUChannel* a_transport)
    : IUChannelImpl(a_transport),
      m_credentials(),
      m_clientCert(nullptr),
      m_bClientCertTried(false),
      m_iReadResult(0),
      m_streamSizes(),
      m_cbEncrypted(0),
      m_cbDecrypted(0),
      m_decryptedAt(0) {
  if (!a_transport)
    throw UException(-1, UCutSourcePath(__FILE__), u"USSLSocket::USSLSocket", __LINE__, u"%s",
                     u"USSLSocket::USSLSocket - a_transport should not be NULL");
  m_hCredentials.dwLower = m_hCredentials.dwUpper = kNoHandle;
  m_hContext.dwLower = m_hContext.dwUpper = kNoHandle;
  {
    std::lock_guard<std::mutex> hold(g_loadLock);
    if (!g_securityLibrary) LoadSecurityLibrary();
  }
  CreateCredentials();
}

// Manual validation stops the package from judging the server certificate itself, because
// ClientHandshakeLoop asks the event handler instead; NO_DEFAULT_CREDS sends no client certificate
// unless GetNewClientCredentials picks one.
void USSLSocket::CreateCredentials() {
  UException saved;
  try {
    m_credentials.dwVersion = SCH_CREDENTIALS_VERSION;
    m_credentials.dwFlags |= SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    TimeStamp expiry{};
    SECURITY_STATUS status = g_sft->AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W),
                                                              SECPKG_CRED_OUTBOUND, nullptr, &m_credentials, nullptr,
                                                              nullptr, &m_hCredentials, &expiry);
    // Resets the handle before throwing, so the destructor does not free a handle the package
    // never gave.
    if (status != SEC_E_OK) {
      m_hCredentials.dwLower = m_hCredentials.dwUpper = kNoHandle;
      setError(status, CString());
      SSL_FAIL(status, kCreds, u"USSLSocket::CreateCredentials() - Error 0x%x returned by AcquireCredentialsHandle\n",
               static_cast<unsigned>(status));
    }
    return;
  }
  U_CATCH_BOUNDARY(kCreds, u"USSLSocket::CreateCredentials() - EXCEPTION", saved)
  if (!saved.isFilled()) saved = UException(u"USSLSocket::CreateCredentials() - EXCEPTION");
  U_RETHROW_SAVED(saved);
}

// Close keeps the context, so the context, the credentials and any client certificate are freed
// here. Every exception is swallowed, because a destructor must not throw.
USSLSocket::~USSLSocket() {
  try {
    U_LOG(U_LOG_DEBUG, u"USSLSocket::~USSLSocket", formatMessage(u"enter %1", static_cast<const void*>(this)));
    Close();
    if (g_sft && hasContext()) dropContext();
    if (g_sft && m_hCredentials.dwLower != kNoHandle) g_sft->FreeCredentialsHandle(&m_hCredentials);
    if (m_clientCert) CertFreeCertificateContext(m_clientCert);
    U_LOG(U_LOG_DEBUG, u"USSLSocket::~USSLSocket", u"exit");
  } catch (...) {
  }
}

// Also clears the close-notify flag, so a later session can send its own close notify.
void USSLSocket::dropContext() {
  g_sft->DeleteSecurityContext(&m_hContext);
  m_hContext.dwLower = m_hContext.dwUpper = kNoHandle;
  m_bCloseNotifySent = false;
}

// ServerName wins over TunnelHost and becomes the handshake target and the name used to check
// certificates; the list always goes on to the transport, and a null list only goes on.
int USSLSocket::setProperties(UPropertyList* properties) {
  if (!properties) return m_iTransport ? m_iTransport->setProperties(properties) : 0;
  CString name = properties->getProperty(u"ServerName");
  if (name.GetLength() == 0) name = properties->getProperty(u"TunnelHost");
  m_sServerName = name;
  return m_iTransport ? m_iTransport->setProperties(properties) : 0;
}

// Returns 0 at once when a session is already open. A context left from a closed session is
// dropped so that the handshake starts fresh. On failure, m_bOpen stays 0 and Close shuts the
// transport.
int USSLSocket::Open() {
  U_SCOPE_LOG(80, kOpen);
  int result = 0;
  UException saved;
  try {
    resetError();
    m_iReadResult = 0;
    if (!m_iTransport->isOpened() && m_iTransport->Open() < 0)
      SSL_FAIL(-1, kOpen, u"%s", u"USSLSocket::Open() - m_iTransport->Open() error");
    if (!m_bOpen && hasContext()) dropContext();
    if (!hasContext()) {
      // The package takes a non-const name pointer, so the server name is copied into a buffer the
      // package may write to.
      std::u16string target(static_cast<LPCWSTR>(m_sServerName));
      const int r = PerformClientHandshake(&target[0], &m_hContext);
      if (r != 0) {
        setError(r, CString());
        SSL_FAIL(-1, kOpen, u"USSLSocket::Open() - PerformClientHandshake error (code=%d)", r);
      }
    } else {
      U_LOG(U_LOG_WARNING, kOpen, u"already has context");
    }
  }
  U_CATCH_BOUNDARY_RESULT(kOpen, u"USSLSocket::Open() - EXCEPTION", saved, result)
  m_bOpen = result == 0 ? 1 : 0;
  if (result < 0) Close();
  return result;
}

// The first call has no input context, so it creates the context in phContext and must ask to
// continue; its token is sent whole. On any failure, a partly built context is deleted before
// returning. PrepareBuffers runs outside the try, so its throw reaches Open's boundary.
int USSLSocket::PerformClientHandshake(SEC_WCHAR* targetName, CtxtHandle* phContext) {
  int result = 0;
  UException saved;
  try {
    U_LOG(U_LOG_DEBUG, kFirst, formatMessage(u"%1, %2", u"target server", CString(targetName)));
    OutToken out;
    ULONG attrs = 0;
    TimeStamp expiry{};
    SECURITY_STATUS status = g_sft->InitializeSecurityContextW(&m_hCredentials, nullptr, targetName, kContextReq, 0,
                                                               SECURITY_NATIVE_DREP, nullptr, 0, phContext, &out.desc,
                                                               &attrs, &expiry);
    if (status != SEC_I_CONTINUE_NEEDED)
      SSL_FAIL(status, kFirst, u"USSLSocket::PerformClientHandshake() -  Error %d returned by InitializeSecurityContext (1)\n",
               static_cast<int>(status));
    if (out.buffer.cbBuffer && out.buffer.pvBuffer) {
      const int n = m_iTransport->Write(static_cast<const BYTE*>(out.buffer.pvBuffer), 0,
                                        static_cast<int>(out.buffer.cbBuffer));
      if (n > 0) countEgressOut(static_cast<ULONGLONG>(n));
      if (n != static_cast<int>(out.buffer.cbBuffer))
        SSL_FAIL(-1, kFirst, u"%s", u"USSLSocket::PerformClientHandshake() - Error sending data to server (1)\n");
      U_LOG(U_LOG_DEBUG, kFirst, formatMessage(u"%1, %2", u"bytes of handshake data sent", n));
    }
  }
  U_CATCH_BOUNDARY_RESULT(kFirst, u"USSLSocket::PerformClientHandshake() - EXCEPTON", saved, result)
  if (result != 0) {
    if (phContext->dwLower != kNoHandle || phContext->dwUpper != kNoHandle) {
      g_sft->DeleteSecurityContext(phContext);
      phContext->dwLower = phContext->dwUpper = kNoHandle;
    }
    return result;
  }
  result = ClientHandshakeLoop(phContext, true);
  if (result == 0) PrepareBuffers();
  return result;
}

// Keeps received handshake bytes in a buffer of kHandshakeBuffer bytes, with cb as the count. Each
// round passes them as a TOKEN buffer next to an EMPTY one, which the package may mark EXTRA for
// bytes it did not consume. A doInitialRead of false lets the first round use bytes already held
// without reading.
int USSLSocket::ClientHandshakeLoop(CtxtHandle* phContext, bool doInitialRead, std::vector<BYTE>* initialInput) {
  int result = 0;
  SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
  bool ioFailed = false;
  UException saved;
  try {
    std::vector<BYTE> buffer(kHandshakeBuffer, 0);
    DWORD cb = 0;
    // Bytes handed in by DecryptHeld after a renegotiation request are used in place of a first
    // read and cleared from the caller's vector.
    if (initialInput && !initialInput->empty()) {
      // Encrypted bytes that followed a renegotiation request belong to its handshake.
      if (initialInput->size() > kHandshakeBuffer) SSL_FAIL(-1, kLoop, u"EXCEPTION - %s", u"run out of buffer");
      memcpy(buffer.data(), initialInput->data(), initialInput->size());
      cb = static_cast<DWORD>(initialInput->size());
      initialInput->clear();
    }
    bool doRead = doInitialRead;
    while (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE ||
           status == SEC_I_INCOMPLETE_CREDENTIALS) {
      // The transport is read only when nothing is held or the package needs more of a record;
      // otherwise the bytes left over from the last round go straight back in.
      if (cb == 0 || status == SEC_E_INCOMPLETE_MESSAGE) {
        if (doRead) {
          if (cb >= kHandshakeBuffer) SSL_FAIL(-1, kLoop, u"EXCEPTION - %s", u"run out of buffer");
          const DWORD start = GetTickCount();
          // Polls in 100 ms steps until kHandshakeWaitMs passes; the unsigned subtraction stays
          // right even when the tick count wraps.
          while (m_iTransport->isAvailable(100) == 0) {
            U_LOG(U_LOG_DEBUG, kLoop, u"waiting fo response");
            if (GetTickCount() - start > kHandshakeWaitMs)
              SSL_FAIL(-1, kLoop, u"%s", u"USSLSocket::ClientHandshakeLoop() - handshake waiting timeout\n");
          }
          // Appends after the bytes already held, so a record split across reads is rejoined.
          const int n = m_iTransport->Read(buffer.data() + cb, static_cast<int>(kHandshakeBuffer - cb));
          if (n < 0) {
            ioFailed = true;
            SSL_FAIL(-1, kLoop, u"%s", u"USSLSocket::ClientHandshakeLoop() - Error reading data from server\n");
          }
          if (n > 0) countIngressIn(static_cast<ULONGLONG>(n));
          U_LOG(U_LOG_DEBUG, kLoop, formatMessage(u"%1, %2", u"bytes of handshake data received", n));
          cb += static_cast<DWORD>(n);
        } else {
          doRead = true;
        }
      }
      SecBuffer inBuffers[2] = {{cb, SECBUFFER_TOKEN, buffer.data()}, {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBuffers};
      OutToken out;
      ULONG attrs = 0;
      TimeStamp expiry{};
      status = g_sft->InitializeSecurityContextW(&m_hCredentials, phContext, nullptr, kContextReq, 0,
                                                 SECURITY_NATIVE_DREP, &inDesc, 0, nullptr, &out.desc, &attrs, &expiry);
      // An output token is sent on success, on continue, and on a failure with extended error, so
      // the server also gets the package's answer to a failed handshake.
      if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED || (status < 0 && (attrs & ISC_RET_EXTENDED_ERROR))) {
        if (out.buffer.cbBuffer && out.buffer.pvBuffer) {
          const int n = m_iTransport->Write(static_cast<const BYTE*>(out.buffer.pvBuffer), 0,
                                            static_cast<int>(out.buffer.cbBuffer));
          if (n > 0) countEgressOut(static_cast<ULONGLONG>(n));
          // ioFailed marks a transport failure, so the result stays -1 instead of taking the
          // package status below.
          ioFailed = n < 0 || n != static_cast<int>(out.buffer.cbBuffer);
          if (ioFailed)
            SSL_FAIL(-1, kLoop, u"USSLSocket::ClientHandshakeLoop() - Error sending data to server (2) sent=%d\n", n);
          U_LOG(U_LOG_DEBUG, kLoop, formatMessage(u"%1, %2", u"bytes of handshake data sent", n));
        }
      }
      if (status == SEC_E_INCOMPLETE_MESSAGE) continue;
      if (status == SEC_E_OK) {
        U_LOG(U_LOG_INFO, kLoop, u"Handshake was successful");
        // On success, EXTRA bytes at the end of the buffer are application data that came with the
        // last flight; PrepareBuffers moves them into the raw input buffer.
        if (inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer) {
          m_amExtraData.assign(buffer.data() + cb - inBuffers[1].cbBuffer, buffer.data() + cb);
          U_LOG(U_LOG_DEBUG, kLoop,
                formatMessage(u"%1, %2", u"number of bytes of app data was bundled with handshake data",
                              static_cast<unsigned>(inBuffers[1].cbBuffer)));
        }
        PCCERT_CONTEXT cert = nullptr;
        // The certificate context is freed right after the handler's verdict, and a nonzero
        // verdict becomes the thrown code.
        SECURITY_STATUS q = g_sft->QueryContextAttributesW(phContext, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
        if (q != SEC_E_OK)
          SSL_FAIL(q, kLoop,
                   u"USSLSocket::ClientHandshakeLoop() - Error 0x%x returned by QueryContextAttributesW(SERVER_CERTIFICATE)\n",
                   static_cast<unsigned>(q));
        const int verdict = uEventHandlerVerifySSLCert(m_pEventHandler, m_sServerName, cert);
        CertFreeCertificateContext(cert);
        if (verdict != 0)
          SSL_FAIL(verdict, kLoop, u"%s", u"USSLSocket::ClientHandshakeLoop() - Certificate was not validated\n");
        break;
      }
      if (status == SEC_E_ALGORITHM_MISMATCH)
        U_LOG(U_LOG_ERROR, kLoop,
              u"- Error SEC_E_ALGORITHM_MISMATCH returned by InitializeSecurityContext: The client and server cannot "
              u"communicate, because they do not possess a common algorithm.");
      if (status < 0)
        SSL_FAIL(status, kLoop, u"USSLSocket::ClientHandshakeLoop() - Error 0x%x returned by InitializeSecurityContext (2)\n",
                 static_cast<unsigned>(status));
      // The server asked for a client certificate: the same input is offered again with the new
      // credentials and no read, and cb is kept because continue skips the reset below.
      if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
        GetNewClientCredentials();
        doRead = false;
        status = SEC_I_CONTINUE_NEEDED;
        continue;
      }
      // Moves the unconsumed tail to the front; for example, with cb of 1000 and 200 extra bytes,
      // bytes 800 to 999 move to 0 and cb becomes 200.
      if (inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer) {
        memmove(buffer.data(), buffer.data() + cb - inBuffers[1].cbBuffer, inBuffers[1].cbBuffer);
        cb = inBuffers[1].cbBuffer;
      } else {
        cb = 0;
      }
    }
    result = static_cast<int>(status);
  }
  U_CATCH_BOUNDARY_RESULT(kLoop, u"USSLSocket::ClientHandshakeLoop() - EXCEPTION", saved, result)
  if (saved.isFilled() && result < 0 && (phContext->dwLower != kNoHandle || phContext->dwUpper != kNoHandle)) {
    g_sft->DeleteSecurityContext(phContext);
    phContext->dwLower = phContext->dwUpper = kNoHandle;
  }
  // Failures of the loop's own other than a read or write (the wait's time-out, a full buffer)
  // report the package's last status: a time-out before the first answer gives
  // SEC_I_CONTINUE_NEEDED, which is no success either.
  if (saved.isFilled() && result == -1 && !ioFailed) result = static_cast<int>(status);
  return result;
}

// Tried once per session, because Close resets m_bClientCertTried. The event handler picks from
// the local machine store when the process runs as LocalSystem, and from the current user's store
// otherwise. Failures are only logged: the loop goes on with the old credentials, and the flag
// stays false.
void USSLSocket::GetNewClientCredentials() {
  if (m_bClientCertTried) return;
  UException saved;
  SecPkgContext_IssuerListInfoEx issuers{};
  PCCERT_CONTEXT chosen = nullptr;
  try {
    if (!hasContext()) SSL_FAIL(-1, kClientCert, u"EXCEPTION - %s", u"Invalid context handle\n");
    SECURITY_STATUS status = g_sft->QueryContextAttributesW(&m_hContext, SECPKG_ATTR_ISSUER_LIST_EX, &issuers);
    if (status != SEC_E_OK)
      SSL_FAIL(status, kClientCert, u"USSLSocket::GetNewClientCredentials() - Error 0x%x querying issuer list info\n",
               static_cast<unsigned>(status));
    const DWORD location = IsProcessLocalSystem() ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
    const int r = uEventHandlerSelectClientCert(m_pEventHandler, m_sServerName, &issuers, location, &chosen);
    U_LOG(U_LOG_INFO, kClientCert,
          formatMessage(u"%1, %2, %3", u"uEventHandlerSelectClientCert return", r, static_cast<const void*>(chosen)));
    if (r == 0 && chosen) {
      m_credentials.dwFlags &= ~SCH_CRED_NO_DEFAULT_CREDS;
      m_credentials.cCreds = 1;
      m_credentials.paCred = &chosen;
    } else {
      m_credentials.dwFlags |= SCH_CRED_NO_DEFAULT_CREDS;
      m_credentials.cCreds = 0;
      m_credentials.paCred = nullptr;
    }
    CredHandle fresh;
    TimeStamp expiry{};
    status = g_sft->AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                              nullptr, &m_credentials, nullptr, nullptr, &fresh, &expiry);
    // paCred points at the local chosen, which is freed on return, so it is cleared as soon as the
    // acquisition has used it.
    m_credentials.cCreds = 0;
    m_credentials.paCred = nullptr;
    if (status != SEC_E_OK)
      SSL_FAIL(status, kClientCert,
               u"USSLSocket::GetNewClientCredentials() - Error 0x%x returned by AcquireCredentialsHandle\n",
               static_cast<unsigned>(status));
    // The old handle is freed only after the new one is acquired, so a failure leaves working
    // credentials in place.
    g_sft->FreeCredentialsHandle(&m_hCredentials);
    m_hCredentials = fresh;
    U_LOG(U_LOG_INFO, kClientCert, u"new schannel credential created");
    m_bClientCertTried = true;
  }
  U_CATCH_BOUNDARY(kClientCert, u"USSLSocket::GetNewClientCredentials() - EXCEPTION", saved)
  if (issuers.aIssuers) g_sft->FreeContextBuffer(issuers.aIssuers);
  if (chosen) CertFreeCertificateContext(chosen);
}

// The write buffer holds exactly one record; with sizes of 5, 16384 and 36, s is 16425. The raw
// input buffer also fits any held extra data, and the plaintext buffer starts at 0x10000 bytes.
// All counts are reset, so this runs only between sessions or after a handshake.
void USSLSocket::PrepareBuffers() {
  SECURITY_STATUS status = g_sft->QueryContextAttributesW(&m_hContext, SECPKG_ATTR_STREAM_SIZES, &m_streamSizes);
  if (status != SEC_E_OK)
    SSL_FAIL(status, kPrepare, u"USSLSocket::PrepareBuffers() - Error 0x%x reading SECPKG_ATTR_STREAM_SIZES\n",
             static_cast<unsigned>(status));
  U_LOG(U_LOG_DEBUG, kPrepare,
        formatMessage(u"Header: %1, Trailer: %2, MaxMessage: %3", m_streamSizes.cbHeader, m_streamSizes.cbTrailer,
                      m_streamSizes.cbMaximumMessage));
  const size_t s = static_cast<size_t>(m_streamSizes.cbHeader) + m_streamSizes.cbTrailer + m_streamSizes.cbMaximumMessage;
  m_amWriteBuffer.assign(s, 0);
  m_amRawInputBuffer.assign(std::max(s, m_amExtraData.size()), 0);
  m_amDecryptedBuffer.assign(0x10000, 0);
  m_cbEncrypted = 0;
  m_cbDecrypted = 0;
  m_decryptedAt = 0;
  if (!m_amExtraData.empty()) {
    memcpy(m_amRawInputBuffer.data(), m_amExtraData.data(), m_amExtraData.size());
    m_cbEncrypted = m_amExtraData.size();
    m_amExtraData.clear();
  }
}

// Returns -1 when not open, -2 without a context, and 0 for a length of 0 or less. Data up to one
// maximum message goes out as one record in one transport write; longer data is encrypted chunk by
// chunk into m_collect and sent in a single write, so a failure leaves no partial record behind.
int USSLSocket::Write(const BYTE* data, int offset, int length) {
  if (!m_bOpen) {
    U_LOG(U_LOG_ERROR, kWrite, u"is not open");
    return -1;
  }
  if (!hasContext()) {
    U_LOG(U_LOG_ERROR, kWrite, u"can not write\n");
    return -2;
  }
  if (length <= 0) return 0;
  int result = length;
  UException saved;
  try {
    const size_t m = m_streamSizes.cbMaximumMessage;
    const bool collect = static_cast<size_t>(length) > m;
    m_collect.clear();
    // The reserve allows one-eighth extra for headers and trailers; for example, 40000 bytes
    // reserve 45000.
    if (collect) m_collect.reserve(static_cast<size_t>(length) + static_cast<size_t>(length) / 8);
    const BYTE* p = data + offset;
    size_t remaining = static_cast<size_t>(length);
    while (remaining) {
      const size_t n = std::min(remaining, m);
      BYTE* start = m_amWriteBuffer.data();
      memcpy(start + m_streamSizes.cbHeader, p, n);
      SecBuffer buffers[4] = {{m_streamSizes.cbHeader, SECBUFFER_STREAM_HEADER, start},
                              {static_cast<ULONG>(n), SECBUFFER_DATA, start + m_streamSizes.cbHeader},
                              {m_streamSizes.cbTrailer, SECBUFFER_STREAM_TRAILER, start + m_streamSizes.cbHeader + n},
                              {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
      SECURITY_STATUS status = g_sft->EncryptMessage(&m_hContext, 0, &desc, 0);
      if (status != SEC_E_OK) {
        setError(status, CString());
        SSL_FAIL(status, kWrite, u"EXCEPTION - %s, %ld", u"EncryptMessage() returned error", static_cast<long>(status));
      }
      // The record length uses the sizes the package wrote back into the buffers, not the stream
      // sizes.
      const size_t record = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
      if (!collect) {
        const int w = m_iTransport->Write(start, 0, static_cast<int>(record));
        if (w > 0) countEgressOut(static_cast<ULONGLONG>(w));
        if (w < 0 || static_cast<size_t>(w) != record)
          SSL_FAIL(-1, kWrite, u"EXCEPTION - %s, %d, %d",
                   u"Error sending data to server, sent less bytes than requested(3) (error, sent)", WSAGetLastError(), w);
      } else {
        m_collect.insert(m_collect.end(), start, start + record);
      }
      // Egress-in counts plaintext and egress-out counts the encrypted bytes the transport took.
      countEgressIn(n);
      p += n;
      remaining -= n;
    }
    if (!m_collect.empty()) {
      const int w = m_iTransport->Write(m_collect.data(), 0, static_cast<int>(m_collect.size()));
      if (w > 0) countEgressOut(static_cast<ULONGLONG>(w));
      if (w < 0 || static_cast<size_t>(w) != m_collect.size())
        SSL_FAIL(-1, kWrite, u"EXCEPTION - %s, %d, %d",
                 u"Error sending data to server, sent less bytes than requested(3) (error, sent)", WSAGetLastError(), w);
    }
  }
  U_CATCH_BOUNDARY_RESULT(kWrite, u"USSLSocket::Write::EXCEPTION!!!", saved, result)
  if (saved.isFilled() && saved.getErrorCode() == 0) result = length;
  if (result != length) return -1;
  m_sent += static_cast<ULONGLONG>(length);
  return length;
}

// The plaintext window is [m_decryptedAt, m_decryptedAt + m_cbDecrypted). For example, in a buffer
// of 65536 bytes with 500 held at 1000, adding 65200 first moves the 500 bytes to 0; 500 + 65200
// is still at least 65536, so the buffer grows by 65700 - 65536 + 100 = 264 bytes to 65800.
void USSLSocket::appendDecrypted(const BYTE* data, size_t size) {
  U_LOG(U_LOG_DEBUG, kReadTo, formatMessage(u"%1, %2", u"Decrypted bytes", static_cast<unsigned>(size)));
  if (size == 0) return;
  // Read bytes in front go first; the buffer grows only when what waits does not fit.
  if (m_decryptedAt + m_cbDecrypted + size > m_amDecryptedBuffer.size() && m_decryptedAt) {
    memmove(m_amDecryptedBuffer.data(), m_amDecryptedBuffer.data() + m_decryptedAt, m_cbDecrypted);
    m_decryptedAt = 0;
  }
  if (m_cbDecrypted + size >= m_amDecryptedBuffer.size()) {
    const size_t grown = m_amDecryptedBuffer.size() + (m_cbDecrypted + size - m_amDecryptedBuffer.size() + 100);
    m_amDecryptedBuffer.resize(grown);
    U_LOG(U_LOG_INFO, kReadTo, formatMessage(u"%1, %2", u"expand buffer for decrypted data, new size",
                                             static_cast<unsigned>(grown)));
  }
  memcpy(m_amDecryptedBuffer.data() + m_decryptedAt + m_cbDecrypted, data, size);
  m_cbDecrypted += size;
}

// Returns the plaintext bytes held, -1 on a failure, -2 once the session has ended, or the
// transport's negative read result. That result is kept in m_iReadResult, so later calls stop
// reading but still decrypt held bytes before reporting it.
int USSLSocket::ReadToBuffer() {
  if (!m_bOpen) {
    U_LOG(U_LOG_ERROR, kReadTo, u"is not open");
    return -1;
  }
  if (!hasContext()) return -2;
  // Records already held (the server's last handshake flight, what followed a renegotiation)
  // are decrypted before the transport is read: a blocking read would wait for bytes the server
  // may never send while it waits for an answer to what it sent.
  if (m_cbEncrypted && m_cbDecrypted == 0) {
    if (DecryptHeld() < 0) return -1;
    // A session ended by the server's close notify has no context; with no plaintext, it reports
    // -2 without touching the transport.
    if (m_cbDecrypted || !hasContext()) return m_cbDecrypted ? static_cast<int>(m_cbDecrypted) : -2;
  }
  int readResult = 0;
  if (m_iReadResult == 0) {
    const size_t room = m_amRawInputBuffer.size() - m_cbEncrypted;
    // Reads only into the room after the held encrypted bytes, so a partial record is completed in
    // place.
    const int n = room ? m_iTransport->Read(m_amRawInputBuffer.data() + m_cbEncrypted, static_cast<int>(room)) : 0;
    if (n < 0) {
      U_LOG(U_LOG_DEBUG, kReadTo, formatMessage(u"%1, %2", u"no more data from server, encrypted bytes in buffer",
                                                static_cast<unsigned>(m_cbEncrypted)));
      m_iReadResult = n;
      readResult = n;
    } else {
      if (n > 0) countIngressIn(static_cast<ULONGLONG>(n));
      U_LOG(U_LOG_DEBUG, kReadTo, formatMessage(u"%1, %2", u"bytes of (encrypted) application data received", n));
      m_cbEncrypted += static_cast<size_t>(n);
    }
  } else {
    readResult = m_iReadResult;
  }
  if (DecryptHeld() < 0) return -1;
  if (readResult < 0) return readResult;
  if (!hasContext() && m_cbDecrypted == 0) return -2;
  return static_cast<int>(m_cbDecrypted);
}

// Decrypts the held records one at a time: plaintext goes to the window, and an EXTRA buffer
// becomes the new start of m_amRawInputBuffer. SEC_E_INCOMPLETE_MESSAGE keeps the bytes for the
// next read. Returns 0, or -1 after recording the error.
int USSLSocket::DecryptHeld() {
  while (hasContext()) {
    SecBuffer buffers[4] = {{static_cast<ULONG>(m_cbEncrypted), SECBUFFER_DATA, m_amRawInputBuffer.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    SECURITY_STATUS status = g_sft->DecryptMessage(&m_hContext, &desc, 0, nullptr);
    if (status == SEC_E_OK || status == SEC_I_RENEGOTIATE) {
      PSecBuffer dataBuffer = nullptr, extraBuffer = nullptr;
      for (int i = 1; i < 4; ++i) {
        if (!dataBuffer && buffers[i].BufferType == SECBUFFER_DATA) dataBuffer = &buffers[i];
        if (!extraBuffer && buffers[i].BufferType == SECBUFFER_EXTRA) extraBuffer = &buffers[i];
      }
      if (dataBuffer) appendDecrypted(static_cast<const BYTE*>(dataBuffer->pvBuffer), dataBuffer->cbBuffer);
      if (extraBuffer) {
        if (m_amRawInputBuffer.size() < extraBuffer->cbBuffer)
          SSL_FAIL(-1, kReadTo, u"EXCEPTION - %s, %lu, %lu", u"m_amRawInputBuffer.getSize() < pExtraBuffer->cbBuffer",
                   static_cast<unsigned long>(m_amRawInputBuffer.size()),
                   static_cast<unsigned long>(extraBuffer->cbBuffer));
        memmove(m_amRawInputBuffer.data(), extraBuffer->pvBuffer, extraBuffer->cbBuffer);
        m_cbEncrypted = extraBuffer->cbBuffer;
      } else {
        m_cbEncrypted = 0;
      }
      if (status == SEC_E_OK) {
        const size_t free = m_amDecryptedBuffer.size() - m_decryptedAt - m_cbDecrypted;
        // Goes on only while more encrypted bytes wait and the free plaintext room exceeds the
        // whole raw buffer, so the next record's plaintext fits without growing.
        if (m_cbEncrypted && free > m_amRawInputBuffer.size()) continue;
        break;
      }
      U_LOG(U_LOG_INFO, kReadTo, u"Server requested renegotiation!");
      // The encrypted bytes after the request are the handshake's; what was decrypted stays.
      std::vector<BYTE> following(m_amRawInputBuffer.begin(), m_amRawInputBuffer.begin() + static_cast<long>(m_cbEncrypted));
      m_cbEncrypted = 0;
      const int r = ClientHandshakeLoop(&m_hContext, false, &following);
      if (r != 0) {
        setError(r, CString());
        U_LOG(U_LOG_ERROR, kReadTo, formatMessage(u"%1, %2", u"ClientHandshakeLoop error", r));
        return -1;
      }
      // PrepareBuffers reallocates the plaintext buffer, so plaintext that is not yet read is
      // copied out and appended again afterwards.
      std::vector<BYTE> waiting(m_amDecryptedBuffer.begin() + static_cast<long>(m_decryptedAt),
                                m_amDecryptedBuffer.begin() + static_cast<long>(m_decryptedAt + m_cbDecrypted));
      PrepareBuffers();
      appendDecrypted(waiting.data(), waiting.size());
      // Data the server sent during the handshake waits in the package: go on decrypting.
      continue;
    }
    if (status == SEC_I_CONTEXT_EXPIRED) {
      U_LOG(U_LOG_INFO, kReadTo, u"Server signaled end of the session");
      // The close notify is answered and the transport is closed; dropping the context ends the
      // loop, so later reads return -2.
      DisconnectFromServer();
      m_cbEncrypted = 0;
      break;
    }
    if (status == SEC_E_INCOMPLETE_MESSAGE) break;
    U_LOG(U_LOG_WARNING, kReadTo, formatMessage(u"%1, %2", u" Error returned by DecryptMessage", static_cast<long>(status)));
    setError(status, CString());
    return -1;
  }
  return 0;
}

// Serves plaintext from the window and refills it only when it is empty, returning ReadToBuffer's
// code if it stays empty. A negative length copies nothing. For example, with 100 bytes held,
// reads of 60 give 60 and then 40, after which m_decryptedAt returns to 0.
int USSLSocket::Read(BYTE* buffer, int length) {
  int result = 0;
  UException saved;
  try {
    if (m_cbDecrypted == 0) {
      const int r = ReadToBuffer();
      if (m_cbDecrypted == 0) return r;
    }
    const size_t n = std::min(m_cbDecrypted, static_cast<size_t>(std::max(length, 0)));
    memcpy(buffer, m_amDecryptedBuffer.data() + m_decryptedAt, n);
    m_cbDecrypted -= n;
    m_decryptedAt = m_cbDecrypted ? m_decryptedAt + n : 0;
    m_received += n;
    countIngressOut(n);
    result = static_cast<int>(n);
    if (result > length) {
      U_LOG(U_LOG_ERROR, kRead, formatMessage(u"%1, %2, %3", u"we read more than we were asked to", result, length));
      result = -1;
    }
  }
  U_CATCH_BOUNDARY_RESULT(kRead, u"USSLSocket::Read:EXCEPTION!!!!", saved, result)
  return result;
}

// Returns -1 when not open and 1 when plaintext waits; otherwise it decrypts held records first,
// because the transport will not signal bytes it has already delivered.
int USSLSocket::isAvailable(DWORD waitMs) {
  if (!m_bOpen) {
    U_LOG(U_LOG_INFO, u"USSLSocket::isAvailable", u"is not opened");
    return -1;
  }
  if (m_cbDecrypted > 0) return 1;
  // Whole records already held count: the socket has nothing more to report for them. A
  // failure or the server's close notify among them is there for the next Read to report.
  try {
    // A failed decryption, new plaintext or an ended session all report 1, so that the next Read
    // returns what happened.
    if (m_cbEncrypted && hasContext() && (DecryptHeld() < 0 || m_cbDecrypted > 0 || !hasContext())) return 1;
  } catch (const UException&) {
    return 1;
  }
  return m_iTransport->isAvailable(waitMs);
}

// Sends a close notify at most once per context: the control token switches the context to
// shutdown, and the next InitializeSecurityContext call produces the token, which must be written
// whole. Returns 0 or the caught error code, and leaves the transport open.
int USSLSocket::SendCloseNotify() {
  int result = 0;
  UException saved;
  OutToken out;
  try {
    if (hasContext() && !m_bCloseNotifySent) {
      m_bCloseNotifySent = true;
      DWORD kind = SCHANNEL_SHUTDOWN;
      SecBuffer control{sizeof(kind), SECBUFFER_TOKEN, &kind};
      SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
      SECURITY_STATUS status = g_sft->ApplyControlToken(&m_hContext, &controlDesc);
      if (status < 0)
        SSL_FAIL(status, kDisconnect, u"USSLSocket::DisconnectFromServer()  - Error 0x%x returned by ApplyControlToken",
                 static_cast<unsigned>(status));
      ULONG attrs = 0;
      TimeStamp expiry{};
      status = g_sft->InitializeSecurityContextW(&m_hCredentials, &m_hContext, nullptr, kContextReq, 0,
                                                 SECURITY_NATIVE_DREP, nullptr, 0, &m_hContext, &out.desc, &attrs,
                                                 &expiry);
      if (status < 0)
        SSL_FAIL(status, kDisconnect,
                 u"USSLSocket::DisconnectFromServer()  - Error 0x%x returned by InitializeSecurityContext",
                 static_cast<unsigned>(status));
      if (!out.buffer.pvBuffer || out.buffer.cbBuffer == 0)
        SSL_FAIL(-1, kDisconnect, u"%s", u"USSLSocket::DisconnectFromServer()  - pbMessage is empty");
      const int n = m_iTransport->Write(static_cast<const BYTE*>(out.buffer.pvBuffer), 0,
                                        static_cast<int>(out.buffer.cbBuffer));
      if (n > 0) countEgressOut(static_cast<ULONGLONG>(n));
      if (n != static_cast<int>(out.buffer.cbBuffer))
        SSL_FAIL(-1, kDisconnect, u"USSLSocket::DisconnectFromServer()  - Error %d sending close notify", n);
      U_LOG(U_LOG_DEBUG, kDisconnect, formatMessage(u"%1, %2", u"Sending Close Notify, bytes sent", n));
    }
  }
  U_CATCH_BOUNDARY_RESULT(kDisconnect, u"USSLSocket::DisconnectFromServer() - EXCEPTION", saved, result)
  return result;
}

// The transport is closed and the context dropped whatever the close notify's result.
int USSLSocket::DisconnectFromServer() {
  const int result = SendCloseNotify();
  m_iTransport->Close();
  if (hasContext()) dropContext();
  return result;
}

int USSLSocket::shutdown(int how) {
  U_LOG(U_LOG_DEBUG, u"USSLSocket::shutdown", formatMessage(u"enter (a_how, this) %1, %2", how, static_cast<const void*>(this)));
  // Closing only our sending side keeps the session for what the server still sends: its
  // records are decrypted until its own close notify.
  if (how == 1) SendCloseNotify();
  // A full shutdown also closes the transport before the shutdown is passed on; other values of
  // how are only passed on.
  if (how == 2) DisconnectFromServer();
  const int r = m_iTransport->shutdown(how);
  U_LOG(U_LOG_DEBUG, u"USSLSocket::shutdown", formatMessage(u"exit (this) %1", static_cast<const void*>(this)));
  return r;
}

// Keeps the context: the next Open drops it because m_bOpen is 0, and the destructor frees it.
// Clearing m_bClientCertTried lets the next session ask for a client certificate again.
int USSLSocket::Close() {
  U_LOG(U_LOG_DEBUG, u"USSLSocket::Close", u"enter");
  m_bOpen = 0;
  m_bClientCertTried = false;
  if (m_iTransport) m_iTransport->Close();
  U_LOG(U_LOG_DEBUG, u"USSLSocket::Close", u"exit");
  return 0;
}
