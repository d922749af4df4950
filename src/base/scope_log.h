// Writes the "enter" and "exit" records around a method at a given level.
#pragma once

#include "base/message_format.h"

class UScopeLog {
 public:
  // The label is kept by pointer: pass a literal.
  UScopeLog(const char* sourcePath, int line, LPCWSTR function, int level) : m_function(function), m_level(level) {
    if (ULogEnabled(m_level)) ULogWrite(m_level, sourcePath, line, m_function, u"enter");
  }
  UScopeLog(const UScopeLog&) = delete;
  UScopeLog& operator=(const UScopeLog&) = delete;

  // The exit record names this header as its source file.
  ~UScopeLog() {
    try {
      if (ULogEnabled(m_level)) ULogWrite(m_level, __FILE__, __LINE__, m_function, u"exit");
    } catch (...) {
    }
  }

 private:
  LPCWSTR m_function;
  int m_level;
};

#define U_SCOPE_LOG_NAME2(a, b) a##b
#define U_SCOPE_LOG_NAME(a, b) U_SCOPE_LOG_NAME2(a, b)
#define U_SCOPE_LOG(level, function) \
  UScopeLog U_SCOPE_LOG_NAME(u_scope_log_, __LINE__)(__FILE__, __LINE__, (function), (level))
