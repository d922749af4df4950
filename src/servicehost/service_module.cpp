/*
 * Defines the print-and-log helper and the process's single, lazily built ServiceWithoutRPCServer
 * instance.
 */
#include "servicehost/service_module.h"

void PrintAndLog(const char* sourcePath, int line, LPCWSTR function, const CString& text) {
  _putws(text);
  ULogWrite(U_LOG_ALWAYS, sourcePath, line, function, text);
}

ServiceWithoutRPCServer* ServiceWithoutRPCServer::GetInstance() {
  static ServiceWithoutRPCServer instance;
  return &instance;
}
