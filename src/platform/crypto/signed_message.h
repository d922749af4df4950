// Layer-internal: the decoded form of a PKCS #7 / CMS SignedData message and of its signer
// informations, shared by the message functions, the decoders and the trust provider.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypto/crypt_internal.h"
#include "platform/crypto/der.h"
#include "platform/types.h"
#include "platform/wincrypt.h"

namespace vemto_platform {

struct CmsAttribute {
  std::string oid;
  std::vector<Bytes> values;  // each value's DER encoding
};

struct CmsSignerInfo {
  long version = 0;
  Bytes issuer;        // DER Name of the signer certificate's issuer
  Bytes serial;        // INTEGER content, most significant byte first
  Bytes subjectKeyId;  // when the signer is named by key identifier instead
  std::string digestOid;
  Bytes digestParams;  // DER of the parameters, empty when absent
  bool hasSignedAttrs = false;
  Bytes signedAttrsDer;  // the [0] element as it stands in the message
  std::vector<CmsAttribute> signedAttrs;
  std::string signatureOid;
  Bytes signatureParams;
  Bytes signature;
  std::vector<CmsAttribute> unsignedAttrs;

  const CmsAttribute* FindSigned(const char* oid) const;
  const CmsAttribute* FindUnsigned(const char* oid) const;
};

struct CmsSignedMessage {
  std::string contentType;  // of the encapsulated content
  bool hasContent = false;
  Bytes content;  // the encapsulated content's DER element (absent when detached)
  std::vector<Bytes> certificates;
  std::vector<CmsSignerInfo> signers;
};

// 0, or the CRYPT_E_ result that says why the bytes are not a signed message.
DWORD ParseSignedMessage(const uint8_t* data, size_t size, CmsSignedMessage* out);
DWORD ParseSignerInfo(const uint8_t* data, size_t size, CmsSignerInfo* out);

// A CMSG_SIGNER_INFO with everything it points to, by the CryptoAPI buffer rules.
BOOL WriteSignerInfo(const CmsSignerInfo& info, void* pvData, DWORD* pcbData);

}  // namespace vemto_platform
