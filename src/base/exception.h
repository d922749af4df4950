// The exception that errors of the program's own code travel as, the break-out
// exception, and the catch clauses every guarded method boundary uses.
#pragma once

#include <cstdarg>
#include <exception>
#include <string>
#include <type_traits>

#include "base/cstring.h"
#include "base/message_format.h"
#include "platform/windows.h"

class UException : public std::exception {
 public:
  // Building from a format writes a level-1 record at once, whatever the log level.
  UException(int code, LPCWSTR file, LPCWSTR function, unsigned int line, LPCWSTR format, ...);
  UException(int code, LPCWSTR format, ...);
  explicit UException(LPCWSTR format, ...);
  // No message and no record.
  UException();
  // Copies never write a record, so a passed-on exception is logged once, where it was built.
  UException(const UException& other) = default;
  UException& operator=(const UException& other) = default;
  // Takes the text as the message (code -1, no file, function or line); writes no record.
  UException& operator=(LPCWSTR text);
  ~UException() override;

  // The message in the ANSI code page; empty when there is none.
  const char* what() const noexcept override;
  int getErrorCode() const { return m_code; }
  bool isFilled() const { return m_hasMessage; }

  const CString& getMessage() const { return m_message; }
  const CString& getFunction() const { return m_function; }
  const CString& getFile() const { return m_file; }
  unsigned int getLine() const { return m_line; }

  // Writes the level-1 record describing this exception with the given text; never raises.
  void logRecord(LPCSTR text) const;
  void logRecord(LPCWSTR text) const;

  // Longest file name or function label kept; longer ones are dropped.
  static constexpr int kMaxLabelLength = 1000;
  // Longest message kept; a longer formatted text is cut.
  static constexpr int kMaxMessageLength = 5119;

 private:
  void build(int code, LPCWSTR file, LPCWSTR function, unsigned int line, LPCWSTR format, va_list args);
  void setMessage(const CString& message);
  void clear();

  std::string m_narrow;
  CString m_message;
  CString m_function;
  CString m_file;
  unsigned int m_line = 0;
  int m_code = -1;
  bool m_hasMessage = false;
};

// Thrown to leave a method's body after the failure was already logged; boundaries take
// it silently.
class UBreakException : public UException {
 public:
  UBreakException() = default;
  explicit UBreakException(const UException& other) : UException(other) {}
};

// Raises with code -1 from this call site: U_THROW(u"Class::Method", u"EXCEPTION - %s", u"text").
#define U_THROW(function, ...) throw UException(-1, UCutSourcePath(__FILE__), (function), __LINE__, __VA_ARGS__)

// A null allocation result becomes a UException.
template <typename T>
T* check_new(T* pointer) {
  if (!pointer)
    throw UException(-1, UCutSourcePath(__FILE__), u"check_new()", __LINE__, u"EXCEPTION - %s", u"pointer is NULL");
  return pointer;
}

// A thread that ends itself (_endthreadex) unwinds its stack with an exception that must
// never be swallowed: the thread has to end, not carry on after the boundary.
#define U_CATCH_FORCED_UNWIND                            \
  catch (const vemto_platform::ThreadExitUnwind&) {      \
    throw;                                               \
  }

// Records of the boundary's catch clauses, written at level 1 when the level allows.
void ULogCaught(const char* sourcePath, int line, LPCWSTR function, LPCWSTR failureText);
void ULogCaughtStandard(const char* sourcePath, int line, LPCWSTR failureText, const char* what);

// The catch clauses of a guarded method boundary, in their fixed order, after a try block:
// a UBreakException ends silently; a UException is saved and logged as "EXCEPTION caught: "
// and the failure text; a standard exception is logged as "%1, %2" with its what() and
// not saved; anything else is saved as the failure text and logged like a UException.
// The _RESULT form also sets the method's result: the exception's code, or -1.
#define U_CATCH_BOUNDARY(function, failureText, saved)                      \
  U_CATCH_FORCED_UNWIND                                                     \
  catch (const UBreakException&) {                                          \
  }                                                                         \
  catch (const UException& u_caught_) {                                     \
    (saved) = u_caught_;                                                    \
    ULogCaught(__FILE__, __LINE__, (function), (failureText));              \
  }                                                                         \
  catch (const std::exception& u_caught_) {                                 \
    ULogCaughtStandard(__FILE__, __LINE__, (failureText), u_caught_.what()); \
  }                                                                         \
  catch (...) {                                                             \
    (saved) = (failureText);                                                \
    ULogCaught(__FILE__, __LINE__, (function), (failureText));              \
  }

#define U_CATCH_BOUNDARY_RESULT(function, failureText, saved, result)                     \
  U_CATCH_FORCED_UNWIND                                                                   \
  catch (const UBreakException&) {                                                        \
  }                                                                                       \
  catch (const UException& u_caught_) {                                                   \
    (result) = static_cast<std::decay_t<decltype(result)>>(u_caught_.getErrorCode());     \
    (saved) = u_caught_;                                                                  \
    ULogCaught(__FILE__, __LINE__, (function), (failureText));                            \
  }                                                                                       \
  catch (const std::exception& u_caught_) {                                               \
    (result) = static_cast<std::decay_t<decltype(result)>>(-1);                           \
    ULogCaughtStandard(__FILE__, __LINE__, (failureText), u_caught_.what());              \
  }                                                                                       \
  catch (...) {                                                                           \
    (result) = static_cast<std::decay_t<decltype(result)>>(-1);                           \
    (saved) = (failureText);                                                              \
    ULogCaught(__FILE__, __LINE__, (function), (failureText));                            \
  }

// For methods that pass failures on: throws a copy of the saved exception when it holds one.
#define U_RETHROW_SAVED(saved)                 \
  do {                                         \
    if ((saved).isFilled()) throw UException(saved); \
  } while (0)
