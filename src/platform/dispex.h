// The expandable automation interface: IDispatch with name lookup by flags and deletion of
// members, as a script engine's global object offers it.
#pragma once

#include "platform/oleauto.h"

#define fdexNameCaseSensitive 0x00000001L
#define fdexNameEnsure 0x00000002L
#define fdexNameImplicit 0x00000004L
#define fdexNameCaseInsensitive 0x00000008L

extern const IID IID_IDispatchEx;

struct IServiceProvider;

struct IDispatchEx : IDispatch {
  virtual HRESULT GetDispID(BSTR bstrName, DWORD grfdex, DISPID* pid) = 0;
  virtual HRESULT InvokeEx(DISPID id, LCID lcid, WORD wFlags, DISPPARAMS* pdp, VARIANT* pvarRes, EXCEPINFO* pei,
                           IServiceProvider* pspCaller) = 0;
  virtual HRESULT DeleteMemberByName(BSTR bstrName, DWORD grfdex) = 0;
  virtual HRESULT DeleteMemberByDispID(DISPID id) = 0;

 protected:
  ~IDispatchEx() = default;
};
