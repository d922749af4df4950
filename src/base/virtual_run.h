// The thread start routine of objects whose thread body is a virtual operation of their own.
#pragma once

#include "platform/types.h"

class IVirtualRun {
 public:
  virtual ~IVirtualRun() = default;
  // The thread's body; its result is the thread's exit code.
  virtual DWORD Run() = 0;
};

// Runs object->Run() on the new thread. The argument is the object as an IVirtualRun pointer
// (static_cast<IVirtualRun*>(this)), not a pointer to a derived class.
unsigned __stdcall VirtualRunThreadProc(void* object);
