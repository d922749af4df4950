/*
 * Tests the provider's enable callback and the WindowsEventLogPublisher against an event-log
 * configuration written into the test root's registry. InstallManifest writes the provider's
 * channel references and each channel's Enabled flag, which the publisher reads in Open. AdminFile
 * reads back the Admin channel's events from a file under the test root. Enable calls the callback
 * directly to change which enable bits the publisher's writes see. SentrelsEvents::g_context is
 * one process-wide object, so every Enable, Open and Close here carries its state over into the
 * next test.
 */
#include "servicehost/event_publisher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/exception.h"
#include "base/recording_log.h"
#include "platform/testing/test_root.h"
#include "servicehost/sentrels_events.h"

namespace {

// Registry root under HKEY_LOCAL_MACHINE where the event log keeps publishers and channels; both
// helpers below create keys beneath it in the 64-bit view.
const char16_t kWinevt[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT";

void SetDword(const std::u16string& path, const char16_t* name, DWORD value) {
  HKEY key = nullptr;
  // An ASSERT inside a void helper returns only from the helper, so the calling test goes on after
  // a failed key creation.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                           KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr));
  // 4 is the size of a DWORD.
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  RegCloseKey(key);
}

void SetText(const std::u16string& path, const char16_t* name, const std::u16string& text) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                           KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr));
  // The byte count covers the UTF-16 text and its terminating null: "abc" gives (3 + 1) * 2 = 8
  // bytes.
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * 2));
  RegCloseKey(key);
}

// The provider's manifest as the event log keeps it once installed.
void InstallManifest(DWORD adminEnabled, DWORD operationalEnabled) {
  // The GUID in this path is kProviderId's value; each numbered reference's default value names a
  // channel and its Id is the channel value the descriptors carry (16 Admin, 17 Operational).
  const std::u16string refs =
      std::u16string(kWinevt) + u"\\Publishers\\{049620CC-0B42-4955-861C-02DABC502277}\\ChannelReferences";
  SetText(refs + u"\\0", u"", SentrelsEvents::kAdminChannel);
  SetDword(refs + u"\\0", u"Id", 16);
  SetText(refs + u"\\1", u"", SentrelsEvents::kOperationalChannel);
  SetDword(refs + u"\\1", u"Id", 17);
  // These Enabled flags decide the tests' outcomes: Admin 1 lets Admin events be written, and
  // Operational 1 or 0 makes Open set level U_LOG_DEBUG or U_LOG_INFO.
  SetDword(std::u16string(kWinevt) + u"\\Channels\\" + SentrelsEvents::kAdminChannel, u"Enabled", adminEnabled);
  SetDword(std::u16string(kWinevt) + u"\\Channels\\" + SentrelsEvents::kOperationalChannel, u"Enabled",
           operationalEnabled);
}

std::string AdminFile(const vemto_platform::TestRoot& root) {
  // Missing file gives an empty string, which the Operational-only test relies on to show nothing
  // reached the Admin channel.
  std::ifstream in(root.path() + "/var/log/vemto/events/Vemto Networks-Sentrels_Admin.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A provider enable with matchAllKeyword 0, so only the level and the any-keyword mask decide the
// bits.
void Enable(UCHAR level, ULONGLONG any) {
  SentrelsEvents::EnableCallback(&SentrelsEvents::kProviderId, EVENT_CONTROL_CODE_ENABLE_PROVIDER, level, any, 0,
                                 nullptr, &SentrelsEvents::g_context);
}

}  // namespace

TEST(SentrelsProvider, EnableBitsFollowLevelAndKeywords) {
  // Expected bits follow kEnableBits (0 Admin level 4, 1 Admin level 2, 2 Admin level 3, 3
  // Operational level 5): level 3 with the Admin keyword passes bits 1 and 2 only, giving 0x6; an
  // all-keyword of Admin excludes the Operational bit, so 0xF drops to 0x7.
  struct {
    UCHAR level;
    ULONGLONG any;
    ULONGLONG all;
    ULONG bits;
  } cases[] = {
      {0, SentrelsEvents::kAdminKeyword, 0, 0x7},     // every level
      {4, SentrelsEvents::kAdminKeyword, 0, 0x7},     // informational takes error and warning too
      {3, SentrelsEvents::kAdminKeyword, 0, 0x6},     // warnings: no informational bit
      {2, SentrelsEvents::kAdminKeyword, 0, 0x2},
      {5, SentrelsEvents::kOperationalKeyword, 0, 0x8},
      {5, SentrelsEvents::kAdminKeyword | SentrelsEvents::kOperationalKeyword, 0, 0xF},
      {5, SentrelsEvents::kAdminKeyword | SentrelsEvents::kOperationalKeyword, SentrelsEvents::kAdminKeyword, 0x7},
      {5, 0x1, 0, 0},
  };
  for (const auto& c : cases) {
    SentrelsEvents::EnableCallback(&SentrelsEvents::kProviderId, EVENT_CONTROL_CODE_ENABLE_PROVIDER, c.level, c.any,
                                   c.all, nullptr, &SentrelsEvents::g_context);
    EXPECT_EQ(c.bits, SentrelsEvents::g_context.enableBits.load()) << int(c.level) << " " << c.any;
    // isEnabled is set on every enable, even when no bit passes, as in the last case.
    EXPECT_TRUE(SentrelsEvents::g_context.isEnabled);
  }
  Enable(4, SentrelsEvents::kAdminKeyword);
  SentrelsEvents::EnableCallback(&SentrelsEvents::kProviderId, EVENT_CONTROL_CODE_CAPTURE_STATE, 0, 0, 0, nullptr,
                                 &SentrelsEvents::g_context);
  // Capture-state leaves the 0x7 computed by the enable just before.
  EXPECT_EQ(0x7u, SentrelsEvents::g_context.enableBits.load()) << "other codes change nothing";
  SentrelsEvents::EnableCallback(&SentrelsEvents::kProviderId, EVENT_CONTROL_CODE_DISABLE_PROVIDER, 0, 0, 0, nullptr,
                                 &SentrelsEvents::g_context);
  EXPECT_EQ(0u, SentrelsEvents::g_context.enableBits.load());
  EXPECT_FALSE(SentrelsEvents::g_context.isEnabled);
  // Disable clears the stored keywords as well as the bits.
  EXPECT_EQ(0u, SentrelsEvents::g_context.matchAnyKeyword);
}

TEST(WindowsEventLogPublisher, RecordsBecomeAdminEventsOnlyWhenEnabled) {
  vemto_platform::TestRoot root;
  InstallManifest(1, 0);
  URecordingLog log;
  WindowsEventLogPublisher publisher;
  // Before Open the level is 1; Open replaces it from the Operational channel's Enabled flag.
  EXPECT_EQ(1, publisher.GetLevel());
  EXPECT_EQ(CString(u"WindowsEventLogPublisher"), publisher.GetFileName());
  ASSERT_EQ(0, publisher.Open(u"ignored", u"w"));
  EXPECT_EQ(U_LOG_INFO, publisher.GetLevel()) << "the Operational channel is off";
  EXPECT_TRUE(log.contains(" UNICODE BUILD"));

  // The Admin channel is on: the channel configuration enabled the provider for it.
  EXPECT_EQ(0, publisher.WriteLogLine(u"first record\n"));
  // A null line still produces an event, whose text field reads "NULL".
  EXPECT_EQ(0, publisher.WriteLogLine(nullptr));
  const std::string events = AdminFile(root);
  EXPECT_NE(std::string::npos, events.find(" id=1024 version=0 channel=16 level=4 opcode=0 task=0 "
                                           "keyword=0x8000000000000000 data=\"first record\\n\"\n"))
      << events;
  EXPECT_NE(std::string::npos, events.find(" id=1024 version=0 channel=16 level=4 opcode=0 task=0 "
                                           "keyword=0x8000000000000000 data=\"NULL\"\n"))
      << events;
  // The level filters only the base's writers: a level-80 record is not passed on at level 48.
  publisher.WriteLog(U_LOG_DEBUG, u"%s\n", u"too detailed");
  EXPECT_EQ(std::string::npos, AdminFile(root).find("too detailed"));

  // Warnings only: bit 0 is clear, nothing is written.
  Enable(3, SentrelsEvents::kAdminKeyword);
  EXPECT_EQ(0, publisher.WriteLogLine(u"at warning level"));
  // The Operational keyword alone clears every Admin bit, so this line too must leave the Admin
  // file unchanged.
  Enable(5, SentrelsEvents::kOperationalKeyword);
  EXPECT_EQ(0, publisher.WriteLogLine(u"operational only"));
  EXPECT_EQ(events, AdminFile(root));
  // Level 0 passes every level, turning bit 0 back on.
  Enable(0, SentrelsEvents::kAdminKeyword);
  EXPECT_EQ(0, publisher.WriteLogLine(u"any level"));
  EXPECT_NE(std::string::npos, AdminFile(root).find("data=\"any level\""));

  EXPECT_EQ(0, publisher.Close());
  EXPECT_TRUE(log.contains("Disconnecting from Event Log Subsystem"));
  // Close unregisters the provider and zeroes the handle, so a later Register registers again.
  EXPECT_EQ(0u, SentrelsEvents::g_context.registrationHandle);
}

TEST(WindowsEventLogPublisher, OperationalChannelGivesLevel80AndNoManifestRaises) {
  {
    vemto_platform::TestRoot root;
    InstallManifest(0, 1);
    WindowsEventLogPublisher publisher;
    ASSERT_EQ(0, publisher.Open(nullptr, nullptr));
    EXPECT_EQ(U_LOG_DEBUG, publisher.GetLevel());
    EXPECT_EQ(0, publisher.WriteLogLine(u"not for the Admin channel"));
    EXPECT_EQ("", AdminFile(root));
    publisher.Close();
  }
  // This root has no manifest, so Open's channel check fails and raises with the channel name and
  // the status in the message.
  vemto_platform::TestRoot root;
  WindowsEventLogPublisher publisher;
  try {
    publisher.Open(nullptr, nullptr);
    ADD_FAILURE() << "the channel test did not raise";
  } catch (const UException& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("EvtOpenChannelConfig() failed (channel, error), "
                                                            "Vemto Networks-Sentrels/Operational, 15007"))
        << e.what();
  }
  // Open registered the provider before the channel check raised; Close is still needed to
  // unregister it.
  EXPECT_NE(0u, SentrelsEvents::g_context.registrationHandle) << "registered before the channel test";
  publisher.Close();
}
