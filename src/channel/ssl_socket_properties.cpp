// The connection properties a TLS channel reports, with the names of its algorithms.
#include <cstring>

#include "base/error_log.h"
#include "base/message_format.h"
#include "channel/ssl_socket.h"

namespace {

// One row of the fallback table: an algorithm identifier, the name to report for it, and a
// strength in bits (0 where the row gives none).
struct AlgInfo {
  DWORD id;
  LPCWSTR name;
  DWORD strength;
};

const AlgInfo kAlgInfo[] = {
    {0x8001, u"md2", 128},  {0x8002, u"MD4", 128},     {0x8003, u"md5", 128},
    {0x8004, u"SHA", 160},  {0x660E, u"aes128", 128},  {0x660F, u"AES192", 192},
    {0x6610, u"aes256", 256}, {0x6611, u"AES", 128},   {0x800C, u"sha256", 256},
    {0x800D, u"SHA384", 384}, {0x800E, u"sha512", 512}, {0x6601, u"DES", 56},
    {0x6609, u"3des112", 112}, {0x6603, u"3DES", 0},   {0x6604, u"desx", 0},
    {0x6602, u"RC2", 0},    {0x6801, u"rc4", 0},       {0x660D, u"RC5", 0},
    {0x8009, u"HMAC", 0},   {0x4C06, u"TLS1_MASTER", 0}, {0x800A, u"TLS1PRF", 0},
    {0x660A, u"SKIPJACK", 0}, {0x660B, u"TEK", 0},     {0xAA01, u"DH", 0},
    {0xAA02, u"ESDH", 0},   {0x8005, u"MAC", 0},       {0x2400, u"RSA_SIGN", 0},
    {0x2200, u"DSS", 0},    {0x800B, u"OWF", 0},       {0xAA05, u"ECDH", 0},
    {0x2000, u"NO_SIGN", 0}, {0xA400, u"RSA_KEYX", 0}, {0xAA03, u"AGREEDKEY_ANY", 0},
    {0xA003, u"HUGHES_MD5", 0}, {0x660C, u"CYLINK_MEK", 128}, {0x8008, u"SSL3_SHAMD5", 0},
    {0x4C01, u"SSL3_MASTER", 0}, {0x4C02, u"SCHANNEL_MASTER_HASH", 0}, {0x4C03, u"SCHANNEL_MAC_KEY", 0},
    {0x4C07, u"SCHANNEL_ENC_KEY", 0}, {0x4C04, u"PCT1_MASTER", 0}, {0x4C05, u"SSL2_MASTER", 0},
    {0xA001, u"ECMQV", 0},  {0x2203, u"ECDSA", 0},     {0xAA04, u"KEA_KEYX", 0},
    {0x6802, u"SEAL", 0},
};

// Linear search of kAlgInfo. An identifier not in the table is logged as an error and yields
// "Unknown" with strength 0 and an all-ones id, so callers can always use .name and .strength of
// the result.
AlgInfo GetAlgInfo(DWORD id) {
  for (const AlgInfo& a : kAlgInfo)
    if (a.id == id) return a;
  U_LOG(U_LOG_ERROR, u"GetAlgInfo",
        formatMessage(u"%1 %2", u"Could not get hash algo info from the lookup table for", static_cast<unsigned>(id)));
  return AlgInfo{0xFFFFFFFFu, u"Unknown", 0};
}

// For a nonzero identifier, the system's OID name comes first; if the lookup finds an entry with
// no name, the result is empty and no fallback is tried. Otherwise it returns the name the package
// gave in its cipher info, and "Unknown" when that is null or empty.
CString GetAlgName(ALG_ID id, LPCWSTR provided) {
  if (id != 0) {
    ALG_ID key = id;
    if (PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &key, 0))
      return info->pwszName ? CString(info->pwszName) : CString();
  }
  if (provided && provided[0]) return CString(provided);
  return CString(u"Unknown");
}

// Each name covers two adjacent bit values of the connection's protocol field, e.g. 1024 and 2048
// both give "TLSv1.2". Any other value, including several bits at once, gives "unknown".
LPCWSTR ProtocolName(DWORD p) {
  switch (p) {
    case 1: case 2: return u"PCTv1";
    case 4: case 8: return u"SSLv2";
    case 16: case 32: return u"SSLv3";
    case 64: case 128: return u"TLSv1";
    case 256: case 512: return u"TLSv1.1";
    case 1024: case 2048: return u"TLSv1.2";
    case 4096: case 8192: return u"TLSv1.3";
    default: return u"unknown";
  }
}

}  // namespace

// The transport's properties are filled first and its result is what this method always returns;
// this channel only adds entries. ServerName is set even with no session, while the security
// entries need a bound table and a live context.
int USSLSocket::getProperties(UPropertyList* properties) {
  const int r = m_iTransport ? m_iTransport->getProperties(properties) : 0;
  if (!properties) return r;
  properties->setProperty(u"ServerName", m_sServerName);
  PSecurityFunctionTableW t = securityTable();
  if (!t || (m_hContext.dwLower == static_cast<ULONG_PTR>(-1) && m_hContext.dwUpper == static_cast<ULONG_PTR>(-1)))
    return r;
  // Without connection info nothing about the session is reported, so a failure here ends the
  // method.
  SecPkgContext_ConnectionInfo ci{};
  SECURITY_STATUS s = t->QueryContextAttributesW(&m_hContext, SECPKG_ATTR_CONNECTION_INFO, &ci);
  if (s != SEC_E_OK) {
    U_LOG(U_LOG_WARNING, u"USSLSocket::getProperties",
          formatMessage(u"%1 %2", u"Cannot obtain SECPKG_ATTR_CONNECTION_INFO. Code", static_cast<long>(s)));
    return r;
  }
  // Cipher info is optional. On failure it is reset to zeros, so the names passed on as provided
  // are empty and GetAlgName falls back to the OID lookup or "Unknown".
  SecPkgContext_CipherInfo cipher{};
  cipher.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
  s = t->QueryContextAttributesW(&m_hContext, SECPKG_ATTR_CIPHER_INFO, &cipher);
  if (s != SEC_E_OK) {
    U_LOG(U_LOG_INFO, u"USSLSocket::getProperties",
          formatMessage(u"%1 %2", u"Cannot obtain SECPKG_ATTR_CIPHER_INFO. Code", static_cast<long>(s)));
    cipher = SecPkgContext_CipherInfo();
  }
  properties->setProperty(u"TunnelTransportSecurityProtoInt", static_cast<DWORD>(ci.dwProtocol));
  properties->setProperty(u"TunnelTransportSecurityProto", ProtocolName(ci.dwProtocol));
  properties->setProperty(u"TunnelTransportSecurityCipherAlgoInt", static_cast<DWORD>(ci.aiCipher));
  properties->setProperty(u"TunnelTransportSecurityCipherAlgo", GetAlgName(ci.aiCipher, cipher.szCipher));
  properties->setProperty(u"TunnelTransportSecurityCipherStrengthInt", static_cast<DWORD>(ci.dwCipherStrength));
  properties->setProperty(u"TunnelTransportSecurityHashAlgoInt", static_cast<DWORD>(ci.aiHash));
  CString hash = GetAlgName(ci.aiHash, cipher.szHash);
  // The local table is the last source, used only for a nonzero hash that neither the OID lookup
  // nor the package could name.
  if (ci.aiHash != 0 && hash.CompareNoCase(u"Unknown") == 0) hash = GetAlgInfo(ci.aiHash).name;
  properties->setProperty(u"TunnelTransportSecurityHashAlgo", hash);
  // A zero strength from the connection is replaced by the table's strength. With aiHash 0 that
  // lookup misses, logs an error and yields 0.
  properties->setProperty(u"TunnelTransportSecurityHashStrengthInt",
                          static_cast<DWORD>(ci.dwHashStrength ? ci.dwHashStrength : GetAlgInfo(ci.aiHash).strength));
  properties->setProperty(u"TunnelTransportSecurityExchAlgoInt", static_cast<DWORD>(ci.aiExch));
  properties->setProperty(u"TunnelTransportSecurityExchAlgo", GetAlgName(ci.aiExch, cipher.szExchange));
  properties->setProperty(u"TunnelTransportSecurityExchStrengthInt", static_cast<DWORD>(ci.dwExchStrength));
  return r;
}
