/*
 * Publishes log records as events of a tracing provider. Open registers the provider and prints a
 * banner with the module path and file version. It also writes the banner to the global error log
 * when there is one, and sets the level by whether the Operational channel is enabled.
 * WriteLogLine sends each record as one string field when bit 0 is enabled; data and byte writes
 * do nothing. Open must come before writes so the provider is registered, and Close unregisters
 * it.
 */
#include "servicehost/event_publisher.h"

#include <exception>

#include "base/exception.h"
#include "base/file_helpers.h"
#include "base/message_format.h"
#include "base/system_texts.h"
#include "platform/utf.h"
#include "servicehost/sentrels_events.h"

namespace Sentrels {

bool WevtApiHelper::isEWTChannelEnabled(const CString& channelPath) {
  // Opens the channel's configuration and reads its Enabled property into a stack buffer.
  EVT_HANDLE config = EvtOpenChannelConfig(nullptr, channelPath, 0);
  if (!config)
    U_THROW(u"Sentrels::WevtApiHelper::isEWTChannelEnabled", u"EXCEPTION - %s, %s, %s",
            u"EvtOpenChannelConfig() failed (channel, error)", static_cast<LPCWSTR>(channelPath),
            static_cast<LPCWSTR>(SGetLastErrorMessage()));
  BYTE buffer[1000] = {};
  DWORD used = 0;
  auto* value = reinterpret_cast<PEVT_VARIANT>(buffer);
  const BOOL ok = EvtGetChannelConfigProperty(config, EvtChannelConfigEnabled, 0, 24, value, &used);
  // The error is saved before EvtClose and restored afterwards for SGetLastErrorMessage. This way
  // the handle is closed even when the function throws.
  const DWORD error = GetLastError();
  EvtClose(config);
  if (!ok) {
    SetLastError(error);
    U_THROW(u"Sentrels::WevtApiHelper::isEWTChannelEnabled", u"EXCEPTION - %s, %s, %s",
            u"EvtGetChannelConfigProperty() failed (channel, error)", static_cast<LPCWSTR>(channelPath),
            static_cast<LPCWSTR>(SGetLastErrorMessage()));
  }
  // True only when the value is exactly 1.
  return value->BooleanVal == 1;
}

}  // namespace Sentrels

int WindowsEventLogPublisher::Open(LPCWSTR, LPCWSTR) {
  SentrelsEvents::Register();
  CString module, version;
  // If the module name or version cannot be had, it stays empty and the banner still goes out.
  try {
    module = SGetModuleFileName();
    version = GetFileVersionString(module);
  } catch (const UException&) {
    // The banner goes out without what could not be had.
  }
  const CString line(u" =====================================\n");
  CString banner = line;
  banner += u" UNICODE BUILD\n";
  banner += formatMessage(u" module = %1\n", module).str();
  banner += formatMessage(u" version = %1\n", version).str();
  banner += line;
  _putws(banner);
  // Written only when a global error log exists with a level of at least 0.
  if (g_errorLog && g_errorLog->GetLevel() >= 0) ULogWrite(U_LOG_ALWAYS, __FILE__, __LINE__, u"", banner);
  // An unreadable channel raises out of Open, after the banner has already been printed.
  SetLevel(Sentrels::WevtApiHelper::isEWTChannelEnabled(SentrelsEvents::kOperationalChannel) ? U_LOG_DEBUG
                                                                                              : U_LOG_INFO);
  return 0;
}

int WindowsEventLogPublisher::Close() {
  _putws(u"Disconnecting from Event Log Subsystem");
  ULogWrite(U_LOG_ALWAYS, __FILE__, __LINE__, u"WindowsEventLogPublisher::Close",
            u"Disconnecting from Event Log Subsystem");
  SentrelsEvents::Unregister();
  return 0;
}

int WindowsEventLogPublisher::WriteLogData(LPCWSTR, const BYTE*, DWORD) { return 0; }

int WindowsEventLogPublisher::WriteLogByte(const BYTE*, DWORD) { return 0; }

int WindowsEventLogPublisher::WriteLogLine(LPCWSTR record) {
  // With bit 0 off, nothing is sent and the result is still 0.
  if (!SentrelsEvents::IsBitEnabled(0)) return 0;
  static const WCHAR kNull[] = u"NULL";
  const WCHAR* text = record ? record : kNull;
  EVENT_DATA_DESCRIPTOR field = {};
  field.Ptr = reinterpret_cast<uintptr_t>(text);
  // The size is in bytes and includes the terminating null.
  field.Size = static_cast<ULONG>((vemto_platform::WStrLen(text) + 1) * sizeof(WCHAR));
  SentrelsEvents::Write(SentrelsEvents::kEventRecord, 1, &field);
  return 0;
}

CString WindowsEventLogPublisher::GetFileName() { return CString(u"WindowsEventLogPublisher"); }
