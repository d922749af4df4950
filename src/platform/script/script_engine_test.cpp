/*
 * Tests a JScript engine created through COM-style calls, including the separate script host
 * process it starts. Each ScriptEngineTest case builds an engine with Load, which binds a
 * TestScriptSite wrapping a TestItem as the "PAC_NAMESPACE" named item. Script functions are then
 * called through the engine's global IDispatchEx via Call, and the tests check what reaches the
 * item and the site. SetUp saves the global ScriptLimits and TearDown restores them. TearDown also
 * closes the engine, checks that it and the site are released, and scans /proc to confirm that no
 * script host child is left unreaped.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/activscp.h"
#include "platform/testing/test_script_site.h"
#include "platform/utf.h"

namespace {

using vemto_platform::ScriptLimits;

// Reads the whole file at once; a path that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The field of a /proc/<pid>/status line, e.g. "Uid".
std::string StatusField(pid_t pid, const std::string& field) {
  // Matches the exact "field:" prefix and returns the rest of the line, leading tab included, e.g.
  // "PPid:\t812" gives "\t812", which atoi still parses; a missing file or field gives an empty
  // string.
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, field.size() + 1, field + ":") == 0) return line.substr(field.size() + 1);
  return std::string();
}

// The script host processes this test process started and has not reaped yet.
std::vector<pid_t> ScriptHosts() {
  std::vector<pid_t> found;
  DIR* dir = opendir("/proc");
  if (!dir) return found;
  while (dirent* e = readdir(dir)) {
    // Entries such as "self" or "sys" are not numbers, so atoi gives 0 and they are skipped.
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string ppid = StatusField(pid, "PPid");
    // Keeps only direct children of this process; a process that exited during the scan has no
    // status and is skipped.
    if (ppid.empty() || atoi(ppid.c_str()) != getpid()) continue;
    if (StatusField(pid, "Name").find("vemto-script") != std::string::npos) found.push_back(pid);
  }
  closedir(dir);
  return found;
}

// Gives an empty string for anything but a non-null BSTR; the length comes from SysStringLen
// rather than a terminator.
std::string Narrow(const VARIANT& v) {
  return v.vt == VT_BSTR && v.bstrVal ? vemto_platform::Utf16ToUtf8(v.bstrVal, SysStringLen(v.bstrVal)) : "";
}

// The named item: members given as functions of the call's arguments in script order.
class TestItem final : public IDispatch {
 public:
  using Member = std::function<HRESULT(const std::vector<VARIANT>& args, VARIANT* result)>;
  // A member's dispatch id is its index plus one, so push order fixes the ids and 0 is never
  // handed out.
  std::vector<std::pair<std::string, Member>> members;
  std::vector<std::string> asked;  // every name GetIDsOfNames was asked for

  // Offers only IUnknown and IDispatch, and clears *ppv for anything else as COM requires.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IDispatch)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives on the test's stack
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // Records the name before looking it up, so unknown names are counted too; the tests use this to
  // see how often the engine asks.
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    EXPECT_EQ(1u, count);
    const std::string name = vemto_platform::Utf16ToUtf8(names[0]);
    asked.push_back(name);
    for (size_t k = 0; k < members.size(); ++k)
      if (members[k].first == name) {
        ids[0] = static_cast<DISPID>(k + 1);
        return S_OK;
      }
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    EXPECT_EQ(DISPATCH_METHOD, flags);
    // Ids outside 1..members.size() were never handed out by GetIDsOfNames.
    if (id < 1 || static_cast<size_t>(id) > members.size()) return DISP_E_MEMBERNOTFOUND;
    std::vector<VARIANT> args;
    // DISPPARAMS holds arguments last first; walking rgvarg from the top back down restores script
    // order, e.g. types('s', 7) arrives as rgvarg = {7, 's'} and args becomes {'s', 7}. The vector
    // holds plain struct copies, so members must not clear them.
    for (UINT k = params->cArgs; k > 0; --k) args.push_back(params->rgvarg[k - 1]);
    return members[static_cast<size_t>(id - 1)].second(args, result);
  }
  // Starts at 1 for the reference the owning test holds.
  ULONG refs = 1;
};

using TestSite = vemto_platform::TestScriptSite;

class ScriptEngineTest : public ::testing::Test {
 protected:
  // Tests change the process-wide limits, so they are saved here and put back in TearDown.
  void SetUp() override {
    saved_ = vemto_platform::GetScriptLimits();
    // CoCreateInstance fails with CO_E_NOTINITIALIZED until this call, as ScriptClassTest shows.
    ASSERT_EQ(S_OK, CoInitialize(nullptr));
  }
  void TearDown() override {
    // The parse interface is released before the engine, so the engine's own Release is the last
    // one and must return 0.
    if (parse_) parse_->Release();
    if (engine_) {
      engine_->Close();
      EXPECT_EQ(0u, engine_->Release());
    }
    // The site starts with one reference; any reference the engine kept would leave this above 1.
    EXPECT_EQ(1u, site_.refs);  // Close gave the site back
    CoUninitialize();
    vemto_platform::SetScriptLimits(saved_);
    // Closing the engine must also have ended and reaped its host process.
    EXPECT_TRUE(ScriptHosts().empty());
  }

  // An engine with the item behind "PAC_NAMESPACE" as the proxy script host adds it, the text
  // parsed and the engine connected; the answer of the state change.
  HRESULT Load(const std::u16string& text, ULONG firstLine = 0) {
    CLSID clsid;
    EXPECT_EQ(S_OK, CLSIDFromProgID(u"JScript", &clsid));
    void* p = nullptr;
    EXPECT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IActiveScript, &p));
    engine_ = static_cast<IActiveScript*>(p);
    EXPECT_EQ(S_OK, engine_->QueryInterface(IID_IActiveScriptParse32, &p));
    parse_ = static_cast<IActiveScriptParse32*>(p);
    EXPECT_EQ(S_OK, engine_->SetScriptSite(&site_));
    EXPECT_EQ(S_OK, parse_->InitNew());
    // GLOBALMEMBERS lets the script call item members unqualified, e.g. twice(21); ISVISIBLE also
    // lets it write PAC_NAMESPACE.twice.
    EXPECT_EQ(S_OK, engine_->AddNamedItem(u"PAC_NAMESPACE", SCRIPTITEM_ISVISIBLE | SCRIPTITEM_GLOBALMEMBERS));
    EXPECT_EQ(S_OK, parse_->ParseScriptText(text.c_str(), u"PAC_NAMESPACE", nullptr, nullptr, 0, firstLine, 0,
                                            nullptr, nullptr));
    // Entering the connected state runs the parsed top-level code; its result is the value
    // returned, so callers can assert on it.
    return engine_->SetScriptState(SCRIPTSTATE_CONNECTED);
  }

  // Returns an interface the caller must Release; the intermediate IDispatch is released once the
  // query has taken its own reference.
  IDispatchEx* Global() {
    IDispatch* d = nullptr;
    EXPECT_EQ(S_OK, engine_->GetScriptDispatch(nullptr, &d));
    void* ex = nullptr;
    EXPECT_EQ(S_OK, d->QueryInterface(IID_IDispatchEx, &ex));
    d->Release();
    return static_cast<IDispatchEx*>(ex);
  }

  // Calls a function of the script with arguments in script order.
  HRESULT Call(const std::u16string& name, std::vector<VARIANT> args, VARIANT* result) {
    IDispatchEx* global = Global();
    // GetIDsOfNames takes non-const name pointers, so a modifiable copy is passed instead of the
    // caller's string.
    std::u16string copy = name;
    LPOLESTR names[1] = {&copy[0]};
    DISPID id = 0;
    HRESULT hr = global->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id);
    if (SUCCEEDED(hr)) {
      // Reversed to the last-first order DISPPARAMS expects, the mirror of TestItem::Invoke. The
      // arguments are not cleared here; the caller still owns any BSTR in them.
      std::vector<VARIANT> reversed(args.rbegin(), args.rend());
      // With no arguments the array pointer is null rather than a pointer to an empty vector.
      DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
      hr = global->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &params, result, nullptr, nullptr);
    }
    global->Release();
    return hr;
  }

  // The BSTR belongs to the caller, who frees it with VariantClear.
  static VARIANT Text(const char16_t* s) {
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(s);
    return v;
  }

  // item_ must be declared before site_ so it is constructed first and site_ is given a live
  // pointer.
  TestItem item_;
  TestSite site_{&item_};
  IActiveScript* engine_ = nullptr;
  IActiveScriptParse32* parse_ = nullptr;
  ScriptLimits saved_;
};

// Uses no fixture, so it pairs CoInitialize and CoUninitialize itself and creates objects before
// initialization on purpose.
TEST(ScriptClassTest, OnlyTheJScriptClassIsRegistered) {
  CLSID clsid;
  // The ProgID lookup ignores case: "jscript" resolves like "JScript".
  EXPECT_EQ(S_OK, CLSIDFromProgID(u"jscript", &clsid));
  EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromProgID(u"VBScript", &clsid));
  // p starts non-null so that the failed creation is seen to clear it.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(CO_E_NOTINITIALIZED, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IActiveScript, &p));
  EXPECT_EQ(nullptr, p);
  ASSERT_EQ(S_OK, CoInitialize(nullptr));
  // Some other class id, used to show that only the JScript class can be created.
  const CLSID other = {0x7B8A2D94, 0x0AC9, 0x11D1, {0x89, 0x6C, 0x00, 0xC0, 0x4F, 0xB6, 0xBF, 0xC4}};
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(other, nullptr, CLSCTX_ALL, IID_IUnknown, &p));
  // The engine object refuses a plain IDispatch request.
  EXPECT_EQ(E_NOINTERFACE, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &p));
  EXPECT_EQ(nullptr, p);
  ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IActiveScriptParse32, &p));
  auto* parse = static_cast<IActiveScriptParse32*>(p);
  // Nothing runs before the engine has a site and InitNew.
  EXPECT_EQ(E_UNEXPECTED, parse->ParseScriptText(u"1", nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr));
  // The one reference from CoCreateInstance is the last, so the object goes away here.
  EXPECT_EQ(0u, parse->Release());
  CoUninitialize();
}

TEST_F(ScriptEngineTest, ArgumentsCrossAsTheEngineGivesThem) {
  std::vector<VARTYPE> seen;
  item_.members.push_back({"types", [&](const std::vector<VARIANT>& args, VARIANT* result) {
                             for (const VARIANT& a : args) seen.push_back(a.vt);
                             result->vt = VT_UI4;
                             // 4000000000 does not fit VT_I4; the script's r keeps the value, and
                             // it ends the joined string in back().
                             result->ulVal = 4000000000u;
                             return S_OK;
                           }});
  // r is computed while Load connects the engine, so seen is already filled when Load returns.
  ASSERT_EQ(S_OK, Load(u"var r = types('s', 7, -7, 2.5, 3e9, true, undefined, null, -0);\n"
                       u"function back(a, b, c, d, e, f) { return [typeof a, a, typeof b, b, typeof c, c,\n"
                       u"  typeof d, d, typeof e, e, typeof f, f, r].join(','); }\n"
                       u"function same(x) { return x; }"));
  // Whole numbers within 32 bits cross as VT_I4. 2.5, 3e9 and -0 cross as VT_R8, undefined as
  // VT_EMPTY and null as VT_NULL.
  EXPECT_EQ((std::vector<VARTYPE>{VT_BSTR, VT_I4, VT_I4, VT_R8, VT_R8, VT_BOOL, VT_EMPTY, VT_NULL, VT_R8}), seen);

  // The accented character checks that text survives the UTF-16 to UTF-8 round trip.
  VARIANT a = Text(u"t\u00e9xt"), b, c, d, e, f;
  b.vt = VT_I4, b.lVal = -5;
  c.vt = VT_R8, c.dblVal = 0.5;
  d.vt = VT_BOOL, d.boolVal = VARIANT_TRUE;
  e.vt = VT_NULL;
  f.vt = VT_UI2, f.uiVal = 65535;
  VARIANT result;
  ASSERT_EQ(S_OK, Call(u"back", {a, b, c, d, e, f}, &result));
  // null shows typeof "object" and joins as an empty field; the VT_UI2 65535 arrives as a plain
  // number.
  EXPECT_EQ("string,t\u00e9xt,number,-5,number,0.5,boolean,true,object,,number,65535,4000000000", Narrow(result));
  VariantClear(&result);

  // Results come back with the same rules.
  const struct {
    VARIANT arg;
    VARTYPE vt;
  } cases[] = {{b, VT_I4}, {c, VT_R8}, {d, VT_BOOL}, {e, VT_NULL}, {a, VT_BSTR}};
  for (const auto& t : cases) {
    ASSERT_EQ(S_OK, Call(u"same", {t.arg}, &result));
    EXPECT_EQ(t.vt, result.vt);
    VariantClear(&result);
  }
  // No argument leaves x undefined, which returns as VT_EMPTY.
  ASSERT_EQ(S_OK, Call(u"same", {}, &result));
  EXPECT_EQ(VT_EMPTY, result.vt);
  // The variant copies in cases share a's BSTR, so it is freed once, only after the last use.
  VariantClear(&a);
  // A type without a script form is refused before it reaches the script.
  VARIANT unknown;
  unknown.vt = VT_UNKNOWN;
  unknown.punkVal = nullptr;
  // No VT_UNKNOWN value, null included, is passed on to the script.
  EXPECT_EQ(DISP_E_BADVARTYPE, Call(u"same", {unknown}, &result));
}

TEST_F(ScriptEngineTest, GlobalMembersAnswerOnlyWhatTheScriptLeavesOpen) {
  int itemCalls = 0;
  item_.members.push_back({"twice", [&](const std::vector<VARIANT>& args, VARIANT* result) {
                             ++itemCalls;
                             result->vt = VT_I4;
                             // With one argument args.back() is that argument; twice(21) gives 42.
                             result->lVal = 2 * args.back().lVal;
                             return S_OK;
                           }});
  item_.members.push_back({"mine", [&](const std::vector<VARIANT>&, VARIANT*) {
                             ++itemCalls;
                             return S_OK;
                           }});
  // The script sees this failure as an exception whose message includes E_INVALIDARG's value in
  // hex, checked in g().
  item_.members.push_back({"refuse", [&](const std::vector<VARIANT>&, VARIANT*) { return E_INVALIDARG; }});
  ASSERT_EQ(S_OK, Load(u"function mine() { return 'script'; }\n"
                       u"function f() { return [twice(21), mine(), typeof ActiveXObject, typeof GetObject,\n"
                       u"  typeof PAC_NAMESPACE.twice, PAC_NAMESPACE.twice(4)].join(','); }\n"
                       u"function g() { try { refuse(); } catch (e) { return String(e.message); } }\n"
                       u"function h() { return nothingHere(); }\n"
                       u"FindProxyForURL = function () { return 'DIRECT'; };"));
  VARIANT result;
  ASSERT_EQ(S_OK, Call(u"f", {}, &result));
  // twice(21) gives 42, mine() is the script's own, neither ActiveXObject nor GetObject is
  // defined, and PAC_NAMESPACE.twice(4) gives 8.
  EXPECT_EQ("42,script,undefined,undefined,function,8", Narrow(result));
  VariantClear(&result);
  EXPECT_EQ(2, itemCalls);  // the script's own mine() ran, not the item's
  ASSERT_EQ(S_OK, Call(u"g", {}, &result));
  EXPECT_NE(std::string::npos, Narrow(result).find("0x80070057")) << Narrow(result);
  VariantClear(&result);

  // The uncaught ReferenceError goes to the site once, and the caller gets only SCRIPT_E_REPORTED.
  EXPECT_EQ(SCRIPT_E_REPORTED, Call(u"h", {}, &result));
  ASSERT_EQ(1u, site_.errors.size());
  EXPECT_NE(std::string::npos, site_.errors[0].description.find("ReferenceError")) << site_.errors[0].description;
  // An unknown function fails at the name lookup, before any invoke.
  EXPECT_EQ(DISP_E_UNKNOWNNAME, Call(u"noSuchFunction", {}, &result));

  // Deleting by name ignoring case removes the member for every later lookup.
  IDispatchEx* global = Global();
  BSTR name = SysAllocString(u"findproxyforurl");
  // FindProxyForURL was assigned, not declared, so it can be deleted, here under a lower-case
  // spelling.
  EXPECT_EQ(S_OK, global->DeleteMemberByName(name, fdexNameCaseInsensitive));
  SysFreeString(name);
  // A declared function cannot be deleted: S_FALSE, and it stays.
  name = SysAllocString(u"F");
  EXPECT_EQ(S_FALSE, global->DeleteMemberByName(name, fdexNameCaseInsensitive));
  SysFreeString(name);
  global->Release();
  // After the delete the name is unknown to the global object too.
  EXPECT_EQ(DISP_E_UNKNOWNNAME, Call(u"FindProxyForURL", {}, &result));
  // The failed delete of F left the other declarations in place.
  ASSERT_EQ(S_OK, Call(u"mine", {}, &result));
  VariantClear(&result);

  // A later text finds the members the earlier ones found; the item is asked once per name.
  ASSERT_EQ(S_OK, parse_->ParseScriptText(u"function later() { try { refuse(); } catch (e) {} return twice(5) + twice(1); }\n"
                                          u"function never() { nothingHere(); }",
                                          nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr));
  // twice(5) + twice(1) gives 10 + 2 = 12, with refuse's exception caught first.
  ASSERT_EQ(S_OK, Call(u"later", {}, &result));
  EXPECT_EQ(VT_I4, result.vt);
  EXPECT_EQ(12, result.lVal);
  // refuse is used in both g() and later() but was asked for once, so the engine keeps the answer
  // for later texts.
  EXPECT_EQ(1, std::count(item_.asked.begin(), item_.asked.end(), "refuse"));
  // nothingHere failed the lookup in h() and appears again in never(); it is still asked for only
  // once.
  EXPECT_EQ(1, std::count(item_.asked.begin(), item_.asked.end(), "nothingHere"));
  // Built-ins such as String are resolved by the engine without asking the item.
  EXPECT_EQ(0, std::count(item_.asked.begin(), item_.asked.end(), "String"));  // the engine's own
}

// Builds the engine by hand so a text can be parsed before the engine is started; the item is
// added without ISVISIBLE.
TEST_F(ScriptEngineTest, TextsWaitForTheStartAndErrorsCarryTheirLine) {
  int calls = 0;
  item_.members.push_back({"count", [&](const std::vector<VARIANT>&, VARIANT*) {
                             ++calls;
                             return S_OK;
                           }});
  CLSID clsid;
  ASSERT_EQ(S_OK, CLSIDFromProgID(u"JScript", &clsid));
  void* p = nullptr;
  ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IActiveScript, &p));
  engine_ = static_cast<IActiveScript*>(p);
  ASSERT_EQ(S_OK, engine_->QueryInterface(IID_IActiveScriptParse32, &p));
  parse_ = static_cast<IActiveScriptParse32*>(p);
  ASSERT_EQ(S_OK, engine_->SetScriptSite(&site_));
  ASSERT_EQ(S_OK, parse_->InitNew());
  ASSERT_EQ(S_OK, engine_->AddNamedItem(u"PAC_NAMESPACE", SCRIPTITEM_GLOBALMEMBERS));
  // Before SCRIPTSTATE_CONNECTED a parsed text is kept, not run.
  ASSERT_EQ(S_OK, parse_->ParseScriptText(u"count();", nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr));
  EXPECT_EQ(0, calls);
  ASSERT_EQ(S_OK, engine_->SetScriptState(SCRIPTSTATE_CONNECTED));
  // Connecting runs the waiting text once; later texts run as soon as they are parsed.
  EXPECT_EQ(1, calls);

  // Runtime and syntax errors, in texts that start at line 10 (counted from 0).
  const struct {
    const char16_t* text;
    const char* kind;
  } cases[] = {{u"count();\n\nnull.x;", "TypeError"}, {u"count();\n\nvar = ;", "SyntaxError"}};
  for (const auto& t : cases) {
    site_.errors.clear();
    EXCEPINFO info = {};
    EXPECT_EQ(SCRIPT_E_REPORTED, parse_->ParseScriptText(t.text, nullptr, nullptr, nullptr, 0, 10, 0, nullptr, &info));
    ASSERT_EQ(1u, site_.errors.size());
    EXPECT_NE(std::string::npos, site_.errors[0].description.find(t.kind)) << site_.errors[0].description;
    // The position is expected to be 0.
    EXPECT_EQ(S_OK, site_.errors[0].position);
    EXPECT_EQ(12u, site_.errors[0].line);
    EXPECT_EQ(SCRIPT_E_REPORTED, info.scode);
    // The caller owns the description string that the engine put in info.
    SysFreeString(info.bstrDescription);
  }
  // The TypeError text ran count() before failing, taking calls from 1 to 2; the syntax error case
  // ran no part of its text.
  EXPECT_EQ(2, calls);  // the syntax error ran nothing
}

TEST_F(ScriptEngineTest, ARunawayScriptEndsAtTheDeadlineWithItsProcess) {
  ScriptLimits limits;
  limits.deadlineMs = 300;
  vemto_platform::SetScriptLimits(limits);
  ASSERT_EQ(S_OK, Load(u"function FindProxyForURL(u, h) { while (true) {} }"));
  // Load has started exactly one script host.
  ASSERT_EQ(1u, ScriptHosts().size());
  VARIANT result;
  const auto start = std::chrono::steady_clock::now();
  // The loop is stopped only by the 300 ms deadline, reported as a timeout.
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_TIMEOUT), Call(u"FindProxyForURL", {}, &result));
  // The call must not return before the deadline has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_TRUE(ScriptHosts().empty());  // killed and reaped
  EXPECT_EQ(VT_EMPTY, result.vt);
  // The engine stays usable as an object; its calls fail.
  EXPECT_EQ(E_ABORT, Call(u"FindProxyForURL", {}, &result));
}

TEST_F(ScriptEngineTest, AMemberMayCallTheScriptBackWhileItRuns) {
  item_.members.push_back({"reenter", [&](const std::vector<VARIANT>& args, VARIANT* result) {
                             // Calls into the script while the outer call is still running inside
                             // the engine.
                             return Call(u"inner", {args.back()}, result);
                           }});
  // depth is shared by both nested calls, so the second one sees 2.
  ASSERT_EQ(S_OK, Load(u"var depth = 0;\n"
                       u"function inner(x) { depth++; return x + ':' + depth; }\n"
                       u"function outer() { return reenter('a') + ',' + reenter('b'); }"));
  VARIANT result;
  ASSERT_EQ(S_OK, Call(u"outer", {}, &result));
  EXPECT_EQ("a:1,b:2", Narrow(result));
  VariantClear(&result);
}

// The deadline is one per request: the time the script spends calling back into the service
// counts, so neither a loop over quick members nor a run of slow ones outlives it.
TEST_F(ScriptEngineTest, TimeInTheServicesOwnMemberCallsCountsTowardsTheDeadline) {
  ScriptLimits limits;
  limits.deadlineMs = 300;
  vemto_platform::SetScriptLimits(limits);
  // Each quick call returns at once; only the never-ending loop around it runs past the deadline.
  item_.members.push_back({"quick", [&](const std::vector<VARIANT>&, VARIANT* result) {
                             result->vt = VT_BOOL;
                             result->boolVal = VARIANT_TRUE;
                             return S_OK;
                           }});
  // Each slow call stays under the deadline alone, but three take 750 ms against 300.
  item_.members.push_back({"slow", [&](const std::vector<VARIANT>&, VARIANT* result) {
                             usleep(250 * 1000);
                             result->vt = VT_I4;
                             result->lVal = 1;
                             return S_OK;
                           }});
  struct Case {
    const char16_t* script;
  } cases[] = {
      {u"function f() { while (true) { quick(); } }"},
      {u"function f() { return slow() + slow() + slow(); }"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(S_OK, Load(c.script));
    VARIANT result;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_TIMEOUT), Call(u"f", {}, &result));
    EXPECT_TRUE(ScriptHosts().empty());  // killed and reaped
    // Each case tears down its own engine so the next Load starts fresh and TearDown finds both
    // pointers null.
    parse_->Release();
    parse_ = nullptr;
    engine_->Close();
    EXPECT_EQ(0u, engine_->Release());
    engine_ = nullptr;
  }
}

TEST_F(ScriptEngineTest, AllocationWithoutEndHitsTheCap) {
  ScriptLimits limits;
  limits.addressSpaceBytes = 96u * 1024 * 1024;
  // The deadline is set far beyond the expected run time, so only the address-space cap can end
  // the loop.
  limits.deadlineMs = 20000;
  vemto_platform::SetScriptLimits(limits);
  ASSERT_EQ(S_OK, Load(u"function grow() { var a = []; for (;;) a.push(new Array(100000)); }"));
  VARIANT result;
  const auto start = std::chrono::steady_clock::now();
  const HRESULT hr = Call(u"grow", {}, &result);
  // Ending well before 20 s shows the cap, not the deadline, stopped the script.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // Either the engine reports an allocation error to the site, or the host dies and the call fails
  // with E_ABORT.
  EXPECT_TRUE(hr == SCRIPT_E_REPORTED || hr == E_ABORT) << std::hex << hr;
  if (hr == SCRIPT_E_REPORTED) {
    ASSERT_EQ(1u, site_.errors.size());
    EXPECT_NE(std::string::npos, site_.errors[0].description.find("alloc")) << site_.errors[0].description;
  }
}

TEST_F(ScriptEngineTest, TheScriptProcessHasOneSocketTheCapAndNoPrivileges) {
  ScriptLimits limits;
  limits.addressSpaceBytes = 200u * 1024 * 1024;
  vemto_platform::SetScriptLimits(limits);
  std::vector<pid_t> hosts;
  std::string uid, gid, groups, maxAs;
  std::vector<std::string> fds;
  item_.members.push_back({"probe", [&](const std::vector<VARIANT>&, VARIANT*) {
                             // The host waits for this call's answer: it is alive and can be looked at.
                             hosts = ScriptHosts();
                             // Returning E_FAIL makes Load fail when there is not exactly one host
                             // to inspect.
                             if (hosts.size() != 1) return E_FAIL;
                             const std::string proc = "/proc/" + std::to_string(hosts[0]);
                             uid = StatusField(hosts[0], "Uid");
                             gid = StatusField(hosts[0], "Gid");
                             groups = StatusField(hosts[0], "Groups");
                             std::istringstream lim(ReadFile(proc + "/limits"));
                             for (std::string line; std::getline(lim, line);)
                               if (line.find("Max address space") == 0) maxAs = line;
                             DIR* dir = opendir((proc + "/fd").c_str());
                             // If the fd directory cannot be opened the loop reads nothing and fds
                             // stays empty.
                             while (dirent* e = dir ? readdir(dir) : nullptr) {
                               if (e->d_name[0] == '.') continue;
                               char target[256] = {};
                               const std::string link = proc + "/fd/" + e->d_name;
                               // readlink does not terminate the buffer, so only the n bytes it
                               // returns are used; a failure gives an empty target.
                               ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
                               fds.push_back(std::string(e->d_name) + "=" + std::string(target, n > 0 ? n : 0));
                             }
                             if (dir) closedir(dir);
                             return S_OK;
                           }});
  // probe() runs during Load, while the host waits on it.
  ASSERT_EQ(S_OK, Load(u"probe();"));
  ASSERT_EQ(1u, hosts.size());
  // A host started by root is expected to run as 65534; otherwise it keeps the test's own uid.
  const std::string expected = getuid() == 0 ? "65534" : std::to_string(getuid());
  std::istringstream ids(uid);
  // Checks every uid field of the status line, not only the first.
  for (std::string one; ids >> one;) EXPECT_EQ(expected, one) << uid;
  if (getuid() == 0) {
    std::istringstream gids(gid);
    for (std::string one; gids >> one;) EXPECT_EQ("65534", one) << gid;
    // The host started by root must carry no supplementary groups, so the line is empty or blank.
    EXPECT_EQ("", std::string(groups.find_first_not_of(" \t") == std::string::npos ? "" : groups));
  }
  EXPECT_NE(std::string::npos, maxAs.find(std::to_string(200u * 1024 * 1024))) << maxAs;
  // Exactly four descriptors: 0 to 2 point to /dev/null and 3 is the one socket.
  ASSERT_EQ(4u, fds.size());
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ("0=/dev/null", fds[0]);
  EXPECT_EQ("1=/dev/null", fds[1]);
  EXPECT_EQ("2=/dev/null", fds[2]);
  EXPECT_EQ(0u, fds[3].find("3=socket:")) << fds[3];
}

}  // namespace
