/*
 * Carries the platform's name-resolution calls over the Linux resolver. getaddrinfo turns each
 * resolver answer into a record built by NewAnswer and links them in order; freeaddrinfo frees
 * them block by block. The wide calls convert UTF-16 arguments to UTF-8, call the narrow ones, and
 * convert the answers back, so the narrow calls do all the resolving. gethostbyname answers from
 * storage kept per thread, and the failures that go through Fail also set the thread's last error.
 */
#include "platform/winsock.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/utf.h"
#include "platform/net/winsock_linux.h"
#include "platform/net/winsock_startup.h"

namespace {

// One block per answer: the record, then its socket address, then its canonical name.
template <class Info>
struct AnswerBlock {
  // Must stay first: NewAnswer hands out &info, and FreeAnswers treats that pointer as the block.
  Info info;
  // Room for an address of either family; the name bytes follow the struct at block + 1.
  sockaddr_storage address;
};

// A new answer record of the narrow or wide kind in one allocation, with a copy of the address
// and of the name (when there is one); null when memory runs out.
template <class Info, class Char>
Info* NewAnswer(int family, int socktype, int protocol, const void* address, size_t addrlen,
                const std::basic_string<Char>* name) {
  // The name's room includes its terminator at the record's character width, e.g. a 5-character
  // wide name takes (5 + 1) * 2 = 12 bytes.
  size_t nameBytes = name ? (name->size() + 1) * sizeof(Char) : 0;
  // calloc zeroes the record, so ai_next, ai_flags and ai_canonname start null or zero unless set
  // below.
  auto* block = static_cast<AnswerBlock<Info>*>(calloc(1, sizeof(AnswerBlock<Info>) + nameBytes));
  if (!block) return nullptr;
  Info& info = block->info;
  info.ai_family = family;
  info.ai_socktype = socktype;
  info.ai_protocol = protocol;
  info.ai_addrlen = addrlen;
  memcpy(&block->address, address, addrlen);
  // ai_addr points into the same block, so the address is freed with its record.
  info.ai_addr = reinterpret_cast<sockaddr*>(&block->address);
  if (name) {
    info.ai_canonname = reinterpret_cast<Char*>(block + 1);
    memcpy(info.ai_canonname, name->c_str(), nameBytes);
  }
  return &info;
}

template <class Info>
void FreeAnswers(Info* answer) {
  // ai_next is read before each free, since it lives inside the block being freed.
  while (answer) {
    Info* next = answer->ai_next;
    free(reinterpret_cast<AnswerBlock<Info>*>(answer));  // the record is the block's first member
    answer = next;
  }
}

// Sets the last error and returns the same code, so a caller can return Fail(x) in one step.
INT Fail(INT code) {
  SetLastError(static_cast<DWORD>(code));
  return code;
}

}  // namespace

INT getaddrinfo(const char* pNodeName, const char* pServiceName, const ADDRINFOA* pHints, PADDRINFOA* ppResult) {
  if (!ppResult) return Fail(WSAEINVAL);
  *ppResult = nullptr;
  if (!vemto_platform::WinsockStarted()) return WSANOTINITIALISED;
  // At least one of node and service must be given.
  if (!pNodeName && !pServiceName) return Fail(EAI_NONAME);
  vemto_platform::ResolverHints hints{};
  // Only these four hint fields pass on; with no pHints the resolver gets null, not zeroed hints.
  if (pHints) hints = {pHints->ai_flags, pHints->ai_family, pHints->ai_socktype, pHints->ai_protocol};
  std::vector<vemto_platform::ResolvedAddress> answers;
  int rc = vemto_platform::LinuxGetAddrInfo(pNodeName, pServiceName, pHints ? &hints : nullptr, &answers);
  if (rc != 0) return Fail(rc);
  addrinfo* head = nullptr;
  // tail points at the link to fill next, so records append in the resolver's order with no walk
  // of the list.
  addrinfo** tail = &head;
  for (const auto& a : answers) {
    addrinfo* info = NewAnswer<addrinfo, char>(a.family, a.socktype, a.protocol, a.addr, a.addrlen,
                                               a.hasCanonname ? &a.canonname : nullptr);
    if (!info) {
      // When memory runs out, the records built so far are freed and *ppResult stays null.
      freeaddrinfo(head);
      return Fail(EAI_MEMORY);
    }
    *tail = info;
    tail = &info->ai_next;
  }
  *ppResult = head;
  return 0;
}

void freeaddrinfo(PADDRINFOA pAddrInfo) { FreeAnswers(pAddrInfo); }

INT getnameinfo(const SOCKADDR* pSockaddr, int SockaddrLength, char* pNodeBuffer, DWORD NodeBufferSize,
                char* pServiceBuffer, DWORD ServiceBufferSize, INT Flags) {
  if (!vemto_platform::WinsockStarted()) return WSANOTINITIALISED;
  // A negative length is refused before it is widened to size_t.
  if (!pSockaddr || SockaddrLength < 0) return Fail(WSAEFAULT);
  int rc = vemto_platform::LinuxGetNameInfo(reinterpret_cast<const BYTE*>(pSockaddr),
                                            static_cast<size_t>(SockaddrLength), pNodeBuffer, NodeBufferSize,
                                            pServiceBuffer, ServiceBufferSize, Flags);
  return rc != 0 ? Fail(rc) : 0;
}

namespace {

// UTF-8 of a wide text, or false for one that does not convert.
bool ToUtf8(PCWSTR text, std::string* out) {
  bool invalid = false;
  size_t length = vemto_platform::WStrLen(text);
  // The first pass only measures and finds invalid input; the second writes into the sized string.
  size_t needed = vemto_platform::Utf16ToUtf8(text, length, nullptr, 0, &invalid);
  if (invalid) return false;
  out->resize(needed);
  vemto_platform::Utf16ToUtf8(text, length, &(*out)[0], needed, nullptr);
  return true;
}

// A narrow answer into a caller's wide buffer; false when it does not fit.
bool ToWide(const char* text, PWCHAR buffer, DWORD size) {
  std::u16string wide = vemto_platform::Utf8ToUtf16(text);
  // The terminator needs room too: a 3-unit answer needs a size of at least 4.
  if (wide.size() + 1 > size) return false;
  memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  return true;
}

}  // namespace

INT GetAddrInfoW(PCWSTR pNodeName, PCWSTR pServiceName, const ADDRINFOW* pHints, PADDRINFOW* ppResult) {
  if (!ppResult) return Fail(WSAEINVAL);
  *ppResult = nullptr;
  if (!vemto_platform::WinsockStarted()) return WSANOTINITIALISED;
  std::string node, service;
  // Text that does not convert is answered as an unknown name.
  if ((pNodeName && !ToUtf8(pNodeName, &node)) || (pServiceName && !ToUtf8(pServiceName, &service)))
    return Fail(EAI_NONAME);
  ADDRINFOA hints{};
  if (pHints) {
    hints.ai_flags = pHints->ai_flags;
    hints.ai_family = pHints->ai_family;
    hints.ai_socktype = pHints->ai_socktype;
    hints.ai_protocol = pHints->ai_protocol;
  }
  PADDRINFOA narrow = nullptr;
  // The narrow call does the resolving and sets the last error; its code is passed up unchanged.
  INT rc = getaddrinfo(pNodeName ? node.c_str() : nullptr, pServiceName ? service.c_str() : nullptr,
                       pHints ? &hints : nullptr, &narrow);
  if (rc != 0) return rc;
  addrinfoW* head = nullptr;
  addrinfoW** tail = &head;
  for (const addrinfo* a = narrow; a; a = a->ai_next) {
    // Records with no canonical name keep ai_canonname null.
    std::u16string name = a->ai_canonname ? vemto_platform::Utf8ToUtf16(a->ai_canonname) : std::u16string();
    addrinfoW* info = NewAnswer<addrinfoW, char16_t>(a->ai_family, a->ai_socktype, a->ai_protocol, a->ai_addr,
                                                     a->ai_addrlen, a->ai_canonname ? &name : nullptr);
    if (!info) {
      freeaddrinfo(narrow);
      // Both lists are freed: the narrow one and the wide records built so far.
      FreeAddrInfoW(head);
      return Fail(EAI_MEMORY);
    }
    // Copied from the narrow record, since NewAnswer does not set it.
    info->ai_flags = a->ai_flags;
    *tail = info;
    tail = &info->ai_next;
  }
  // The wide records hold their own copies of address and name, so the narrow list can go.
  freeaddrinfo(narrow);
  *ppResult = head;
  return 0;
}

void FreeAddrInfoW(PADDRINFOW pAddrInfo) { FreeAnswers(pAddrInfo); }

INT GetNameInfoW(const SOCKADDR* pSockaddr, int SockaddrLength, PWCHAR pNodeBuffer, DWORD NodeBufferSize,
                 PWCHAR pServiceBuffer, DWORD ServiceBufferSize, INT Flags) {
  if (!vemto_platform::WinsockStarted()) return WSANOTINITIALISED;
  // A buffer and its size come together: a null buffer with a size, or a buffer of size 0, fails.
  if ((pNodeBuffer == nullptr) != (NodeBufferSize == 0) || (pServiceBuffer == nullptr) != (ServiceBufferSize == 0))
    return Fail(WSAEFAULT);
  // Narrow buffers of the largest host and service lengths; the caller's sizes matter only for the
  // wide copy.
  char host[NI_MAXHOST] = {}, service[NI_MAXSERV] = {};
  INT rc = getnameinfo(pSockaddr, SockaddrLength, pNodeBuffer ? host : nullptr, pNodeBuffer ? sizeof host : 0,
                       pServiceBuffer ? service : nullptr, pServiceBuffer ? sizeof service : 0, Flags);
  if (rc != 0) return rc;
  // An answer longer than the caller's wide buffer fails with WSAEFAULT after resolving.
  if ((pNodeBuffer && !ToWide(host, pNodeBuffer, NodeBufferSize)) ||
      (pServiceBuffer && !ToWide(service, pServiceBuffer, ServiceBufferSize)))
    return Fail(WSAEFAULT);
  return 0;
}

namespace {

// What gethostbyname answers with: one per thread, rebuilt by each call.
struct HostEntryStorage {
  hostent entry{};
  std::string name;
  std::vector<in_addr> addresses;
  std::vector<char*> addressList;
  char* aliases[1] = {nullptr};
};

}  // namespace

hostent* gethostbyname(const char* name) {
  // The returned entry stays valid until the same thread calls again.
  static thread_local HostEntryStorage storage;
  if (!vemto_platform::WinsockStarted()) return nullptr;
  if (!name) {
    SetLastError(WSAEFAULT);
    return nullptr;
  }
  std::string host = name;
  // An empty name asks for the local host's own name.
  if (host.empty() && !vemto_platform::LinuxHostName(&host)) {
    SetLastError(WSANO_RECOVERY);
    return nullptr;
  }
  // Only IPv4 stream answers are asked for, with the canonical name, matching the 4-byte addresses
  // of the entry.
  vemto_platform::ResolverHints hints{AI_CANONNAME, AF_INET, SOCK_STREAM, 0};
  std::vector<vemto_platform::ResolvedAddress> answers;
  int rc = vemto_platform::LinuxGetAddrInfo(host.c_str(), nullptr, &hints, &answers);
  if (rc != 0) {
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  // The first answer's canonical name when it has one, else the name asked.
  storage.name = answers.front().hasCanonname ? answers.front().canonname : host;
  storage.addresses.clear();
  for (const auto& a : answers) {
    in_addr address;
    memcpy(&address, a.addr + 4, 4);  // sockaddr_in: the address follows family and port
    bool seen = false;
    // A linear check drops repeated addresses and keeps the first-seen order.
    for (const auto& s : storage.addresses) seen = seen || s.s_addr == address.s_addr;
    if (!seen) storage.addresses.push_back(address);
  }
  storage.addressList.clear();
  // Pointers into addresses are taken only once it is complete, since a later push_back could move
  // its elements.
  for (auto& a : storage.addresses) storage.addressList.push_back(reinterpret_cast<char*>(&a));
  // The null ends the address list.
  storage.addressList.push_back(nullptr);
  storage.entry.h_name = &storage.name[0];
  // The alias list holds only its terminator.
  storage.entry.h_aliases = storage.aliases;
  storage.entry.h_addrtype = AF_INET;
  storage.entry.h_length = 4;
  storage.entry.h_addr_list = storage.addressList.data();
  return &storage.entry;
}
