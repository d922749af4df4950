// COM strings (BSTR): a length-prefixed, terminated UTF-16 text, and the COM support's string
// class over them (_bstr_t), which raises _com_error when a string cannot be allocated.
#pragma once

#include <atomic>

#include "platform/errors.h"
#include "platform/types.h"

typedef WCHAR OLECHAR;
typedef OLECHAR* BSTR;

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
