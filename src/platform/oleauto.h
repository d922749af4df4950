// OLE Automation: COM strings (BSTR, a length-prefixed, terminated UTF-16 text), the COM
// support's string class over them (_bstr_t, which raises _com_error when a string cannot be
// allocated), VARIANT and the automation interface IDispatch with its call records.
#pragma once

#include <atomic>

#include "platform/errors.h"
#include "platform/locale.h"
#include "platform/objbase.h"
#include "platform/types.h"

typedef OLECHAR* BSTR;
typedef OLECHAR* LPOLESTR;

// A new string of the text (null: null); freed with SysFreeString.
BSTR SysAllocString(const OLECHAR* psz);
// A new string of ui characters copied from strIn (null strIn: uninitialised characters).
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
void SysFreeString(BSTR bstrString);
// Characters of the string, from its prefix (0 for null).
UINT SysStringLen(BSTR pbstr);

class _com_error {
 public:
  explicit _com_error(HRESULT hr) : hr_(hr) {}
  HRESULT Error() const { return hr_; }

 private:
  HRESULT hr_;
};

// A reference-counted holder of one BSTR; copies share it.
class _bstr_t {
 public:
  _bstr_t() = default;
  _bstr_t(const WCHAR* text);  // NOLINT: converts as the COM support's class does
  _bstr_t(const _bstr_t& other);
  _bstr_t& operator=(const _bstr_t& other);
  ~_bstr_t();

  operator const WCHAR*() const { return data_ ? data_->text : nullptr; }  // NOLINT
  operator BSTR() const { return data_ ? data_->text : nullptr; }          // NOLINT
  UINT length() const { return data_ ? SysStringLen(data_->text) : 0; }
  // A new BSTR that the caller owns.
  BSTR copy() const;

 private:
  struct Data {
    BSTR text;
    std::atomic<long> refs;
  };
  void release();
  Data* data_ = nullptr;
};

// Variants. The layer knows the scalar types below, strings and interface pointers; by-reference
// and array variants are not made by it.
typedef USHORT VARTYPE;
typedef LONG SCODE;
typedef SHORT VARIANT_BOOL;
#define VARIANT_TRUE static_cast<VARIANT_BOOL>(-1)
#define VARIANT_FALSE static_cast<VARIANT_BOOL>(0)

enum VARENUM {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_INT = 22,
  VT_UINT = 23,
};

struct IDispatch;

typedef struct tagVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    HRESULT scode;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
  };
} VARIANT, VARIANTARG;
typedef VARIANT* LPVARIANT;
typedef VARIANTARG* LPVARIANTARG;

// Sets vt to VT_EMPTY.
void VariantInit(VARIANTARG* pvarg);
// Frees what the variant owns (the string, a reference of an interface) and sets it VT_EMPTY;
// E_INVALIDARG for null, DISP_E_BADVARTYPE for a type the layer does not know (left unchanged).
HRESULT VariantClear(VARIANTARG* pvarg);

typedef LONG DISPID;
typedef DISPID MEMBERID;
#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
#define DISPID_PROPERTYPUT (-3)

#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8

// Arguments of a call: rgvarg holds them in reverse order (the last argument first).
typedef struct tagDISPPARAMS {
  VARIANTARG* rgvarg;
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
} DISPPARAMS;

typedef struct tagEXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  PVOID pvReserved;
  HRESULT(*pfnDeferredFillIn)(struct tagEXCEPINFO*);
  SCODE scode;
} EXCEPINFO, *LPEXCEPINFO;

// Type information is not provided by the layer's objects; the interface is only named.
struct ITypeInfo : IUnknown {
 protected:
  ~ITypeInfo() = default;
};

extern const IID IID_NULL;
extern const IID IID_IUnknown;
extern const IID IID_IDispatch;

struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
  virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) = 0;
  virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                         VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;

 protected:
  ~IDispatch() = default;
};
