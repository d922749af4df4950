/*
 * Implements the resolver on top of the layer's Linux calls. getaddrinfo converts the hints and
 * takes the answers from LinuxGetAddrInfo. It copies each answer into one calloc'd block and
 * chains the blocks in answer order, so freeaddrinfo frees exactly one block per record. Every
 * failure goes through Fail, which sets the last error and returns the same code.
 */
#include "platform/winsock.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/errors.h"
#include "platform/winsock_linux.h"

namespace {

// One block per answer: the record, then its socket address, then its canonical name.
struct AnswerBlock {
  addrinfo info;
  sockaddr_storage address;
};

INT Fail(INT code) {
  SetLastError(static_cast<DWORD>(code));
  return code;
}

}  // namespace

INT getaddrinfo(const char* pNodeName, const char* pServiceName, const ADDRINFOA* pHints, PADDRINFOA* ppResult) {
  if (!ppResult) return Fail(WSAEINVAL);
  *ppResult = nullptr;
  // With neither a host nor a service there is nothing to resolve.
  if (!pNodeName && !pServiceName) return Fail(EAI_NONAME);
  vemto_platform::ResolverHints hints{};
  if (pHints) hints = {pHints->ai_flags, pHints->ai_family, pHints->ai_socktype, pHints->ai_protocol};
  std::vector<vemto_platform::ResolvedAddress> answers;
  int rc = vemto_platform::LinuxGetAddrInfo(pNodeName, pServiceName, pHints ? &hints : nullptr, &answers);
  if (rc != 0) return Fail(rc);
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  for (const auto& a : answers) {
    size_t nameBytes = a.hasCanonname ? a.canonname.size() + 1 : 0;
    // calloc zeroes the block, so ai_flags, ai_next and a missing ai_canonname stay 0 or null.
    // nameBytes counts the terminator: "host" takes 5 bytes after the AnswerBlock.
    auto* block = static_cast<AnswerBlock*>(calloc(1, sizeof(AnswerBlock) + nameBytes));
    if (!block) {
      // Frees the blocks already chained; *ppResult was set to null above and stays null.
      freeaddrinfo(head);
      return Fail(EAI_MEMORY);
    }
    addrinfo& info = block->info;
    info.ai_family = a.family;
    info.ai_socktype = a.socktype;
    info.ai_protocol = a.protocol;
    info.ai_addrlen = a.addrlen;
    memcpy(&block->address, a.addr, a.addrlen);
    info.ai_addr = reinterpret_cast<sockaddr*>(&block->address);
    if (a.hasCanonname) {
      // block + 1 is the first byte past the AnswerBlock, where the extra nameBytes were
      // allocated.
      info.ai_canonname = reinterpret_cast<char*>(block + 1);
      memcpy(info.ai_canonname, a.canonname.c_str(), nameBytes);
    }
    *tail = &info;
    tail = &info.ai_next;
  }
  *ppResult = head;
  return 0;
}

void freeaddrinfo(PADDRINFOA pAddrInfo) {
  while (pAddrInfo) {
    addrinfo* next = pAddrInfo->ai_next;
    free(reinterpret_cast<AnswerBlock*>(pAddrInfo));  // the record is the block's first member
    pAddrInfo = next;
  }
}

INT getnameinfo(const SOCKADDR* pSockaddr, int SockaddrLength, char* pNodeBuffer, DWORD NodeBufferSize,
                char* pServiceBuffer, DWORD ServiceBufferSize, INT Flags) {
  // A negative length is rejected before the cast to size_t would make it huge.
  if (!pSockaddr || SockaddrLength < 0) return Fail(WSAEFAULT);
  int rc = vemto_platform::LinuxGetNameInfo(reinterpret_cast<const BYTE*>(pSockaddr),
                                            static_cast<size_t>(SockaddrLength), pNodeBuffer, NodeBufferSize,
                                            pServiceBuffer, ServiceBufferSize, Flags);
  return rc != 0 ? Fail(rc) : 0;
}

INT inet_pton(INT Family, PCSTR pszAddrString, PVOID pAddrBuf) {
  int rc = vemto_platform::LinuxInetPton(Family, pszAddrString, pAddrBuf);
  // LinuxInetPton reports a failure as a negated WSA code (for example -10047). It becomes -1,
  // with WSAEAFNOSUPPORT as the last error.
  if (rc < 0) {
    Fail(-rc);
    return -1;
  }
  return rc;
}
