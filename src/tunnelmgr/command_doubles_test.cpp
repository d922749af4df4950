// Stand-ins for the settings and report operations the command table calls, linked into this
// folder's tests only while a definition of one is missing from the folder's sources
// (CMakeLists.txt defines TUNNELMGR_DOUBLE_<operation> for each one). The command tests stop
// before most of them; those they reach answer the tests' inputs as the real operation does.
#include "base/exception.h"
#include "base/hash_table.h"
#include "tunnelmgr/tunnel_manager.h"

namespace {

[[noreturn, maybe_unused]] void notLinked(LPCWSTR operation) {
  throw UException(-1, u"EXCEPTION - %s, %s", u"operation not linked into this test program", operation);
}

}  // namespace

#ifdef TUNNELMGR_DOUBLE_getConfGeneration
// Without a control channel the settings count as delivered; with one the host tells.
int UTunnelManager::getConfGeneration() {
  if (!m_bCtrlChannelEnabled) return 1;
  int generation = 0;
  uEventHandlerLithweaveConfGenerationGet(m_pEventHandler, &generation);
  return generation;
}
#endif

#ifdef TUNNELMGR_DOUBLE_getResourceStatistics
// No listener of the tests belongs to a resource.
int UTunnelManager::getResourceStatistics(const CString&, UResourceTraffic&) {
  throw UException(-1, u"EXCEPTION - %s", u"no resource found");
}
#endif

#ifdef TUNNELMGR_DOUBLE_openTunnel
int UTunnelManager::openTunnel(UPropertyList*, UIPServer**) { notLinked(u"openTunnel"); }
#endif
#ifdef TUNNELMGR_DOUBLE_getAppResourceConfigurationText
CString UTunnelManager::getAppResourceConfigurationText(const CString&) {
  notLinked(u"getAppResourceConfigurationText");
}
#endif
#ifdef TUNNELMGR_DOUBLE_resolveHost4
int UTunnelManager::resolveHost4(LPCWSTR, CString&) { notLinked(u"resolveHost4"); }
#endif
#ifdef TUNNELMGR_DOUBLE_resolveHost6
int UTunnelManager::resolveHost6(LPCWSTR, CString&) { notLinked(u"resolveHost6"); }
#endif
#ifdef TUNNELMGR_DOUBLE_enablePortRedirector
void UTunnelManager::enablePortRedirector(const CString&) { notLinked(u"enablePortRedirector"); }
#endif
#ifdef TUNNELMGR_DOUBLE_disablePortRedirector
void UTunnelManager::disablePortRedirector(const CString&) { notLinked(u"disablePortRedirector"); }
#endif
#ifdef TUNNELMGR_DOUBLE_openAllTunnels
CString UTunnelManager::openAllTunnels(UPropertyList*, const CString&) { notLinked(u"openAllTunnels"); }
#endif
#ifdef TUNNELMGR_DOUBLE_getTunnelDetails
int UTunnelManager::getTunnelDetails(LPCWSTR, DWORD, UPropertyList&) { notLinked(u"getTunnelDetails"); }
#endif
#ifdef TUNNELMGR_DOUBLE_getTunnelStatistics
int UTunnelManager::getTunnelStatistics(LPCWSTR, DWORD, UPropertyList&) { notLinked(u"getTunnelStatistics"); }
#endif
#ifdef TUNNELMGR_DOUBLE_getTunnelStatisticsExt
int UTunnelManager::getTunnelStatisticsExt(LPCWSTR, DWORD, CString&) { notLinked(u"getTunnelStatisticsExt"); }
#endif
#ifdef TUNNELMGR_DOUBLE_getTunnelsTable
CString UTunnelManager::getTunnelsTable() { notLinked(u"getTunnelsTable"); }
#endif
#ifdef TUNNELMGR_DOUBLE_getHostTable
CString UTunnelManager::getHostTable() { notLinked(u"getHostTable"); }
#endif
#ifdef TUNNELMGR_DOUBLE_showTable
CString UTunnelManager::showTable(const CString&) { notLinked(u"showTable"); }
#endif
