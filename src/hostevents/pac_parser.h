// CPACParser: the host of one proxy auto-configuration script run. It is the site of a JScript
// engine reached through Active Scripting; the script's global namespace is the named item
// "PAC_NAMESPACE" with a CObjectFrame behind it, so the script calls the built-in functions by
// their plain names. The object-creation functions (ActiveXObject, GetObject) are removed before
// the script runs.
//
// One parser serves one run, on one thread: construction, InitializeScriptFrame, LoadScript,
// FindProxyForURL, QuitScript, Release. The reference count is a plain counter; the release to
// zero closes a loaded engine and deletes the parser, which releases the object frame, the parse
// interface and the engine in that order.
#pragma once

#include "platform/activscp.h"
#include "platform/windows.h"

class CObjectFrame;

class CPACParser final : public IActiveScriptSite {
 public:
  // The name the script's global namespace is added under.
  static constexpr const WCHAR* kNamespace = u"PAC_NAMESPACE";

  // Takes the engine's class identifier from "JScript"; the count starts at 0.
  CPACParser();
  CPACParser(const CPACParser&) = delete;
  CPACParser& operator=(const CPACParser&) = delete;

  // Adds the reference the final Release drops, creates the engine, its parse interface, sets
  // this parser as its site and initialises it. False (logged) at the first step that fails.
  bool InitializeScriptFrame();
  // Creates the object frame, adds it as "PAC_NAMESPACE" with global members, parses the text,
  // removes ActiveXObject and GetObject and connects the engine. False (logged) at the first
  // step that fails.
  bool LoadScript(LPCWSTR script);
  // Calls the script's FindProxyForURL(url, host). True with its text in *answer, allocated with
  // malloc (the caller frees it); false (logged) when the call failed or the script answered
  // anything but a text.
  bool FindProxyForURL(LPCWSTR url, LPCWSTR host, LPWSTR* answer);
  // Closes the engine (also without a loaded script) and clears the loaded flag.
  void QuitScript();
  // Deletes a member of the script's global object by name, ignoring case; true when deleted.
  bool RemoveObject(LPCWSTR name);

  // IUnknown: the parser for IID_IUnknown and IID_IActiveScriptSite.
  HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IActiveScriptSite.
  HRESULT GetLCID(LCID* plcid) override;
  HRESULT GetItemInfo(LPCOLESTR pstrName, DWORD dwReturnMask, IUnknown** ppiunkItem, ITypeInfo** ppti) override;
  HRESULT GetDocVersionString(BSTR* pbstrVersion) override;
  HRESULT OnScriptTerminate(const VARIANT* pvarResult, const EXCEPINFO* pexcepinfo) override;
  HRESULT OnStateChange(SCRIPTSTATE ssScriptState) override;
  HRESULT OnScriptError(IActiveScriptError* pscripterror) override;
  HRESULT OnEnterScript() override;
  HRESULT OnLeaveScript() override;

 private:
  ~CPACParser();

  ULONG m_refCount = 0;
  IActiveScript* m_pEngine = nullptr;
  IActiveScriptParse* m_pParser = nullptr;
  CLSID m_clsid{};
  CObjectFrame* m_pObjectFrame = nullptr;
  bool m_bLoaded = false;
};
