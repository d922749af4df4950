// The session's tunnel policy, asked of the host (the client core) through its events, or of the
// gateway where the host leaves it: tunnel settings, split and access scopes, codec rules, and a
// resource's application configuration; refreshed once per configuration generation and
// resource id.
#include <memory>

#include "base/crypted_string.h"
#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/scope_log.h"
#include "base/url.h"
#include "gateway/gateway_text.h"
#include "gateway/lumbrix.h"
#include "tunnelmgr/session_gateway.h"
#include "tunnelmgr/tunnel_manager.h"
#include "tunnelmgr/tunnel_settings_resolver.h"

namespace {

// Whole-range access-scope texts for host names, IPv4 and IPv6, each on ports 1-65535.
// requestCodecsConfiguration applies them in place of an access scope from the gateway.
const WCHAR kAllDNS[] = u"*:1-65535";
const WCHAR kAllLAN4[] = u"0.0.0.0/0.0.0.0:1-65535";
const WCHAR kAllLAN6[] = u"[0:0:0:0:0:0:0:0/0:0:0:0:0:0:0:0]:1-65535";

// Throws a UException whose message holds the failure text and the result code as a decimal
// number. It never returns, so the caller's state after the call stays as it was.
[[noreturn]] void raiseCode(LPCWSTR function, unsigned line, LPCWSTR failure, int code) {
  CString value;
  value.Format(u"%d", code);
  throw UException(-1, UCutSourcePath(__FILE__), function, line, u"EXCEPTION - %s, %s", failure,
                   static_cast<LPCWSTR>(value));
}

// Selects which members applyScopes writes: the split matchers and texts, or the access matchers
// and texts.
enum class ScopeKind { kSplit, kAccess };

// Sets the DNS, IPv4 and IPv6 expressions of the split or the access scope (each with its
// text); a refused expression raises with its own message and the text.
void applyScopes(UTunnelManager& m, ScopeKind kind, const CString& dns, const CString& lan4, const CString& lan6) {
  static const WCHAR kName[] = u"UTunnelManager::requestScope";
  const bool split = kind == ScopeKind::kSplit;
  // Binds each matcher and its stored text by reference, so the single loop below writes straight
  // into the manager's members, in the order DNS, IPv4, IPv6.
  struct Scope {
    UExpressionMatch& match;
    CString& text;
    const CString& value;
    int type;
    LPCWSTR failure;
  } scopes[] = {
      {split ? m.m_spDNSSplit : m.m_spDNSAccess, split ? m.m_strDNSSplit : m.m_strDNSAccess, dns,
       DNSHOST_EXPRESSION_TYPE, split ? u"m_spDNSSplit.setExpression failed" : u"m_spDNSAccess.setExpression() failed"},
      {split ? m.m_spLAN4Split : m.m_spLAN4Access, split ? m.m_strLAN4Split : m.m_strLAN4Access, lan4,
       TCP_EXPRESSION_TYPE, split ? u"m_spLAN4Split.setExpression failed" : u"m_spLAN4Access.setExpression() failed"},
      {split ? m.m_spLAN6Split : m.m_spLAN6Access, split ? m.m_strLAN6Split : m.m_strLAN6Access, lan6,
       TCP6_EXPRESSION_TYPE, split ? u"m_spLAN6Split.setExpression failed" : u"m_spLAN6Access.setExpression() failed"},
  };
  // A refusal throws at once. Matchers earlier in the list keep their new expression and text, and
  // later ones keep their old ones.
  for (Scope& scope : scopes) {
    if (scope.match.setExpression(scope.value, scope.type, u';') != 0)
      throw UException(-1, UCutSourcePath(__FILE__), kName, __LINE__, u"EXCEPTION - %s, %s", scope.failure,
                       static_cast<LPCWSTR>(scope.value));
    // The text is stored only after setExpression accepted it, so each stored text is one its
    // matcher took.
    scope.text = scope.value;
  }
}

}  // namespace

// Created on first use and then reused, so the names it has recorded as resolved outlive each
// clearEntries refresh. Callers in this file use it under m_lock.
UTunnelSettingsResolver& UTunnelManager::getSettingsResolver() {
  if (!m_settingsResolver) m_settingsResolver = std::make_shared<UTunnelSettingsResolver>();
  return *m_settingsResolver;
}

// With the control channel off this returns 1 without asking the host. The flag is read under
// m_lock, but the host event is called after the lock is released.
int UTunnelManager::getConfGeneration() {
  {
    UAutoSync lock(m_lock.getCriticalSection(), INFINITE);
    if (!m_bCtrlChannelEnabled) return 1;
  }
  int generation = 0;
  const int result = uEventHandlerLithweaveConfGenerationGet(m_pEventHandler, &generation);
  if (result != 0)
    raiseCode(u"UTunnelManager::getConfGeneration()", __LINE__, u"uEventHandlerLithweaveConfGenerationGet() failed",
              result);
  return generation;
}

// Compares the stored (generation, resource id) pair under the lock and then makes the requests
// without holding it. The new pair is recorded only after every request returned, so a throw keeps
// the old pair and the next call tries again.
void UTunnelManager::updateSettings() {
  static const WCHAR kName[] = u"UTunnelManager::updateSettings";
  const int generation = getConfGeneration();
  CString resourceId;
  int ctrlChannel = 0;
  {
    UAutoSync lock(m_lock.getCriticalSection(), INFINITE);
    // With the control channel off the generation is always 1, so after the first refresh only a
    // change of m_strResourceId leads to another one.
    if (generation == m_nConfGeneration && m_strResourceId == getLastResourceId()) return;
    // Copies are taken under the lock so the requests below work on one resource id and one
    // channel state even if the members change meanwhile.
    resourceId = m_strResourceId;
    ctrlChannel = m_bCtrlChannelEnabled;
  }
  U_LOG(U_LOG_INFO, kName, formatMessage(u"%1, %2, %3", u"reading tunnel settings", generation, resourceId));
  requestSettings();
  // With the control channel on, the host's codec rules also set both scopes. Otherwise both
  // scopes come from the gateway.
  if (ctrlChannel) {
    requestCodecsConfiguration(resourceId);
  } else {
    requestSplitScope();
    requestAccessScope();
  }
  UAutoSync lock(m_lock.getCriticalSection(), INFINITE);
  m_nConfGeneration = generation;
  setLastResourceId(resourceId);
  m_bSettingsStale = 0;
}

// Host result 0 merges two nodes of the returned XML into the stored list. Result 3 has the
// gateway fill a copy of the stored list, which then replaces it. Any other result raises before
// the stored list changes.
int UTunnelManager::requestSettings() {
  static const WCHAR kName[] = u"UTunnelManager::getSettings()";
  CString xml;
  const int result = uEventHandlerTunnelSettingsGet(m_pEventHandler, &xml);
  UPropertyList settings;
  if (result == 3) {
    SessionGateway gateway(*this);
    {
      UAutoSync lock(m_lock.getCriticalSection(), INFINITE);
      // Starts from a copy taken under the lock, so the gateway call, made outside the lock, works
      // on the current values.
      settings = m_tunnelSettings;
    }
    gateway->GetLumbrixDynTunnellsSettings(settings);
  } else if (result == 0) {
    settings.setProperty(u"show_remote_address", getNode(xml, u"show_remote_address", 0, CString()));
    settings.setProperty(u"compression", getNode(xml, u"compression", 0, CString()));
  } else {
    raiseCode(kName, __LINE__, u"uEventHandlerTunnelCodecsGet() failed", result);
  }
  UAutoSync lock(m_lock.getCriticalSection(), INFINITE);
  // Result 0 overwrites only show_remote_address and compression and keeps every other stored
  // setting. Result 3 replaces the whole list.
  if (result == 0) {
    m_tunnelSettings.setProperty(u"show_remote_address", settings.getProperty(u"show_remote_address"));
    m_tunnelSettings.setProperty(u"compression", settings.getProperty(u"compression"));
  } else {
    m_tunnelSettings = settings;
  }
  U_LOG(U_LOG_DEBUG, kName, m_tunnelSettings.toString(u'&', u'='));
  return 0;
}

// Host result 3 returns 0 and leaves the resolver and scopes untouched. Any other nonzero result
// raises.
int UTunnelManager::requestCodecsConfiguration(const CString& resourceId) {
  static const WCHAR kName[] = u"UTunnelManager::requestCodecsConfiguration";
  UPropertyList tcp, dns;
  const int result = uEventHandlerNAResourceConfigGet(m_pEventHandler, resourceId, &tcp, &dns);
  if (result == 3) return 0;
  if (result != 0) raiseCode(kName, __LINE__, u"uEventHandlerTunnelCodecsGet() failed", result);
  U_LOG(U_LOG_INFO, kName, formatMessage(u"%1 %2 %3", u"codecs:", tcp.toString(u';', u'='), dns.toString(u';', u'=')));

  UAutoSync lock(m_lock.getCriticalSection(), INFINITE);
  UTunnelSettingsResolver& resolver = getSettingsResolver();
  // Only the entries go; the resolved names stay, so addEntryDNS below derives address entries
  // again for names already seen.
  resolver.clearEntries();
  CString lan4, lan6, dnsText;
  for (int i = 0; i < tcp.getCount(); ++i) {
    const UHashTableItem* item = tcp.getItem(i);
    resolver.addEntryTCP(item->m_key, item->m_value);
    (item->m_key.Find(u']') >= 0 ? lan6 : lan4) += item->m_key + u";";
  }
  for (int i = 0; i < dns.getCount(); ++i) {
    const UHashTableItem* item = dns.getItem(i);
    resolver.addEntryDNS(item->m_key, item->m_value);
    dnsText += item->m_key + u";";
  }
  // If a pattern raised in the loops above, the resolver keeps the entries added so far and
  // neither scope is set. The split scope is the set of patterns with codec rules, and the access
  // scope is the whole range.
  applyScopes(*this, ScopeKind::kSplit, dnsText, lan4, lan6);
  applyScopes(*this, ScopeKind::kAccess, kAllDNS, kAllLAN4, kAllLAN6);
  return 0;
}


// The gateway is asked outside the lock, and the lock is taken only to apply the result. The IPv6
// split scope is given an empty text.
int UTunnelManager::requestSplitScope() {
  CString dnsScope, lanScope;
  SessionGateway(*this)->GetLumbrixDynTunnellsSplitScope(dnsScope, lanScope);
  UAutoSync lock(m_lock.getCriticalSection(), INFINITE);
  applyScopes(*this, ScopeKind::kSplit, dnsScope, lanScope, CString());
  return 0;
}

// Same as requestSplitScope, for the access scope; the IPv6 access scope is given an empty text.
int UTunnelManager::requestAccessScope() {
  CString dnsScope, lanScope;
  SessionGateway(*this)->GetLumbrixDynTunnellsAccessScope(dnsScope, lanScope);
  UAutoSync lock(m_lock.getCriticalSection(), INFINITE);
  applyScopes(*this, ScopeKind::kAccess, dnsScope, lanScope, CString());
  return 0;
}

// For each row up to tunnel_count, a host already in m_resolvedHosts gets its stored address
// written over the reported one, and an unknown host with a nonempty address is recorded. Example:
// h reported with A and later with B gets A back.
void UTunnelManager::getAppResourceConfiguration(const CString& resourceId, UPropertyList& configuration) {
  static const WCHAR kName[] = u"UTunnelManager::getAppResourceConfiguration()";
  const int result = uEventHandlerTunnelCodecsGet(m_pEventHandler, resourceId, &configuration);
  // Any nonzero result, 3 included, raises with the resource id in the message, before the lock is
  // taken.
  if (result != 0)
    throw UException(-1, UCutSourcePath(__FILE__), kName, __LINE__, u"EXCEPTION - %s, %s",
                     u"no application configuration", static_cast<LPCWSTR>(resourceId));
  UAutoSync lock(m_lock.getCriticalSection(), INFINITE);
  const int count = configuration.getProperty(u"tunnel_count", 0);
  for (int i = 0; i < count; ++i) {
    CString hostKey, addressKey;
    hostKey.Format(u"remote_host%d", i);
    addressKey.Format(u"remote_host_ip%d", i);
    const CString host = configuration.getProperty(hostKey);
    // Rows with an empty remote_host are skipped, so their address is neither rewritten nor
    // recorded.
    if (host.GetLength() == 0) continue;
    if (const UHashTableItem* known = m_resolvedHosts.findItem(host)) {
      configuration.setProperty(addressKey, known->m_value);
    } else {
      const CString address = configuration.getProperty(addressKey);
      if (address.GetLength()) m_resolvedHosts.setProperty(host, address);
    }
  }
}

// Joins the adjusted configuration as key=value pairs with '&'. Only the values are URL-encoded,
// not the keys. It raises in the same cases as getAppResourceConfiguration.
CString UTunnelManager::getAppResourceConfigurationText(const CString& resourceId) {
  UPropertyList configuration;
  getAppResourceConfiguration(resourceId, configuration);
  UPropertyList encoded;
  for (int i = 0; i < configuration.getCount(); ++i) {
    const UHashTableItem* item = configuration.getItem(i);
    encoded.addItem(item->m_key, URLEncode(item->m_value));
  }
  return encoded.toString(u'&', u'=');
}
