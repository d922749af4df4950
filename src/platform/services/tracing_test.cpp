/*
 * Tests the event-tracing layer, which turns registry channel settings into provider enable
 * callbacks and per-channel log files. Helpers write a manifest's channel references and each
 * channel's Enabled value under HKLM's WINEVT key inside a test root. A global callback records
 * every enable call under a mutex, because changes made after registration arrive on the layer's
 * own watch thread. The tests register the provider, write events, and read back the Admin log's
 * text and mode. They then flip channels and wait for each callback, and finally query the channel
 * configuration.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/test_root.h"
#include "platform/windows.h"

namespace {

// The publisher key in InstallManifest and the log check both spell this GUID in its braced text
// form, so all three must change together.
const GUID kProvider = {0x049620CC, 0x0B42, 0x4955, {0x86, 0x1C, 0x02, 0xDA, 0xBC, 0x50, 0x22, 0x77}};
const char16_t kWinevt[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT";
const char16_t kAdmin[] = u"Vemto Networks-Sentrels/Admin";
const char16_t kOperational[] = u"Vemto Networks-Sentrels/Operational";

// A failing ASSERT_EQ returns only from this helper and not from the calling test. The key is
// created if missing, in the 64-bit registry view.
void SetDword(const std::u16string& path, const char16_t* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                           KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4));
  RegCloseKey(key);
}

void SetText(const std::u16string& path, const char16_t* name, const std::u16string& text) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                           KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr));
  // The byte count includes the terminating zero: for example, "ab" gives (2 + 1) * 2 = 6 bytes.
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                          static_cast<DWORD>((text.size() + 1) * 2)));
  RegCloseKey(key);
}

void EnableChannel(const char16_t* channel, DWORD enabled) {
  SetDword(std::u16string(kWinevt) + u"\\Channels\\" + channel, u"Enabled", enabled);
}

// The manifest as installed: the provider's two channels, both disabled.
void InstallManifest() {
  const std::u16string refs =
      std::u16string(kWinevt) + u"\\Publishers\\{049620CC-0B42-4955-861C-02DABC502277}\\ChannelReferences";
  // Channel ids 16 and 17 link the manifest to Write's channel argument. The tests expect Admin
  // alone to enable with keyword 0x8000000000000000, Operational alone with 0x4000000000000000,
  // and both with their union 0xC000000000000000.
  SetText(refs + u"\\0", u"", kAdmin);
  SetDword(refs + u"\\0", u"Id", 16);
  SetText(refs + u"\\1", u"", kOperational);
  SetDword(refs + u"\\1", u"Id", 17);
  EnableChannel(kAdmin, 0);
  EnableChannel(kOperational, 0);
}

struct Call {
  ULONG isEnabled;
  UCHAR level;
  ULONGLONG any;
  ULONGLONG all;
  bool operator==(const Call& o) const {
    return isEnabled == o.isEnabled && level == o.level && any == o.any && all == o.all;
  }
};
// The callback runs on the watch thread while the test thread reads, so every access to g_calls
// goes through this mutex.
std::mutex g_callsMu;
std::vector<Call> g_calls;

void WINAPI Callback(LPCGUID id, ULONG isEnabled, UCHAR level, ULONGLONG any, ULONGLONG all, PEVENT_FILTER_DESCRIPTOR,
                     PVOID context) {
  EXPECT_EQ(0, memcmp(id, &kProvider, sizeof kProvider));
  // The context must be the pointer passed to EventRegister.
  EXPECT_EQ(&g_calls, context);
  std::lock_guard<std::mutex> lock(g_callsMu);
  g_calls.push_back(Call{isEnabled, level, any, all});
}

// Returns a copy taken under the lock, so callers can index it without holding the mutex.
std::vector<Call> Calls() {
  std::lock_guard<std::mutex> lock(g_callsMu);
  return g_calls;
}

// Waits for the callback count to reach n (the watch runs on its own thread).
bool WaitForCalls(size_t n) {
  // Polls at most 500 times, 10 ms apart (about 5 s), and reports false on timeout so the
  // ASSERT_TRUE stops the test.
  for (int i = 0; i < 500 && Calls().size() < n; ++i) Sleep(10);
  return Calls().size() >= n;
}

ULONG Write(REGHANDLE h, USHORT id, UCHAR channel, const std::vector<EVENT_DATA_DESCRIPTOR>& data) {
  // Gives version 0, level 4, opcode 0 and task 0, matching the log line expected below. The
  // keyword is the one bit of the channel's enable mask.
  EVENT_DESCRIPTOR d = {id, 0, channel, 4, 0, 0, channel == 16 ? 0x8000000000000000ull : 0x4000000000000000ull};
  return EventWriteTransfer(h, &d, nullptr, nullptr, static_cast<ULONG>(data.size()),
                            const_cast<EVENT_DATA_DESCRIPTOR*>(data.data()));
}

EVENT_DATA_DESCRIPTOR Field(const void* p, ULONG size) {
  EVENT_DATA_DESCRIPTOR d = {};
  d.Ptr = reinterpret_cast<uintptr_t>(p);
  d.Size = size;
  return d;
}

}  // namespace

TEST(Tracing, EnabledChannelsEnableTheProviderAndTakeItsEvents) {
  vemto_platform::TestRoot root;
  g_calls.clear();
  InstallManifest();
  EnableChannel(kAdmin, 1);
  REGHANDLE h = 0;
  // Admin is already enabled, so the first callback arrives before EventRegister returns; no
  // waiting is needed.
  ASSERT_EQ(ERROR_SUCCESS, EventRegister(&kProvider, Callback, &g_calls, &h));
  ASSERT_EQ(1u, Calls().size()) << "enabled inside the registration";
  EXPECT_EQ((Call{EVENT_CONTROL_CODE_ENABLE_PROVIDER, 0, 0x8000000000000000ull, 0}), Calls()[0]);

  // The quote and the newline test escaping. sizeof includes the terminating zero, yet the
  // expected log text ends at "record".
  const char16_t text[] = u"a \"quoted\"\nrecord";
  const BYTE binary[] = {0x00, 0x7f, 0xff};
  // The empty first field must add nothing to the line, since the expected text goes straight from
  // keyword to the first data.
  ASSERT_EQ(ERROR_SUCCESS, Write(h, 1024, 16, {Field(nullptr, 0), Field(text, sizeof text), Field(binary, 3)}));
  // The write still succeeds, and the stat below proves no Operational log was created.
  ASSERT_EQ(ERROR_SUCCESS, Write(h, 80, 17, {Field(text, sizeof text)}));  // channel not enabled: nowhere
  // The file name is the channel name with '/' turned into '_'.
  const std::string admin = vemto_test::ReadWholeFile(root.path() + "/var/log/vemto/events/Vemto Networks-Sentrels_Admin.log");
  EXPECT_NE(std::string::npos,
            admin.find(" provider={049620CC-0B42-4955-861C-02DABC502277} pid=" + std::to_string(getpid())))
      << admin;
  EXPECT_NE(std::string::npos,
            admin.find(" id=1024 version=0 channel=16 level=4 opcode=0 task=0 keyword=0x8000000000000000 "
                       "data=\"a \\\"quoted\\\"\\nrecord\" data=0x007fff\n"))
      << admin;
  struct stat st;
  EXPECT_NE(0, stat((root.path() + "/var/log/vemto/events/Vemto Networks-Sentrels_Operational.log").c_str(), &st));
  ASSERT_EQ(0, stat((root.path() + "/var/log/vemto/events/Vemto Networks-Sentrels_Admin.log").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // Enabling and disabling channels while registered reaches the provider.
  EnableChannel(kOperational, 1);
  ASSERT_TRUE(WaitForCalls(2));
  // The mask is the union of both channels' keywords.
  EXPECT_EQ((Call{EVENT_CONTROL_CODE_ENABLE_PROVIDER, 0, 0xC000000000000000ull, 0}), Calls()[1]);
  // One change at a time: two changes close together may reach the provider as one or as two.
  EnableChannel(kAdmin, 0);
  ASSERT_TRUE(WaitForCalls(3));
  EXPECT_EQ((Call{EVENT_CONTROL_CODE_ENABLE_PROVIDER, 0, 0x4000000000000000ull, 0}), Calls()[2]);
  EnableChannel(kOperational, 0);
  ASSERT_TRUE(WaitForCalls(4));
  EXPECT_EQ((Call{EVENT_CONTROL_CODE_DISABLE_PROVIDER, 0, 0, 0}), Calls().back());

  // After unregistering, the handle is dead for a second unregister and for writes.
  EXPECT_EQ(static_cast<ULONG>(ERROR_SUCCESS), EventUnregister(h));
  EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_HANDLE), EventUnregister(h));
  EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_HANDLE), Write(h, 1024, 16, {}));
}

TEST(Tracing, NoManifestMeansNoEnableAndNoChannel) {
  vemto_platform::TestRoot root;
  g_calls.clear();
  REGHANDLE h = 0;
  ASSERT_EQ(ERROR_SUCCESS, EventRegister(&kProvider, Callback, &g_calls, &h));
  EXPECT_TRUE(Calls().empty());
  // With no channel to receive it, the write still reports success.
  EXPECT_EQ(static_cast<ULONG>(ERROR_SUCCESS), Write(h, 1024, 16, {}));
  EXPECT_EQ(static_cast<ULONG>(ERROR_SUCCESS), EventUnregister(h));

  // Clears the last error so the check sees only what EvtOpenChannelConfig sets.
  SetLastError(0);
  EXPECT_EQ(nullptr, EvtOpenChannelConfig(nullptr, kAdmin, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_EVT_CHANNEL_NOT_FOUND), GetLastError());
}

TEST(Tracing, ChannelConfigurationGivesTheEnabledProperty) {
  vemto_platform::TestRoot root;
  InstallManifest();
  EnableChannel(kOperational, 1);
  for (const char16_t* channel : {kAdmin, kOperational}) {
    EVT_HANDLE config = EvtOpenChannelConfig(nullptr, channel, 0);
    ASSERT_NE(nullptr, config);
    BYTE buffer[1000] = {};
    DWORD used = 0;
    auto* value = reinterpret_cast<PEVT_VARIANT>(buffer);
    // An 8-byte buffer is too small; used still reports the full size, and 24 bytes is enough.
    EXPECT_FALSE(EvtGetChannelConfigProperty(config, EvtChannelConfigEnabled, 0, 8, value, &used));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(sizeof(EVT_VARIANT), used);
    ASSERT_TRUE(EvtGetChannelConfigProperty(config, EvtChannelConfigEnabled, 0, 24, value, &used));
    EXPECT_EQ(static_cast<DWORD>(EvtVarTypeBoolean), value->Type);
    EXPECT_EQ(channel == kOperational ? TRUE : FALSE, value->BooleanVal);
    EXPECT_TRUE(EvtClose(config));
    // A closed handle cannot be closed again.
    EXPECT_FALSE(EvtClose(config));
  }
}
