// The certificate library's private keys and signatures: acquiring a certificate's key and
// signing with it through the CryptoAPI providers or CNG.
#include "platform/windows.h"

#include "base/exception.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "platform/cng.h"
#include "servicehost/cert_info.h"

namespace {

// Typed here because the class keeps this entry point as an untyped FARPROC. Its last three
// out-parameters fill the key handle, the key spec and the caller-free flag, which GetPrivateKey
// points straight at the fields of PrivateKey.
typedef BOOL(WINAPI* PFN_CryptAcquireCertificatePrivateKey)(PCCERT_CONTEXT, DWORD, void*,
                                                            HCRYPTPROV_OR_NCRYPT_KEY_HANDLE*, DWORD*, BOOL*);
// These follow NHash's order of calls: open the provider, read the object and hash lengths, create
// the hash, hash the data, finish, destroy the hash, close the provider.
typedef NTSTATUS(WINAPI* PFN_BCryptOpenAlgorithmProvider)(BCRYPT_ALG_HANDLE*, LPCWSTR, LPCWSTR, ULONG);
typedef NTSTATUS(WINAPI* PFN_BCryptCloseAlgorithmProvider)(BCRYPT_ALG_HANDLE, ULONG);
typedef NTSTATUS(WINAPI* PFN_BCryptGetProperty)(BCRYPT_HANDLE, LPCWSTR, PUCHAR, ULONG, ULONG*, ULONG);
typedef NTSTATUS(WINAPI* PFN_BCryptCreateHash)(BCRYPT_ALG_HANDLE, BCRYPT_HASH_HANDLE*, PUCHAR, ULONG, PUCHAR, ULONG,
                                               ULONG);
typedef NTSTATUS(WINAPI* PFN_BCryptHashData)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
typedef NTSTATUS(WINAPI* PFN_BCryptFinishHash)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
typedef NTSTATUS(WINAPI* PFN_BCryptDestroyHash)(BCRYPT_HASH_HANDLE);
// NCryptSignHash is called twice: first with a null output to learn the size, then to fill the
// buffer.
typedef SECURITY_STATUS(WINAPI* PFN_NCryptSignHash)(NCRYPT_KEY_HANDLE, void*, PBYTE, DWORD, PBYTE, DWORD, DWORD*,
                                                    DWORD);
typedef SECURITY_STATUS(WINAPI* PFN_NCryptFreeObject)(NCRYPT_HANDLE);

// Turns a bound FARPROC into a typed function pointer by way of void*. Every caller must pick the
// typedef that matches the entry point it holds.
template <class F>
F As(FARPROC p) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(p));
}

// No user interface, CNG keys allowed, and the key is compared with the certificate's public key.
// When that comparison fails, acquisition reports NTE_BAD_PUBLIC_KEY, which GetPrivateKey names in
// its message.
const DWORD kAcquireFlags =
    CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_SILENT_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG;

}  // namespace

// The source gives up its handle and its free flag, so its destructor's Release frees nothing. Its
// key spec and free function are left as they were, which does no harm because Release tests
// m_hKey first.
CCertInfo::PrivateKey::PrivateKey(PrivateKey&& other) noexcept
    : m_hKey(other.m_hKey),
      m_dwKeySpec(other.m_dwKeySpec),
      m_fCallerFree(other.m_fCallerFree),
      m_pfnNCryptFreeObject(other.m_pfnNCryptFreeObject) {
  other.m_hKey = 0;
  other.m_fCallerFree = FALSE;
}

// Frees only when a handle is held and acquisition said the caller must free it. CNG handles go
// through the NCryptFreeObject pointer copied at acquisition, and nothing is freed when that
// pointer is null; other handles go through CryptReleaseContext. Clearing both fields afterwards
// makes a second call, or the destructor after an explicit call, do nothing.
void CCertInfo::PrivateKey::Release() {
  if (m_hKey && m_fCallerFree) {
    if (IsCng()) {
      if (m_pfnNCryptFreeObject) As<PFN_NCryptFreeObject>(m_pfnNCryptFreeObject)(m_hKey);
    } else {
      CryptReleaseContext(m_hKey, 0);
    }
  }
  m_hKey = 0;
  m_fCallerFree = FALSE;
}

// NHash and NCryptSignHash call these pointers without testing each one, so this must hold before
// they run.
bool CCertInfo::IsCngUsable() const {
  return m_pfnBCryptOpenAlgorithmProvider && m_pfnBCryptCreateHash && m_pfnBCryptGetProperty && m_pfnBCryptHashData &&
         m_pfnBCryptFinishHash && m_pfnBCryptCloseAlgorithmProvider && m_pfnBCryptDestroyHash && m_pfnNCryptSignHash &&
         m_pfnNCryptFreeObject;
}

// The free function is copied into the key before acquisition, so the key can release a CNG handle
// by itself, including when a later throw here unwinds it.
CCertInfo::PrivateKey CCertInfo::GetPrivateKey(PCCERT_CONTEXT context) {
  static const WCHAR kName[] = u"CCertInfo::GetPrivateKey";
  auto acquire = As<PFN_CryptAcquireCertificatePrivateKey>(m_pfnCryptAcquireCertificatePrivateKey);
  if (!acquire) U_THROW(kName, u"%s crypt32 functions not loaded", kName);
  PrivateKey key;
  key.m_pfnNCryptFreeObject = m_pfnNCryptFreeObject;
  // On failure the handle is zeroed so that unwinding the throw frees nothing that was not
  // acquired.
  if (!acquire(context, kAcquireFlags, nullptr, &key.m_hKey, &key.m_dwKeySpec, &key.m_fCallerFree)) {
    const DWORD error = GetLastError();
    key.m_hKey = 0;
    U_THROW(kName, u"%s CryptAcquireCertificatePrivateKey failed with error 0x%x, %s", kName, error,
            error == static_cast<DWORD>(NTE_BAD_PUBLIC_KEY) ? u"Public Key doesn't match" : u"");
  }
  // The key being thrown away at this point is released by its destructor during unwinding, when
  // acquisition marked it caller-free.
  if (key.IsCng() && !IsCngUsable())
    U_THROW(kName,
            u"%s CryptAcquireCertificatePrivateKey returned NCrypt key. NCrypt isn't supported on current OS version",
            kName);
  return key;
}

// The key is acquired and released again at the end of the try block. Any failure gives FALSE
// after being logged: an unbound function, no key, a key that does not match the public key, or a
// CNG key without CNG.
BOOL CCertInfo::IsPrivateKeyPresent(PCCERT_CONTEXT context) {
  try {
    PrivateKey key = GetPrivateKey(context);
    U_LOG(U_LOG_INFO, u"CCertInfo::IsPrivateKeyPresent", u"GetPrivateKey succeeded: found private key.");
    return TRUE;
  } catch (...) {
    ULogCaught(__FILE__, __LINE__, u"CCertInfo::IsPrivateKeyPresent", u"CCertInfo::IsPrivateKeyPresent() - EXCEPTION");
  }
  return FALSE;
}

BOOL CCertInfo::SignHash(PCCERT_CONTEXT context, DWORD hashId, const UByteArray& data, UByteArray& signature) {
  static const WCHAR kFunction[] = u"CCertInfo::SignHash";
  if (!context) {
    U_LOG(U_LOG_ERROR, kFunction, u"Invalid parameters");
    return FALSE;
  }
  try {
    PrivateKey key = GetPrivateKey(context);  // released on every path
    BOOL ok;
    // A CryptoAPI key only supports hash identifier 0, which means MD5. Any other identifier
    // throws, and the catch below logs it and returns FALSE.
    if (!key.IsCng()) {
      if (hashId != 0) U_THROW(kFunction, u"GetHashAlgId unexpected hash id (%d)", static_cast<int>(hashId));
      ok = CryptSignHash(key.Handle(), key.KeySpec(), CALG_MD5, data, signature);
      if (!ok) U_LOG(U_LOG_ERROR, kFunction, u"CryptSignHash failed");
    } else {
      if (!IsCngUsable()) {
        U_LOG(U_LOG_ERROR, kFunction,
              u"Found NCrypt key. NCrypt API is not supported on current OS version. Cannot proceed");
        return FALSE;
      }
      if (hashId != 0) U_THROW(kFunction, u"GetHashNAlgId unexpected hash id (%d)", static_cast<int>(hashId));
      // The CNG signature is handed back as NCrypt produced it; only CryptSignHash reverses its
      // bytes.
      ok = NCryptSignHash(key.Handle(), BCRYPT_MD5_ALGORITHM, data, signature);
      if (!ok) U_LOG(U_LOG_ERROR, kFunction, u"NCryptSignHash failed");
    }
    return ok;
  } catch (...) {
    ULogCaught(__FILE__, __LINE__, kFunction, u"CCertInfo::SignHash() - EXCEPTION");
  }
  return FALSE;
}

// Builds a hash object on the key's provider, hashes the data and signs it with a size query
// followed by a fill. After the hash object has been created, it is destroyed on every path.
BOOL CCertInfo::CryptSignHash(HCRYPTPROV provider, DWORD keySpec, ALG_ID algorithm, const UByteArray& data,
                              UByteArray& signature) {
  static const WCHAR kFunction[] = u"CCertInfo::CryptSignHash";
  HCRYPTHASH hash = 0;
  if (!CryptCreateHash(provider, algorithm, 0, 0, &hash)) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"CryptCreateHash failed: %1", static_cast<unsigned int>(GetLastError())));
    return FALSE;
  }
  BOOL ok = FALSE;
  DWORD size = 0;
  UByteArray raw;
  // The comma expression in the second branch sizes raw between the size query and the signing
  // call, so the second call has room to write.
  if (!CryptHashData(hash, data.GetData(), static_cast<DWORD>(data.GetSize()), 0)) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"CryptHashData failed: %1", static_cast<unsigned int>(GetLastError())));
  } else if (!CryptSignHashW(hash, keySpec, nullptr, 0, nullptr, &size) ||
             (raw.SetSize(static_cast<int>(size)), !CryptSignHashW(hash, keySpec, nullptr, 0, raw.GetData(), &size))) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"CryptSignHash failed: %1", static_cast<unsigned int>(GetLastError())));
  } else {
    // The provider's signature is least significant byte first.
    signature.SetSize(static_cast<int>(size));
    // Example: raw {0x01, 0x02, 0x03} becomes signature {0x03, 0x02, 0x01}.
    for (DWORD i = 0; i < size; ++i) signature[static_cast<int>(i)] = raw[static_cast<int>(size - 1 - i)];
    ok = TRUE;
  }
  CryptDestroyHash(hash);
  return ok;
}

// Returns FALSE without logging when CNG is not usable. Otherwise the hash object lives in a
// buffer of BCRYPT_OBJECT_LENGTH bytes that the caller supplies; object is declared ahead of the
// cleanup at the end, so it outlives destroy(hash).
BOOL CCertInfo::NHash(const UByteArray& data, UByteArray& digest, LPCWSTR algorithmName) {
  static const WCHAR kFunction[] = u"CCertInfo::NHash";
  if (!IsCngUsable()) return FALSE;
  auto open = As<PFN_BCryptOpenAlgorithmProvider>(m_pfnBCryptOpenAlgorithmProvider);
  auto close = As<PFN_BCryptCloseAlgorithmProvider>(m_pfnBCryptCloseAlgorithmProvider);
  auto getProperty = As<PFN_BCryptGetProperty>(m_pfnBCryptGetProperty);
  auto create = As<PFN_BCryptCreateHash>(m_pfnBCryptCreateHash);
  auto hashData = As<PFN_BCryptHashData>(m_pfnBCryptHashData);
  auto finish = As<PFN_BCryptFinishHash>(m_pfnBCryptFinishHash);
  auto destroy = As<PFN_BCryptDestroyHash>(m_pfnBCryptDestroyHash);
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  UByteArray object;
  BOOL ok = FALSE;
  NTSTATUS status = open(&alg, algorithmName, nullptr, 0);
  DWORD objectLength = 0, digestLength = 0;
  ULONG got = 0;
  if (!BCRYPT_SUCCESS(status)) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"BCryptOpenAlgorithmProvider failed: %1", static_cast<int>(status)));
  } else if (!BCRYPT_SUCCESS(status = getProperty(alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                                                  sizeof objectLength, &got, 0)) ||
             !BCRYPT_SUCCESS(status = getProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&digestLength),
                                                  sizeof digestLength, &got, 0))) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"BCryptGetProperty failed: %1", static_cast<int>(status)));
  } else {
    object.SetSize(static_cast<int>(objectLength));
    // The digest is sized from BCRYPT_HASH_LENGTH, which is 16 bytes for MD5.
    digest.SetSize(static_cast<int>(digestLength));
    if (!BCRYPT_SUCCESS(status = create(alg, &hash, object.GetData(), objectLength, nullptr, 0, 0))) {
      U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"BCryptCreateHash failed: %1", static_cast<int>(status)));
      // Reset so that the cleanup below does not destroy a handle that was never created.
      hash = nullptr;
    } else if (!BCRYPT_SUCCESS(status = hashData(hash, const_cast<PUCHAR>(data.GetData()),
                                                 static_cast<ULONG>(data.GetSize()), 0))) {
      U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"BCryptHashData failed: %1", static_cast<int>(status)));
    } else if (!BCRYPT_SUCCESS(status = finish(hash, digest.GetData(), digestLength, 0))) {
      U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"BCryptFinishHash failed: %1", static_cast<int>(status)));
    } else {
      ok = TRUE;
    }
  }
  // The hash is destroyed before its algorithm provider is closed.
  if (hash) destroy(hash);
  if (alg) close(alg, 0);
  return ok;
}

// Hashes the data with NHash under the same algorithm name, then signs the digest with PKCS #1
// padding that names that algorithm.
BOOL CCertInfo::NCryptSignHash(NCRYPT_KEY_HANDLE key, LPCWSTR algorithmName, const UByteArray& data,
                               UByteArray& signature) {
  static const WCHAR kFunction[] = u"CCertInfo::NCryptSignHash";
  UByteArray digest;
  if (!NHash(data, digest, algorithmName)) {
    U_LOG(U_LOG_ERROR, kFunction, u"NHash failed");
    return FALSE;
  }
  // No null test is needed here: NHash returned TRUE, so IsCngUsable held and this pointer is
  // bound.
  auto sign = As<PFN_NCryptSignHash>(m_pfnNCryptSignHash);
  BCRYPT_PKCS1_PADDING_INFO padding{algorithmName};
  DWORD size = 0;
  SECURITY_STATUS status =
      sign(key, &padding, digest.GetData(), static_cast<DWORD>(digest.GetSize()), nullptr, 0, &size, BCRYPT_PAD_PKCS1);
  if (status == ERROR_SUCCESS) {
    signature.SetSize(static_cast<int>(size));
    status = sign(key, &padding, digest.GetData(), static_cast<DWORD>(digest.GetSize()), signature.GetData(), size,
                  &size, BCRYPT_PAD_PKCS1);
  }
  if (status != ERROR_SUCCESS) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"NCryptSignHash failed: %1", static_cast<int>(status)));
    // Emptied so the caller never sees a buffer that was sized but not filled.
    signature.SetSize(0);
    return FALSE;
  }
  // Shrinks to the length the second call reports writing.
  signature.SetSize(static_cast<int>(size));
  return TRUE;
}
