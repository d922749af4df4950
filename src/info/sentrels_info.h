// VemtoSentrelInfo: the command line, its commands and their output. One run performs at most one
// command: the service's state or configuration, sending or deleting the VPN credentials, the
// SSL-error policy, or the client-certificate store.
#pragma once

#include <stdexcept>

#include "base/cstring.h"
#include "platform/windows.h"

// A command's failure, shown to the user as its message.
class SentrelsInfoException : public std::runtime_error {
 public:
  explicit SentrelsInfoException(const CString& message) : std::runtime_error("Error"), m_message(message) {}
  const CString& message() const { return m_message; }

 private:
  CString m_message;
};

// "no error", "Sentrel service not running" or "unknown error".
CString GetResultText(LONG result);

// The work of wmain after the log file is open: 0 when the help was shown or a command ran
// (whatever its outcome), 1 when the command line could not be read.
int SentrelsInfoMain(int argc, WCHAR** argv);
