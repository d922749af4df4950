#include "client/zeph_resource.h"

#include <utility>

#include "base/exception.h"
#include "base/message_format.h"
#include "base/scope_log.h"

namespace vemto {
namespace clientAPI {

namespace {
const WCHAR kSetState[] = u"vemto::clientAPI::ZephResource::setState";
}  // namespace

CString ZephResource::state_t::valueToString(int32_t v) {
  switch (v) {
    case disconnected:
      return u"disconnected";
    case connecting:
      return u"connecting";
    case connected:
      return u"connected";
    case error:
      return u"error";
    case reconnecting:
      return u"reconnecting";
    case disconnecting:
      return u"diconnecting";
  }
  CString number;
  number.Format(u"%d", v);
  throw UException(-1, UCutSourcePath(__FILE__), u"vemto::clientAPI::ZephResource::state::valueToString", __LINE__,
                   u"EXCEPTION - %s, %s", u"error, unknown value for enum state", static_cast<LPCWSTR>(number));
}

ZephResource::ZephResource(const CString& resourceId) : m_resourceId(resourceId) {}

ZephResource::~ZephResource() = default;

UAutoRefPtr<cancellable_future<void>> ZephResource::startOperation(LPCWSTR name,
                                                                   void (ZephResource::*work)(std::atomic<bool>*)) {
  U_SCOPE_LOG(U_LOG_INFO, name);
  UAutoRefPtr<cancellable_future<void>> future(new cancellable_future<void>());
  // The task keeps the resource and the future (whose flag it reads) while it waits its turn,
  // and lets both go on the worker once it has run: the future's result state holds the task,
  // so kept references would hold the future itself and the resource until the result is taken.
  UAutoRefPtr<ZephResource> self(this);
  std::packaged_task<void()> task([self, future, work]() mutable {
    UAutoRefPtr<ZephResource> resource = self;
    UAutoRefPtr<cancellable_future<void>> operation = future;
    self = nullptr;
    future = nullptr;
    (resource.get()->*work)(&operation->m_cancel);
  });
  future->setFuture(execute(task));
  return future;
}

UAutoRefPtr<cancellable_future<void>> ZephResource::connectAsync() {
  return startOperation(u"vemto::clientAPI::ZephResource::connectAsync", &ZephResource::connectInternal);
}

UAutoRefPtr<cancellable_future<void>> ZephResource::disconnectAsync() {
  return startOperation(u"vemto::clientAPI::ZephResource::disconnectAsync", &ZephResource::disconnectInternal);
}

void ZephResource::setState(state_t::value newState) {
  const state_t::value old = m_state.load();
  U_LOG(U_LOG_INFO, kSetState,
        formatMessage(u"%1 (%2, %3)", u"state change request", state_t::valueToString(old),
                      state_t::valueToString(newState)));
  if (newState == old) return;
  m_state.store(newState);
  if (newState == state_t::disconnected && m_onDisconnected) m_onDisconnected(*this);
  if (newState == state_t::connected && m_onConnected) m_onConnected(*this);
  U_LOG(U_LOG_INFO, kSetState, formatMessage(u"%1, %2", u"state changed", state_t::valueToString(newState)));
}

UPropertyList ZephResource::properties() const {
  std::lock_guard<std::mutex> guard(m_propertiesLock);
  return m_properties;
}

}  // namespace clientAPI
}  // namespace vemto
