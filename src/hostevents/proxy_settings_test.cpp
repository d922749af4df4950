/*
 * Tests the proxy text rules, the reading of the system's per-connection settings, and the
 * handler's proxy lookup. ProxyHandler replaces script download and execution with answers the
 * test sets, chosen by whether "wpad" appears in the address or script, and records each call, so
 * a test can check which modes were tried, in what order, and when a cached table entry answered
 * instead. Tests either write connection keys for the system read or hand settings in through
 * mEventHandlerSetProxy. They then call mEventHandlerFindProxyForUrl through Lookup and compare
 * the answer as "host:port" or "DIRECT". Other tests make WinInet functions absent, run a real DNS
 * server or refuse the lock, to reach the failure paths.
 */
#include "hostevents/proxy_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/recording_log.h"
#include "hostevents/event_handler_impl.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/testing/test_dnsmasq.h"
#include "platform/testing/test_root.h"
#include "platform/windns.h"
#include "platform/utf.h"

namespace {

using vemto_platform::Utf16ToUtf8;

// Converts UTF-16 text to UTF-8 so it can be compared with narrow literals and streamed into
// failure messages; a null pointer becomes "(null)" instead of being read.
std::string Str(LPCWSTR text) { return text ? Utf16ToUtf8(text) : std::string("(null)"); }

// A handler whose script operations are scripted by the test: each mode's fetch and run answer
// what the test says, and every call is recorded.
class ProxyHandler : public UEventHandlerImpl {
 public:
  // One mode's scripted outcome: a nonzero download or execute value is returned as that step's
  // error code, and host and port are only handed out when execute is 0 and useProxy is nonzero.
  struct ScriptAnswer {
    int download = 0;   // 0: the text below is the script
    int execute = 0;    // 0: the script answered
    int useProxy = 0;   // the script's answer
    CString host;
    int port = 0;
  };
  // Each scripted download and execute as text, in call order; an empty or unchanged list shows
  // that the lookup was answered without fetching or running a script.
  std::vector<std::string> calls;
  ScriptAnswer detected;    // for the detected script's address
  ScriptAnswer configured;  // for any other address
  bool scripted = true;     // false: the product's own operations

  // These accessors expose the base class's protected state, so a test can preset settings, seed
  // the per-URL table, or reset the refresh flag through the returned reference.
  UProxyInfo& settings() { return m_proxyInfo; }
  UPropertyList& table() { return m_proxyForUrl; }
  int& refresh() { return m_bRefreshSystemProxySettings; }
  using UEventHandlerImpl::AutodetectProxySettings;
  using UEventHandlerImpl::MigrateProxySettings;

 protected:
  int DownloadAutoconfigScript(LPCWSTR url, CString& script) override {
    if (!scripted) return UEventHandlerImpl::DownloadAutoconfigScript(url, script);
    calls.push_back("download " + Str(url));
    const ScriptAnswer& a = pick(url);
    if (a.download == 0) script = CString(u"script of ") + url;
    return a.download;
  }
  // The answer is chosen by the script text, not by url, because url here is the address being
  // looked up. useProxy is cleared first, so a failing or DIRECT script never leaves an earlier
  // proxy in answer.
  int ExecuteAutoconfigScript(LPCWSTR url, LPCWSTR script, UProxyInfo* answer) override {
    if (!scripted) return UEventHandlerImpl::ExecuteAutoconfigScript(url, script, answer);
    calls.push_back("execute " + Str(script) + " for " + Str(url));
    const CString text = script;
    const ScriptAnswer& a = text.Find(u"wpad") >= 0 ? detected : configured;
    answer->useProxy = 0;
    if (a.execute == 0 && a.useProxy) {
      answer->useProxy = 1;
      answer->proxyHost = a.host;
      answer->proxyPort = a.port;
    }
    return a.execute;
  }

 private:
  const ScriptAnswer& pick(LPCWSTR url) const {
    return CString(url).Find(u"wpad") >= 0 ? detected : configured;
  }
};

// Settings that do not follow the system, so the handler uses what the test sets instead of
// reading the registry; every other field keeps its default.
UProxyInfo Explicit() {
  UProxyInfo settings;
  settings.useSystemSettings = 0;
  return settings;
}

struct Answer {
  int result;
  UProxyInfo info;
};

// Returns both the operation's result code and the filled info, so a test can check each on its
// own.
Answer Lookup(ProxyHandler& handler, LPCWSTR url) {
  Answer a;
  a.result = handler.mEventHandlerFindProxyForUrl(url, &a.info);
  return a;
}

// A port of 0 still prints, as "host:0"; only useProxy decides between a proxy and DIRECT.
std::string Said(const Answer& a) {
  return a.info.useProxy ? Str(a.info.proxyHost) + ":" + std::to_string(a.info.proxyPort) : std::string("DIRECT");
}

// ---- Text rules ----

TEST(ProxyServerText, OneProxyOrTheHttpsEntryOfAList) {
  struct Case {
    const char16_t* text;
    bool taken;
    const char* host;
    int port;
  } cases[] = {
      {u"http=p1:80;https=p2:8443;ftp=p3:21", true, "P2", 8443},
      {u"http=p1:80;ftp=p3:21", false, "untouched", 7},
      {u"ftp=p3:21 https = p2:8443 ,x", true, "P2", 8443},
      {u"https=p2", true, "P2", 0},
      {u"http://Proxy.Corp:3128", true, "Proxy.Corp", 3128},
      {u"HTTP://Proxy.Corp:3128", true, "HTTP://Proxy.Corp", 3128},  // the prefix is found in its exact case only
      {u" proxy.corp : 8080 ", true, "proxy.corp", 8080},
      {u"proxy.corp", true, "proxy.corp", 0},
      {u"proxy.corp:99999", true, "proxy.corp", 0},  // no port fits
      {u"proxy.corp:80x", true, "proxy.corp", 80},
      {u"[::1]:3128", true, "[::1]", 3128},
  };
  // Host and port are preset to "untouched" and 7 so that a false result can be seen to write
  // nothing: "http=p1:80;ftp=p3:21" has no HTTPS entry and keeps both values.
  for (const auto& c : cases) {
    CString host = u"untouched";
    int port = 7;
    EXPECT_EQ(c.taken, ParseProxyServerText(c.text, host, port)) << Str(c.text);
    EXPECT_EQ(c.host, Str(host)) << Str(c.text);
    EXPECT_EQ(c.port, port) << Str(c.text);
  }
}

TEST(ProxyBypass, LocalNamesAndWildcardsIgnoringCase) {
  struct Case {
    const char16_t* bypass;
    const char16_t* host;
    bool direct;
  } cases[] = {
      {u"<local>;*.corp.lan", u"intranet", true},
      {u"<local>;*.corp.lan", u"WWW.Corp.LAN", true},
      {u"<local>;*.corp.lan", u"www.example.com", false},
      {u"<LOCAL>", u"intranet", false},  // "<local>" in its exact case only; otherwise a pattern
      {u"*.example.com\r\n  10.*  ", u"10.1.2.3", true},
      {u"a.example.com b.example.com", u"b.example.com", true},
      {u";;  ;", u"", false},
      {u"", u"intranet", false},
  };
  // "<LOCAL>" is treated as a wildcard pattern and matches no host, and lists made only of
  // separators, or empty lists, match nothing.
  for (const auto& c : cases)
    EXPECT_EQ(c.direct, ProxyBypassMatches(c.bypass, c.host)) << Str(c.bypass) << " / " << Str(c.host);
  // The scheme, user part, port and path are dropped and the host keeps its letter case.
  EXPECT_EQ("GW.example", Str(ProxyUrlHost(u"https://user@GW.example:8443/path")));
  EXPECT_EQ("gw.example", Str(ProxyUrlHost(u"gw.example")));
}

// ---- The system's settings ----

class SystemSettingsTest : public ::testing::Test {
 protected:
  // Writes one named connection key under the current user's connection settings: the flags as a
  // DWORD and each name/text pair as a string value.
  void SetConnection(const std::u16string& name, DWORD flags, const std::vector<std::pair<LPCWSTR, LPCWSTR>>& texts) {
    const std::u16string path = std::u16string(INTERNET_SETTINGS_CONNECTIONS_KEY) + u"\\" + name;
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                             &key, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, INTERNET_CONNECTION_VALUE_FLAGS, 0, REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&flags), sizeof(flags)));
    for (const auto& t : texts) {
      const std::u16string value = t.second;
      // The byte count includes the terminating zero: (size + 1) UTF-16 units of two bytes each.
      ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, t.first, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                              static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))));
    }
    RegCloseKey(key);
  }

  // The fixture is built again for every test, so each test gets its own TestRoot for the lifetime
  // of that test.
  vemto_platform::TestRoot root;
};

// The connected state as the test names it.
std::u16string g_connectionName;
DWORD g_connectionFlags = 0;
// Matches the InternetGetConnectedStateExW signature so it can be passed as ProxyConnectedStateFn.
// It copies at most length - 1 characters and then a terminator, so a name longer than the buffer
// is cut, and it always reports success.
BOOL FakeConnectedState(LPDWORD flags, LPWSTR name, DWORD length, DWORD) {
  *flags = g_connectionFlags;
  std::u16string text = g_connectionName.substr(0, length - 1);
  std::copy(text.begin(), text.end(), name);
  name[text.size()] = 0;
  return TRUE;
}

TEST_F(SystemSettingsTest, ANamedModemConnectionHasItsOwnSettingsAndTheLanConnectionNever) {
  SetConnection(INTERNET_DEFAULT_CONNECTION_NAME, PROXY_TYPE_PROXY,
                {{INTERNET_CONNECTION_VALUE_PROXY_SERVER, u"lan.proxy:3128"}});
  SetConnection(u"Corp Dial-up", PROXY_TYPE_PROXY, {{INTERNET_CONNECTION_VALUE_PROXY_SERVER, u"modem.proxy:8080"}});
  SetConnection(u"LAN Connection", PROXY_TYPE_PROXY, {{INTERNET_CONNECTION_VALUE_PROXY_SERVER, u"wrong.proxy:1"}});
  // A modem flag with a name other than "LAN Connection" selects that connection's own key. Any
  // case without the modem flag, or with both the modem and LAN flags, or named "LAN Connection",
  // or with an empty name, falls back to the LAN settings. "wrong.proxy" is never read.
  struct Case {
    std::u16string name;
    DWORD flags;
    const char* host;
  } cases[] = {
      {u"Corp Dial-up", INTERNET_CONNECTION_MODEM, "modem.proxy"},
      {u"Corp Dial-up", INTERNET_CONNECTION_MODEM | INTERNET_CONNECTION_PROXY, "modem.proxy"},
      {u"Corp Dial-up", INTERNET_CONNECTION_LAN, "lan.proxy"},
      {u"Corp Dial-up", INTERNET_CONNECTION_MODEM | INTERNET_CONNECTION_LAN, "lan.proxy"},
      {u"LAN Connection", INTERNET_CONNECTION_MODEM, "lan.proxy"},
      {u"", INTERNET_CONNECTION_MODEM, "lan.proxy"},
  };
  for (const auto& c : cases) {
    g_connectionName = c.name;
    g_connectionFlags = c.flags;
    UProxyInfo settings;
    ReadSystemProxySettings(InternetQueryOptionW, FakeConnectedState, settings);
    EXPECT_EQ(c.host, Str(settings.proxyHost)) << Str(c.name.c_str()) << " " << c.flags;
  }
  // The layer's own connected state: the LAN settings.
  UProxyInfo settings;
  // With the real connected-state call the machine's own state decides, and the test expects the
  // LAN settings here.
  ReadSystemProxySettings(InternetQueryOptionW, InternetGetConnectedStateExW, settings);
  EXPECT_EQ("lan.proxy", Str(settings.proxyHost));
}

TEST_F(SystemSettingsTest, TheFirstLookupReadsEveryModeOfTheLanSettings) {
  SetConnection(INTERNET_DEFAULT_CONNECTION_NAME, PROXY_TYPE_PROXY | PROXY_TYPE_AUTO_PROXY_URL | PROXY_TYPE_AUTO_DETECT,
                {{INTERNET_CONNECTION_VALUE_PROXY_SERVER, u"http=p1:80;https=p2:8443;ftp=p3:21"},
                 {INTERNET_CONNECTION_VALUE_PROXY_BYPASS, u"<local>;*.corp.lan"},
                 {INTERNET_CONNECTION_VALUE_AUTOCONFIG_URL, u"http://cfg.corp.lan/proxy.pac"},
                 {INTERNET_CONNECTION_VALUE_AUTOCONFIG_LAST_DETECT_URL, u"http://wpad.corp.lan/wpad.dat"}});
  URecordingLog log(48);
  ProxyHandler handler;
  // Detection fails at download and the configured script fails at execution, so the lookup falls
  // through to the fixed proxy: the HTTPS entry of the list, upper-cased to P2, port 8443.
  handler.detected.download = ERROR_NOT_FOUND;   // detection's script is missing
  handler.configured.execute = ERROR_NOT_FOUND;  // the configured one gives no answer
  Answer a = Lookup(handler, u"https://gw.example.com/");
  EXPECT_EQ(0, a.result);
  EXPECT_EQ("P2:8443", Said(a));
  // The order shows detection is tried before the configured script, and that a script that could
  // not be fetched is never run.
  EXPECT_EQ((std::vector<std::string>{"download http://wpad.corp.lan/wpad.dat", "download http://cfg.corp.lan/proxy.pac",
                                      "execute script of http://cfg.corp.lan/proxy.pac for https://gw.example.com/"}),
            handler.calls);
  const UProxyInfo& s = handler.settings();
  EXPECT_EQ(1, s.useSystemSettings);
  EXPECT_EQ(0, s.autoDetect) << "switched off by its failure";
  EXPECT_EQ(0, s.autoConfig) << "switched off by its failure";
  EXPECT_EQ(1, s.useProxy);
  EXPECT_EQ("http://wpad.corp.lan/wpad.dat", Str(s.autoDetectScriptUrl));
  EXPECT_EQ("http://cfg.corp.lan/proxy.pac", Str(s.autoConfigUrl));
  EXPECT_EQ("<local>;*.corp.lan", Str(s.proxyBypass));
  // The first lookup did the pending system read and cleared the request for another.
  EXPECT_EQ(0, handler.refresh());
  EXPECT_TRUE(log.contains("Autodetection enabled"));
  EXPECT_TRUE(log.contains("Last detected autoconfig script http://wpad.corp.lan/wpad.dat"));

  // The bypass list: a local name and a name of the domain in other letter case go direct.
  EXPECT_EQ("DIRECT", Said(Lookup(handler, u"https://intranet/")));
  EXPECT_EQ("DIRECT", Said(Lookup(handler, u"https://GW.Corp.Lan/")));
  EXPECT_EQ("P2:8443", Said(Lookup(handler, u"https://gw2.example.com/")));
  EXPECT_EQ(3u, handler.calls.size()) << "the switched-off modes are not tried again";
}

TEST_F(SystemSettingsTest, ASecondaryAddressWinsAndAFailedReadStillAppliesARecord) {
  SetConnection(INTERNET_DEFAULT_CONNECTION_NAME, PROXY_TYPE_AUTO_PROXY_URL | PROXY_TYPE_AUTO_DETECT,
                {{INTERNET_CONNECTION_VALUE_AUTOCONFIG_URL, u"http://cfg/proxy.pac"},
                 {INTERNET_CONNECTION_VALUE_AUTOCONFIG_LAST_DETECT_URL, u"http://wpad.corp/wpad.dat"},
                 {INTERNET_CONNECTION_VALUE_AUTOCONFIG_SECONDARY_URL, u"http://second/proxy.pac"}});
  {
    ProxyHandler handler;
    // When a secondary address is present, it takes both the detected-script address and the
    // configured address.
    EXPECT_EQ(0, handler.MigrateProxySettings());
    EXPECT_EQ("http://second/proxy.pac", Str(handler.settings().autoDetectScriptUrl));
    EXPECT_EQ("http://second/proxy.pac", Str(handler.settings().autoConfigUrl));
  }
  URecordingLog log;
  // Each WinInet function is made absent in turn; the migration returns ERROR_PROC_NOT_FOUND,
  // which is the 127 the log messages below carry.
  for (const char* function : {"InternetQueryOptionW", "InternetGetConnectedStateExW"}) {
    vemto_platform::SetLibraryAbsent("wininet.dll", function, true);
    ProxyHandler handler;
    // An old fixed proxy is preset so the test can show that the partly read system record still
    // replaced it even though the read failed.
    UProxyInfo fixed = Explicit();
    handler.settings() = fixed;
    handler.settings().useSystemSettings = 1;
    handler.settings().useProxy = 1;
    handler.settings().proxyHost = u"old";
    handler.settings().proxyPort = 1;
    EXPECT_EQ(ERROR_PROC_NOT_FOUND, handler.MigrateProxySettings()) << function;
    // The function is restored before the checks, so a failed expectation does not leave it absent
    // for the next pass.
    vemto_platform::SetLibraryAbsent("wininet.dll", function, false);
    EXPECT_EQ(1, handler.settings().useSystemSettings);
    EXPECT_EQ(0, handler.settings().useProxy) << "the record read so far replaced the old settings";
    EXPECT_EQ(0, handler.refresh());
  }
  EXPECT_TRUE(log.contains("EXCEPTION caught: "));
  EXPECT_TRUE(log.contains("Can't load InternetQueryOption func (127)"));
  EXPECT_TRUE(log.contains("Can't load InternetGetConnectedStateEx func (127)"));
}

// ---- The lookup ----

TEST(ProxyLookup, ModesAreTriedInOrderAndADirectScriptAnswerKeepsItsMode) {
  struct Case {
    const char* name;
    int detectExecute, detectProxy;
    int configDownload, configProxy;
    const char* said;
    int autoDetect, autoConfig;
  } cases[] = {
      {"detected script names a proxy", 0, 1, 0, 1, "pd:1", 1, 1},
      {"detected says DIRECT, configured names one", 0, 0, 0, 1, "pc:2", 1, 1},
      {"both DIRECT: the fixed proxy", 0, 0, 0, 0, "fixed:3", 1, 1},
      {"detected fails, configured download fails", 87, 0, 5, 0, "fixed:3", 0, 0},
  };
  for (const auto& c : cases) {
    ProxyHandler handler;
    UProxyInfo s = Explicit();
    s.autoDetect = 1;
    s.autoDetectScriptUrl = u"http://wpad.corp/wpad.dat";
    s.autoConfig = 1;
    s.autoConfigUrl = u"http://cfg/proxy.pac";
    s.useProxy = 1;
    s.proxyHost = u"fixed";
    s.proxyPort = 3;
    ASSERT_EQ(0, handler.mEventHandlerSetProxy(&s));
    // Aggregate order follows ScriptAnswer: download, execute, useProxy, host, port.
    handler.detected = {0, c.detectExecute, c.detectProxy, u"pd", 1};
    handler.configured = {c.configDownload, 0, c.configProxy, u"pc", 2};
    Answer a = Lookup(handler, u"https://gw.example/");
    EXPECT_EQ(0, a.result) << c.name;
    EXPECT_EQ(c.said, Said(a)) << c.name;
    EXPECT_EQ(c.autoDetect, handler.settings().autoDetect) << c.name;
    EXPECT_EQ(c.autoConfig, handler.settings().autoConfig) << c.name;
    EXPECT_EQ(1, handler.settings().useProxy) << c.name;
  }
}

TEST(ProxyLookup, TheTableAnswersTheSameUrlInAnyLetterCaseAndDropsBrokenEntries) {
  ProxyHandler handler;
  UProxyInfo s = Explicit();
  s.autoConfig = 1;
  s.autoConfigUrl = u"http://cfg/proxy.pac";
  handler.mEventHandlerSetProxy(&s);
  handler.configured = {0, 0, 1, u"pc", 2};
  EXPECT_EQ("pc:2", Said(Lookup(handler, u"https://gw.example/")));
  EXPECT_EQ("pc:2", Said(Lookup(handler, u"HTTPS://GW.EXAMPLE/")));
  // The upper-case URL was answered from the table filled by the first lookup, so only one
  // download and one execution happened.
  EXPECT_EQ(2u, handler.calls.size()) << "one download, one run";
  // The table key is the URL in lower case.
  EXPECT_EQ("pc:2", Str(handler.table().getProperty(u"https://gw.example/")));

  // Entries with port 0, no port, or a port that is no number are dropped. The script loaded
  // earlier is run again without a new download, and its fresh answer replaces the entry.
  for (LPCWSTR broken : {u"pc:0", u"pc", u"pc:x"}) {
    handler.table().setProperty(u"https://gw.example/", broken);
    handler.calls.clear();
    handler.configured.host = u"fresh";
    EXPECT_EQ("fresh:2", Said(Lookup(handler, u"https://gw.example/"))) << Str(broken);
    EXPECT_EQ(1u, handler.calls.size()) << "the loaded script runs again";
    EXPECT_EQ("fresh:2", Str(handler.table().getProperty(u"https://gw.example/")));
  }

  // Entries that name a port answer with their host (trimmed, split at the last colon).
  const struct {
    LPCWSTR entry;
    const char* said;
  } kept[] = {{u"pc:7", "pc:7"}, {u" pc : 7 ", "pc:7"}, {u"pc:007", "pc:7"}, {u"[::1]:3128", "[::1]:3128"},
              {u"p:c:7", "p:c:7"}, {u"pc:2147483647", "pc:2147483647"}};
  for (const auto& k : kept) {
    handler.table().setProperty(u"https://kept.example/", k.entry);
    handler.calls.clear();
    EXPECT_EQ(k.said, Said(Lookup(handler, u"https://kept.example/"))) << Str(k.entry);
    EXPECT_TRUE(handler.calls.empty()) << Str(k.entry);
  }

  // An answer handed in, and a direct one.
  UProxyInfo given;
  given.useProxy = 1;
  given.proxyHost = u"given";
  given.proxyPort = 81;
  // An answer handed in is stored for that URL, whether it names a proxy or is DIRECT; later
  // lookups, even in other letter case, use it without running a script.
  EXPECT_EQ(0, handler.mEventHandlerSetProxyForUrl(u"https://other/", &given));
  given.useProxy = 0;
  EXPECT_EQ(0, handler.mEventHandlerSetProxyForUrl(u"https://direct/", &given));
  handler.calls.clear();
  EXPECT_EQ("given:81", Said(Lookup(handler, u"https://OTHER/")));
  EXPECT_EQ("DIRECT", Said(Lookup(handler, u"https://direct/")));
  EXPECT_TRUE(handler.calls.empty());
}

TEST(ProxyLookup, SettingsEqualInTheComparedFieldsKeepTheCaches) {
  ProxyHandler handler;
  UProxyInfo s = Explicit();
  s.autoConfig = 1;
  s.autoConfigUrl = u"http://cfg/proxy.pac";
  s.useProxy = 1;
  s.proxyHost = u"fixed";
  s.proxyPort = 3;
  s.proxyBypass = u"*.corp";
  handler.mEventHandlerSetProxy(&s);
  handler.configured = {0, 0, 1, u"pc", 2};
  Lookup(handler, u"https://gw.example/");
  ASSERT_EQ(1, handler.table().getCount());

  // The script text and the detected-script address are not compared, so these settings count as
  // equal and the table and the loaded script are kept.
  UProxyInfo same = s;
  same.autoConfigScript = u"another text";  // not compared
  same.autoDetectScriptUrl = u"http://elsewhere/";
  EXPECT_EQ(0, handler.mEventHandlerSetProxy(&same));
  EXPECT_EQ(1, handler.table().getCount());
  EXPECT_EQ("script of http://cfg/proxy.pac", Str(handler.settings().autoConfigScript));

  UProxyInfo bypass = s;
  // The bypass list is compared case-sensitively: "*.CORP" counts as a change, which empties the
  // table and clears the loaded script.
  bypass.proxyBypass = u"*.CORP";
  EXPECT_EQ(0, handler.mEventHandlerSetProxy(&bypass));
  EXPECT_EQ(0, handler.table().getCount());
  EXPECT_EQ("", Str(handler.settings().autoConfigScript));
  EXPECT_EQ("*.CORP", Str(handler.settings().proxyBypass));
}

TEST(ProxyLookup, NullOrSystemSettingsAskForAFreshReadOfTheSystem) {
  vemto_platform::TestRoot root;
  ProxyHandler handler;
  UProxyInfo s = Explicit();
  s.useProxy = 1;
  s.proxyHost = u"fixed";
  s.proxyPort = 3;
  handler.mEventHandlerSetProxy(&s);
  // The read request is still pending after explicit settings, yet the lookup answers with the
  // fixed proxy, because the read is only done while the settings follow the system.
  EXPECT_EQ(1, handler.refresh());
  EXPECT_EQ("fixed:3", Said(Lookup(handler, u"https://gw/")));

  // Following the system while a read is due changes only that flag.
  UProxyInfo system;
  system.proxyHost = u"ignored";
  // A default UProxyInfo follows the system. While a read is due, only useSystemSettings is taken,
  // so the host it carries is ignored and the fixed host stays.
  EXPECT_EQ(0, handler.mEventHandlerSetProxy(&system));
  EXPECT_EQ(1, handler.settings().useSystemSettings);
  EXPECT_EQ("fixed", Str(handler.settings().proxyHost));
  // The next lookup reads the system (nothing set up: direct); settings that differ empty the
  // table, so the URL answered before is looked up afresh.
  EXPECT_EQ("DIRECT", Said(Lookup(handler, u"https://gw/")));
  EXPECT_EQ(0, handler.refresh());
  EXPECT_EQ(0, handler.settings().useProxy);

  handler.refresh() = 0;
  // Null settings also ask for a fresh read of the system.
  EXPECT_EQ(0, handler.mEventHandlerSetProxy(nullptr));
  EXPECT_EQ(1, handler.refresh());
}

TEST(ProxyLookup, AFixedProxyWithoutPortIsSwitchedOffAtTheFirstLookup) {
  URecordingLog log(48);
  ProxyHandler handler;
  UProxyInfo s = Explicit();
  s.useProxy = 1;
  s.proxyHost = u"fixed";
  handler.mEventHandlerSetProxy(&s);
  // A fixed proxy with port 0 is switched off at the lookup and logged, and the lookup goes
  // direct; handing in settings with a port brings it back.
  EXPECT_EQ("DIRECT", Said(Lookup(handler, u"https://gw/")));
  EXPECT_EQ(0, handler.settings().useProxy);
  EXPECT_TRUE(log.contains("Invalid proxy. Exit"));
  s.proxyPort = 8080;
  handler.mEventHandlerSetProxy(&s);
  EXPECT_EQ("fixed:8080", Said(Lookup(handler, u"https://gw2/")));
}

TEST(ProxyLookup, ScriptsThatCannotBeFetchedSwitchTheirModesOff) {
  URecordingLog log(2);
  ProxyHandler handler;
  // The handler's own download runs here, so the failure comes from a real connection attempt
  // rather than from a scripted answer.
  handler.scripted = false;
  UProxyInfo s = Explicit();
  // Port 1 of the loopback refuses connections.
  s.autoDetect = 1;
  s.autoDetectScriptUrl = u"http://127.0.0.1:1/wpad.dat";
  s.autoConfig = 1;
  s.autoConfigUrl = u"http://127.0.0.1:1/proxy.pac";
  handler.mEventHandlerSetProxy(&s);
  Answer a = Lookup(handler, u"https://gw/");
  EXPECT_EQ(0, a.result);
  EXPECT_EQ("DIRECT", Said(a));
  EXPECT_EQ(0, handler.settings().autoDetect);
  EXPECT_EQ(0, handler.settings().autoConfig);
  EXPECT_TRUE(log.contains("UEventHandlerImpl::DownloadAutoconfigScript: download failure"));
}

TEST(ProxyLookup, DetectionFailureSwitchesDetectionOff) {
  URecordingLog log(2);
  ProxyHandler handler;
  UProxyInfo s = Explicit();
  s.autoDetect = 1;
  handler.mEventHandlerSetProxy(&s);
  // With the detection function absent, detection is switched off before any download, so calls
  // stays empty.
  vemto_platform::SetLibraryAbsent("wininet.dll", "DetectAutoProxyUrl", true);
  EXPECT_EQ("DIRECT", Said(Lookup(handler, u"https://gw/")));
  vemto_platform::SetLibraryAbsent("wininet.dll", "DetectAutoProxyUrl", false);
  EXPECT_EQ(0, handler.settings().autoDetect);
  EXPECT_TRUE(handler.calls.empty());
  EXPECT_TRUE(log.contains("DetectAutoProxyUrl function is not available"));
  // A null function name makes the whole library absent, which the call reports as
  // ERROR_MOD_NOT_FOUND.
  vemto_platform::SetLibraryAbsent("wininet.dll", nullptr, true);
  EXPECT_EQ(ERROR_MOD_NOT_FOUND, handler.AutodetectProxySettings());
  vemto_platform::SetLibraryAbsent("wininet.dll", nullptr, false);
  EXPECT_TRUE(log.contains("Failed to load library WinInet.dll"));
}

// Detection through a real DNS server: the search domain's wpad names are asked for, down to
// two labels, and the first that answers names the script the lookup fetches.
TEST(ProxyLookup, DetectionFindsTheWpadNameOfTheSearchDomain) {
  // dnsmasq logs every query and answers names under "example" itself, with only wpad.corp.example
  // given an address.
  vemto_platform::TestDnsmasq dns({"--log-queries", "--local=/example/", "--host-record=wpad.corp.example,192.0.2.80"});
  // The test is skipped when the DNS server cannot be started here.
  if (!dns.skipReason().empty()) GTEST_SKIP() << dns.skipReason();
  vemto_platform::TestRoot root;
  ASSERT_EQ(0, system(("mkdir -p " + root.path() + "/etc").c_str()));
  // The search domain a.b.corp.example leads to queries for wpad.a.b.corp.example, then
  // wpad.b.corp.example, then wpad.corp.example, which answers. Stopping at two labels is why
  // wpad.example is never asked.
  std::ofstream(root.path() + "/etc/resolv.conf") << "nameserver 127.0.0.1\nsearch a.b.corp.example\n";
  ASSERT_TRUE(vemto_platform::SetDnsQueryServers({dns.server()}));

  ProxyHandler handler;
  UProxyInfo s = Explicit();
  s.autoDetect = 1;
  handler.mEventHandlerSetProxy(&s);
  handler.detected = {0, 0, 1, u"pd", 1};
  EXPECT_EQ("pd:1", Said(Lookup(handler, u"https://gw.example/")));
  EXPECT_EQ("http://wpad.corp.example/wpad.dat", Str(handler.settings().autoDetectScriptUrl));
  ASSERT_FALSE(handler.calls.empty());
  EXPECT_EQ("download http://wpad.corp.example/wpad.dat", handler.calls[0]);
  const std::string log = dns.LogText();
  for (const char* asked : {"wpad.a.b.corp.example", "wpad.b.corp.example", "wpad.corp.example"})
    EXPECT_NE(std::string::npos, log.find(std::string("query[A] ") + asked)) << asked << "\n" << log;
  EXPECT_EQ(std::string::npos, log.find("query[A] wpad.example ")) << log;

  // Nothing found: detection is switched off and nothing is fetched.
  std::ofstream(root.path() + "/etc/resolv.conf") << "nameserver 127.0.0.1\nsearch other.example\n";
  ProxyHandler other;
  other.mEventHandlerSetProxy(&s);
  EXPECT_EQ("DIRECT", Said(Lookup(other, u"https://gw.example/")));
  EXPECT_EQ(0, other.settings().autoDetect);
  EXPECT_TRUE(other.calls.empty());
  // The query servers are cleared so later tests do not resolve through this server.
  vemto_platform::SetDnsQueryServers({});
}

// Refuses every acquire with 1460 and lets every release succeed.
int RefuseLock(int acquire, void*, int) { return acquire ? 1460 : 0; }

TEST(ProxyLookup, ARefusedLockIsTheAnswerOfEveryProxyOperation) {
  URecordingLog log(1);
  ProxyHandler handler;
  handler.mEventHandlerSetLockCallback(RefuseLock, nullptr);
  UProxyInfo s = Explicit();
  // Each proxy operation returns the lock's code and changes nothing: the settings still follow
  // the system and the table stays empty.
  EXPECT_EQ(1460, Lookup(handler, u"https://gw/").result);
  EXPECT_EQ(1460, handler.mEventHandlerSetProxy(&s));
  EXPECT_EQ(1460, handler.mEventHandlerSetProxyForUrl(u"https://gw/", &s));
  EXPECT_EQ(1, handler.settings().useSystemSettings);
  EXPECT_EQ(0, handler.table().getCount());
  EXPECT_TRUE(log.contains("mEventHandlerFindProxyForUrl() - can not acquire database lock - 1460"));
  EXPECT_TRUE(log.contains("mEventHandlerSetProxy() - can not acquire database lock - 1460"));
}

}  // namespace
