// The script host's site: what it answers the engine for its named items and interfaces, and its
// refusals before it is set up.
#include "hostevents/pac_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "base/recording_log.h"
#include "platform/objbase.h"

namespace {

// One GetItemInfo question: the item name and return mask, the HRESULT expected, and whether a new
// IUnknown must come back.
struct ItemCase {
  const char* name;
  LPCOLESTR item;
  DWORD mask;
  HRESULT expected;
  bool gotUnknown;
};

void CheckItems(CPACParser* parser, const ItemCase* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const ItemCase& c = cases[i];
    // Both outputs start at the sentinel 0x1, so a check can tell an output left alone from one
    // the call cleared or filled.
    IUnknown* unknown = reinterpret_cast<IUnknown*>(0x1);
    ITypeInfo* info = reinterpret_cast<ITypeInfo*>(0x1);
    EXPECT_EQ(c.expected, parser->GetItemInfo(c.item, c.mask, &unknown, &info)) << c.name;
    // True only when the output was replaced by a real pointer, neither cleared to null nor left
    // at the sentinel.
    EXPECT_EQ(c.gotUnknown, unknown != nullptr && unknown != reinterpret_cast<IUnknown*>(0x1)) << c.name;
    if (c.mask & SCRIPTINFO_ITYPEINFO) {
      EXPECT_EQ(nullptr, info) << c.name << ": the requested output is cleared";
    }
    // A handed-out item must answer IDispatch; both references are released so the frame is not
    // kept alive past the parser.
    if (c.gotUnknown) {
      void* dispatch = nullptr;
      EXPECT_EQ(S_OK, unknown->QueryInterface(IID_IDispatch, &dispatch)) << c.name;
      if (dispatch) static_cast<IDispatch*>(dispatch)->Release();
      unknown->Release();
    }
  }
}

TEST(PacParser, SiteAnswersBeforeAndAfterLoading) {
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  // The count starts at 0 and the test never calls AddRef; InitializeScriptFrame adds the
  // reference the final Release drops.
  CPACParser* parser = new CPACParser();
  URecordingLog log(2);

  // Not set up yet: refusals, no frame to hand out.
  LPWSTR answer = reinterpret_cast<LPWSTR>(0x1);
  // A null URL is refused with "Invalid arguments" before the initialisation is checked; the next
  // call gets past that check and fails on the missing engine.
  EXPECT_FALSE(parser->FindProxyForURL(nullptr, u"h", &answer));
  EXPECT_TRUE(log.contains("Invalid arguments"));
  EXPECT_FALSE(parser->FindProxyForURL(u"https://h/", u"h", &answer));
  EXPECT_EQ(nullptr, answer);
  EXPECT_TRUE(log.contains("Parser not initialized"));
  EXPECT_FALSE(parser->RemoveObject(u"ActiveXObject"));
  EXPECT_TRUE(log.contains("Not initialized"));
  // With no frame yet, the namespace asked for IUnknown fails with E_FAIL, type information alone
  // is E_NOTIMPL, and a mask of 0 is "not found" even for the namespace name.
  const ItemCase before[] = {
      {"namespace without frame", u"PAC_NAMESPACE", SCRIPTINFO_IUNKNOWN, E_FAIL, false},
      {"type information only", u"PAC_NAMESPACE", SCRIPTINFO_ITYPEINFO, E_NOTIMPL, false},
      {"another name", u"Other", SCRIPTINFO_IUNKNOWN, TYPE_E_ELEMENTNOTFOUND, false},
      {"no output asked", u"PAC_NAMESPACE", 0, TYPE_E_ELEMENTNOTFOUND, false},
  };
  CheckItems(parser, before, sizeof before / sizeof before[0]);
  // A requested output with a null pointer is refused before the name is looked at.
  EXPECT_EQ(E_INVALIDARG, parser->GetItemInfo(u"PAC_NAMESPACE", SCRIPTINFO_IUNKNOWN, nullptr, nullptr));
  EXPECT_EQ(E_INVALIDARG, parser->GetItemInfo(u"PAC_NAMESPACE", SCRIPTINFO_ITYPEINFO, nullptr, nullptr));

  ASSERT_TRUE(parser->InitializeScriptFrame());
  ASSERT_TRUE(parser->LoadScript(u"function FindProxyForURL(url, host) { return 'PROXY ' + host + ':8080'; }"));
  const ItemCase after[] = {
      {"namespace", u"PAC_NAMESPACE", SCRIPTINFO_IUNKNOWN, S_OK, true},
      {"namespace in other case", u"pac_namespace", SCRIPTINFO_IUNKNOWN | SCRIPTINFO_ITYPEINFO, S_OK, true},
      {"the engine's name", u"ScriptEngine", SCRIPTINFO_IUNKNOWN, S_OK, true},
      {"type information only", u"ScriptEngine", SCRIPTINFO_ITYPEINFO, E_NOTIMPL, false},
      {"another name", u"PAC", SCRIPTINFO_IUNKNOWN, TYPE_E_ELEMENTNOTFOUND, false},
  };
  CheckItems(parser, after, sizeof after / sizeof after[0]);

  // Interfaces of the site.
  void* p = nullptr;
  // QueryInterface adds a reference, which the Release right after drops again so the final count
  // still reaches zero.
  EXPECT_EQ(S_OK, parser->QueryInterface(IID_IActiveScriptSite, &p));
  EXPECT_EQ(static_cast<IActiveScriptSite*>(parser), p);
  parser->Release();
  p = reinterpret_cast<void*>(0x1);
  // An unsupported interface also clears the output, as the sentinel shows.
  EXPECT_EQ(E_NOINTERFACE, parser->QueryInterface(IID_IDispatch, &p));
  EXPECT_EQ(nullptr, p);
  LCID lcid = 0;
  EXPECT_EQ(E_NOTIMPL, parser->GetLCID(&lcid));
  BSTR version = nullptr;
  EXPECT_EQ(E_NOTIMPL, parser->GetDocVersionString(&version));

  // The answer is the script's text, from the C allocator.
  ASSERT_TRUE(parser->FindProxyForURL(u"https://gw.example.com/", u"gw.example.com", &answer));
  EXPECT_EQ(std::u16string(u"PROXY gw.example.com:8080"), std::u16string(answer));
  free(answer);
  // Closes the engine and clears the loaded flag before the last Release.
  parser->QuitScript();
  // The release that drops the count to zero deletes the parser (ASan reports a leak otherwise).
  EXPECT_EQ(0u, parser->Release());
  CoUninitialize();
}

}  // namespace
