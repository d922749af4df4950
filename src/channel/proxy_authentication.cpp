#include "channel/proxy_authentication.h"

#include <cstring>
#include <string>

#include "base/base64.h"
#include "base/crypted_string.h"
#include "base/md5.h"
#include "base/sync.h"
#include "platform/utf.h"

namespace {

void WipeBytes(std::string& s) {
  volatile char* p = s.empty() ? nullptr : &s[0];
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

}  // namespace

UIProxyAuthenticationPlugin::~UIProxyAuthenticationPlugin() { forgetCredentials(); }

int UIProxyAuthenticationPlugin::setCredentials(const CString& user, const CString& domain, const CString& password) {
  m_user = user;
  m_domain = domain;
  ClearString(m_password);
  m_password = password;
  m_continueNeeded = 0;
  return 1;
}

void UIProxyAuthenticationPlugin::forgetCredentials() {
  m_user.Empty();
  ClearString(m_password);
  m_domain.Empty();
}

CString UBasicProxyAuthenticationPlugin::getProxyAuthorization(const CString&, const CString&, const UHTTPResponse&) {
  CString plain = m_password;
  if (plain.GetLength() && !UCryptedString::DecryptString(plain)) plain.Empty();
  CString pair = m_user;
  pair += u":";
  pair += plain;
  ClearString(plain);
  forgetCredentials();  // one set of credentials serves one request

  std::string bytes = vemto_platform::Utf16ToUtf8(static_cast<LPCWSTR>(pair), static_cast<size_t>(pair.GetLength()));
  ClearString(pair);
  CString value = u"Basic ";
  EncodeBase64(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<int>(bytes.size()), value);
  WipeBytes(bytes);
  UCryptedString::EncryptString(value);
  return value;
}

UIProxyAuthenticationPlugin* UCreateProxyAuthenticationPlugin(const CString& scheme) {
  if (scheme == u"BASIC") return new UBasicProxyAuthenticationPlugin();
  return nullptr;
}

UProxyCredentialsListItem::UProxyCredentialsListItem(const CString& key, const CString& user, const CString& domain,
                                                     const CString& password)
    : m_user(user), m_password(password), m_domain(domain), m_key(key) {
  computeFingerprint(m_user, m_domain, m_password, m_fingerprint);
}

UProxyCredentialsListItem::~UProxyCredentialsListItem() {
  ClearString(m_password);
  std::memset(m_fingerprint, 0, sizeof m_fingerprint);
}

void UProxyCredentialsListItem::computeFingerprint(const CString& user, const CString& domain, const CString& password,
                                                   BYTE digest[16]) {
  CMD5 md5;
  md5.Init();
  for (const CString* text : {&user, &domain, &password})
    md5.Update(reinterpret_cast<const BYTE*>(static_cast<LPCWSTR>(*text)), text->GetLength() * 2);
  md5.Final(digest);
}

UProxyCredentialsList::~UProxyCredentialsList() {
  UAutoSync lock(&m_list, INFINITE);
  m_list.deleteAll();
}

void UProxyCredentialsList::addItem(UProxyCredentialsListItem* item) {
  if (!item) return;
  UAutoSync lock(&m_list, INFINITE);
  for (int i = m_list.getCount() - 1; i >= 0; --i) {
    auto* old = static_cast<UProxyCredentialsListItem*>(m_list.getObject(i));
    if (old && old->m_key == item->m_key) {
      m_list.removeObject(i);
      delete old;
    }
  }
  m_list.addObject(item);
}

bool UProxyCredentialsList::findItem(const CString& key, CString& user, CString& domain, CString& password,
                                     BYTE fingerprint[16]) {
  UAutoSync lock(&m_list, INFINITE);
  for (int i = 0; i < m_list.getCount(); ++i) {
    auto* item = static_cast<UProxyCredentialsListItem*>(m_list.getObject(i));
    if (!item || item->m_key != key) continue;
    user = item->m_user;
    domain = item->m_domain;
    password = item->m_password;
    std::memcpy(fingerprint, item->m_fingerprint, 16);
    return true;
  }
  return false;
}
