/*
 * Builds DNS query datagrams and turns reply datagrams into linked DNS_RECORD lists with the
 * resolver library's ns_ parser. DecodeDnsAnswer matches a reply against the bytes BuildDnsQuery
 * produced, by id and echoed question, maps an error rcode to a DNS_STATUS, and collects IN-class
 * A, AAAA, CNAME, NS, PTR and SRV records from the answer and additional sections. Each record is
 * one calloc block carrying its own name and target texts, so FreeList and DnsFree free one block
 * per node.
 */
#include "platform/net/dns_message.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "platform/errors.h"
#include "platform/utf.h"

namespace vemto_platform {

namespace {

const size_t kHeaderBytes = 12;

// Big-endian: bytes 0x01 0xBB give 443.
WORD ReadU16(const BYTE* p) { return static_cast<WORD>(p[0] << 8 | p[1]); }

// A record with its texts in one allocation, so that DnsFree frees one block per record.
PDNS_RECORD NewRecord(const std::string& name, WORD type, const std::string& target) {
  std::u16string wideName = Utf8ToUtf16(name.c_str());
  std::u16string wideTarget = Utf8ToUtf16(target.c_str());
  // Layout: the record, then the name and its null, then the target and its null; name "a.b" with
  // an empty target adds 5 wide characters. calloc zeroes pNext and every unset field.
  size_t bytes = sizeof(DNS_RECORD) + (wideName.size() + 1 + wideTarget.size() + 1) * sizeof(WCHAR);
  auto* r = static_cast<PDNS_RECORD>(calloc(1, bytes));
  if (!r) return nullptr;
  auto* texts = reinterpret_cast<WCHAR*>(r + 1);
  memcpy(texts, wideName.c_str(), (wideName.size() + 1) * sizeof(WCHAR));
  r->pName = texts;
  WCHAR* second = texts + wideName.size() + 1;
  memcpy(second, wideTarget.c_str(), (wideTarget.size() + 1) * sizeof(WCHAR));
  r->wType = type;
  r->Flags.S.CharSet = DnsCharSetUnicode;
  // Only name-carrying types point their data at the target text; A and AAAA get their bytes later
  // in ReadSection, and other types keep a zero data length.
  switch (type) {
    case DNS_TYPE_SRV:
      r->Data.SRV.pNameTarget = second;
      r->wDataLength = sizeof(DNS_SRV_DATAW);
      break;
    case DNS_TYPE_CNAME:
    case DNS_TYPE_NS:
    case DNS_TYPE_PTR:
      r->Data.PTR.pNameHost = second;
      r->wDataLength = sizeof(DNS_PTR_DATAW);
      break;
    case DNS_TYPE_A: r->wDataLength = sizeof(DNS_A_DATA); break;
    case DNS_TYPE_AAAA: r->wDataLength = sizeof(DNS_AAAA_DATA); break;
    default: break;
  }
  return r;
}

void FreeList(PDNS_RECORD list) {
  while (list) {
    PDNS_RECORD next = list->pNext;
    free(list);
    list = next;
  }
}

// Expands the compressed name at `at` (inside the message) into out; false when it does not
// decode or does not end inside [at, end).
bool ExpandName(const ns_msg& handle, const BYTE* at, const BYTE* end, std::string* out) {
  char name[NS_MAXDNAME];
  // dn_expand is bounded by the whole message so compression pointers anywhere in it are followed;
  // used counts only the bytes at `at`, which must stay within the record data.
  int used = dn_expand(ns_msg_base(handle), ns_msg_end(handle), at, name, sizeof name);
  if (used < 0 || used > end - at) return false;
  *out = name;
  return true;
}

// Appends the decodable records of a section; false for one whose data does not hold together.
bool ReadSection(ns_msg& handle, ns_sect section, PDNS_RECORD* head, PDNS_RECORD* tail, int* count) {
  // A record that fails to parse aborts the section, while other classes and undecoded types are
  // skipped without being counted.
  for (int i = 0; i < ns_msg_count(handle, section); ++i) {
    ns_rr rr;
    if (ns_parserr(&handle, section, i, &rr) != 0) return false;
    if (ns_rr_class(rr) != ns_c_in) continue;
    const BYTE* data = ns_rr_rdata(rr);
    const size_t length = ns_rr_rdlen(rr);
    const BYTE* end = data + length;
    const WORD type = static_cast<WORD>(ns_rr_type(rr));
    std::string target;
    switch (type) {
      case DNS_TYPE_A:
        if (length != 4) return false;
        break;
      case DNS_TYPE_AAAA:
        if (length != 16) return false;
        break;
      case DNS_TYPE_CNAME:
      case DNS_TYPE_NS:
      case DNS_TYPE_PTR:
        if (!ExpandName(handle, data, end, &target)) return false;
        break;
      case DNS_TYPE_SRV:
        // SRV data holds priority, weight and port, two bytes each, then the target name at offset
        // 6; fewer than 7 bytes leaves no room even for the root name.
        if (length < 7 || !ExpandName(handle, data + 6, end, &target)) return false;
        break;
      default: continue;  // a type this layer does not decode
    }
    PDNS_RECORD r = NewRecord(ns_rr_name(rr), type, target);
    if (!r) return false;
    // The authority section is never read, so every record not from the answer section is marked
    // additional.
    r->Flags.S.Section = section == ns_s_an ? DnsSectionAnswer : DnsSectionAddtional;
    r->dwTtl = ns_rr_ttl(rr);
    if (type == DNS_TYPE_A) memcpy(&r->Data.A.IpAddress, data, 4);
    if (type == DNS_TYPE_AAAA) memcpy(r->Data.AAAA.Ip6Address, data, 16);
    if (type == DNS_TYPE_SRV) {
      r->Data.SRV.wPriority = ReadU16(data);
      r->Data.SRV.wWeight = ReadU16(data + 2);
      r->Data.SRV.wPort = ReadU16(data + 4);
    }
    // head and tail are shared across both ReadSection calls, so additional records follow the
    // answers in one list.
    if (*tail)
      (*tail)->pNext = r;
    else
      *head = r;
    *tail = r;
    ++*count;
  }
  return true;
}

DNS_STATUS StatusOfRcode(int rcode) {
  switch (rcode) {
    case ns_r_formerr: return DNS_ERROR_RCODE_FORMAT_ERROR;
    case ns_r_servfail: return DNS_ERROR_RCODE_SERVER_FAILURE;
    case ns_r_nxdomain: return DNS_ERROR_RCODE_NAME_ERROR;
    case ns_r_notimpl: return DNS_ERROR_RCODE_NOT_IMPLEMENTED;
    case ns_r_refused: return DNS_ERROR_RCODE_REFUSED;
    default: return DNS_ERROR_RCODE;
  }
}

}  // namespace

bool BuildDnsQuery(const std::string& name, WORD type, WORD id, std::vector<BYTE>* out) {
  // NS_MAXDNAME counts the terminating null, and an embedded null would cut the text dn_comp sees.
  if (name.empty() || name.size() > NS_MAXDNAME - 1 || name.find('\0') != std::string::npos) return false;
  // Sized for the longest compressed name plus type and class, then cut: "corp.lan" compresses to
  // 10 bytes, so type sits at 22 and the query is 26 bytes.
  std::vector<BYTE> q(kHeaderBytes + NS_MAXCDNAME + 4);
  q[0] = static_cast<BYTE>(id >> 8);
  q[1] = static_cast<BYTE>(id);
  q[2] = 0x01;  // recursion desired
  q[5] = 1;     // one question
  // No compression pointers are used; a result of 1 is the root name alone, and below 1 an
  // encoding failure.
  int n = dn_comp(name.c_str(), q.data() + kHeaderBytes, NS_MAXCDNAME, nullptr, nullptr);
  if (n <= 1) return false;  // invalid, or the root alone
  size_t at = kHeaderBytes + static_cast<size_t>(n);
  q[at] = static_cast<BYTE>(type >> 8);
  q[at + 1] = static_cast<BYTE>(type);
  q[at + 2] = 0;
  q[at + 3] = ns_c_in;
  q.resize(at + 4);
  *out = std::move(q);
  return true;
}

DnsAnswer DecodeDnsAnswer(const BYTE* message, size_t size, const std::vector<BYTE>& query) {
  DnsAnswer answer;
  // Early returns hand back the answer before ours is set.
  if (size < kHeaderBytes || query.size() < kHeaderBytes || size > 65535) return answer;
  // Our id and a response (QR set, standard query); anything else is another query's datagram.
  if (message[0] != query[0] || message[1] != query[1] || !(message[2] & 0x80) || ((message[2] >> 3) & 0x0F) != 0)
    return answer;
  ns_msg asked, handle;
  if (ns_initparse(query.data(), static_cast<int>(query.size()), &asked) != 0) return answer;
  ns_rr question, echoed;
  if (ns_parserr(&asked, ns_s_qd, 0, &question) != 0) return answer;
  // The id matched but the whole message does not parse, so TC is read straight from bit 0x02 of
  // the third byte.
  if (ns_initparse(message, static_cast<int>(size), &handle) != 0) {
    // Ours by id; a truncated answer may end inside its records, and is asked again anyway.
    answer.ours = true;
    answer.truncated = (message[2] & 0x02) != 0;
    answer.status = DNS_ERROR_BAD_PACKET;
    return answer;
  }
  // A reply must echo exactly one question with the same type, class and, ignoring case, name;
  // otherwise it is not ours.
  if (ns_msg_count(handle, ns_s_qd) != 1 || ns_parserr(&handle, ns_s_qd, 0, &echoed) != 0 ||
      ns_rr_type(echoed) != ns_rr_type(question) || ns_rr_class(echoed) != ns_rr_class(question) ||
      strcasecmp(ns_rr_name(echoed), ns_rr_name(question)) != 0)
    return answer;
  answer.ours = true;
  answer.truncated = ns_msg_getflag(handle, ns_f_tc) != 0;
  int rcode = ns_msg_getflag(handle, ns_f_rcode);
  if (rcode != ns_r_noerror) {
    answer.status = StatusOfRcode(rcode);
    return answer;
  }
  PDNS_RECORD head = nullptr, tail = nullptr;
  int answers = 0, additional = 0;
  // On any failure the partial list, answers included, is freed.
  if (!ReadSection(handle, ns_s_an, &head, &tail, &answers) ||
      !ReadSection(handle, ns_s_ar, &head, &tail, &additional)) {
    FreeList(head);
    answer.status = DNS_ERROR_BAD_PACKET;
    return answer;
  }
  // Records found only in the additional section still count as no records.
  if (answers == 0) {
    FreeList(head);
    answer.status = DNS_INFO_NO_RECORDS;
    return answer;
  }
  answer.status = ERROR_SUCCESS;
  answer.records = head;
  return answer;
}

}  // namespace vemto_platform

// Record lists are freed node by node; any other free type is one block released with free.
void DnsFree(PVOID pData, DNS_FREE_TYPE FreeType) {
  if (!pData) return;
  if (FreeType == DnsFreeRecordList)
    vemto_platform::FreeList(static_cast<PDNS_RECORD>(pData));
  else
    free(pData);
}
