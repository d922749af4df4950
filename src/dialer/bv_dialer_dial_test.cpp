// Connection set-up, dialing and the RAS events of the dialer, run on the test's thread as the
// owner runs it: the dialer and its window made here, the handlers reached through its message
// queue, the owner's events recorded.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "adapter/driver_state.h"
#include "adapter/vpn_driver_helper.h"
#include "base/recording_log.h"
#include "base/remote_access_settings.h"
#include "dialer/bv_dialer.h"
#include "dialer/dialer_test_util.h"
#include "platform/files.h"
#include "platform/ras.h"
#include "platform/setupapi.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"
#include "platform/vpn_device.h"
#include "platform/winsock.h"

namespace {

// Name of the first simulated adapter. It is also the hardware ID given to both simulated
// adapters, so the dialer finds two devices of one kind.
const char16_t kAdapter[] = u"Vemto Networks VPN Adapter";
// Name of the second adapter. It is listed after kAdapter, and the connection test expects the
// prepared entry to use it.
const char16_t kAdapter1[] = u"Vemto Networks VPN Adapter (1)";

// Owner events turned into text lines, so a test can compare the whole sequence of events the
// dialer fired, in order, against one vector.
class RecordingEvents : public IBVDialerEvents {
 public:
  // The VPN address is recorded as text; a null BSTR shows as "<null>".
  void Fire_OnConnected(BSTR vpnAddress) override { lines.push_back("OnConnected(" + Text(vpnAddress) + ")"); }
  void Fire_OnDisconnected() override { lines.push_back("OnDisconnected"); }
  void Fire_OnError(BSTR statusText, LONG category) override {
    lines.push_back("OnError(" + Text(statusText) + "," + std::to_string(category) + ")");
  }
  void Fire_OnStateChanged(BSTR statusText) override { lines.push_back("OnStateChanged(" + Text(statusText) + ")"); }
  void Fire_OnPolicyResult(BSTR, BSTR) override { lines.push_back("OnPolicyResult"); }
  void Fire_OnReconnecting(LONG state) override { lines.push_back("OnReconnecting(" + std::to_string(state) + ")"); }

  // Every fired event, oldest first. Tests clear it between cases that share one dialer.
  std::vector<std::string> lines;

 private:
  static std::string Text(BSTR text) { return text ? vemto_platform::Utf16ToUtf8(text) : std::string("<null>"); }
};

std::string RasText(DWORD code) {
  WCHAR text[512] = {};
  if (RasGetErrorStringW(code, text, 512) != 0) return "<none>";
  return vemto_platform::Utf16ToUtf8(text);
}

// Writes one DWORD value under the remote-access key of the current user, in the 64-bit view. A
// failed ASSERT here returns only from this helper, so the calling test carries on.
void PutRemoteAccessDword(const char16_t* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, REMOTE_ACCESS_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
  RegCloseKey(key);
}

// The driver's services are machine records (HKLM), which only root writes.
const char kServicesNeedRoot[] = "registers the driver's services under HKLM, which only root may write";

// Each test gets a fresh dialer with a window. Its handlers are reached through messages, on the
// test's own thread.
class Dialing : public ::testing::Test {
 protected:
  // The simulated device manager, the driver helper's device and the VPN device are cleared first.
  // This keeps devices and open handles from an earlier test out of this one.
  void SetUp() override {
    vemto_platform::DeviceManagerClear();
    UVPNDriverHelper::GetInstance(FALSE)->CloseDevice();
    vemto_platform::VpnDeviceReset();
    dialer_ = new CBVDialer();
    dialer_->m_pEvents = &events_;
    // The handlers run only through this window, so without it no message-based test can reach the
    // dialer.
    ASSERT_NE(nullptr, dialer_->CreateDialerWindow());
  }
  // The dialer is deleted before the queue is drained. Messages still posted to its window are
  // then thrown away and never reach the next test.
  void TearDown() override {
    delete dialer_;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    vemto_platform::DeviceManagerReset();
    UVPNDriverHelper::GetInstance(FALSE)->CloseDevice();
    vemto_platform::VpnDeviceReset();
  }

  // The services registered with their files, the driver's device present and the adapter a
  // RAS device: the driver state is 0.
  void ReadyAdapter(bool adapterService = true, bool filterService = true) {
    // The driver files are written under the root and registered by their C: paths. The two
    // services are only registered when the caller asks for them.
    ASSERT_TRUE(vemto_platform::EnsureDir(root_.C("drivers"), 0755));
    root_.Write("drivers/bvvpndrv.sys", "");
    root_.Write("drivers/vemtoipfw.sys", "");
    if (adapterService) dialer_test::RegisterService(u"bvvpndrv", u"C:\\drivers\\bvvpndrv.sys");
    if (filterService) dialer_test::RegisterService(u"vemtoipfw", u"C:\\drivers\\vemtoipfw.sys");
    vemto_platform::VpnDeviceSetPresent(true);
    // Two RAS-capable adapters that share kAdapter as hardware ID, listed in this order.
    for (const char16_t* name : {kAdapter, kAdapter1}) {
      vemto_platform::SimulatedDevice device;
      device.name = name;
      device.hardwareIds = {kAdapter};
      device.rasDevice = true;
      vemto_platform::DeviceManagerAdd(device);
    }
  }

  // The messages posted to the dialer's window so far, taken from the queue unhandled.
  std::vector<UINT> TakePosted() {
    // Removes the messages without dispatching them, so their handlers never run; the test only
    // sees which messages were queued.
    std::vector<UINT> posted;
    MSG msg;
    while (PeekMessageW(&msg, dialer_->m_hWnd, 0, 0, PM_REMOVE))
      if (msg.message != WM_TIMER) posted.push_back(msg.message);
    return posted;
  }

  // Handles the thread's messages until `done` or 20 s.
  bool PumpUntil(const std::function<bool()>& done) {
    // A 20 s deadline. On timeout the method returns false, so an ASSERT fails instead of the test
    // hanging.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      // Sleeps until new input arrives or 20 ms pass, then checks `done` again, so the loop does
      // not spin.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    return true;
  }

  // SendMessage runs the dialer's RAS-event handler at once, on this thread, and returns what the
  // handler returned. `state` goes in wParam and `error` in lParam.
  LRESULT RasEvent(DWORD state, DWORD error) {
    return SendMessageW(dialer_->m_hWnd, dialer_->m_uRasDialEventMsg, state, error);
  }

  vemto_platform::TestRoot root_{vemto_platform::TestRoot::WithDrive{}};
  // Records messages of debug level and up, for the log_.contains checks.
  URecordingLog log_{U_LOG_DEBUG};
  RecordingEvents events_;
  CBVDialer* dialer_ = nullptr;
};

// Each state maps to its name. 18 and 19 both give RASCS_Projected. Gaps inside a range give
// RASCS_Unknown followed by the decimal value, so 0x1005 shows as 4101. The dialer's own two
// states have names of their own.
TEST(DialerRasNames, StateNames) {
  struct Case {
    DWORD state;
    const char* name;
  } cases[] = {
      {0, "RASCS_OpenPort"},          {3, "RASCS_DeviceConnected"},        {17, "RASCS_WaitForCallback"},
      {18, "RASCS_Projected"},        {19, "RASCS_Projected"},             {24, "RASCS_ApplySettings"},
      {25, "RASCS_Unknown(25)"},      {0x1000, "RASCS_Interactive"},       {0x1004, "RASCS_InvokeEapUI"},
      {0x1005, "RASCS_Unknown(4101)"}, {0x2000, "RASCS_Connected"},         {0x2001, "RASCS_Disconnected"},
      {30264, "BV_RASCS_Configured"}, {30278, "BV_RASCS_ConfigurationFailed"}, {12345, "RASCS_Unknown(12345)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(std::string(c.name), vemto_platform::Utf16ToUtf8(CBVDialer::GetRasStateName(c.state))) << c.state;
}

// The table shows the rule: an unset value, 0, or any value above 10 gives 10, while 1 to 10 are
// taken as stored.
TEST(DialerRasNames, ReconnectLimit) {
  struct Case {
    int stored;  // -1: not set
    DWORD limit;
  } cases[] = {{-1, 10}, {0, 10}, {25, 10}, {11, 10}, {1, 1}, {10, 10}, {3, 3}};
  for (const Case& c : cases) {
    vemto_platform::TestRoot root;
    // A log of its own for each case, so the check below sees only this case's line.
    URecordingLog log(U_LOG_INFO);
    if (c.stored >= 0) PutRemoteAccessDword(u"ReconnectFailureRetrialCounter", static_cast<DWORD>(c.stored));
    EXPECT_EQ(c.limit, CBVDialer::GetReconnectFailureRetrialCounter()) << c.stored;
    // The limit is logged as the value in use, not as the stored value.
    EXPECT_TRUE(log.contains("ReconnectFailureRetrialCounter = " + std::to_string(c.limit)));
  }
}

// Phone numbers are built from host and port, and entry names from the configured name or from the
// server and tunnel host.
TEST_F(Dialing, PhoneNumbersAndEntryNames) {
  struct PhoneCase {
    const char16_t* host;
    USHORT port;
    const char* number;
  } phones[] = {
      {u"127.0.0.1", 44444, "16777343:40109"},
      {u"", 44444, ":40109"},
      {u"gateway.example", 44444, ":40109"},
      {u"10.1.2.3", 0, "50462986"},
  };
  // An empty or non-numeric host keeps only the part from ":" on. A zero port drops the ":" part
  // entirely.
  for (const PhoneCase& c : phones) {
    dialer_->m_settings.host = c.host;
    dialer_->m_settings.port = c.port;
    CString number;
    EXPECT_EQ(0u, dialer_->PreparePhoneNumber(number, 128));
    EXPECT_EQ(std::string(c.number), vemto_platform::Utf16ToUtf8(number));
  }
  // With no host and no port nothing is left to dial, and the error given is
  // ERROR_PHONE_NUMBER_TOO_LONG.
  dialer_->m_settings.host = u"";
  dialer_->m_settings.port = 0;
  CString number;
  EXPECT_EQ(static_cast<DWORD>(ERROR_PHONE_NUMBER_TOO_LONG), dialer_->PreparePhoneNumber(number, 128));
  dialer_->m_settings.host = u"127.0.0.1";
  dialer_->m_settings.port = 44444;
  // A limit of 5 cuts the number to its first five characters and still counts as success.
  EXPECT_EQ(0u, dialer_->PreparePhoneNumber(number, 5));
  EXPECT_EQ("16777", vemto_platform::Utf16ToUtf8(number));

  // 130 characters, longer than the limit of 123 used below, so the name must come back cut to
  // exactly 123.
  const std::u16string long130(130, u'x');
  struct NameCase {
    const char16_t* configured;
    const char* name;
  } names[] = {
      {u".corp:vpn|one", "_corp_vpn_one"},
      {u"a<b>c?d*e\\f/g", "a_b_c_d_e_f_g"},
      {u"", "portal.example - gw.example"},
      {long130.c_str(), nullptr},
  };
  // These two values build the fallback name "server - tunnel_host" used when no name is
  // configured.
  dialer_->m_settings.server = u"portal.example";
  dialer_->m_settings.tunnel_host = u"gw.example";
  for (const NameCase& c : names) {
    dialer_->m_settings.connection_name_txt = c.configured;
    CString name;
    EXPECT_EQ(0u, dialer_->PrepareEntryName(name, 123));
    if (c.name)
      EXPECT_EQ(std::string(c.name), vemto_platform::Utf16ToUtf8(name));
    else
      EXPECT_EQ(123, name.GetLength());
  }
  dialer_->m_settings.connection_name_txt = u"";
  dialer_->m_settings.server = u"";
  dialer_->m_settings.tunnel_host = u"";
  CString name;
  // The fallback is built even from empty parts, giving " - ", which is accepted.
  EXPECT_EQ(0u, dialer_->PrepareEntryName(name, 123)) << "\" - \" is a name";
  // A limit of 0 leaves no room for any name, which gives ERROR_CANNOT_FIND_PHONEBOOK_ENTRY.
  EXPECT_EQ(static_cast<DWORD>(ERROR_CANNOT_FIND_PHONEBOOK_ENTRY), dialer_->PrepareEntryName(name, 0));
}

// An empty server is rejected inside Connect itself. No thread handle is made and no initialize
// message is posted.
TEST_F(Dialing, ConnectWithoutServerFailsBeforeAnyThread) {
  dialer_->m_settings.server = u"";
  EXPECT_EQ(E_FAIL, dialer_->Connect());
  EXPECT_TRUE(log_.contains("Invalid property - SERVER"));
  EXPECT_EQ(nullptr, dialer_->m_hInitThread);
  for (UINT message : TakePosted()) EXPECT_NE(static_cast<UINT>(WM_BV_INITIALIZE_CONNECTION), message);
}

TEST_F(Dialing, SecondConnectionThreadRefusedWhileOneRuns) {
  // A manual-reset event, unset, that keeps the thread below blocked until it is signalled.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // m_hInitThread is given a thread that blocks on `release`, so the dialer finds a connection
  // thread still running.
  dialer_->m_hInitThread = CreateThread(
      nullptr, 0, [](LPVOID event) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(event), INFINITE); },
      release, 0, nullptr);
  // The failure's cleanup waits for the running thread: it ends shortly.
  std::thread releaser([release] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Without this SetEvent the cleanup would wait forever and SendMessage would never return.
    SetEvent(release);
  });
  // Refusing the second thread gives E_FAIL and, as the first event, an error with the text
  // "Unknown error" and category 0.
  EXPECT_EQ(E_FAIL, static_cast<HRESULT>(SendMessageW(dialer_->m_hWnd, WM_BV_INITIALIZE_CONNECTION, 0, 0)));
  releaser.join();
  ASSERT_FALSE(events_.lines.empty());
  EXPECT_EQ("OnError(Unknown error,0)", events_.lines.front());
  EXPECT_TRUE(log_.contains("Can not start connection thread - thread is still active"));
  // Waits for the blocking thread to finish before its event handle is closed.
  if (dialer_->m_hInitThread != nullptr) WaitForSingleObject(dialer_->m_hInitThread, INFINITE);
  CloseHandle(release);
}

// Each case makes the connection thread stop before any dial. A missing service gives category 7
// with no text. A connected link on the adapter gives category 8 with RAS's port-not-available
// text.
TEST_F(Dialing, DriverStateAndBusyDeviceEndTheConnectionThread) {
  if (geteuid() != 0) GTEST_SKIP() << kServicesNeedRoot;
  struct Case {
    const char* what;
    bool adapterService;
    bool filterService;
    bool busy;
    std::string event;
  } cases[] = {
      {"adapter service missing", false, true, false, "OnError(<null>,7)"},
      {"filter service missing", true, false, false, "OnError(<null>,7)"},
      {"a connected link holds the adapter", true, true, true, "OnError(" + RasText(ERROR_PORT_NOT_AVAILABLE) + ",8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new root and reset devices for each case, so the state left by the previous case is not
    // used.
    vemto_platform::TestRoot root{vemto_platform::TestRoot::WithDrive{}};
    vemto_platform::DeviceManagerClear();
    UVPNDriverHelper::GetInstance(FALSE)->CloseDevice();
    vemto_platform::VpnDeviceReset();
    events_.lines.clear();
    // Reset because the dialer reports only one error until this flag is cleared.
    dialer_->m_bErrorReported = false;
    ASSERT_TRUE(vemto_platform::EnsureDir(root.C("drivers"), 0755));
    root.Write("drivers/bvvpndrv.sys", "");
    root.Write("drivers/vemtoipfw.sys", "");
    if (c.adapterService) dialer_test::RegisterService(u"bvvpndrv", u"C:\\drivers\\bvvpndrv.sys");
    if (c.filterService) dialer_test::RegisterService(u"vemtoipfw", u"C:\\drivers\\vemtoipfw.sys");
    vemto_platform::VpnDeviceSetPresent(true);
    vemto_platform::SimulatedDevice device;
    device.name = kAdapter;
    device.hardwareIds = {kAdapter};
    device.rasDevice = true;
    vemto_platform::DeviceManagerAdd(device);
    // Only in the busy case: a connected RAS link to another entry that holds kAdapter.
    HRASCONN other = nullptr;
    if (c.busy) {
      vemto_platform::RasConnectionInfo info;
      info.entryName = u"other";
      info.deviceType = u"vpn";
      info.deviceName = kAdapter;
      info.state = RASCS_Connected;
      other = vemto_platform::RasAddConnection(info);
    }
    dialer_->m_settings.server = u"portal.example";
    // Connect returns S_OK at once. The outcome arrives later through queued messages, which
    // PumpUntil dispatches.
    ASSERT_EQ(S_OK, dialer_->Connect());
    ASSERT_TRUE(PumpUntil([&] { return !events_.lines.empty(); }));
    EXPECT_EQ(std::vector<std::string>{c.event}, events_.lines);
    EXPECT_TRUE(dialer_->m_bErrorReported);
    // No dial was made, so no RAS connection handle was stored.
    EXPECT_EQ(nullptr, dialer_->m_hRasCon) << "nothing dialled";
    if (other) vemto_platform::RasRemoveConnection(other);
    // The thread is allowed to end before the next case resets the devices it may still use.
    WaitForSingleObject(dialer_->m_hInitThread, INFINITE);
  }
}

// Runs the whole connection thread: names, phonebook entry, device choice, proxy name and the
// dial. The dial fails because nothing listens on the chosen port.
TEST_F(Dialing, ConnectionThreadPreparesEntryAndDialsARefusingListener) {
  if (geteuid() != 0) GTEST_SKIP() << kServicesNeedRoot;
  ReadyAdapter();
  // A port nobody listens on: the dial fails at the device and reports RAS's text.
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 lets the system pick a free loopback port. The socket is closed right after,
  // so the port is left without a listener.
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address));
  int length = sizeof address;
  ASSERT_EQ(0, getsockname(s, reinterpret_cast<sockaddr*>(&address), &length));
  closesocket(s);

  dialer_->m_settings.server = u"portal.example";
  dialer_->m_settings.tunnel_host = u"10.9.8.7";
  // One name|address pair already in the static hosts entries before connecting.
  dialer_->m_settings.Add2Hosts = u"intranet|10.0.0.2";
  dialer_->m_settings.host = u"127.0.0.1";
  dialer_->m_settings.port = ntohs(address.sin_port);
  ASSERT_EQ(S_OK, dialer_->Connect());
  ASSERT_TRUE(PumpUntil([&] { return !events_.lines.empty(); }));
  // The refused dial reaches the owner as RAS's ERROR_AUTOMATIC_VPN_FAILED text with category 0.
  EXPECT_EQ("OnError(" + RasText(ERROR_AUTOMATIC_VPN_FAILED) + ",0)", events_.lines.front());
  // The gateway's pair joined the static entries for the dial; the failed dial's cleanup took
  // them all back, as it does after every connection.
  EXPECT_EQ(nullptr, static_cast<BSTR>(dialer_->m_settings.Add2Hosts));
  // No connection name was configured, so the entry is named from the server and tunnel host.
  EXPECT_EQ("portal.example - 10.9.8.7", vemto_platform::Utf16ToUtf8(dialer_->m_strEntryName));
  EXPECT_NE(std::u16string::npos,
            std::u16string(dialer_->m_strPhonebookPath).find(u"\\Microsoft\\Network\\Connections\\Pbk\\rasphone.pbk"));
  RASENTRYW entry = {};
  entry.dwSize = sizeof entry;
  DWORD size = sizeof entry;
  EXPECT_EQ(0u, RasGetEntryPropertiesW(dialer_->m_strPhonebookPath, dialer_->m_strEntryName, &entry, &size, nullptr,
                                       nullptr));
  EXPECT_EQ(std::u16string(kAdapter1), std::u16string(entry.szDeviceName)) << "the last adapter RAS lists";
  // The connection thread sets the proxy connection name to "LAN Connection".
  EXPECT_EQ(std::string("LAN Connection"),
            vemto_platform::Utf16ToUtf8(static_cast<BSTR>(dialer_->m_settings.proxyConnectionName)));
  EXPECT_TRUE(log_.contains("RAS error (state=RASCS_ConnectDevice"));
}

// RASCS_OpenPort with ERROR_PORT_NOT_AVAILABLE makes the dialer step back through m_rasDeviceNames
// and redial. This happens unless DoNotTryNextDevice is 1, in which case the error goes straight
// to the owner.
TEST_F(Dialing, PortInUseMovesToTheNextDeviceUnlessSwitchedOff) {
  if (geteuid() != 0) GTEST_SKIP() << kServicesNeedRoot;
  ReadyAdapter();
  const std::u16string phonebook = u"C:\\pbk\\rasphone.pbk";
  ASSERT_TRUE(vemto_platform::EnsureDir(root_.C("pbk"), 0755));
  for (bool doNotTry : {false, true}) {
    SCOPED_TRACE(doNotTry);
    PutRemoteAccessDword(u"DoNotTryNextDevice", doNotTry ? 1 : 0);
    events_.lines.clear();
    TakePosted();
    dialer_->m_bErrorReported = false;
    // The phonebook file lies under the root's pbk folder. Every pass starts from the same entry,
    // the same device list and device 2.
    dialer_->m_strPhonebookPath = phonebook.c_str();
    dialer_->m_strEntryName = u"Corp";
    dialer_->m_rasDeviceNames = {CString(u"modem"), CString(kAdapter), CString(kAdapter1)};
    dialer_->m_currentDevice = 2;
    // The entry is written with kAdapter1, the device at index 2.
    ASSERT_EQ(0u, dialer_->PrepareRasEntry(phonebook.c_str(), u"Corp", kAdapter1));
    RasEvent(RASCS_OpenPort, ERROR_PORT_NOT_AVAILABLE);
    const std::vector<UINT> posted = TakePosted();
    // WM_INITIALIZE_CONNECTION_COMPLETED in the queue means the dialer has started a redial.
    const bool redial = std::find(posted.begin(), posted.end(), static_cast<UINT>(WM_INITIALIZE_CONNECTION_COMPLETED)) !=
                        posted.end();
    if (!doNotTry) {
      EXPECT_TRUE(events_.lines.empty()) << "the owner sees no error";
      EXPECT_TRUE(redial);
      // Index 2 became 1 after the first switch.
      EXPECT_EQ(1u, dialer_->m_currentDevice);
      // The first switch dials the device the entry uses once more, the next one the device before.
      RasEvent(RASCS_OpenPort, ERROR_PORT_NOT_AVAILABLE);
      TakePosted();
      RASENTRYW entry = {};
      entry.dwSize = sizeof entry;
      DWORD size = sizeof entry;
      ASSERT_EQ(0u, RasGetEntryPropertiesW(phonebook.c_str(), u"Corp", &entry, &size, nullptr, nullptr));
      EXPECT_EQ(std::u16string(kAdapter), std::u16string(entry.szDeviceName));
      EXPECT_TRUE(events_.lines.empty());
      // "modem" is no adapter: nothing left to try.
      RasEvent(RASCS_OpenPort, ERROR_PORT_NOT_AVAILABLE);
      // Once no adapter is left, the port error reaches the owner with category 0.
      EXPECT_EQ(std::vector<std::string>{"OnError(" + RasText(ERROR_PORT_NOT_AVAILABLE) + ",0)"}, events_.lines);
    } else {
      // With switching off, the first port error is reported at once and no redial is posted.
      EXPECT_FALSE(redial);
      EXPECT_EQ(std::vector<std::string>{"OnError(" + RasText(ERROR_PORT_NOT_AVAILABLE) + ",0)"}, events_.lines);
    }
  }
}

// While reconnecting, each failure below the limit returns 0, fires nothing, counts one attempt
// and sets a redial timer. The failure that reaches the limit reports the error and ends the
// reconnect. For example, a stored 1 skips the loop, and the first failure gives up as "Attempt
// #1".
TEST_F(Dialing, ReconnectFailuresRedialUntilTheLimit) {
  struct Case {
    int stored;  // -1: not set
    DWORD failuresBeforeGivingUp;
  } cases[] = {{-1, 10}, {1, 1}, {0, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    vemto_platform::TestRoot root;
    if (c.stored >= 0) PutRemoteAccessDword(u"ReconnectFailureRetrialCounter", static_cast<DWORD>(c.stored));
    events_.lines.clear();
    // The log is cleared so that the "Maximum" check looks only at this case.
    log_.lines.clear();
    dialer_->m_bErrorReported = false;
    // Every case starts in a reconnect with no attempts counted.
    dialer_->m_bReconnecting = true;
    dialer_->m_nReconnectAttempts = 0;
    dialer_->m_strEntryName = u"Corp";
    for (DWORD failure = 1; failure < c.failuresBeforeGivingUp; ++failure) {
      EXPECT_EQ(0, RasEvent(RASCS_ConnectDevice, ERROR_PORT_DISCONNECTED));
      EXPECT_TRUE(events_.lines.empty()) << failure;
      EXPECT_TRUE(dialer_->m_bReconnecting);
      EXPECT_EQ(failure, dialer_->m_nReconnectAttempts);
      EXPECT_NE(0u, dialer_->m_nStartConnectionTimerID) << "redial in 500 ms";
    }
    EXPECT_FALSE(log_.contains("Maximum Reconnection Attempts reached"));
    RasEvent(RASCS_ConnectDevice, ERROR_PORT_DISCONNECTED);
    EXPECT_EQ(std::vector<std::string>{"OnError(" + RasText(ERROR_PORT_DISCONNECTED) + ",0)"}, events_.lines);
    EXPECT_FALSE(dialer_->m_bReconnecting);
    EXPECT_TRUE(log_.contains("[DIALER RECONNECT (Entry: Corp, Attempt #" + std::to_string(c.failuresBeforeGivingUp) +
                              ")] - Maximum Reconnection Attempts reached - Giving up retry..."));
  }
}

// A hang-up during a reconnect fires nothing. The following configured state reports
// OnReconnecting(1) before OnConnected and resets the attempt count. Outside a reconnect, only
// OnConnected fires.
TEST_F(Dialing, EventsAfterAReconnectAndWhileOne) {
  dialer_->m_strEntryName = u"Corp";
  dialer_->m_bstrVPNAddress = u"10.0.0.9";
  dialer_->m_bReconnecting = true;
  dialer_->m_nReconnectAttempts = 3;
  EXPECT_EQ(0, RasEvent(RASCS_Disconnected, 0));
  EXPECT_TRUE(events_.lines.empty()) << "a reconnect's own hang-up ends nothing";
  EXPECT_EQ(0, RasEvent(BV_RASCS_Configured, 0));
  // The address given with OnConnected is m_bstrVPNAddress.
  EXPECT_EQ((std::vector<std::string>{"OnReconnecting(1)", "OnConnected(10.0.0.9)"}), events_.lines);
  EXPECT_EQ(0u, dialer_->m_nReconnectAttempts);
  EXPECT_TRUE(log_.contains("[DIALER RECONNECT (Entry: Corp, Attempt #3)] - ENDS (SUCCESS)"));

  events_.lines.clear();
  dialer_->m_bReconnecting = false;
  EXPECT_EQ(0, RasEvent(BV_RASCS_Configured, 0));
  EXPECT_EQ(std::vector<std::string>{"OnConnected(10.0.0.9)"}, events_.lines);
}

// RAS error codes reach the owner as RAS's text with category 0. A code that gets no RAS text,
// such as 4242, reaches the owner as "Unknown RAS error". Only ERROR_PPP_NO_PROTOCOLS_CONFIGURED
// adds a logged hint, written before the error line.
TEST_F(Dialing, RasErrorTexts) {
  struct Case {
    DWORD error;
    std::string text;
    bool hint;
  } cases[] = {
      {ERROR_PPP_NO_PROTOCOLS_CONFIGURED, RasText(ERROR_PPP_NO_PROTOCOLS_CONFIGURED), true},
      {ERROR_NO_ANSWER, RasText(ERROR_NO_ANSWER), false},
      {4242, "Unknown RAS error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    events_.lines.clear();
    log_.lines.clear();
    dialer_->m_bErrorReported = false;
    RasEvent(RASCS_Authenticate, c.error);
    EXPECT_EQ(std::vector<std::string>{"OnError(" + c.text + ",0)"}, events_.lines);
    // Both indexes start one past the end, which means "not found".
    size_t hint = log_.lines.size(), error = log_.lines.size();
    for (size_t i = 0; i < log_.lines.size(); ++i) {
      if (log_.lines[i].find("WAN Miniport maybe disabled") != std::string::npos) hint = i;
      if (log_.lines[i].find("RAS error (state=RASCS_Authenticate, error=" + std::to_string(c.error)) !=
          std::string::npos)
        error = i;
    }
    ASSERT_LT(error, log_.lines.size());
    if (c.hint)
      EXPECT_LT(hint, error) << "the hint comes first";
    else
      EXPECT_EQ(log_.lines.size(), hint);
  }
  // An error already reported is not reported again.
  events_.lines.clear();
  // m_bErrorReported is still set from the last case, so this error fires no event.
  RasEvent(RASCS_Authenticate, ERROR_NO_ANSWER);
  EXPECT_TRUE(events_.lines.empty());
}

TEST_F(Dialing, InstallerRunningDelaysTheDialWithoutCounting) {
  // A program of that name: a copy of sleep.
  const std::string dir = root_.path() + "/bin";
  ASSERT_TRUE(vemto_platform::EnsureDir(dir, 0755));
  const std::string program = dir + "/NdisInstall.exe";
  // Copies the system's sleep program under the installer's file name.
  ASSERT_EQ(0, std::system(("cp /bin/sleep '" + program + "'").c_str()));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(program.c_str(), "NdisInstall.exe", "30", static_cast<char*>(nullptr));
    // Runs only if execl fails. The child then exits and does not go on running the test.
    _exit(127);
  }
  // Gives the child time to exec, so a process with that name exists when the dialer looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  dialer_->m_strEntryName = u"Corp";
  dialer_->m_nReconnectAttempts = 2;
  // The running installer makes the handler return 0 without dialing. It sets the start timer and
  // leaves the attempt count at 2.
  EXPECT_EQ(0, SendMessageW(dialer_->m_hWnd, WM_INITIALIZE_CONNECTION_COMPLETED, 0, 0));
  EXPECT_TRUE(log_.contains("McAfee NDIS installer running - wait"));
  EXPECT_EQ(nullptr, dialer_->m_hRasCon) << "no dial";
  EXPECT_NE(0u, dialer_->m_nStartConnectionTimerID);
  EXPECT_EQ(2u, dialer_->m_nReconnectAttempts);
  EXPECT_TRUE(events_.lines.empty());
  // The child is killed and reaped so no process is left behind by the test.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
