// Power and the end of the session: the hidden window that receives the system's broadcasts,
// and the dialer's answers to standby, resume and log-off.
#include "adapter/vpn_driver_helper.h"
#include "base/message_format.h"
#include "base/restart_flag.h"
#include "dialer/bv_dialer.h"
#include "dialer/end_session_window.h"

LRESULT CBVDialer::OnCreate(UINT, WPARAM, LPARAM, BOOL&) {
  m_bWindowCreated = true;
  if (m_pDummyWindow == nullptr) {
    m_pDummyWindow = new CDummyWindow(m_hWnd, nullptr, IDS_BV_SHUTDOWN_BLOCK_REASON);
    m_pDummyWindow->Create(nullptr, u"VemtoHiddenDialerWindow", WS_OVERLAPPEDWINDOW, 0, nullptr);
    if (m_pDummyWindow->IsWindow()) {
      // Not undone: the registration goes with the window.
      RegisterSuspendResumeNotification(m_pDummyWindow->m_hWnd, DEVICE_NOTIFY_WINDOW_HANDLE);
      U_LOG(U_LOG_DEBUG, u"CBVDialer::OnCreate", u"RegisterSuspendResumeNotification");
    }
  }
  if (m_bConnectPending) OnConnect();
  return 0;
}

LRESULT CBVDialer::OnPowerModeChanged(UINT, WPARAM wParam, LPARAM lParam, BOOL&) {
  U_LOG(U_LOG_INFO, u"CBVDialer::OnPowerModeChanged",
        formatMessage(u"Power Changed Event - Enter (wParam: %1, lParam: %2)", static_cast<unsigned long long>(wParam),
                      static_cast<long long>(lParam)));
  switch (wParam) {
    case PBT_APMQUERYSUSPEND:
    case PBT_APMSUSPEND:
      m_bStandby = true;
      SuspendTimer();
      if (m_hRasCon != nullptr) {
        // The routes go back before the link does, so nothing points into a dead interface.
        m_routingTablePatcher.RestoreAllRoutingChanges(0);
        m_ipForwardTable.RestoreRouteTable(0);
        // A device that is not open answers the close with 1 and stays closed.
        if (UVPNDriverHelper* driver = UVPNDriverHelper::GetInstance(FALSE)) {
          const int closed = driver->CloseDevice();
          U_LOG(U_LOG_INFO, u"CBVDialer::OnPowerModeChanged",
                formatMessage(u"device closed status while system going into the standby/hibernate/sleep. (%1)",
                              closed));
        }
        m_pfnRasHangUp(m_hRasCon);
      }
      break;
    case PBT_APMQUERYSUSPENDFAILED:
    case PBT_APMRESUMEAUTOMATIC:
      if (UVPNDriverHelper* driver = UVPNDriverHelper::GetInstance(TRUE)) {
        const int closed = driver->CloseDevice();
        U_LOG(U_LOG_INFO, u"CBVDialer::OnPowerModeChanged", formatMessage(u"device closed. (%1); ReOpen device", closed));
        if (UVPNDriverHelper::GetInstance(TRUE) != nullptr)
          U_LOG(U_LOG_INFO, u"CBVDialer::OnPowerModeChanged", u"connected to driver");
      }
      m_bStandby = false;
      ResumeTimers();
      bCanRestartSNService = true;
      break;
    default:
      break;
  }
  return 0;
}

LRESULT CBVDialer::OnEndSession(UINT, WPARAM, LPARAM, BOOL&) {
  U_LOG(U_LOG_DEBUG, u"CBVDialer::OnEndSession", u"enter");
  // Neither the drop handling nor the RAS events may dial again once the session ends.
  m_settings.AutoReconnectIfDropped = false;
  Disconnect();
  return 0;
}
