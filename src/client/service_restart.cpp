#include "client/service_restart.h"

#include "base/message_format.h"

// No restarter exists on this system yet: the request is refused in the log, never reported done.
void RestartSNService() {
  U_LOG(U_LOG_ERROR, u"RestartSNService", u"restarting the service from outside is not available");
}
