/*
 * Places a 4-byte byte count just before each BSTR pointer. SysStringLen reads that prefix, and
 * SysFreeString frees the block from the prefix. _bstr_t copies share one heap Data that holds the
 * BSTR and an atomic reference count, and the last reference frees both. VariantClear releases
 * what a VARIANT holds for the listed types and resets it to VT_EMPTY.
 */
#include "platform/oleauto.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/utf.h"

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  // The bound keeps the byte count, the prefix and the terminator within 32 bits; a larger ui
  // returns null.
  if (ui > (0xFFFFFFFFu - sizeof(DWORD) - sizeof(WCHAR)) / sizeof(WCHAR)) return nullptr;
  auto* block = static_cast<BYTE*>(malloc(sizeof(DWORD) + (static_cast<size_t>(ui) + 1) * sizeof(WCHAR)));
  if (!block) return nullptr;
  // The byte count excludes the terminator: a ui of 5 stores 10.
  const DWORD bytes = ui * static_cast<DWORD>(sizeof(WCHAR));
  memcpy(block, &bytes, sizeof bytes);
  BSTR text = reinterpret_cast<BSTR>(block + sizeof(DWORD));
  // A null source only reserves the space; the terminator is still written.
  if (strIn) memcpy(text, strIn, bytes);
  text[ui] = 0;
  return text;
}

BSTR SysAllocString(const OLECHAR* psz) {
  return psz ? SysAllocStringLen(psz, static_cast<UINT>(vemto_platform::WStrLen(psz))) : nullptr;
}

void SysFreeString(BSTR bstrString) {
  if (bstrString) free(reinterpret_cast<BYTE*>(bstrString) - sizeof(DWORD));
}

UINT SysStringLen(BSTR pbstr) {
  if (!pbstr) return 0;
  DWORD bytes;
  memcpy(&bytes, reinterpret_cast<BYTE*>(pbstr) - sizeof(DWORD), sizeof bytes);
  return bytes / sizeof(WCHAR);
}

_bstr_t::_bstr_t(const WCHAR* text) {
  if (!text) return;
  data_ = new (std::nothrow) Data{SysAllocString(text), {1}};
  if (!data_ || !data_->text) {
    delete data_;
    data_ = nullptr;
    throw _com_error(E_OUTOFMEMORY);
  }
}

_bstr_t::_bstr_t(const _bstr_t& other) : data_(other.data_) {
  if (data_) data_->refs.fetch_add(1);
}

_bstr_t& _bstr_t::operator=(const _bstr_t& other) {
  // The increment comes before release so that assigning an object to itself cannot drop the count
  // to zero and free the shared data.
  if (other.data_) other.data_->refs.fetch_add(1);
  release();
  data_ = other.data_;
  return *this;
}

_bstr_t::~_bstr_t() { release(); }

void _bstr_t::release() {
  // fetch_sub returns the previous value, so 1 means this was the last reference.
  if (data_ && data_->refs.fetch_sub(1) == 1) {
    SysFreeString(data_->text);
    delete data_;
  }
  data_ = nullptr;
}

BSTR _bstr_t::copy() const {
  if (!data_) return nullptr;
  // Copying by the stored length keeps any embedded zeros.
  BSTR b = SysAllocStringLen(data_->text, SysStringLen(data_->text));
  if (!b) throw _com_error(E_OUTOFMEMORY);
  return b;
}

void VariantInit(VARIANTARG* pvarg) {
  if (pvarg) pvarg->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  switch (pvarg->vt) {
    case VT_BSTR: SysFreeString(pvarg->bstrVal); break;
    case VT_DISPATCH:
      if (pvarg->pdispVal) pvarg->pdispVal->Release();
      break;
    case VT_UNKNOWN:
      if (pvarg->punkVal) pvarg->punkVal->Release();
      break;
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_ERROR: case VT_BOOL:
    case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_INT: case VT_UINT:
      break;
    // Unlisted types are refused and keep their vt unchanged.
    default: return DISP_E_BADVARTYPE;
  }
  pvarg->vt = VT_EMPTY;
  return S_OK;
}
