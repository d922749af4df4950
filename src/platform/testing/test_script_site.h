// Tests only: a script host's site that lives on the test's stack, hands one object to the engine
// as the named item "PAC_NAMESPACE" and records every script error it is told of.
#pragma once

#include <string>
#include <vector>

#include "platform/activscp.h"
#include "platform/utf.h"

namespace vemto_platform {

class TestScriptSite final : public IActiveScriptSite {
 public:
  struct Error {
    std::string description;  // empty when the engine gave no exception information
    HRESULT position;         // what GetSourcePosition answered
    ULONG line;
  };

  // `item` must outlive the engine's use of the site.
  explicit TestScriptSite(IUnknown* item) : item_(item) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IActiveScriptSite)) {
      *ppv = static_cast<IActiveScriptSite*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // never deletes: the test owns it
  HRESULT GetLCID(LCID*) override { return E_NOTIMPL; }
  HRESULT GetItemInfo(LPCOLESTR name, DWORD mask, IUnknown** unknown, ITypeInfo**) override {
    if (std::u16string(name) != u"PAC_NAMESPACE" || !(mask & SCRIPTINFO_IUNKNOWN)) return TYPE_E_ELEMENTNOTFOUND;
    item_->AddRef();
    *unknown = item_;
    return S_OK;
  }
  HRESULT GetDocVersionString(BSTR*) override { return E_NOTIMPL; }
  HRESULT OnScriptTerminate(const VARIANT*, const EXCEPINFO*) override { return S_OK; }
  HRESULT OnStateChange(SCRIPTSTATE) override { return S_OK; }
  HRESULT OnScriptError(IActiveScriptError* error) override {
    Error seen{std::string(), E_FAIL, 0};
    EXCEPINFO info = {};
    if (error->GetExceptionInfo(&info) == S_OK) {
      if (info.bstrDescription) seen.description = Utf16ToUtf8(info.bstrDescription);
      SysFreeString(info.bstrDescription);
      SysFreeString(info.bstrSource);
    }
    DWORD context = 0;
    LONG position = -1;
    seen.position = error->GetSourcePosition(&context, &seen.line, &position);
    errors.push_back(seen);
    return S_OK;
  }
  HRESULT OnEnterScript() override { return S_OK; }
  HRESULT OnLeaveScript() override { return S_OK; }

  ULONG refs = 1;
  std::vector<Error> errors;

 private:
  IUnknown* item_;
};

}  // namespace vemto_platform
