#include "base/virtual_run.h"

unsigned __stdcall VirtualRunThreadProc(void* object) {
  return object ? static_cast<IVirtualRun*>(object)->Run() : 0;
}
