/*
 * Decodes a DER PKCS #7 / CMS SignedData message into CmsSignedMessage and its CmsSignerInfo
 * entries, and writes one signer back out as a CMSG_SIGNER_INFO. The readers walk nested elements
 * with der::Cursor and do not check results themselves. A missing or mistyped element surfaces as
 * der::DecodeError, which only the two public parse functions catch and turn into a result through
 * Asn1Error. WriteSignerInfo lays the struct and everything it points to into one caller buffer
 * through Flat.
 */
#include "platform/crypto/signed_message.h"

#include <algorithm>

#include "platform/crypto/crypt_flat.h"
#include "platform/errors.h"

namespace vemto_platform {

namespace {

// Content type OID of a SignedData ContentInfo; any other type is refused with
// CRYPT_E_INVALID_MSG_TYPE before the body is read.
const char kOidSignedData[] = "1.2.840.113549.1.7.2";

// Reads an AlgorithmIdentifier: the OID, then the parameters as one whole TLV when any follow.
// params is cleared first, so an identifier without parameters leaves it empty rather than holding
// bytes from before.
void ReadAlgorithm(const der::Element& seq, std::string* oid, Bytes* params) {
  der::Cursor in(seq);
  *oid = der::OidOf(in.Expect(der::kOid));
  params->clear();
  if (!in.AtEnd()) *params = in.Any().TlvBytes();
}

// Each attribute is a SEQUENCE of an OID and a SET of values. Values are kept as full DER in
// message order, and duplicate OIDs are all kept, so Find below returns the first of them.
std::vector<CmsAttribute> ReadAttributes(const der::Element& set) {
  std::vector<CmsAttribute> attrs;
  der::Cursor in(set);
  while (!in.AtEnd()) {
    der::Cursor attr(in.Expect(der::kSequence));
    CmsAttribute a;
    a.oid = der::OidOf(attr.Expect(der::kOid));
    der::Cursor values(attr.Expect(der::kSet));
    while (!values.AtEnd()) a.values.push_back(values.Any().TlvBytes());
    attrs.push_back(std::move(a));
  }
  return attrs;
}

// The signer is named either by a [0] primitive key identifier or by an issuer-and-serial
// SEQUENCE, so only subjectKeyId or issuer and serial get filled. signedAttrsDer keeps the [0]
// element exactly as it stands, tag included, beside the decoded list. attrs is reused for the
// optional [1] unsigned attributes.
void ReadSignerInfo(const der::Element& seq, CmsSignerInfo* si) {
  der::Cursor in(seq);
  si->version = der::SmallIntegerOf(in.Expect(der::kInteger));
  der::Element sid;
  if (in.Optional(der::ContextPrim(0), &sid)) {
    si->subjectKeyId = sid.ValueBytes();
  } else {
    der::Cursor ias(in.Expect(der::kSequence));
    si->issuer = ias.Expect(der::kSequence).TlvBytes();
    // A serial INTEGER that IntegerBytes refuses is reported like any other decode failure, as
    // kBadValue.
    if (!der::IntegerBytes(ias.Expect(der::kInteger), &si->serial)) throw der::DecodeError{der::Error::kBadValue};
  }
  ReadAlgorithm(in.Expect(der::kSequence), &si->digestOid, &si->digestParams);
  der::Element attrs;
  if (in.Optional(der::ContextCons(0), &attrs)) {
    si->hasSignedAttrs = true;
    si->signedAttrsDer = attrs.TlvBytes();
    si->signedAttrs = ReadAttributes(attrs);
  }
  ReadAlgorithm(in.Expect(der::kSequence), &si->signatureOid, &si->signatureParams);
  si->signature = in.Expect(der::kOctetString).ValueBytes();
  if (in.Optional(der::ContextCons(1), &attrs)) si->unsignedAttrs = ReadAttributes(attrs);
}

// Every array and string comes from f, so the returned pointers are valid only inside the buffer
// Flat builds.
CRYPT_ATTRIBUTES WriteAttributes(Flat& f, const std::vector<CmsAttribute>& attrs) {
  CRYPT_ATTRIBUTES out;
  out.cAttr = static_cast<DWORD>(attrs.size());
  out.rgAttr = f.Array<CRYPT_ATTRIBUTE>(attrs.size());
  for (size_t i = 0; i < attrs.size(); ++i) {
    CRYPT_ATTRIBUTE* a = &out.rgAttr[i];
    a->pszObjId = f.Str(attrs[i].oid);
    a->cValue = static_cast<DWORD>(attrs[i].values.size());
    a->rgValue = f.Array<CRYPT_ATTR_BLOB>(attrs[i].values.size());
    for (size_t v = 0; v < attrs[i].values.size(); ++v) a->rgValue[v] = f.Blob(attrs[i].values[v]);
  }
  return out;
}

const CmsAttribute* Find(const std::vector<CmsAttribute>& attrs, const char* oid) {
  for (const auto& a : attrs)
    if (a.oid == oid) return &a;
  return nullptr;
}

}  // namespace

const CmsAttribute* CmsSignerInfo::FindSigned(const char* oid) const { return Find(signedAttrs, oid); }
const CmsAttribute* CmsSignerInfo::FindUnsigned(const char* oid) const { return Find(unsignedAttrs, oid); }

// out is reset first so nothing from an earlier call survives; on a decode error it may still hold
// what was read before the failure. The version is read and dropped, and the digest-algorithm SET
// is skipped because each signer names its own.
DWORD ParseSignedMessage(const uint8_t* data, size_t size, CmsSignedMessage* out) {
  try {
    *out = CmsSignedMessage();
    der::Cursor top(data, size);
    der::Cursor contentInfo(top.Expect(der::kSequence));
    if (der::OidOf(contentInfo.Expect(der::kOid)) != kOidSignedData) return static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE);
    der::Cursor explicitContent(contentInfo.Expect(der::ContextCons(0)));
    der::Cursor signedData(explicitContent.Expect(der::kSequence));
    der::SmallIntegerOf(signedData.Expect(der::kInteger));
    signedData.Expect(der::kSet);  // digest algorithms: each signer names its own
    der::Cursor encap(signedData.Expect(der::kSequence));
    out->contentType = der::OidOf(encap.Expect(der::kOid));
    der::Element content;
    if (encap.Optional(der::ContextCons(0), &content)) {
      der::Cursor inner(content);
      out->content = inner.Any().TlvBytes();
      out->hasContent = true;
    }
    der::Element certs;
    // Only SEQUENCE entries are kept as certificates; anything else in the [0] set is passed over.
    if (signedData.Optional(der::ContextCons(0), &certs)) {
      der::Cursor list(certs);
      while (!list.AtEnd()) {
        der::Element c = list.Any();
        if (c.tag == der::kSequence) out->certificates.push_back(c.TlvBytes());  // others: attribute certificates
      }
    }
    der::Element crls;
    // CRLs are read past and not kept, so the signer SET that follows can be reached.
    signedData.Optional(der::ContextCons(1), &crls);
    der::Cursor signers(signedData.Expect(der::kSet));
    while (!signers.AtEnd()) {
      CmsSignerInfo si;
      ReadSignerInfo(signers.Expect(der::kSequence), &si);
      out->signers.push_back(std::move(si));
    }
    return 0;
  } catch (const der::DecodeError& e) {
    return Asn1Error(e.error);
  }
}

DWORD ParseSignerInfo(const uint8_t* data, size_t size, CmsSignerInfo* out) {
  try {
    *out = CmsSignerInfo();
    der::Cursor top(data, size);
    ReadSignerInfo(top.Expect(der::kSequence), out);
    return 0;
  } catch (const der::DecodeError& e) {
    return Asn1Error(e.error);
  }
}

// CMSG_SIGNER_INFO wants the serial least significant byte first, so a serial 01 02 goes out as 02
// 01. When the signer is named by key identifier, that identifier fills SerialNumber unreversed
// and Issuer stays empty.
BOOL WriteSignerInfo(const CmsSignerInfo& info, void* pvData, DWORD* pcbData) {
  // Serial numbers are kept least significant byte first.
  Bytes serial = info.serial.empty() ? info.subjectKeyId : info.serial;
  if (!info.serial.empty()) std::reverse(serial.begin(), serial.end());
  return FlatResult(
      [&](Flat& f) {
        auto* si = f.Struct<CMSG_SIGNER_INFO>();
        si->dwVersion = static_cast<DWORD>(info.version);
        si->Issuer = f.Blob(info.issuer);
        si->SerialNumber = f.Blob(serial);
        si->HashAlgorithm.pszObjId = f.Str(info.digestOid);
        si->HashAlgorithm.Parameters = f.Blob(info.digestParams);
        si->HashEncryptionAlgorithm.pszObjId = f.Str(info.signatureOid);
        si->HashEncryptionAlgorithm.Parameters = f.Blob(info.signatureParams);
        si->EncryptedHash = f.Blob(info.signature);
        si->AuthAttrs = WriteAttributes(f, info.signedAttrs);
        si->UnauthAttrs = WriteAttributes(f, info.unsignedAttrs);
      },
      pvData, pcbData);
}

}  // namespace vemto_platform
