// The session's gateway work and the control channel's reconnect: they need the gateway web
// session, the tunnel manager and the control channel, which this build does not have yet.
// Each refuses with ERROR_CALL_NOT_IMPLEMENTED, so the operation's caller sees a failed
// operation with that code.
#include "base/exception.h"
#include "client/zeph_client_core_base.h"

namespace vemto {
namespace clientAPI {

namespace {

[[noreturn]] void NotAvailable(LPCWSTR function, int line) {
  throw UException(ERROR_CALL_NOT_IMPLEMENTED, UCutSourcePath(__FILE__), function, static_cast<unsigned>(line),
                   u"EXCEPTION - %s", u"not implemented");
}

}  // namespace

void ZephClientCoreBase::session_t::connectInternal(std::atomic<bool>&) {
  NotAvailable(u"vemto::clientAPI::ZephClientCoreBase::session_t::connectInternal", __LINE__);
}

void ZephClientCoreBase::session_t::disconnectInternal(std::atomic<bool>&) {
  NotAvailable(u"vemto::clientAPI::ZephClientCoreBase::session_t::disconnectInternal", __LINE__);
}

void ZephClientCoreBase::session_t::logoutInternal(std::atomic<bool>&) {
  NotAvailable(u"vemto::clientAPI::ZephClientCoreBase::session_t::logoutInternal", __LINE__);
}

CString ZephClientCoreBase::session_t::getDefaultNAResourceIdInternal(std::atomic<bool>&) {
  NotAvailable(u"vemto::clientAPI::ZephClientCoreBase::session_t::getDefaultNAResourceIdInternal", __LINE__);
}

void ZephClientCoreBase::OnReconnect() { NotAvailable(u"vemto::clientAPI::ZephClientCoreBase::OnReconnect", __LINE__); }

void ZephClientCoreBase::ctrlChannelConnect(std::atomic<bool>&) {
  NotAvailable(u"vemto::clientAPI::ZephClientCoreBase::ctrlChannelConnect", __LINE__);
}

}  // namespace clientAPI
}  // namespace vemto
