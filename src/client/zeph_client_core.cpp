#include "client/zeph_client_core.h"

#include <utility>

#include "base/exception.h"
#include "base/scope_log.h"

namespace vemto {
namespace clientAPI {

namespace {

std::function<void()> RequireOnDestroy(std::function<void()> onDestroy) {
  // Without it the process-wide handler would keep naming a destroyed object.
  if (!onDestroy)
    throw UException(-1, UCutSourcePath(__FILE__), u"vemto::clientAPI::ZephClientCore::ZephClientCore", __LINE__,
                     u"EXCEPTION - %s", u"no destruction callable");
  return onDestroy;
}

}  // namespace

ZephClientCore::ZephClientCore(const client_params_t& params, std::function<void()> onDestroy,
                               const timings_t& timings)
    : ZephClientCoreBase(params, timings), m_onDestroy(RequireOnDestroy(std::move(onDestroy))) {
  // The service has no user to ask: a client certificate is chosen without a dialog.
  setSilentClientCertSelection(true);
}

ZephClientCore::~ZephClientCore() {
  // First nothing new finds this handler, then nothing running reaches it: the worker, the
  // control channel's thread and the tunnel manager's threads all call into it.
  m_onDestroy();
  m_onDestroy = nullptr;
  shutdown();
}

}  // namespace clientAPI
}  // namespace vemto
