// The script host of one proxy auto-configuration run.
#include "hostevents/pac_parser.h"

#include <cstdlib>
#include <cstring>

#include "base/message_format.h"
#include "hostevents/object_frame.h"
#include "platform/locale.h"
#include "platform/objbase.h"

namespace {

constexpr WCHAR kRemoveObject[] = u"CPACParser::RemoveObject";

// An HRESULT as the log shows it: eight hexadecimal digits.
CString HresultText(HRESULT hr) {
  CString text;
  text.Format(u"0x%08X", static_cast<unsigned>(hr));
  return text;
}

// A BSTR made from a wide text for one call.
class ScopedBstr {
 public:
  explicit ScopedBstr(LPCWSTR text) : m_text(SysAllocString(text)) {}
  ~ScopedBstr() { SysFreeString(m_text); }
  ScopedBstr(const ScopedBstr&) = delete;
  ScopedBstr& operator=(const ScopedBstr&) = delete;
  BSTR get() const { return m_text; }

 private:
  BSTR m_text;
};

// Releases an interface pointer at the end of a scope.
template <typename T>
class Held {
 public:
  Held() = default;
  ~Held() {
    if (m_p) m_p->Release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  T** out() { return &m_p; }
  void** outVoid() { return reinterpret_cast<void**>(&m_p); }
  T* operator->() const { return m_p; }
  T* get() const { return m_p; }

 private:
  T* m_p = nullptr;
};

}  // namespace

// Without a registered JScript class the id is zeroed, and InitializeScriptFrame then reports the
// failure when it tries to create the engine from that id.
CPACParser::CPACParser() {
  if (FAILED(CLSIDFromProgID(u"JScript", &m_clsid))) std::memset(&m_clsid, 0, sizeof m_clsid);
}

// Releases the references this object holds, in the reverse of the order they are acquired: object
// frame, parser, engine.
CPACParser::~CPACParser() {
  if (m_pObjectFrame) m_pObjectFrame->Release();
  if (m_pParser) m_pParser->Release();
  if (m_pEngine) m_pEngine->Release();
}

// Must run once before LoadScript, which checks that both the engine and the parser pointers are
// set.
bool CPACParser::InitializeScriptFrame() {
  constexpr WCHAR kFunction[] = u"CPACParser::InitializeScriptFrame";
  // The object takes one reference on itself before the engine sees it as its site. This keeps the
  // engine's AddRef and Release calls during SetScriptSite from bringing the count to zero. The
  // reference is kept even when a later step returns false.
  AddRef();
  void* engine = nullptr;
  if (FAILED(CoCreateInstance(m_clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IActiveScript, &engine)) || !engine) {
    U_LOG(U_LOG_WARNING, kFunction, u"Failed to create scripting engine");
    return false;
  }
  m_pEngine = static_cast<IActiveScript*>(engine);
  void* parse = nullptr;
  if (FAILED(m_pEngine->QueryInterface(IID_IActiveScriptParse, &parse)) || !parse) {
    U_LOG(U_LOG_WARNING, kFunction, u"Engine doesn't support IActiveScriptParse");
    return false;
  }
  m_pParser = static_cast<IActiveScriptParse*>(parse);
  // From here on, the engine calls back into this object through GetItemInfo, OnScriptError and
  // the other site methods.
  if (FAILED(m_pEngine->SetScriptSite(this))) {
    U_LOG(U_LOG_WARNING, kFunction, u"Error calling SetScriptSite");
    return false;
  }
  // The parser must be initialised before ParseScriptText can accept text.
  if (FAILED(m_pParser->InitNew())) {
    U_LOG(U_LOG_WARNING, kFunction, u"Error calling InitNew");
    return false;
  }
  return true;
}

// Steps run in a fixed order: create the frame, name the item, parse, strip the two object
// factories, then connect. m_bLoaded is set only when every step succeeds.
bool CPACParser::LoadScript(LPCWSTR script) {
  constexpr WCHAR kFunction[] = u"CPACParser::LoadScript";
  if (!m_pEngine || !m_pParser) {
    U_LOG(U_LOG_WARNING, kFunction, u"Not initialized");
    return false;
  }
  if (!m_pObjectFrame) {
    // The frame is created once and kept for later loads. The reference taken here is released in
    // the destructor.
    m_pObjectFrame = new CObjectFrame();
    m_pObjectFrame->AddRef();
  }
  // The engine asks for the item's object through GetItemInfo when the script first uses it.
  m_pEngine->AddNamedItem(kNamespace, SCRIPTITEM_ISVISIBLE | SCRIPTITEM_GLOBALMEMBERS);
  // A null script is parsed as empty text, so it defines no FindProxyForURL and a later lookup
  // fails at GetIDsOfNames.
  const HRESULT parsed =
      m_pParser->ParseScriptText(script ? script : u"", kNamespace, nullptr, nullptr, 0, 0, 0, nullptr, nullptr);
  if (FAILED(parsed)) {
    U_LOG(U_LOG_WARNING, kFunction, formatMessage(u"Failed to call ParseScriptText (result: %1)", HresultText(parsed)));
    return false;
  }
  // A script may not create objects of the system.
  if (!RemoveObject(u"ActiveXObject")) {
    U_LOG(U_LOG_WARNING, kFunction, u"Could not remove ActiveXObject");
    return false;
  }
  if (!RemoveObject(u"GetObject")) {
    U_LOG(U_LOG_WARNING, kFunction, u"Could not remove GetObject");
    return false;
  }
  if (FAILED(m_pEngine->SetScriptState(SCRIPTSTATE_CONNECTED))) {
    U_LOG(U_LOG_WARNING, kFunction, u"Failed to call SetScriptState");
    return false;
  }
  m_bLoaded = true;
  return true;
}

// Deletes a member of the script's global object. It runs after parsing, so the engine's global
// dispatch is already available.
bool CPACParser::RemoveObject(LPCWSTR name) {
  if (!m_pEngine || !m_pObjectFrame || !m_pParser) {
    U_LOG(U_LOG_WARNING, kRemoveObject, u"Not initialized");
    return false;
  }
  Held<IDispatch> global;
  const HRESULT got = m_pEngine->GetScriptDispatch(nullptr, global.out());
  if (FAILED(got) || !global.get()) {
    U_LOG(U_LOG_WARNING, kRemoveObject, formatMessage(u"GetScriptDispatch failed (result: %1)", HresultText(got)));
    return false;
  }
  Held<IDispatchEx> expandable;
  const HRESULT asked = global->QueryInterface(IID_IDispatchEx, expandable.outVoid());
  if (FAILED(asked) || !expandable.get()) {
    U_LOG(U_LOG_WARNING, kRemoveObject, formatMessage(u"QueryInterface(IDispatchEx) failed (result: %1)", HresultText(asked)));
    return false;
  }
  ScopedBstr member(name);
  // S_FALSE: the member exists and may not be deleted, so it stays reachable.
  const HRESULT deleted = expandable->DeleteMemberByName(member.get(), fdexNameCaseInsensitive);
  // Only S_OK counts as removed, so a member that refuses deletion makes the whole load fail.
  if (deleted != S_OK) {
    U_LOG(U_LOG_WARNING, kRemoveObject, formatMessage(u"DeleteMemberByName failed (result: %1)", HresultText(deleted)));
    return false;
  }
  return true;
}

// On success *answer holds a copy allocated with malloc, which the caller owns. On every failure
// after the argument check, *answer is left null.
bool CPACParser::FindProxyForURL(LPCWSTR url, LPCWSTR host, LPWSTR* answer) {
  constexpr WCHAR kFunction[] = u"CPACParser::FindProxyForURL";
  if (!url || !host || !answer) {
    U_LOG(U_LOG_WARNING, kFunction, u"Invalid arguments");
    return false;
  }
  *answer = nullptr;
  if (!m_pEngine || !m_pObjectFrame) {
    U_LOG(U_LOG_WARNING, kFunction, u"Parser not initialized");
    return false;
  }
  Held<IDispatch> global;
  const HRESULT got = m_pEngine->GetScriptDispatch(nullptr, global.out());
  if (FAILED(got) || !global.get()) {
    U_LOG(U_LOG_WARNING, kFunction, formatMessage(u"GetScriptDispatch failed (result: %1)", HresultText(got)));
    return false;
  }
  WCHAR name[] = u"FindProxyForURL";
  LPOLESTR names[1] = {name};
  DISPID id = DISPID_UNKNOWN;
  // Fails when the loaded script defines no function of that name.
  const HRESULT looked = global->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id);
  if (FAILED(looked)) {
    U_LOG(U_LOG_WARNING, kFunction, formatMessage(u"GetIDsOfNames failed (result: %1)", HresultText(looked)));
    return false;
  }
  // Arguments stand in reverse order: the last one of the script's list comes first.
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[1].vt = VT_BSTR;
  args[1].bstrVal = SysAllocString(url);
  args[0].vt = VT_BSTR;
  args[0].bstrVal = SysAllocString(host);
  // Two positional arguments and no named ones.
  DISPPARAMS params = {args, nullptr, 2, 0};
  VARIANT result;
  VariantInit(&result);
  const HRESULT called =
      global->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
  // The argument strings are freed whether or not the call succeeded.
  VariantClear(&args[0]);
  VariantClear(&args[1]);
  if (FAILED(called)) {
    U_LOG(U_LOG_WARNING, kFunction, formatMessage(u"Invoke failed (result: %1)", HresultText(called)));
    VariantClear(&result);
    return false;
  }
  // A script that returns a non-string value, such as a number or null, is rejected here.
  if (result.vt != VT_BSTR || !result.bstrVal) {
    U_LOG(U_LOG_WARNING, kFunction, formatMessage(u"Invalid result type (type: %1)", static_cast<unsigned>(result.vt)));
    VariantClear(&result);
    return false;
  }
  const size_t length = SysStringLen(result.bstrVal);
  // The text is copied out because VariantClear frees the BSTR. For example, "DIRECT" has length
  // 6, so 7 units are allocated and the last one is set to zero.
  auto* copy = static_cast<LPWSTR>(std::malloc((length + 1) * sizeof(WCHAR)));
  if (!copy) {
    U_LOG(U_LOG_WARNING, kFunction, u"Not enough memory for result");
    VariantClear(&result);
    return false;
  }
  std::memcpy(copy, result.bstrVal, length * sizeof(WCHAR));
  copy[length] = 0;
  VariantClear(&result);
  *answer = copy;
  return true;
}

// m_bLoaded is cleared even when Close fails, so Release does not try to close the engine a second
// time.
void CPACParser::QuitScript() {
  if (m_pEngine) {
    const HRESULT closed = m_pEngine->Close();
    if (FAILED(closed))
      U_LOG(U_LOG_WARNING, u"CPACParser::QuitScript", formatMessage(u"Failed to call Close (result: %1)", HresultText(closed)));
  }
  m_bLoaded = false;
}

HRESULT CPACParser::QueryInterface(REFIID riid, void** ppvObject) {
  if (!ppvObject) return E_POINTER;
  // Only the site interface is offered. Every other interface gets E_NOINTERFACE with the output
  // set to null.
  if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IActiveScriptSite)) {
    *ppvObject = static_cast<IActiveScriptSite*>(this);
    AddRef();
    return S_OK;
  }
  *ppvObject = nullptr;
  return E_NOINTERFACE;
}

ULONG CPACParser::AddRef() { return ++m_refCount; }

// The count is read into a local before any delete, so the return value never touches freed
// memory. On zero, a loaded engine is closed first.
ULONG CPACParser::Release() {
  const ULONG left = --m_refCount;
  if (left == 0) {
    if (m_bLoaded) QuitScript();
    delete this;
  }
  return left;
}

HRESULT CPACParser::GetLCID(LCID*) { return E_NOTIMPL; }

// Outputs are nulled before the name check, so callers never see stale pointers. The item name and
// "ScriptEngine" both map to the object frame, matched without regard to case, and the caller
// receives its own reference.
HRESULT CPACParser::GetItemInfo(LPCOLESTR pstrName, DWORD dwReturnMask, IUnknown** ppiunkItem, ITypeInfo** ppti) {
  if (dwReturnMask & SCRIPTINFO_IUNKNOWN) {
    if (!ppiunkItem) return E_INVALIDARG;
    *ppiunkItem = nullptr;
  }
  if (dwReturnMask & SCRIPTINFO_ITYPEINFO) {
    if (!ppti) return E_INVALIDARG;
    *ppti = nullptr;
  }
  const bool ours = pstrName && (CString(pstrName).CompareNoCase(kNamespace) == 0 ||
                                 CString(pstrName).CompareNoCase(u"ScriptEngine") == 0);
  if (!ours) return TYPE_E_ELEMENTNOTFOUND;
  if (dwReturnMask & SCRIPTINFO_IUNKNOWN) {
    if (!m_pObjectFrame) return E_FAIL;
    *ppiunkItem = static_cast<IUnknown*>(m_pObjectFrame);
    m_pObjectFrame->AddRef();
    return S_OK;
  }
  // No type information is provided for the item.
  if (dwReturnMask & SCRIPTINFO_ITYPEINFO) return E_NOTIMPL;
  return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT CPACParser::GetDocVersionString(BSTR*) { return E_NOTIMPL; }

HRESULT CPACParser::OnScriptTerminate(const VARIANT*, const EXCEPINFO*) { return S_OK; }

HRESULT CPACParser::OnStateChange(SCRIPTSTATE) { return S_OK; }

// Logs the error and always returns S_OK. The three strings in EXCEPINFO belong to this method and
// are freed here. Null members are fine because the struct is zeroed first.
HRESULT CPACParser::OnScriptError(IActiveScriptError* pscripterror) {
  constexpr WCHAR kFunction[] = u"CPACParser::OnScriptError";
  U_LOG(U_LOG_WARNING, kFunction, u"Script error");
  if (!pscripterror) return S_OK;
  EXCEPINFO info;
  std::memset(&info, 0, sizeof info);
  if (SUCCEEDED(pscripterror->GetExceptionInfo(&info))) {
    U_LOG(U_LOG_WARNING, kFunction, formatMessage(u"Script error: %1", info.bstrDescription ? info.bstrDescription : u""));
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
  }
  DWORD context = 0;
  ULONG line = 0;
  LONG position = 0;
  if (SUCCEEDED(pscripterror->GetSourcePosition(&context, &line, &position)))
    U_LOG(U_LOG_WARNING, kFunction, formatMessage(u"at line %1: %2", static_cast<unsigned long>(line) + 1, static_cast<long>(position)));
  return S_OK;
}

HRESULT CPACParser::OnEnterScript() { return S_OK; }

HRESULT CPACParser::OnLeaveScript() { return S_OK; }
