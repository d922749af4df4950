// Certificate stores: system stores kept as folders of PEM files, and the read-only stores of
// a signed message's certificates.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/accounts.h"
#include "platform/crypto/cert_private_key.h"
#include "platform/crypto/crypt_internal.h"
#include "platform/errors.h"
#include "platform/handle_table.h"
#include "platform/paths.h"
#include "platform/scoped_fd.h"
#include "platform/kernel/syserror.h"
#include "platform/utf.h"

namespace vemto_platform {

namespace {

// ValidStoreName rejects a name as soon as its folded folder name would pass this many characters,
// so a folder name has at most 64.
const size_t kMaxStoreName = 64;

// The store behind one handle. mu guards certs while they are searched or changed. readOnly starts
// true, so the stores of NewMemoryStore refuse additions.
struct CertStore {
  std::mutex mu;
  std::vector<PCCERT_CONTEXT> certs;  // each holds one reference
  std::string dir;                    // a system store's folder; empty for a memory store
  DWORD location = 0;                 // a system store's CERT_SYSTEM_STORE_ location
  bool readOnly = true;

  // Runs when the last shared_ptr is dropped, which may come after CertCloseStore while a call
  // still holds the store from StoreFor.
  ~CertStore() {
    for (PCCERT_CONTEXT c : certs) CertFreeCertificateContext(c);
  }
};

HandleTable<CertStore, HCERTSTORE>& Stores() {
  // The table is never destroyed, so handles can still be looked up while static objects are torn
  // down at exit.
  static auto* table = new HandleTable<CertStore, HCERTSTORE>;
  return *table;
}

std::shared_ptr<CertStore> StoreFor(HCERTSTORE handle) {
  // The shared_ptr keeps the store alive for the caller's whole call, even if another thread
  // closes the handle meanwhile.
  std::shared_ptr<CertStore> store = Stores().Find(handle);
  if (!store) SetLastError(ERROR_INVALID_HANDLE);
  return store;
}

// A store's folder, never through a link: -1 with errno set (ELOOP or ENOTDIR for a link).
int OpenStoreFolder(const std::string& dir) {
  // O_DIRECTORY makes the open fail on anything that is not a folder, and O_NOFOLLOW makes it fail
  // on a link.
  return RetryOnEintr([&] { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
}

// Certificates of the PEM files of a folder, in the order of their file names. Neither the
// folder nor a file in it is read through a link: trust rests on who may write there.
std::vector<Bytes> ReadStoreFolder(const std::string& dir) {
  ScopedFd dirFd(OpenStoreFolder(dir));
  if (!dirFd) return {};
  std::vector<std::string> names;
  // fdopendir takes over the descriptor it is given and closedir closes it. The dup keeps dirFd
  // open for the openat calls below.
  if (DIR* d = fdopendir(dup(dirFd.get()))) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // Only names longer than ".pem" itself are taken, so a file named just ".pem" is skipped.
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pem") == 0) names.push_back(n);
    }
    closedir(d);
  }
  // Sorting gives a fixed byte order of names, independent of how readdir listed them.
  std::sort(names.begin(), names.end());
  std::vector<Bytes> out;
  for (const auto& n : names) {
    // Each file is opened relative to the already opened folder. O_NONBLOCK keeps the open of a
    // FIFO from waiting for a writer.
    ScopedFd fd(RetryOnEintr([&] { return openat(dirFd.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    struct stat st;
    // Only regular files are read. Sockets, FIFOs and devices are skipped, as are files that fail
    // to open.
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = RetryOnEintr([&] { return read(fd.get(), chunk, sizeof chunk); })) > 0) text.append(chunk, static_cast<size_t>(got));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    if (!bio) continue;
    // A file may hold several certificates. Reading stops at the first PEM block that fails, which
    // includes the normal end of the data.
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      unsigned char* p = nullptr;
      int len = i2d_X509(x, &p);
      if (len > 0) out.emplace_back(p, p + len);
      OPENSSL_free(p);
      X509_free(x);
    }
  }
  // The final failed PEM read leaves an error on OpenSSL's queue, and this clears it so later
  // callers do not see it.
  ERR_clear_error();
  return out;
}

bool ValidStoreName(const WCHAR* name, std::string* folder) {
  // Null, empty and dot-led names are refused, which rules out "." and "..".
  if (!name || !*name || *name == u'.') return false;
  std::string out;
  for (const WCHAR* p = name; *p; ++p) {
    WCHAR c = *p;
    bool ok = (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u' ' || c == u'-' || c == u'_' || c == u'.';
    // ASCII capitals are folded, so "Root" and "root" both map to the folder "root". Every other
    // character, '/' and non-ASCII included, fails the name.
    if (c >= u'A' && c <= u'Z') {
      c = static_cast<WCHAR>(c + 32);
      ok = true;
    }
    if (!ok || out.size() >= kMaxStoreName) return false;
    out += static_cast<char>(c);
  }
  *folder = out;
  return true;
}

// Writes a certificate into a store's folder as <sha1>.pem, through a new file renamed into place.
DWORD WriteStoreFile(const std::string& dir, PCCERT_CONTEXT context) {
  X509* x = CertContextX509(context);
  std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new(BIO_s_mem()), BIO_free);
  if (!x || !mem || PEM_write_bio_X509(mem.get(), x) != 1) return ERROR_NOT_ENOUGH_MEMORY;
  char* pem = nullptr;
  long n = BIO_get_mem_data(mem.get(), &pem);
  // The file name is the hex SHA-1 of the DER, so adding the same certificate again targets the
  // same file.
  const std::string path = dir + "/" + Sha1Hex(context->pbCertEncoded, context->cbCertEncoded) + ".pem";
  std::string tmp = path + ".XXXXXX";
  // The temporary file is made in the target folder so that rename moves it within one file system
  // and readers never see half a file. mkstemp creates it with mode 0600.
  ScopedFd fd(mkstemp(&tmp[0]));
  if (!fd) return Win32ErrorFromErrno(errno);
  // 0644 makes the file readable by others.
  bool ok = fchmod(fd.get(), 0644) == 0 &&
            RetryOnEintr([&] { return write(fd.get(), pem, static_cast<size_t>(n)); }) == n;
  // The result of close is checked too, since a write error can first show there.
  ok = fd.Close() == 0 && ok;
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return 0;
  // errno is saved first, because unlink may overwrite it.
  const int err = errno;
  unlink(tmp.c_str());
  return Win32ErrorFromErrno(err);
}

// For an unknown find type the switch falls through, and the function returns false.
bool Matches(PCCERT_CONTEXT c, DWORD findType, const void* para) {
  switch (findType) {
    case CERT_FIND_ANY:
      return true;
    case CERT_FIND_SUBJECT_CERT: {
      const auto* info = static_cast<const CERT_INFO*>(para);
      const CERT_INFO* mine = c->pCertInfo;
      // An empty issuer never matches, even against another empty issuer.
      return info->Issuer.cbData == mine->Issuer.cbData && info->Issuer.cbData &&
             memcmp(info->Issuer.pbData, mine->Issuer.pbData, info->Issuer.cbData) == 0 &&
             SameSerial(info->SerialNumber, mine->SerialNumber);
    }
    case CERT_FIND_EXISTING: {
      const auto* other = static_cast<PCCERT_CONTEXT>(para);
      return other->cbCertEncoded == c->cbCertEncoded &&
             memcmp(other->pbCertEncoded, c->pbCertEncoded, c->cbCertEncoded) == 0;
    }
    case CERT_FIND_SUBJECT_STR_W: {
      bool ok = false;
      const CERT_NAME_BLOB& subject = c->pCertInfo->Subject;
      // A subject that fails to convert never matches. Otherwise the test is a case-folded
      // substring match, so "test" matches "Test CA, Org".
      const std::u16string text = FoldCase(NameToText(subject.pbData, subject.cbData, CERT_SIMPLE_NAME_STR, &ok));
      return ok && text.find(FoldCase(std::u16string(static_cast<const WCHAR*>(para)))) != std::u16string::npos;
    }
  }
  return false;
}

// The index after `prev` in the store (0 without one); releases prev. False when prev is not
// one of the store's certificates.
bool StartAfter(CertStore& store, PCCERT_CONTEXT prev, size_t* start) {
  *start = 0;
  if (!prev) return true;
  auto it = std::find(store.certs.begin(), store.certs.end(), prev);
  // Prev's reference is released whether or not it is found, since the caller hands it over on
  // every call.
  CertFreeCertificateContext(prev);
  if (it == store.certs.end()) return false;
  *start = static_cast<size_t>(it - store.certs.begin()) + 1;
  return true;
}

}  // namespace

std::string Sha1Hex(const uint8_t* data, size_t n) {
  unsigned char hash[20];
  unsigned int len = 0;
  EVP_Digest(data, n, hash, &len, EVP_sha1(), nullptr);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Each of the 20 digest bytes becomes two lowercase hex digits, high nibble first, for 40
  // characters.
  for (unsigned i = 0; i < len; ++i) hex += {kDigits[hash[i] >> 4], kDigits[hash[i] & 15]};
  return hex;
}

bool SystemStoreDir(DWORD location, const WCHAR* name, std::string* dir, DWORD* error) {
  std::string folder;
  if (!ValidStoreName(name, &folder)) {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  if (location == CERT_SYSTEM_STORE_LOCAL_MACHINE) {
    *dir = RootPath("etc/vemto/certstores/machine/" + folder);
  } else if (location == CERT_SYSTEM_STORE_CURRENT_USER) {
    *dir = RootPath("etc/vemto/certstores/users/" + SidFromUid(ThreadAccountUid()) + "/" + folder);
  } else {
    *error = ERROR_CALL_NOT_IMPLEMENTED;
    return false;
  }
  return true;
}

std::vector<Bytes> SystemStoreCertificates(DWORD location, const WCHAR* name) {
  std::string dir;
  DWORD error;
  // A bad name or an unsupported location gives an empty list; the error is dropped.
  if (!SystemStoreDir(location, name, &dir, &error)) return {};
  return ReadStoreFolder(dir);
}

HCERTSTORE NewWritableMemoryStore() {
  auto store = std::make_shared<CertStore>();
  store->readOnly = false;
  return Stores().Add(store);
}

HCERTSTORE NewMemoryStore(const std::vector<Bytes>& certificates) {
  auto store = std::make_shared<CertStore>();
  // The handle exists before the contexts are made, because NewCertContext ties each one to it.
  // Certificates that fail to decode are skipped.
  HCERTSTORE handle = Stores().Add(store);
  for (const Bytes& d : certificates) {
    DWORD error;
    if (PCCERT_CONTEXT c = NewCertContext(d.data(), d.size(), handle, &error)) store->certs.push_back(c);
  }
  return handle;
}

}  // namespace vemto_platform

using vemto_platform::CertStore;

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD, HCRYPTPROV_LEGACY, DWORD dwFlags, const void* pvPara) {
  using namespace vemto_platform;
  if (lpszStoreProvider != CERT_STORE_PROV_SYSTEM_W) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
  }
  std::string dir;
  DWORD error;
  if (!SystemStoreDir(dwFlags & CERT_SYSTEM_STORE_LOCATION_MASK, static_cast<const WCHAR*>(pvPara), &dir, &error)) {
    SetLastError(error);
    return nullptr;
  }
  struct stat st;
  // Something already at the store's path that is not a folder is refused. A link gives ELOOP,
  // anything else ENOTDIR.
  if (lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    // A link (or anything else) where the store's folder belongs is not followed.
    SetLastError(Win32ErrorFromErrno(S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR));
    return nullptr;
  }
  bool exists = lstat(dir.c_str(), &st) == 0;
  if (exists && (dwFlags & CERT_STORE_CREATE_NEW_FLAG)) {
    SetLastError(ERROR_FILE_EXISTS);
    return nullptr;
  }
  if (!exists) {
    // A missing folder is created unless the caller asked to open an existing store or a read-only
    // one.
    if (dwFlags & (CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    const bool machine = (dwFlags & CERT_SYSTEM_STORE_LOCATION_MASK) == CERT_SYSTEM_STORE_LOCAL_MACHINE;
    // A machine store's folder can be read by others, while a user's folder is private to its
    // owner.
    if (!EnsureDir(dir, machine ? 0755 : 0700)) {
      SetLastError(Win32ErrorFromErrno(errno));
      return nullptr;
    }
  }
  auto store = std::make_shared<CertStore>();
  store->dir = dir;
  store->readOnly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
  store->location = dwFlags & CERT_SYSTEM_STORE_LOCATION_MASK;
  HCERTSTORE handle = Stores().Add(store);
  for (const Bytes& d : ReadStoreFolder(dir)) {
    if (PCCERT_CONTEXT c = NewCertContext(d.data(), d.size(), handle, &error)) {
      // Each context records the folder and location it was read from.
      SetCertContextStore(c, dir, store->location);
      store->certs.push_back(c);
    }
  }
  return handle;
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
  // The handle is removed first, so it fails on every later call even when the check below returns
  // FALSE. The certificates are released only when the last holder of the store lets go.
  std::shared_ptr<CertStore> store = vemto_platform::Stores().Remove(hCertStore);
  if (!store) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (dwFlags & CERT_CLOSE_STORE_CHECK_FLAG) {
    std::lock_guard<std::mutex> lock(store->mu);
    for (PCCERT_CONTEXT c : store->certs) {
      // Under CERT_CLOSE_STORE_CHECK_FLAG, a context still shared with a caller makes the result
      // FALSE with CRYPT_E_PENDING_CLOSE.
      if (vemto_platform::CertContextShared(c)) {
        SetLastError(static_cast<DWORD>(CRYPT_E_PENDING_CLOSE));
        return FALSE;
      }
    }
  }
  return TRUE;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
  return CertFindCertificateInStore(hCertStore, 0, 0, CERT_FIND_ANY, nullptr, pPrevCertContext);
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD, DWORD, DWORD dwFindType,
                                          const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext) {
  using namespace vemto_platform;
  std::shared_ptr<CertStore> store = StoreFor(hCertStore);
  if (!store) {
    // Each early return still releases prev, whose reference the caller gave up by passing it.
    CertFreeCertificateContext(pPrevCertContext);
    return nullptr;
  }
  if (dwFindType != CERT_FIND_ANY && dwFindType != CERT_FIND_SUBJECT_CERT && dwFindType != CERT_FIND_EXISTING &&
      dwFindType != CERT_FIND_SUBJECT_STR_W) {
    CertFreeCertificateContext(pPrevCertContext);
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
  }
  if (dwFindType != CERT_FIND_ANY && !pvFindPara) {
    CertFreeCertificateContext(pPrevCertContext);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The lock covers finding prev and the scan, so the indexes stay valid while certs cannot
  // change.
  std::lock_guard<std::mutex> lock(store->mu);
  size_t start;
  if (!StartAfter(*store, pPrevCertContext, &start)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  for (size_t i = start; i < store->certs.size(); ++i)
    if (Matches(store->certs[i], dwFindType, pvFindPara)) return CertDuplicateCertificateContext(store->certs[i]);
  SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  return nullptr;
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD, const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext) {
  using namespace vemto_platform;
  // Nulled first, so every failure path leaves the caller's pointer null.
  if (ppCertContext) *ppCertContext = nullptr;
  std::shared_ptr<CertStore> store = StoreFor(hCertStore);
  if (!store) return FALSE;
  // Only dispositions from CERT_STORE_ADD_NEW through CERT_STORE_ADD_ALWAYS are accepted.
  if (!pbCertEncoded || dwAddDisposition < CERT_STORE_ADD_NEW || dwAddDisposition > CERT_STORE_ADD_ALWAYS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (store->readOnly) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD error;
  // The certificate is decoded before the lock is taken, so a bad encoding never touches the
  // store.
  PCCERT_CONTEXT added = NewCertContext(pbCertEncoded, cbCertEncoded, hCertStore, &error);
  if (!added) {
    SetLastError(error);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(store->mu);
  // A duplicate is a certificate with the same whole DER.
  auto same = std::find_if(store->certs.begin(), store->certs.end(),
                           [&](PCCERT_CONTEXT c) { return Matches(c, CERT_FIND_EXISTING, added); });
  if (same != store->certs.end() && dwAddDisposition != CERT_STORE_ADD_ALWAYS) {
    if (dwAddDisposition == CERT_STORE_ADD_NEW) {
      CertFreeCertificateContext(added);
      SetLastError(static_cast<DWORD>(CRYPT_E_EXISTS));
      return FALSE;
    }
    if (dwAddDisposition == CERT_STORE_ADD_USE_EXISTING) {
      CertFreeCertificateContext(added);
      if (ppCertContext) *ppCertContext = CertDuplicateCertificateContext(*same);
      return TRUE;
    }
  }
  if (!store->dir.empty()) {
    // The file is written before the list changes, so a failed write leaves both the folder and
    // the list as they were.
    if (DWORD err = WriteStoreFile(store->dir, added)) {
      CertFreeCertificateContext(added);
      SetLastError(err);
      return FALSE;
    }
    SetCertContextStore(added, store->dir, store->location);
  }
  // Replace puts the new context in the old one's slot and releases the old one. Otherwise, and
  // always under CERT_STORE_ADD_ALWAYS, it is appended.
  if (same != store->certs.end() && dwAddDisposition == CERT_STORE_ADD_REPLACE_EXISTING) {
    CertFreeCertificateContext(*same);
    *same = added;
  } else {
    store->certs.push_back(added);
  }
  // The store keeps the reference from NewCertContext, and the caller gets a separate one.
  if (ppCertContext) *ppCertContext = CertDuplicateCertificateContext(added);
  return TRUE;
}

namespace vemto_platform {

PCCERT_CONTEXT CertContextOfOwnStore(const uint8_t* der, size_t size, X509* parsed, DWORD* error) {
  HCERTSTORE store = NewWritableMemoryStore();
  PCCERT_CONTEXT context = NewCertContext(der, size, store, error, parsed);
  if (!context) {
    // Closing the store on failure keeps an empty store from staying in the handle table.
    CertCloseStore(store, 0);
    return nullptr;
  }
  SetCertContextOwnsStore(context);
  return context;
}

}  // namespace vemto_platform

PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded) {
  using namespace vemto_platform;
  // Only X509_ASN_ENCODING is handled. A null pointer or any other encoding gives E_INVALIDARG.
  if (!pbCertEncoded || (dwCertEncodingType & X509_ASN_ENCODING) == 0) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  DWORD error = 0;
  PCCERT_CONTEXT context = CertContextOfOwnStore(pbCertEncoded, cbCertEncoded, nullptr, &error);
  if (!context) SetLastError(error);
  return context;
}
