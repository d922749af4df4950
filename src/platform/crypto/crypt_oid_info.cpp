// CryptFindOIDInfo by ALG_ID over the algorithms the TLS provider names.
#include <cstring>

#include "platform/wincrypt.h"

namespace {

// ALG fills one CRYPT_OID_INFO with cbSize set to the struct's size, the id placed in the union
// that CryptFindOIDInfo reads back as Algid, and an empty extra-info blob.
#define ALG(oid, name, group, algid) \
  { sizeof(CRYPT_OID_INFO), oid, name, group, {algid}, {0, nullptr} }

// The lookup scans this table in order. Every row's id is distinct here, so a group filter can
// only reject a match, never pick a different row.
const CRYPT_OID_INFO kInfo[] = {
    ALG("1.2.840.113549.2.5", u"md5", CRYPT_HASH_ALG_OID_GROUP_ID, 0x8003u),
    ALG("1.3.14.3.2.26", u"sha1", CRYPT_HASH_ALG_OID_GROUP_ID, 0x8004u),
    ALG("2.16.840.1.101.3.4.2.1", u"sha256", CRYPT_HASH_ALG_OID_GROUP_ID, 0x800Cu),
    ALG("2.16.840.1.101.3.4.2.2", u"sha384", CRYPT_HASH_ALG_OID_GROUP_ID, 0x800Du),
    ALG("2.16.840.1.101.3.4.2.3", u"sha512", CRYPT_HASH_ALG_OID_GROUP_ID, 0x800Eu),
    ALG("1.2.840.113549.3.7", u"3des", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, 0x6603u),
    ALG("2.16.840.1.101.3.4.1.2", u"aes128", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, 0x660Eu),
    ALG("2.16.840.1.101.3.4.1.22", u"aes192", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, 0x660Fu),
    ALG("2.16.840.1.101.3.4.1.42", u"aes256", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, 0x6610u),
    ALG("1.2.840.113549.1.1.1", u"RSA", CRYPT_PUBKEY_ALG_OID_GROUP_ID, 0xA400u),
    ALG("1.2.840.10046.2.1", u"DH", CRYPT_PUBKEY_ALG_OID_GROUP_ID, 0xAA02u),
    ALG("1.2.840.10045.2.1", u"ECDH", CRYPT_PUBKEY_ALG_OID_GROUP_ID, 0xAE06u),
};

#undef ALG

}  // namespace

PCCRYPT_OID_INFO CryptFindOIDInfo(DWORD dwKeyType, void* pvKey, DWORD dwGroupId) {
  // Only lookups by ALG_ID are served. Any other key type, or a null key, yields nullptr.
  if (dwKeyType != CRYPT_OID_INFO_ALGID_KEY || !pvKey) return nullptr;
  ALG_ID algid;
  // memcpy reads the id without requiring pvKey to be aligned for ALG_ID.
  memcpy(&algid, pvKey, sizeof(algid));
  for (const CRYPT_OID_INFO& info : kInfo)
    if (info.Algid == algid && (dwGroupId == 0 || dwGroupId == info.dwGroupId)) return &info;
  return nullptr;
}
