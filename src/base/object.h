// UObject: the root of the library's classes; it carries the object's last error.
#pragma once

#include "base/cstring.h"
#include "platform/types.h"

class UObject {
 public:
  UObject() : m_errorCode(0) {}
  virtual ~UObject() {}

  UObject(const UObject&) = default;
  UObject& operator=(const UObject&) = default;

  void resetError() {
    m_errorCode = 0;
    m_errorText = u"";
  }
  void setError(LONG code, const CString& text) {
    m_errorCode = code;
    m_errorText = text;
  }
  LONG getErrorCode() const { return m_errorCode; }
  const CString& getErrorText() const { return m_errorText; }

 protected:
  LONG m_errorCode;     // 0 = no error
  CString m_errorText;  // empty = no error
  CString m_errorText2;  // not set by this class
};
