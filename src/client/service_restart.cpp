#include "client/service_restart.h"

#include <string>
#include <vector>

#include "base/message_format.h"
#include "platform/paths.h"
#include "platform/spawn.h"
#include "platform/utf.h"

// The service cannot restart itself from inside: systemd is asked to, without waiting for the
// job, so that the stop it brings does not find this call still running. Fixed arguments only.
void RestartSNService() {
  const std::vector<std::string> argv = {vemto_platform::RootPath("usr/bin/systemctl"), "--no-block", "restart",
                                         "VemtoSentrelService.service"};
  std::string line;
  for (const auto& arg : argv) line += (line.empty() ? "" : " ") + arg;
  const std::u16string text = vemto_platform::Utf8ToUtf16(line.c_str());
  U_LOG(U_LOG_INFO, u"RestartSNService", formatMessage(u"RunDll commandline path : %1 ", text.c_str()));
  if (!vemto_platform::StartProgram(argv))
    U_LOG(U_LOG_ERROR, u"RestartSNService", formatMessage(u" Failed to start RunDll process %1", text.c_str()));
}
