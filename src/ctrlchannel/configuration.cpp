// The configuration the server pushes: the pending set filled between ConfBegin and ConfEnd,
// the exchange with the current set, and the snapshot builders that read the current set.
#include <new>

#include "base/exception.h"
#include "base/message_format.h"
#include "ctrlchannel/ctrl_channel_client.h"
#include "lithweave/xer_encoder.h"

namespace ULithweaveClient {

namespace {

template <class T>
UAutoRefPtr<T> copyOf(const T* source) {
  UAutoRefPtr<T> copy(check_new(new (std::nothrow) T()));
  copy->accept(source);
  return copy;
}

// A stored entry; a null one raises "pointer is NULL" like any dereference of an empty reference.
template <class T>
T* entry(const UAutoRefArray<T>& list, int index) {
  return list[index].getObject();
}

// Appends copies of the split-tunnel scopes of every route info to the set.
void appendScopes(UDataSetImpl<USplitTunnelScope>& target, const UAutoRefArray<URouteInfoMsg>& routeInfo) {
  for (int i = 0; i < routeInfo.GetSize(); ++i) {
    const URouteInfoMsg* info = entry(routeInfo, i);
    for (int k = 0; k < info->getElementCount(); ++k) target.acceptProperty(info->getElementAt(k));
  }
}

}  // namespace

// ---- the pending set, on the worker

template <class T>
void CtrlChannelClient::keep(UAutoRefArray<T>& list, T* message, LPCWSTR operation, bool logText) {
  U_LOG(U_LOG_INFO, operation, operation);
  if (logText && ULogEnabled(U_LOG_INFO)) {
    UDataXEREncoder xer;
    message->acceptVisitor(&xer);
    U_LOG(U_LOG_INFO, operation, formatMessage(u"\n%1", xer.getText()));
  }
  // The pending lists belong to the worker between ConfBegin and ConfEnd: no lock. The
  // decoder made the message for this call alone and nothing changes it afterwards, so the
  // list keeps it rather than a copy; the snapshot builders hand out copies.
  list.Add(UAutoRefPtr<T>(message));
}

void CtrlChannelClient::OnConfigBeginMsg() {
  U_LOG(U_LOG_INFO, u"ULithweaveClient::CtrlChannelClient::OnConfigBeginMsg()", u"event");
  UAutoSync guard(&m_configurationLock, INFINITE);
  pending().clear();
}

void CtrlChannelClient::OnRouteInfoMsg(URouteInfoMsg* message) {
  keep(pending().routeInfo, message, u"OnRouteInfoMsg", true);
}

void CtrlChannelClient::OnACLInfoMsg(UACLInfoMsg* message) { keep(pending().aclInfo, message, u"OnACLInfoMsg", true); }

void CtrlChannelClient::OnApplicationAccessMsg(UApplicationAccessMsg* message) {
  keep(pending().applicationAccess, message, u"OnApplicationAccessMsg", false);
}

void CtrlChannelClient::OnNetworkAccessMsg(UNetworkAccessMsg* message) {
  keep(pending().networkAccess, message, u"OnNetworkAccessMsg", true);
}

void CtrlChannelClient::OnFecTunnelMsg(UFecTunnelMsg* message) {
  keep(pending().fecTunnel, message, u"OnFecTunnelMsg", true);
}

void CtrlChannelClient::OnConfigEndMsg() {
  U_LOG(U_LOG_INFO, u"ULithweaveClient::CtrlChannelClient::OnConfigEndMsg()", u"event");
  {
    UAutoSync guard(&m_configurationLock, INFINITE);
    m_current = 1 - m_current;
  }
  if (m_eventHandler) uEventHandlerLithweaveCtrlChannelOnNewConfiguration(m_eventHandler);
}

// ---- snapshot builders, on any thread

UAutoRefPtr<UApplicationAccessMsg> CtrlChannelClient::makeApplicationAccessMsg(const CString& resourceId) {
  UAutoSync guard(&m_configurationLock, INFINITE);
  const UAutoRefArray<UApplicationAccessMsg>& list = currentConfiguration().applicationAccess;
  for (int i = 0; i < list.GetSize(); ++i) {
    const UApplicationAccessMsg* stored = entry(list, i);
    if (stored->id.m_value == resourceId) return copyOf(stored);
  }
  return UAutoRefPtr<UApplicationAccessMsg>();
}

UAutoRefPtr<UApplicationAccessMsg> CtrlChannelClient::makeApplicationAccessMsgAt(int index) {
  UAutoSync guard(&m_configurationLock, INFINITE);
  const UAutoRefArray<UApplicationAccessMsg>& list = currentConfiguration().applicationAccess;
  if (index < 0 || index >= list.GetSize()) return UAutoRefPtr<UApplicationAccessMsg>();
  return copyOf(entry(list, index));
}

UAutoRefPtr<UNetworkAccessMsg> CtrlChannelClient::makeNetworkAccessMsgAt(int index) {
  UAutoSync guard(&m_configurationLock, INFINITE);
  const UAutoRefArray<UNetworkAccessMsg>& list = currentConfiguration().networkAccess;
  if (index < 0 || index >= list.GetSize()) return UAutoRefPtr<UNetworkAccessMsg>();
  return copyOf(entry(list, index));
}

UAutoRefPtr<UNetworkAccessMsg> CtrlChannelClient::makeNetworkAccessMsg(const CString& resourceId) {
  UAutoRefPtr<UNetworkAccessMsg> result(check_new(new (std::nothrow) UNetworkAccessMsg()));
  result->id.m_value = resourceId;
  UAutoSync guard(&m_configurationLock, INFINITE);
  const ConfigurationSet& current = currentConfiguration();
  for (int i = 0; i < current.networkAccess.GetSize(); ++i) {
    const UNetworkAccessMsg* stored = entry(current.networkAccess, i);
    if (stored->id.m_value == resourceId) {
      result->accept(stored);
      break;
    }
  }
  appendScopes(result->tunnels, current.routeInfo);
  return result;
}

UAutoRefPtr<URouteInfoMsg> CtrlChannelClient::makeRouteInfoMsg() {
  UAutoRefPtr<URouteInfoMsg> result(check_new(new (std::nothrow) URouteInfoMsg()));
  UAutoSync guard(&m_configurationLock, INFINITE);
  appendScopes(*result, currentConfiguration().routeInfo);
  return result;
}

UAutoRefPtr<UFecTunnelMsg> CtrlChannelClient::makeFecTunnelMsg() {
  UAutoSync guard(&m_configurationLock, INFINITE);
  const UAutoRefArray<UFecTunnelMsg>& list = currentConfiguration().fecTunnel;
  if (list.GetSize() == 0) return UAutoRefPtr<UFecTunnelMsg>();
  return copyOf(entry(list, 0));
}

}  // namespace ULithweaveClient
