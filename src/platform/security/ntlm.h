// Layer-internal: the NTLM messages and the NTLMv2 computation, written from the protocol's public
// description; the package functions of ntlm.cpp are built on them (and the tests check them
// against the description's published values).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vemto_platform {
namespace ntlm {

typedef std::vector<uint8_t> Bytes;

// Negotiate flags.
constexpr uint32_t kNegotiateUnicode = 0x00000001u;
constexpr uint32_t kNegotiateOem = 0x00000002u;
constexpr uint32_t kRequestTarget = 0x00000004u;
constexpr uint32_t kNegotiateNtlm = 0x00000200u;
constexpr uint32_t kNegotiateAlwaysSign = 0x00008000u;
constexpr uint32_t kNegotiateExtendedSessionSecurity = 0x00080000u;
constexpr uint32_t kNegotiateTargetInfo = 0x00800000u;
constexpr uint32_t kNegotiate128 = 0x20000000u;
constexpr uint32_t kNegotiate56 = 0x80000000u;

// What the client asks for in NEGOTIATE (no signing or sealing keys are used by its callers).
constexpr uint32_t kClientFlags = kNegotiateUnicode | kNegotiateOem | kRequestTarget | kNegotiateNtlm |
                                  kNegotiateAlwaysSign | kNegotiateExtendedSessionSecurity | kNegotiate128 |
                                  kNegotiate56;

constexpr uint16_t kAvEol = 0;
constexpr uint16_t kAvTimestamp = 7;

void Md4(const uint8_t* data, size_t size, uint8_t out[16]);
void HmacMd5(const uint8_t* key, size_t keySize, const uint8_t* data, size_t size, uint8_t out[16]);

// NTOWFv2: HMAC-MD5 keyed by MD4(password as UTF-16LE) over the upper-cased user name followed by
// the domain, both UTF-16LE.
void NtOwfV2(const std::u16string& password, const std::u16string& user, const std::u16string& domain,
             uint8_t out[16]);

struct Challenge {
  uint32_t flags = 0;
  uint8_t serverChallenge[8] = {};
  Bytes targetName;  // as sent (UTF-16LE when Unicode was negotiated)
  Bytes targetInfo;  // the AV pairs, checked to end with MsvAvEOL within their field
  bool hasTimestamp = false;
  uint64_t timestamp = 0;  // MsvAvTimestamp, FILETIME
};

// Decodes a CHALLENGE message; false for anything malformed (fields outside the message, AV
// pairs running past their field or without an end).
bool DecodeChallenge(const uint8_t* data, size_t size, Challenge* out);

Bytes NegotiateMessage(uint32_t flags);

struct V2Response {
  Bytes nt;  // NTProofStr followed by the client's blob
  Bytes lm;  // LMv2 (all zeros when the server sent a timestamp, as the description asks)
  uint8_t sessionBaseKey[16] = {};
};

V2Response ComputeV2(const uint8_t responseKeyNt[16], const uint8_t serverChallenge[8],
                     const uint8_t clientChallenge[8], uint64_t time, const Bytes& targetInfo, bool zeroLm);

// The AUTHENTICATE message (no version field, no MIC, no exchanged session key). Texts are
// UTF-16LE when `flags` has kNegotiateUnicode, else their UTF-8 bytes.
Bytes AuthenticateMessage(uint32_t flags, const Bytes& lm, const Bytes& nt, const std::u16string& domain,
                          const std::u16string& user, const std::u16string& workstation);

}  // namespace ntlm
}  // namespace vemto_platform
