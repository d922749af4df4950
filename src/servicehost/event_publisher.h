// The event-tracing publisher: a logger that hands each record it is given to the provider
// "Vemto Networks-Sentrels" as event 1024 of the Admin channel, and the channel test.
#pragma once

#include "base/cstring.h"
#include "base/error_log.h"
#include "platform/windows.h"

namespace Sentrels {

class WevtApiHelper {
 public:
  // Whether the channel is enabled; raises a UException when its configuration cannot be read.
  static bool isEWTChannelEnabled(const CString& channelPath);
};

}  // namespace Sentrels

class WindowsEventLogPublisher : public IUErrorLog {
 public:
  WindowsEventLogPublisher() = default;

  // Registers the provider, prints and logs a banner, and takes level 80 when the Operational
  // channel is enabled, else 48. The arguments are not used. A channel that cannot be read
  // raises the channel test's exception.
  int Open(LPCWSTR fileName, LPCWSTR mode) override;
  // Unregisters the provider.
  int Close() override;
  int WriteLogData(LPCWSTR text, const BYTE* data, DWORD count) override;
  int WriteLogByte(const BYTE* data, DWORD count) override;
  // Event 1024 with the record when a controller enabled the Admin channel at informational
  // level; 0 whatever the write gave.
  int WriteLogLine(LPCWSTR record) override;
  CString GetFileName() override;
};
