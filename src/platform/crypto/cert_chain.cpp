// Certificate chains: the chain engine over OpenSSL's X509_STORE_CTX, the SSL and base chain
// policies, and chains found in a store by their issuers.

#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/accounts.h"
#include "platform/crypto/chain_status.h"
#include "platform/crypto/cert_private_key.h"
#include "platform/crypto/crypt_internal.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/utf.h"
#include "platform/wincrypt.h"

namespace vemto_platform {

namespace {

// Counts the builds that reached OpenSSL's verification, across all threads; CertChainBuildCount
// reads it, so a test can see that one request made exactly one build.
std::atomic<uint64_t> g_chainBuilds{0};

// An enhanced-key-usage entry equal to this identifier grants every usage in Allows.
const char kAnyUsage[] = "2.5.29.37.0";

// A chain context with what it points to. Handed out as its CERT_CHAIN_CONTEXT base.
struct Chain : CERT_CHAIN_CONTEXT {
  // The context's only simple chain: rgpChain points at simplePtr, which points here, so the whole
  // context is one allocation that a single delete frees.
  CERT_SIMPLE_CHAIN simple{};
  PCERT_SIMPLE_CHAIN simplePtr = nullptr;
  // elementPtrs points into elements, so elements must not be resized once elementPtrs is filled;
  // BuildChain resizes first and takes the pointers last.
  std::vector<CERT_CHAIN_ELEMENT> elements;
  std::vector<PCERT_CHAIN_ELEMENT> elementPtrs;
  // Starts at 1 for the reference the builder hands out; CertDuplicateCertificateChain adds one
  // and ReleaseChain deletes at zero. It is mutable because chains are found through const
  // pointers.
  mutable std::atomic<int> refs{1};

  Chain() : CERT_CHAIN_CONTEXT() {}
  // Each element holds its own certificate reference, duplicated or created in BuildChain, so the
  // chain stays valid after the caller frees its contexts.
  ~Chain() {
    for (const CERT_CHAIN_ELEMENT& e : elements) CertFreeCertificateContext(e.pCertContext);
  }
};

// The chains handed out and not yet freed: a pointer that is none of them is refused.
std::mutex g_chainsMu;
// Allocated once and never deleted, so the set is still usable for calls made while other statics
// are being destroyed.
std::unordered_set<const CERT_CHAIN_CONTEXT*>& LiveChains() {
  static auto* set = new std::unordered_set<const CERT_CHAIN_CONTEXT*>;
  return *set;
}

// Only a pointer registered in LiveChains is accepted. A byte copy of a handed-out context has a
// different address and yields null. The lock matches the insert in BuildChain and the erase in
// ReleaseChain.
const Chain* FindChain(PCCERT_CHAIN_CONTEXT context) {
  std::lock_guard<std::mutex> lock(g_chainsMu);
  return LiveChains().count(context) ? static_cast<const Chain*>(context) : nullptr;
}

// Deleters that let unique_ptr free OpenSSL objects on every return path of BuildChain.
struct X509StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// Frees only the stack. The certificates in it belong to the lenders' contexts, which BuildChain
// releases separately.
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

// A set of anchors, shared by the builds that see the same anchor folders unchanged.
struct AnchorSet {
  // Null when OpenSSL cannot allocate; Anchors checks this before using the set.
  X509_STORE* store = X509_STORE_new();
  // The contexts of the anchors read from "Root" stores, which chains hand out as elements.
  std::unordered_map<const X509*, PCCERT_CONTEXT> contexts;

  // Releases the contexts that were kept for handing out as chain elements, then the store.
  ~AnchorSet() {
    for (auto& c : contexts) CertFreeCertificateContext(c.second);
    X509_STORE_free(store);
  }
};

// Each DER of the location's "Root" store becomes a context whose X509 goes both into the
// verification store and into contexts. When the certificate cannot be read, cannot be added, or
// its X509 pointer is already in the map, the context is released instead of kept.
void AddAnchors(AnchorSet* set, DWORD location) {
  for (const Bytes& der : SystemStoreCertificates(location, u"Root")) {
    DWORD error;
    // The error is not used: a certificate that cannot be read is simply not an anchor.
    PCCERT_CONTEXT context = CertContextOfOwnStore(der.data(), der.size(), nullptr, &error);
    X509* x = CertContextX509(context);
    if (!x || !X509_STORE_add_cert(set->store, x) || !set->contexts.emplace(x, context).second)
      CertFreeCertificateContext(context);
  }
}

// What a folder is now, as far as a change of its files shows: its identity and times, which
// change whenever a file is added, removed or renamed in it, and, for a small folder (a "Root"
// store), its file names as well, since two changes within the clock's resolution leave the
// times alike. A store's file is named after its content and never rewritten in place.
std::string FolderState(const std::string& dir, bool withNames) {
  struct stat st;
  // A missing path, or one that is not a folder, still yields a distinct state ("dir|-|"), so
  // creating the folder later changes the key.
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return dir + "|-|";
  // Device and inode tell a replaced folder from the same one; mtime and ctime carry nanoseconds.
  // For example "/r" on device 2049, inode 77, gives "/r|2049:77:10.5:10.5" before any names.
  std::string state = dir + "|" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                      std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
                      std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
  // Names are sorted so that readdir's order cannot make two equal folders look different. "." and
  // ".." appear in every listing and so add the same text each time.
  if (withNames) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) state += "/" + n;
  }
  return state + "|";
}

// The anchors: the machine's "Root", that of the thread's user (not LocalSystem's, which is the
// machine), and the distribution's CA folder, looked up there by subject hash as it is laid out.
// Read again whenever one of those folders changed; until then the set is shared.
std::shared_ptr<AnchorSet> Anchors(bool withUser) {
  std::string machine, user;
  DWORD err;
  SystemStoreDir(CERT_SYSTEM_STORE_LOCAL_MACHINE, u"Root", &machine, &err);
  // A thread whose account is uid 0 uses the machine's anchors only, even when the user's are
  // asked for.
  const bool asUser = withUser && ThreadAccountUid() != 0;
  if (asUser) SystemStoreDir(CERT_SYSTEM_STORE_CURRENT_USER, u"Root", &user, &err);
  const std::string bundle = RootPath("etc/ssl/certs");
  // The key joins the three folder states, so a change in any of them misses the cache and reads a
  // fresh set. The bundle's names are left out because it is looked up lazily.
  const std::string key =
      FolderState(machine, true) + (asUser ? FolderState(user, true) : "") + FolderState(bundle, false);
  // Function-local statics that are never deleted, shared by every thread that builds a chain.
  static std::mutex mu;
  static auto* cache = new std::unordered_map<std::string, std::shared_ptr<AnchorSet>>;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto found = cache->find(key);
    // The caller gets a shared_ptr, so a set stays alive for a build in progress even if the cache
    // is cleared meanwhile.
    if (found != cache->end()) return found->second;
  }
  // The set is read outside the lock, so two threads missing the same key may each read one.
  // emplace keeps the first, and the second thread still returns its own, complete set.
  auto set = std::make_shared<AnchorSet>();
  if (!set->store) return nullptr;
  AddAnchors(set.get(), CERT_SYSTEM_STORE_LOCAL_MACHINE);
  if (asUser) AddAnchors(set.get(), CERT_SYSTEM_STORE_CURRENT_USER);
  struct stat st;
  // The bundle folder is not read now. It is added as a hash-directory lookup, so OpenSSL opens
  // its files by subject-hash name only when a build looks for an issuer.
  if (stat(bundle.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (X509_LOOKUP* lookup = X509_STORE_add_lookup(set->store, X509_LOOKUP_hash_dir()))
      X509_LOOKUP_add_dir(lookup, bundle.c_str(), X509_FILETYPE_PEM);
  }
  std::lock_guard<std::mutex> lock(mu);
  // At 16 entries the whole cache is dropped rather than one entry; sets that are still in use
  // survive through their shared_ptrs.
  if (cache->size() >= 16) cache->clear();  // old states of changed folders, other users' sets
  cache->emplace(key, set);
  return set;
}

// The usages a certificate's enhanced-key-usage extension allows; false without the extension
// (every usage). A malformed extension allows nothing.
bool ExtendedUsages(X509* x, std::vector<std::string>* out) {
  // X509_get_ext_d2i leaves critical at -1 only when the extension is absent. A null result with
  // another value means the extension is present but unreadable, and that returns true with
  // nothing granted.
  int critical = -1;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, &critical, nullptr));
  if (!eku) return critical != -1;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
    // Each usage is written in dotted numeric form (no_name = 1) so it compares directly with the
    // requested identifiers.
    char oid[128];
    if (OBJ_obj2txt(oid, sizeof oid, sk_ASN1_OBJECT_value(eku, i), 1) > 0) out->push_back(oid);
  }
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  return true;
}

// True when the certificate lists the usage itself, or the identifier that grants every usage.
bool Allows(const std::vector<std::string>& granted, const char* usage) {
  for (const std::string& g : granted)
    if (g == usage || g == kAnyUsage) return true;
  return false;
}

// Marks the elements that do not allow the requested usages; true when the chain allows them
// (AND: every usage, by every certificate; OR: at least one usage allowed by every certificate).
bool CheckUsage(STACK_OF(X509) * chain, const CERT_USAGE_MATCH& match, std::vector<uint32_t>* elementErrors) {
  // When no usage is asked for, every chain passes and no element is marked.
  const DWORD n = match.Usage.cUsageIdentifier;
  if (n == 0) return true;
  const int count = sk_X509_num(chain);
  // Every cell starts true, so a certificate without the extension allows every usage and is never
  // marked.
  std::vector<std::vector<bool>> allowed(static_cast<size_t>(count), std::vector<bool>(n, true));
  for (int i = 0; i < count; ++i) {
    std::vector<std::string> granted;
    if (!ExtendedUsages(sk_X509_value(chain, i), &granted)) continue;
    for (DWORD u = 0; u < n; ++u) {
      const char* oid = match.Usage.rgpszUsageIdentifier[u];
      // A null identifier in the request is allowed by no certificate that has the extension.
      allowed[i][u] = oid && Allows(granted, oid);
    }
  }
  // usageOk[u] is true only when every certificate of the chain allows usage u.
  std::vector<bool> usageOk(n, true);
  for (DWORD u = 0; u < n; ++u)
    for (int i = 0; i < count; ++i) usageOk[u] = usageOk[u] && allowed[i][u];
  const bool any = std::find(usageOk.begin(), usageOk.end(), true) != usageOk.end();
  const bool all = std::find(usageOk.begin(), usageOk.end(), false) == usageOk.end();
  // Example: a leaf with client usage only, under certificates without the extension, asked for
  // {server, client}. Client passes at every level, so OR succeeds; server fails at the leaf, so
  // AND fails.
  const bool ok = match.dwType == USAGE_MATCH_TYPE_OR ? any : all;
  if (ok) return true;
  // The same per-certificate rule marks the failing elements. In the AND example above only the
  // leaf is marked, because it lacks server usage.
  for (int i = 0; i < count; ++i) {
    const bool elementOk = match.dwType == USAGE_MATCH_TYPE_OR
                               ? std::find(allowed[i].begin(), allowed[i].end(), true) != allowed[i].end()
                               : std::find(allowed[i].begin(), allowed[i].end(), false) == allowed[i].end();
    if (!elementOk) (*elementErrors)[i] |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
  }
  return false;
}

// Translates the fault bits recorded during verification into trust error bits. kFaultChaining has
// no bit here: callers mask it out and report it as a partial chain instead.
uint32_t TrustBits(uint32_t faults) {
  uint32_t bits = 0;
  if (faults & kFaultSignature) bits |= CERT_TRUST_IS_NOT_SIGNATURE_VALID;
  if (faults & kFaultUntrustedRoot) bits |= CERT_TRUST_IS_UNTRUSTED_ROOT;
  if (faults & kFaultConstraints) bits |= CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
  if (faults & kFaultTime) bits |= CERT_TRUST_IS_NOT_TIME_VALID;
  if (faults & kFaultOther) bits |= CERT_TRUST_INVALID_EXTENSION;
  return bits;
}

// The certificates of a store, each with a reference held.
void StoreContexts(HCERTSTORE store, std::vector<PCCERT_CONTEXT>* out) {
  // A null store lends nothing.
  if (!store) return;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c;
       c = CertEnumCertificatesInStore(store, c))
    out->push_back(CertDuplicateCertificateContext(c));
}

// A FILETIME counts 100-nanosecond ticks from its own epoch, which lies 11644473600 seconds before
// the Unix epoch. For example, ticks 116444736000000000 divide to 11644473600 seconds and give 0.
int64_t UnixTime(const FILETIME& ft) {
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000000ull) - 11644473600ll;
}

// The engine. The end certificate's own store and the additional store lend intermediates.
DWORD BuildChain(PCCERT_CONTEXT leafContext, const int64_t* at, HCERTSTORE additional, const CERT_USAGE_MATCH& usage,
                 bool userAnchors, DWORD flags, Chain** out) {
  X509* leaf = CertContextX509(leafContext);
  // A context that has no X509 cannot be verified.
  if (!leaf) return static_cast<DWORD>(E_INVALIDARG);
  std::vector<PCCERT_CONTEXT> lenders;
  StoreContexts(leafContext->hCertStore, &lenders);
  // When the additional store is the certificate's own store, it is enumerated only once.
  if (additional != leafContext->hCertStore) StoreContexts(additional, &lenders);
  // Declared before untrusted and ctx, so those are destroyed first and never outlive the lenders'
  // X509 objects that they borrow.
  struct Release {
    std::vector<PCCERT_CONTEXT>& v;
    ~Release() {
      for (PCCERT_CONTEXT c : v) CertFreeCertificateContext(c);
    }
  } release{lenders};

  // The anchor set is held for the whole build, because elements may take their contexts from it.
  std::shared_ptr<AnchorSet> anchors = Anchors(userAnchors);
  std::unique_ptr<STACK_OF(X509), X509StackFree> untrusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!anchors || !untrusted || !ctx) return ERROR_NOT_ENOUGH_MEMORY;
  // Maps each X509 back to the context it came from, so elements reuse the caller's and the
  // lenders' contexts instead of creating copies. The test checks that element 0 is the caller's
  // own pointer.
  std::unordered_map<const X509*, PCCERT_CONTEXT> contextOf{{leaf, leafContext}};
  for (PCCERT_CONTEXT c : lenders) {
    X509* x = CertContextX509(c);
    // An X509 that cannot be pushed is left out of both the stack and the map.
    if (!x || !sk_X509_push(untrusted.get(), x)) continue;
    contextOf.emplace(x, c);
  }
  if (X509_STORE_CTX_init(ctx.get(), anchors->store, leaf, untrusted.get()) != 1) return ERROR_NOT_ENOUGH_MEMORY;
  // RecordChainFault fills faults through the context's app data, per depth and for the chain as a
  // whole. Verification goes on past faults, so all of them are collected.
  ChainFaults faults;
  X509_STORE_CTX_set_app_data(ctx.get(), &faults);
  X509_STORE_CTX_set_verify_cb(ctx.get(), RecordChainFault);
  // Without a time, the chain is checked as of now.
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), static_cast<time_t>(at ? *at : time(nullptr)));
  // A failed verification that recorded no fault still gets kFaultOther, so a failure never yields
  // a clean chain.
  if (X509_verify_cert(ctx.get()) != 1 && !faults.all) faults.all |= kFaultOther;
  g_chainBuilds.fetch_add(1);

  // The chain as far as OpenSSL got, even when verification failed; for example, two elements when
  // the CA's issuer is missing. It is owned by ctx and is read before ctx is freed.
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
  const int count = built ? sk_X509_num(built) : 0;
  if (count <= 0) return static_cast<DWORD>(TRUST_E_FAIL);
  std::vector<uint32_t> errors(static_cast<size_t>(count), 0);
  // Depth d is element d, where 0 is the end certificate. Extra depths beyond the built chain are
  // ignored.
  for (size_t d = 0; d < faults.byDepth.size() && d < errors.size(); ++d)
    errors[d] = TrustBits(faults.byDepth[d] & ~kFaultChaining);
  CheckUsage(built, usage, &errors);
  // Revocation asked for but never looked up: unknown, as when every server is offline.
  const bool complete = !faults.Has(kFaultChaining);
  for (int i = 0; i < count; ++i) {
    // Example: a complete chain of 3 with EXCLUDE_ROOT marks elements 0 and 1 but not 2; END_CERT
    // marks element 0 only; CHECK_CHAIN marks all.
    const bool root = complete && i + 1 == count;
    if ((flags & CERT_CHAIN_REVOCATION_CHECK_CHAIN) ||
        ((flags & CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT) && !root) ||
        ((flags & CERT_CHAIN_REVOCATION_CHECK_END_CERT) && i == 0))
      errors[static_cast<size_t>(i)] |= CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  }

  // Held in unique_ptr so the failure return below frees the partly filled chain together with the
  // contexts it already holds.
  std::unique_ptr<Chain> chain(new Chain);
  chain->elements.resize(static_cast<size_t>(count));
  // Faults OpenSSL tied to no certificate of the chain count for the chain.
  uint32_t chainErrors =
      TrustBits(faults.all & ~kFaultChaining) | (faults.Has(kFaultChaining) ? CERT_TRUST_IS_PARTIAL_CHAIN : 0);
  // Faults tied to no certificate are already in chainErrors; each element's own bits are ORed in
  // below, so the chain's status is the union of both.
  for (int i = 0; i < count; ++i) {
    X509* x = sk_X509_value(built, i);
    CERT_CHAIN_ELEMENT& e = chain->elements[static_cast<size_t>(i)];
    e.cbSize = sizeof e;
    // A certificate is taken first from the caller or the lenders, then from the "Root" anchors,
    // and otherwise given a new context from its DER, as for an anchor read from the bundle
    // folder.
    auto found = contextOf.find(x);
    auto anchor = anchors->contexts.find(x);
    if (found != contextOf.end()) {
      e.pCertContext = CertDuplicateCertificateContext(found->second);
    } else if (anchor != anchors->contexts.end()) {
      e.pCertContext = CertDuplicateCertificateContext(anchor->second);
    } else {
      unsigned char* der = nullptr;
      const int n = i2d_X509(x, &der);
      DWORD error = 0;
      if (n > 0) e.pCertContext = CertContextOfOwnStore(der, static_cast<size_t>(n), x, &error);
      OPENSSL_free(der);
      // When no context can be made, the build fails with that error, or with
      // ERROR_NOT_ENOUGH_MEMORY when none was given.
      if (!e.pCertContext) return error ? error : ERROR_NOT_ENOUGH_MEMORY;
    }
    e.TrustStatus.dwErrorStatus = errors[static_cast<size_t>(i)];
    if (X509_get_extension_flags(x) & EXFLAG_SS) e.TrustStatus.dwInfoStatus |= CERT_TRUST_IS_SELF_SIGNED;
    // Every element except the last has its issuer as the next element.
    if (i + 1 < count) e.TrustStatus.dwInfoStatus |= CERT_TRUST_HAS_NAME_MATCH_ISSUER;
    chainErrors |= e.TrustStatus.dwErrorStatus;
  }
  // Taken after the last resize, so these pointers stay valid for the chain's life.
  for (CERT_CHAIN_ELEMENT& e : chain->elements) chain->elementPtrs.push_back(&e);
  chain->simple.cbSize = sizeof chain->simple;
  chain->simple.TrustStatus.dwErrorStatus = chainErrors;
  chain->simple.cElement = static_cast<DWORD>(count);
  chain->simple.rgpElement = chain->elementPtrs.data();
  chain->simplePtr = &chain->simple;
  chain->cbSize = sizeof(CERT_CHAIN_CONTEXT);
  chain->TrustStatus.dwErrorStatus = chainErrors;
  // Exactly one simple chain; the policy check reads only rgpChain[0].
  chain->cChain = 1;
  chain->rgpChain = &chain->simplePtr;
  {
    std::lock_guard<std::mutex> lock(g_chainsMu);
    // Registered before it is handed out, so FindChain accepts it as soon as the caller has it.
    LiveChains().insert(chain.get());
  }
  *out = chain.release();
  return 0;
}

void ReleaseChain(const Chain* chain) {
  // fetch_sub returns the previous count, so only the call that takes the count from 1 to 0
  // unregisters and deletes the chain.
  if (chain->refs.fetch_sub(1) != 1) return;
  {
    std::lock_guard<std::mutex> lock(g_chainsMu);
    LiveChains().erase(chain);
  }
  delete chain;
}

// The first element index whose status has any of the bits, or -1.
LONG ElementWith(const CERT_SIMPLE_CHAIN& simple, DWORD bits) {
  // Used by the policy check to name the element behind an error.
  for (DWORD i = 0; i < simple.cElement; ++i)
    if (simple.rgpElement[i]->TrustStatus.dwErrorStatus & bits) return static_cast<LONG>(i);
  return -1;
}

// Whether the end certificate is for the server name: an address against its IP address names,
// else a host name against its DNS names (the common name only when it has none).
bool NameMatches(PCCERT_CONTEXT leaf, const WCHAR* serverName) {
  X509* x = CertContextX509(leaf);
  const std::string name = Utf16ToUtf8(serverName);
  // An empty name matches nothing.
  if (!x || name.empty()) return false;
  unsigned char addr[16];
  if (inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1)
    return X509_check_ip_asc(x, name.c_str(), 0) == 1;
  // The comparison ignores case ("LocalHost" matches), and a wildcard must stand for a whole
  // label, so "evil-localhost" does not match "localhost".
  return X509_check_host(x, name.data(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

}  // namespace

uint64_t CertChainBuildCount() { return g_chainBuilds.load(); }

}  // namespace vemto_platform

using vemto_platform::Chain;

BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, LPFILETIME pTime,
                             HCERTSTORE hAdditionalStore, PCERT_CHAIN_PARA pChainPara, DWORD dwFlags, void*,
                             PCCERT_CHAIN_CONTEXT* ppChainContext) {
  if (ppChainContext) *ppChainContext = nullptr;
  // The output is cleared first, so every failure leaves it null. A usage count without its array
  // is refused rather than read.
  if (!ppChainContext || !vemto_platform::IsCertContext(pCertContext) || !pChainPara ||
      pChainPara->cbSize < sizeof(CERT_CHAIN_PARA) ||
      (pChainPara->RequestedUsage.Usage.cUsageIdentifier && !pChainPara->RequestedUsage.Usage.rgpszUsageIdentifier)) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  int64_t at = 0;
  // Without pTime, BuildChain is passed null and checks as of now.
  if (pTime) at = vemto_platform::UnixTime(*pTime);
  Chain* chain = nullptr;
  // Any engine other than HCCE_LOCAL_MACHINE, including null, adds the thread user's anchors.
  if (DWORD error = vemto_platform::BuildChain(pCertContext, pTime ? &at : nullptr, hAdditionalStore,
                                               pChainPara->RequestedUsage, hChainEngine != HCCE_LOCAL_MACHINE,
                                               dwFlags, &chain)) {
    SetLastError(error);
    return FALSE;
  }
  *ppChainContext = chain;
  return TRUE;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
  // Null, copies and chains already freed are not registered, so they are ignored.
  if (const Chain* chain = vemto_platform::FindChain(pChainContext)) vemto_platform::ReleaseChain(chain);
}

PCCERT_CHAIN_CONTEXT CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
  const Chain* chain = vemto_platform::FindChain(pChainContext);
  if (!chain) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  // The same pointer is returned; each duplicate needs its own CertFreeCertificateChain.
  chain->refs.fetch_add(1);
  return pChainContext;
}

BOOL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      PCERT_CHAIN_POLICY_PARA pPolicyPara, PCERT_CHAIN_POLICY_STATUS pPolicyStatus) {
  // Policies are compared by pointer value, so only the SSL and BASE constants themselves are
  // accepted.
  if (pszPolicyOID != CERT_CHAIN_POLICY_SSL && pszPolicyOID != CERT_CHAIN_POLICY_BASE) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  const bool ssl = pszPolicyOID == CERT_CHAIN_POLICY_SSL;
  // The extra record is read only for the SSL policy; the base policy never ignores anything and
  // checks no name.
  const SSL_EXTRA_CERT_CHAIN_POLICY_PARA* extra =
      ssl && pPolicyPara ? static_cast<const SSL_EXTRA_CERT_CHAIN_POLICY_PARA*>(pPolicyPara->pvExtraPolicyPara)
                         : nullptr;
  // A record shorter than its structure is refused rather than read in part, so a short extra
  // record is not taken as "no name".
  if (!vemto_platform::FindChain(pChainContext) || !pPolicyStatus ||
      pPolicyStatus->cbSize < sizeof(CERT_CHAIN_POLICY_STATUS) ||
      (pPolicyPara && pPolicyPara->cbSize < sizeof(CERT_CHAIN_POLICY_PARA)) ||
      (extra && extra->cbSize < sizeof(SSL_EXTRA_CERT_CHAIN_POLICY_PARA))) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  const CERT_SIMPLE_CHAIN& simple = *pChainContext->rgpChain[0];
  const DWORD status = pChainContext->TrustStatus.dwErrorStatus;
  // fdwChecks names the problems to ignore; without extra nothing is ignored.
  const DWORD ignore = extra ? extra->fdwChecks : 0;
  HRESULT error = 0;
  LONG element = -1;
  // Only the first problem found is reported: once error is set, later calls do nothing. Its
  // element is the first one that carries the bits.
  auto fault = [&](HRESULT code, DWORD bits) {
    if (error || !(status & bits)) return;
    error = code;
    element = vemto_platform::ElementWith(simple, bits);
  };
  // Problems no flag may ignore come first: a forged or misissued chain is never a matter of
  // taste.
  fault(TRUST_E_CERT_SIGNATURE, CERT_TRUST_IS_NOT_SIGNATURE_VALID);
  fault(TRUST_E_BASIC_CONSTRAINTS, CERT_TRUST_INVALID_BASIC_CONSTRAINTS);
  fault(TRUST_E_FAIL, CERT_TRUST_INVALID_EXTENSION | CERT_TRUST_IS_CYCLIC);
  // Revocation is never looked up, so a request for it is reported before trust problems unless
  // ignored.
  if (!(ignore & SECURITY_FLAG_IGNORE_REVOCATION))
    fault(CRYPT_E_REVOCATION_OFFLINE, CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
  if (!(ignore & SECURITY_FLAG_IGNORE_UNKNOWN_CA)) {
    // A partial chain is reported at its last element, whose issuer was not found. It comes before
    // an untrusted root, and both are ignored by the same flag.
    if (!error && (status & CERT_TRUST_IS_PARTIAL_CHAIN)) {
      error = CERT_E_CHAINING;
      element = static_cast<LONG>(simple.cElement) - 1;
    }
    fault(CERT_E_UNTRUSTEDROOT, CERT_TRUST_IS_UNTRUSTED_ROOT);
  }
  // Usage is checked only under the SSL policy, against the usages the chain was built with.
  if (ssl && !(ignore & SECURITY_FLAG_IGNORE_WRONG_USAGE)) fault(CERT_E_WRONG_USAGE, CERT_TRUST_IS_NOT_VALID_FOR_USAGE);
  // The name is checked only when nothing was found yet, the check is not ignored, the record is
  // for a server, and a name is given. Example: an expired, partial chain for a wrong host reports
  // CERT_E_CHAINING, then the name, then the date, as each is ignored in turn.
  if (ssl && !error && !(ignore & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) && extra &&
      extra->dwAuthType != AUTHTYPE_CLIENT && extra->pwszServerName &&
      !vemto_platform::NameMatches(simple.rgpElement[0]->pCertContext, extra->pwszServerName)) {
    error = CERT_E_CN_NO_MATCH;
    element = 0;
  }
  // The date comes last, so a chain that is expired and has another problem reports the other
  // problem first.
  if (!(ignore & SECURITY_FLAG_IGNORE_CERT_DATE_INVALID)) fault(CERT_E_EXPIRED, CERT_TRUST_IS_NOT_TIME_VALID);
  pPolicyStatus->dwError = static_cast<DWORD>(error);
  // A status bit that no element carries, such as one recorded for the chain only, leaves both
  // indexes at -1.
  pPolicyStatus->lChainIndex = error && element >= 0 ? 0 : -1;
  pPolicyStatus->lElementIndex = error ? element : -1;
  return TRUE;
}

PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE hCertStore, DWORD, DWORD dwFindFlags, DWORD dwFindType,
                                          const void* pvFindPara, PCCERT_CHAIN_CONTEXT pPrevChainContext) {
  using namespace vemto_platform;
  // The search goes on after the previous chain's end certificate, which the enumeration frees.
  PCCERT_CONTEXT after = nullptr;
  // The previous chain is released here on every path, including the failure returns below; only a
  // new reference to its end certificate is kept.
  if (const Chain* prev = FindChain(pPrevChainContext)) {
    after = CertDuplicateCertificateContext(prev->elements[0].pCertContext);
    ReleaseChain(prev);
  }
  const auto* para = static_cast<const CERT_CHAIN_FIND_BY_ISSUER_PARA*>(pvFindPara);
  if (dwFindType != CERT_CHAIN_FIND_BY_ISSUER) {
    CertFreeCertificateContext(after);
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
  }
  // A key spec other than 0 is refused.
  if (!hCertStore || !para || para->cbSize < sizeof(CERT_CHAIN_FIND_BY_ISSUER_PARA) || para->dwKeySpec != 0 ||
      (para->cIssuer && !para->rgIssuer)) {
    CertFreeCertificateContext(after);
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  // The single usage is matched with AND; without a usage, no usage is asked.
  LPSTR usage = const_cast<LPSTR>(para->pszUsageIdentifier);
  CERT_USAGE_MATCH match = {};
  match.dwType = USAGE_MATCH_TYPE_AND;
  match.Usage.cUsageIdentifier = usage ? 1 : 0;
  match.Usage.rgpszUsageIdentifier = usage ? &usage : nullptr;
  // Cleared so that an enumeration failure (ERROR_INVALID_HANDLE for a bad store) can be told
  // apart from simply reaching the end.
  SetLastError(0);
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(hCertStore, after); c;
       c = CertEnumCertificatesInStore(hCertStore, c)) {
    // Unless NO_KEY is given, a certificate needs a private key. COMPARE_KEY additionally requires
    // that key to match the certificate's public key.
    if (!(dwFindFlags & CERT_CHAIN_FIND_BY_ISSUER_NO_KEY_FLAG)) {
      DWORD error = 0;
      KeyRef key = CertContextPrivateKey(c, &error);
      if (!key) continue;
      if ((dwFindFlags & CERT_CHAIN_FIND_BY_ISSUER_COMPARE_KEY_FLAG) &&
          X509_check_private_key(CertContextX509(c), key.get()) != 1)
        continue;
    }
    Chain* chain = nullptr;
    // The searched store is the additional store, so CA certificates kept there without a key lend
    // intermediates. LOCAL_MACHINE limits anchors to the machine's, and no revocation is asked.
    if (BuildChain(c, nullptr, hCertStore, match, !(dwFindFlags & CERT_CHAIN_FIND_BY_ISSUER_LOCAL_MACHINE_FLAG), 0,
                   &chain) != 0)
      continue;
    // An empty issuer list accepts any chain.
    bool found = para->cIssuer == 0;
    for (size_t i = 0; !found && i < chain->elements.size(); ++i) {
      // Each element's Issuer field is compared, so a name matches at any level; the root's own
      // subject matches through the CA's issuer field.
      const CERT_NAME_BLOB& issuer = chain->elements[i].pCertContext->pCertInfo->Issuer;
      for (DWORD k = 0; !found && k < para->cIssuer; ++k) {
        const CERT_NAME_BLOB& wanted = para->rgIssuer[k];
        // Names match only byte for byte and at equal length, so a blob one byte short never
        // matches.
        found = wanted.cbData == issuer.cbData && (wanted.cbData == 0 || (wanted.pbData && issuer.pbData &&
                                                                          memcmp(wanted.pbData, issuer.pbData,
                                                                                 issuer.cbData) == 0));
      }
    }
    // A chain is rejected for usage, while other trust problems, such as a partial chain, do not
    // stop it from being found.
    if (found && (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_VALID_FOR_USAGE)) found = false;
    // The callback runs last and only for chains that otherwise match.
    if (found && para->pfnFindCallback && !para->pfnFindCallback(c, para->pvFindArg)) found = false;
    if (!found) {
      ReleaseChain(chain);
      continue;
    }
    // The chain's element holds its own reference, so the enumeration's reference to c is released
    // before returning.
    CertFreeCertificateContext(c);
    return chain;
  }
  // An invalid store handle is reported as such; any other end of the search becomes
  // CRYPT_E_NOT_FOUND.
  if (GetLastError() != ERROR_INVALID_HANDLE) SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  return nullptr;
}
