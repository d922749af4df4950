// Binding handles: the table, string bindings, authentication settings, freeing.
#include <cstdlib>
#include <cstring>

#include "platform/rpc/rpc_runtime.h"
#include "platform/sysinfo.h"
#include "platform/utf.h"

namespace vemto_platform {
namespace rpc {

// The table is allocated once and never deleted, so it stays usable even while other static
// objects are being destroyed at exit.
BindingTable& Bindings() {
  static auto* table = new BindingTable;
  return *table;
}

// Copies each UTF-16 unit into a malloc'd buffer with a terminating zero, so RpcStringFreeW can
// release it with free; returns null when the allocation fails.
RPC_WSTR AllocRpcString(const std::u16string& text) {
  auto* p = static_cast<RPC_WSTR>(malloc((text.size() + 1) * sizeof(WCHAR)));
  if (!p) return nullptr;
  memcpy(p, text.data(), text.size() * sizeof(WCHAR));
  p[text.size()] = 0;
  return p;
}

}  // namespace rpc
}  // namespace vemto_platform

using vemto_platform::rpc::AllocRpcString;
using vemto_platform::rpc::BindingObject;
using vemto_platform::rpc::Bindings;
using vemto_platform::rpc::ClientBinding;

namespace {

// A null pointer becomes the empty string, so callers can compose and compare parts without
// checking for null.
std::u16string Text(RPC_CWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// These characters separate the parts of a string binding; a literal one inside a part must be
// preceded by a backslash.
bool Special(char16_t c) { return c == u'@' || c == u':' || c == u'[' || c == u']' || c == u',' || c == u'\\'; }

// Each special character gets a backslash in front, so the address "a:b" is written as "a\:b" and
// TakeUntil reads it back as one part.
void AppendEscaped(std::u16string* out, const std::u16string& part) {
  for (char16_t c : part) {
    if (Special(c)) out->push_back(u'\\');
    out->push_back(c);
  }
}

// Splits at the first unescaped `stop` among `stops`; the part comes back unescaped.
// Returns the position of the stop character (npos when the text ends first); false for a
// text that ends in a lone escape.
bool TakeUntil(const std::u16string& s, size_t* pos, const char16_t* stops, std::u16string* part, size_t* stopAt) {
  part->clear();
  for (size_t i = *pos; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c == u'\\') {
      // A trailing backslash has nothing to escape, so the whole string is rejected.
      if (i + 1 >= s.size()) return false;
      // The escaped character is copied literally even when it is a stop character; for "ab\:c:d"
      // with stop ':' the part is "ab:c", stopAt is 5 and pos becomes 6.
      part->push_back(s[++i]);
      continue;
    }
    for (const char16_t* st = stops; *st; ++st) {
      if (c == *st) {
        *stopAt = i;
        *pos = i + 1;
        return true;
      }
    }
    part->push_back(c);
  }
  *stopAt = std::u16string::npos;
  *pos = s.size();
  return true;
}

// Skipping the character after each backslash means "\@" never counts as a match.
bool HasUnescaped(const std::u16string& s, char16_t c) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == u'\\') {
      ++i;
      continue;
    }
    if (s[i] == c) return true;
  }
  return false;
}

// An empty string also counts as nil; otherwise the text must have the 8-4-4-4-12 layout with
// every digit '0'.
bool IsNilUuidText(const std::u16string& s) {
  if (s.empty()) return true;
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != u'-' : s[i] != u'0') return false;
  }
  return true;
}

// Needs the 8-4-4-4-12 layout with dashes at 8, 13, 18 and 23 and hex digits of either case
// everywhere else.
bool IsUuidText(const std::u16string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char16_t c = s[i];
    const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    if (dash ? c != u'-' : !hex) return false;
  }
  return true;
}

// An empty address means the local machine; any other address must equal the computer name,
// compared after case folding.
bool IsThisMachine(const std::u16string& address) {
  if (address.empty()) return true;
  WCHAR name[64];
  DWORD size = 64;
  // If the name cannot be read, including when it does not fit in 64 units, every non-empty
  // address is rejected.
  if (!GetComputerNameW(name, &size)) return false;
  return vemto_platform::FoldCase(address) == vemto_platform::FoldCase(std::u16string(name, size));
}

// Non-throwing lookup: sets *status and returns null for an unknown handle or a handle that is not
// a client binding; the cast is valid only because the kind was checked first.
std::shared_ptr<ClientBinding> ClientFor(RPC_BINDING_HANDLE h, RPC_STATUS* status) {
  std::shared_ptr<BindingObject> b = Bindings().Find(h);
  if (!b) {
    *status = RPC_S_INVALID_BINDING;
    return nullptr;
  }
  if (b->kind != BindingObject::Kind::kClient) {
    *status = RPC_S_WRONG_KIND_OF_BINDING;
    return nullptr;
  }
  return std::static_pointer_cast<ClientBinding>(b);
}

}  // namespace

// Writes [uuid@]protseq:address[endpoint,options]; for protseq "ncalrpc" and endpoint "ep" the
// result is "ncalrpc:[ep]".
RPC_STATUS RPC_ENTRY RpcStringBindingComposeW(RPC_WSTR ObjUuid, RPC_WSTR ProtSeq, RPC_WSTR NetworkAddr,
                                              RPC_WSTR Endpoint, RPC_WSTR Options, RPC_WSTR* StringBinding) {
  if (!StringBinding) return RPC_S_INVALID_ARG;
  std::u16string s;
  if (ObjUuid && *ObjUuid) {
    AppendEscaped(&s, ObjUuid);
    s.push_back(u'@');
  }
  AppendEscaped(&s, Text(ProtSeq));
  s.push_back(u':');
  AppendEscaped(&s, Text(NetworkAddr));
  // The brackets appear only when there is an endpoint or options; options alone give
  // "ncalrpc:[,opts]".
  if ((Endpoint && *Endpoint) || (Options && *Options)) {
    s.push_back(u'[');
    AppendEscaped(&s, Text(Endpoint));
    if (Options && *Options) {
      s.push_back(u',');
      s += Options;  // "name=value" pairs, already in their own syntax
    }
    s.push_back(u']');
  }
  *StringBinding = AllocRpcString(s);
  // The caller must free the string with RpcStringFreeW.
  return *StringBinding ? RPC_S_OK : RPC_S_OUT_OF_MEMORY;
}

RPC_STATUS RPC_ENTRY RpcStringFreeW(RPC_WSTR* String) {
  if (!String) return RPC_S_INVALID_ARG;
  // Setting the caller's pointer to null keeps it from pointing at freed memory.
  free(*String);
  *String = nullptr;
  return RPC_S_OK;
}

// The string is parsed left to right with TakeUntil; *Binding stays null unless every check
// passes.
RPC_STATUS RPC_ENTRY RpcBindingFromStringBindingW(RPC_WSTR StringBinding, RPC_BINDING_HANDLE* Binding) {
  if (!Binding) return RPC_S_INVALID_ARG;
  *Binding = nullptr;
  if (!StringBinding) return RPC_S_INVALID_STRING_BINDING;
  const std::u16string s = StringBinding;
  auto b = std::make_shared<ClientBinding>();
  size_t pos = 0, stop = 0;
  std::u16string part;
  // [uuid@]protseq:address[[endpoint][,options]]
  if (HasUnescaped(s.substr(0, s.find(u':')), u'@')) {
    if (!TakeUntil(s, &pos, u"@", &part, &stop)) return RPC_S_INVALID_STRING_BINDING;
    if (!IsUuidText(part)) return RPC_S_INVALID_STRING_UUID;
    // Only the all-zero UUID is accepted and stored; any other well-formed UUID is refused.
    if (!IsNilUuidText(part)) return RPC_S_CANNOT_SUPPORT;  // no object UUIDs: one manager per interface
    b->objectUuid = part;
  }
  // The protocol sequence must end at a ':'; a string without one is invalid.
  if (!TakeUntil(s, &pos, u":", &b->protseq, &stop) || stop == std::u16string::npos) return RPC_S_INVALID_STRING_BINDING;
  // The address runs up to the first unescaped '[' or to the end of the string.
  if (!TakeUntil(s, &pos, u"[", &b->networkAddress, &stop)) return RPC_S_INVALID_STRING_BINDING;
  if (stop != std::u16string::npos) {
    // The bracket must close on the last character; for "ncalrpc:[ep,opt]" pos is 9 and inside is
    // "ep,opt".
    if (s.back() != u']') return RPC_S_INVALID_STRING_BINDING;
    const std::u16string inside = s.substr(pos, s.size() - 1 - pos);
    size_t ipos = 0;
    // The endpoint ends at ',' or at the end; an unescaped ']' inside the brackets is an extra
    // bracket and makes the string invalid.
    if (!TakeUntil(inside, &ipos, u",]", &part, &stop) || (stop != std::u16string::npos && inside[stop] == u']'))
      return RPC_S_INVALID_STRING_BINDING;
    // An optional "endpoint=" prefix is stripped, so "[endpoint=ep]" and "[ep]" give the same
    // endpoint.
    b->endpoint = part.compare(0, 9, u"endpoint=") == 0 ? part.substr(9) : part;
    // Everything after the ',' becomes the options; without a ',' ipos equals inside's size and
    // the options stay empty.
    b->options = inside.substr(ipos);
  }
  // The local protocol sequence has no network options.
  if (!b->options.empty()) return RPC_S_INVALID_NETWORK_OPTIONS;
  if (b->protseq.empty()) return RPC_S_INVALID_RPC_PROTSEQ;
  if (b->protseq != u"ncalrpc") return RPC_S_PROTSEQ_NOT_SUPPORTED;
  if (!IsThisMachine(b->networkAddress)) return RPC_S_INVALID_NET_ADDR;
  std::string path;
  // The endpoint is checked by mapping it to a socket path now and the path is thrown away; an
  // empty endpoint is resolved later by Connect through EpMapResolve.
  if (!b->endpoint.empty() && !vemto_platform::rpc::EndpointSocketPath(b->endpoint, &path))
    return RPC_S_INVALID_ENDPOINT_FORMAT;
  *Binding = Bindings().Add(b);
  return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcBindingSetAuthInfoExW(RPC_BINDING_HANDLE Binding, RPC_WSTR ServerPrincName, ULONG AuthnLevel,
                                              ULONG AuthnSvc, RPC_AUTH_IDENTITY_HANDLE AuthIdentity, ULONG AuthzSvc,
                                              RPC_SECURITY_QOS* SecurityQos) {
  RPC_STATUS status = RPC_S_OK;
  std::shared_ptr<ClientBinding> b = ClientFor(Binding, &status);
  if (!b) return status;
  // The default level means connect-level authentication.
  if (AuthnLevel == RPC_C_AUTHN_LEVEL_DEFAULT) AuthnLevel = RPC_C_AUTHN_LEVEL_CONNECT;
  if (AuthnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY) return RPC_S_UNKNOWN_AUTHN_LEVEL;
  if (AuthnSvc == RPC_C_AUTHN_DEFAULT) AuthnSvc = RPC_C_AUTHN_WINNT;
  if (AuthnSvc != RPC_C_AUTHN_WINNT && AuthnSvc != RPC_C_AUTHN_NONE) return RPC_S_UNKNOWN_AUTHN_SERVICE;
  if (AuthzSvc != RPC_C_AUTHZ_NONE && AuthzSvc != RPC_C_AUTHZ_NAME) return RPC_S_UNKNOWN_AUTHZ_SERVICE;
  // Calls go out under the process's own account; another identity cannot be presented locally.
  if (AuthIdentity) return RPC_S_CANNOT_SUPPORT;
  vemto_platform::rpc::AuthInfo auth;
  // Authentication counts as set only when both the service and the level are something other than
  // none; otherwise both are stored as none.
  auth.set = AuthnSvc != RPC_C_AUTHN_NONE && AuthnLevel != RPC_C_AUTHN_LEVEL_NONE;
  auth.level = auth.set ? AuthnLevel : RPC_C_AUTHN_LEVEL_NONE;
  auth.service = auth.set ? AuthnSvc : RPC_C_AUTHN_NONE;
  auth.principal = Text(ServerPrincName);
  if (SecurityQos) {
    if (SecurityQos->Version != RPC_C_SECURITY_QOS_VERSION_1) return RPC_S_INVALID_ARG;
    // Any capability bit other than mutual authentication is refused.
    if (SecurityQos->Capabilities & ~RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH) return RPC_S_CANNOT_SUPPORT;
    if (SecurityQos->IdentityTracking > RPC_C_QOS_IDENTITY_DYNAMIC) return RPC_S_INVALID_ARG;
    if (SecurityQos->ImpersonationType > RPC_C_IMP_LEVEL_DELEGATE) return RPC_S_INVALID_ARG;
    auth.capabilities = SecurityQos->Capabilities;
    // The default impersonation type leaves whatever AuthInfo already holds.
    if (SecurityQos->ImpersonationType != RPC_C_IMP_LEVEL_DEFAULT) auth.impersonation = SecurityQos->ImpersonationType;
  }
  // Binding fields are changed under b->mu, the same lock ConnectionOfBinding takes when it picks
  // or makes a connection.
  std::lock_guard<std::mutex> guard(b->mu);
  b->auth = auth;
  // A call already in progress still holds its own shared_ptr to the old connection and finishes
  // on it.
  b->connection.reset();  // the next call binds anew with these settings
  return RPC_S_OK;
}

namespace vemto_platform {
// Connect checks the server's peer uid on every new connection made for this binding and fails
// with RPC_S_ACCESS_DENIED on a mismatch.
RPC_STATUS RpcBindingRequireServerUid(RPC_BINDING_HANDLE Binding, DWORD uid) {
  RPC_STATUS status = RPC_S_OK;
  std::shared_ptr<ClientBinding> b = ClientFor(Binding, &status);
  if (!b) return status;
  std::lock_guard<std::mutex> guard(b->mu);
  b->requireServerUid = true;
  b->serverUid = static_cast<uid_t>(uid);
  b->connection.reset();  // the next call connects anew under this condition
  return RPC_S_OK;
}
}  // namespace vemto_platform

RPC_STATUS RPC_ENTRY RpcBindingFree(RPC_BINDING_HANDLE* Binding) {
  if (!Binding) return RPC_S_INVALID_ARG;
  std::shared_ptr<BindingObject> b = Bindings().Find(*Binding);
  if (!b) return RPC_S_INVALID_BINDING;
  // A server's view of its client is the runtime's, never the program's to free.
  if (b->kind == BindingObject::Kind::kServerConnection) return RPC_S_WRONG_KIND_OF_BINDING;
  Bindings().Remove(*Binding);
  *Binding = nullptr;
  return RPC_S_OK;
}

// Each non-null handle is freed and its result ignored; the vector itself is released with free,
// so it must have come from malloc.
RPC_STATUS RPC_ENTRY RpcBindingVectorFree(RPC_BINDING_VECTOR** BindingVector) {
  if (!BindingVector || !*BindingVector) return RPC_S_INVALID_ARG;
  RPC_BINDING_VECTOR* v = *BindingVector;
  for (ULONG i = 0; i < v->Count; ++i)
    if (v->BindingH[i]) RpcBindingFree(&v->BindingH[i]);
  free(v);
  *BindingVector = nullptr;
  return RPC_S_OK;
}
