// A proxy script run through the layer's engine, against its floor: starting a process that does
// nothing plus evaluating the same script in-process. The engine's run is that and the messages
// between the service and the host (the named item, the text, the lookup of the members, the call
// and the member calls coming back).
#include <benchmark/benchmark.h>

#include <string>

#include "platform/activscp.h"
#include "script_floor.h"

namespace {

using script_floor::kScript;

// Both sides' members: true when the host ends with the last argument, for every name.
bool EndsWith(const std::u16string& a, const std::u16string& b) {
  // The size check comes first so the offset cannot go below zero; "gw.example.com" (14) against
  // ".example.com" (12) compares from offset 2.
  return a.size() >= b.size() && a.compare(a.size() - b.size(), b.size(), b) == 0;
}

// The host object whose members the script calls as globals. Its reference counts are fixed at 1
// and nothing is freed, because it lives inside Site on the stack.
class Frame final : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = IsEqualGUID(riid, IID_IDispatch) || IsEqualGUID(riid, IID_IUnknown) ? this : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
    // Only the first name is looked up; the three known names get the ids 1 to 3.
    const std::u16string name(names[0]);
    if (name == u"isPlainHostName") ids[0] = 1;
    else if (name == u"dnsDomainIs") ids[0] = 2;
    else if (name == u"shExpMatch") ids[0] = 3;
    else return DISP_E_UNKNOWNNAME;
    return S_OK;
  }
  // Each member answers false except dnsDomainIs with two arguments. DISPPARAMS holds its
  // arguments in reverse order, so rgvarg[1] is the host and rgvarg[0] the domain.
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT* result, EXCEPINFO*, UINT*) override {
    result->vt = VT_BOOL;
    result->boolVal = VARIANT_FALSE;
    if (id == 2 && p->cArgs == 2)
      result->boolVal = EndsWith(p->rgvarg[1].bstrVal, p->rgvarg[0].bstrVal) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
};

class Site final : public IActiveScriptSite {
 public:
  // Answers every interface with itself.
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = this;
    return S_OK;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetLCID(LCID*) override { return E_NOTIMPL; }
  // Hands out the frame whatever the item name; only PAC_NAMESPACE is ever added.
  HRESULT GetItemInfo(LPCOLESTR, DWORD, IUnknown** unknown, ITypeInfo**) override {
    *unknown = &frame;
    return S_OK;
  }
  HRESULT GetDocVersionString(BSTR*) override { return E_NOTIMPL; }
  HRESULT OnScriptTerminate(const VARIANT*, const EXCEPINFO*) override { return S_OK; }
  HRESULT OnStateChange(SCRIPTSTATE) override { return S_OK; }
  HRESULT OnScriptError(IActiveScriptError*) override { return S_OK; }
  HRESULT OnEnterScript() override { return S_OK; }
  HRESULT OnLeaveScript() override { return S_OK; }
  Frame frame;
};

// A fresh engine in each iteration, so the time includes creating, parsing, running and tearing it
// down.
void BM_EngineRun(benchmark::State& state) {
  CoInitialize(nullptr);
  Site site;
  CLSID clsid;
  CLSIDFromProgID(u"JScript", &clsid);
  std::u16string text;
  // Widening char by char keeps the text only when the script is ASCII.
  for (const char* c = kScript; *c; ++c) text.push_back(static_cast<char16_t>(*c));
  for (auto _ : state) {
    void* p = nullptr;
    CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IActiveScript, &p);
    auto* engine = static_cast<IActiveScript*>(p);
    engine->QueryInterface(IID_IActiveScriptParse32, &p);
    auto* parse = static_cast<IActiveScriptParse32*>(p);
    engine->SetScriptSite(&site);
    parse->InitNew();
    // GLOBALMEMBERS lets the script call the frame's members without qualifying them.
    engine->AddNamedItem(u"PAC_NAMESPACE", SCRIPTITEM_ISVISIBLE | SCRIPTITEM_GLOBALMEMBERS);
    parse->ParseScriptText(text.c_str(), u"PAC_NAMESPACE", nullptr, nullptr, 0, 0, 0, nullptr, nullptr);
    engine->SetScriptState(SCRIPTSTATE_CONNECTED);
    IDispatch* global = nullptr;
    // A null item name gives the script's global dispatch, where FindProxyForURL is defined.
    engine->GetScriptDispatch(nullptr, &global);
    std::u16string name = u"FindProxyForURL";
    LPOLESTR names[1] = {&name[0]};
    DISPID id = 0;
    global->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id);
    // Reverse order again: args[1] is the first parameter, the URL, and args[0] is the host.
    VARIANT args[2];
    args[1].vt = VT_BSTR;
    args[1].bstrVal = SysAllocString(u"https://gw.example.com/");
    args[0].vt = VT_BSTR;
    args[0].bstrVal = SysAllocString(u"gw.example.com");
    DISPPARAMS params = {args, nullptr, 2, 0};
    VARIANT result;
    if (global->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr) != S_OK ||
        result.vt != VT_BSTR)
      state.SkipWithError("the script gave no answer");
    // The BSTRs are freed in every iteration so nothing builds up across the run.
    VariantClear(&result);
    VariantClear(&args[0]);
    VariantClear(&args[1]);
    global->Release();
    // Close comes before the releases so the engine lets go of the site first.
    engine->Close();
    parse->Release();
    engine->Release();
  }
  CoUninitialize();
}
BENCHMARK(BM_EngineRun)->Unit(benchmark::kMicrosecond);

// The floor the engine is measured against; each iteration must return an answer or the run is
// marked failed.
void BM_TrueProcessPlusInProcessDuktape(benchmark::State& state) {
  for (auto _ : state)
    if (!script_floor::Run(kScript, "https://gw.example.com/", "gw.example.com")) state.SkipWithError("no answer");
}
BENCHMARK(BM_TrueProcessPlusInProcessDuktape)->Unit(benchmark::kMicrosecond);

}  // namespace
