// CryptDecodeObject for the structures the programs decode: signer informations (counter-
// signatures), signing times and the program-and-publisher attribute of code signatures.
#include <cstring>

#include "platform/crypto/crypt_flat.h"
#include "platform/crypto/crypt_internal.h"
#include "platform/errors.h"
#include "platform/crypto/signed_message.h"
#include "platform/wintrust.h"

namespace vemto_platform {

namespace {

// Numeric structure types are small integers carried in the pointer itself, so they are compared
// as values. IsOid only calls strcmp on pointers above 0xFFFF, so a numeric type is never read as
// a string.
bool IsNumbered(LPCSTR type, uintptr_t number) { return reinterpret_cast<uintptr_t>(type) == number; }
bool IsOid(LPCSTR type, const char* oid) { return reinterpret_cast<uintptr_t>(type) > 0xFFFF && strcmp(type, oid) == 0; }

// SpcString ::= CHOICE { unicode [0] IMPLICIT BMPString, ascii [1] IMPLICIT IA5String }
std::u16string SpcString(const der::Element& e) {
  // BMPString units are two bytes, high byte first: the bytes 00 41 give u'A', and an odd length
  // is rejected. IA5String bytes are widened one by one.
  std::u16string out;
  if (e.tag == der::ContextPrim(0)) {
    if (e.length % 2) throw der::DecodeError{der::Error::kBadValue};
    for (size_t i = 0; i < e.length; i += 2) out += static_cast<char16_t>((e.value[i] << 8) | e.value[i + 1]);
  } else if (e.tag == der::ContextPrim(1)) {
    for (size_t i = 0; i < e.length; ++i) out += static_cast<char16_t>(e.value[i]);
  } else {
    throw der::DecodeError{der::Error::kBadTag};
  }
  return out;
}

// Holds one SpcLink choice between parsing and writing. text serves the URL and file choices;
// classId and serialized are used only by the moniker choice.
struct Link {
  DWORD choice = 0;
  std::u16string text;  // URL or file
  Bytes classId, serialized;
};

// SpcLink ::= CHOICE { url [0] IMPLICIT IA5String, moniker [1] IMPLICIT SpcSerializedObject,
//                      file [2] EXPLICIT SpcString }
Link ReadLink(const der::Element& explicitWrapper) {
  // The argument is the explicit [n] wrapper from the opus info, and the single choice element
  // inside it is what gets read.
  der::Cursor w(explicitWrapper);
  der::Element e = w.Any();
  Link link;
  if (e.tag == der::ContextPrim(0)) {
    link.choice = SPC_URL_LINK_CHOICE;
    for (size_t i = 0; i < e.length; ++i) link.text += static_cast<char16_t>(e.value[i]);
  } else if (e.tag == der::ContextCons(1)) {
    link.choice = SPC_MONIKER_LINK_CHOICE;
    der::Cursor m(e);
    link.classId = m.Expect(der::kOctetString).ValueBytes();
    link.serialized = m.Expect(der::kOctetString).ValueBytes();
    // The class id must be exactly SPC_UUID long, because WriteLink copies that many bytes from
    // it.
    if (link.classId.size() != sizeof(SPC_UUID)) throw der::DecodeError{der::Error::kBadValue};
  } else if (e.tag == der::ContextCons(2)) {
    link.choice = SPC_FILE_LINK_CHOICE;
    der::Cursor f(e);
    link.text = SpcString(f.Any());
  } else {
    throw der::DecodeError{der::Error::kBadTag};
  }
  return link;
}

SPC_LINK* WriteLink(Flat& f, const Link& link) {
  auto* out = f.Struct<SPC_LINK>();
  out->dwLinkChoice = link.choice;
  if (link.choice == SPC_MONIKER_LINK_CHOICE) {
    memcpy(out->Moniker.ClassId, link.classId.data(), sizeof(SPC_UUID));
    out->Moniker.SerializedData = f.Blob(link.serialized);
  } else {
    out->pwszUrl = f.WStr(link.text);  // pwszFile shares the place
  }
  return out;
}

// Everything is parsed into locals before FlatResult, because FlatResult runs the fill twice and
// the fill must neither fail nor differ between the two runs. DER errors become CRYPT_E_ASN1_
// results.
BOOL DecodeOpusInfo(const BYTE* data, DWORD size, void* pv, DWORD* pcb) {
  bool hasName = false, hasMore = false, hasPublisher = false;
  std::u16string name;
  Link more, publisher;
  try {
    der::Cursor top(data, size);
    der::Cursor seq(top.Expect(der::kSequence));
    der::Element e;
    // The three fields are optional but must come in the order [0], [1], [2]. An absent field
    // leaves its pointer null, because FlatResult zero-fills the buffer.
    if (seq.Optional(der::ContextCons(0), &e)) {
      der::Cursor w(e);
      name = SpcString(w.Any());
      hasName = true;
    }
    if (seq.Optional(der::ContextCons(1), &e)) {
      more = ReadLink(e);
      hasMore = true;
    }
    if (seq.Optional(der::ContextCons(2), &e)) {
      publisher = ReadLink(e);
      hasPublisher = true;
    }
  } catch (const der::DecodeError& e) {
    SetLastError(Asn1Error(e.error));
    return FALSE;
  }
  return FlatResult(
      [&](Flat& f) {
        auto* info = f.Struct<SPC_SP_OPUS_INFO>();
        if (hasName) info->pwszProgramName = f.WStr(name);
        if (hasMore) info->pMoreInfo = WriteLink(f, more);
        if (hasPublisher) info->pPublisherInfo = WriteLink(f, publisher);
      },
      pv, pcb);
}

// Only the first DER element is read, and a UTCTime or GeneralizedTime element becomes a FILETIME.
BOOL DecodeTime(const BYTE* data, DWORD size, void* pv, DWORD* pcb) {
  der::Reader r(data, size);
  der::Element e;
  int64_t seconds;
  if (!r.Next(&e)) {
    SetLastError(Asn1Error(r.error()));
    return FALSE;
  }
  if (!der::TimeToUnix(e, &seconds) || seconds < -11644473600LL) {
    // A wrong tag is reported as BADTAG. A time tag whose value does not convert, or whose time
    // falls before the FILETIME epoch, is reported as CORRUPT.
    SetLastError(static_cast<DWORD>(e.tag == der::kUtcTime || e.tag == der::kGeneralizedTime ? CRYPT_E_ASN1_CORRUPT
                                                                                             : CRYPT_E_ASN1_BADTAG));
    return FALSE;
  }
  // FILETIME counts 100-nanosecond ticks: a Unix time of 0 gives 11644473600 × 10000000 =
  // 116444736000000000 ticks, which is then split into low and high 32-bit halves.
  const uint64_t ticks = static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ULL;
  return FlatResult(
      [&](Flat& f) {
        auto* ft = f.Struct<FILETIME>();
        ft->dwLowDateTime = static_cast<DWORD>(ticks);
        ft->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
      },
      pv, pcb);
}

}  // namespace

}  // namespace vemto_platform

// The encoding type and the flags are ignored, and the structure type alone picks the decoder. Any
// other type fails with ERROR_FILE_NOT_FOUND.
BOOL CryptDecodeObject(DWORD, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded, DWORD, void* pvStructInfo,
                       DWORD* pcbStructInfo) {
  using namespace vemto_platform;
  // A null encoding is allowed only with a zero length.
  if (!lpszStructType || !pcbStructInfo || (!pbEncoded && cbEncoded)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (IsNumbered(lpszStructType, 500)) {  // PKCS7_SIGNER_INFO
    CmsSignerInfo info;
    if (DWORD err = ParseSignerInfo(pbEncoded, cbEncoded, &info)) {
      SetLastError(err);
      return FALSE;
    }
    return WriteSignerInfo(info, pvStructInfo, pcbStructInfo);
  }
  if (IsNumbered(lpszStructType, 17) || IsOid(lpszStructType, szOID_RSA_signingTime))
    return DecodeTime(pbEncoded, cbEncoded, pvStructInfo, pcbStructInfo);
  if (IsNumbered(lpszStructType, 2007) || IsOid(lpszStructType, SPC_SP_OPUS_INFO_OBJID))
    return DecodeOpusInfo(pbEncoded, cbEncoded, pvStructInfo, pcbStructInfo);
  SetLastError(ERROR_FILE_NOT_FOUND);
  return FALSE;
}
