// UCodecManager: the process-wide owner of the two pass-through codecs and the three codec
// pools, through which sessions find the codec for a frame's message id.
#pragma once

#include <atomic>

#include "twyne/codec.h"
#include "twyne/codec_pool.h"

class UCodecManager {
 public:
  // Builds the manager the first time it is called and returns it ever after: concurrent first
  // callers wait for the one construction. The manager is destroyed at process exit. Throws
  // when the construction fails (a later call tries again). The first call also registers the
  // session channel with the channel chain.
  static UCodecManager& Init();
  // The process-wide manager once built, null before and after.
  static UCodecManager* Get();

  // Builds the codecs and pools (each pool lends one instance) and, unless a process-wide
  // manager already exists, starts the compression libraries, logs their versions and becomes
  // the process-wide manager.
  UCodecManager();
  // Destroys the members in reverse order; stops being the process-wide manager if it was it.
  ~UCodecManager();
  UCodecManager(const UCodecManager&) = delete;
  UCodecManager& operator=(const UCodecManager&) = delete;

  // The codec for a frame's message id, or null for an id without one.
  UCodec* getCodec(DWORD msgId);

  UCodecNull& getNullCodec() { return m_nullCodec; }
  ULZOCodecPool& getLZOPool() { return m_lzoPool; }
  UFECLZOCodecPool& getFECLZOPool() { return m_fecLzoPool; }
  UBZIP2CodecPool& getBZIP2Pool() { return m_bzip2Pool; }
  UBZIP2NullCodec& getBZIP2NullCodec() { return m_bzip2NullCodec; }

 private:
  void Release();

  UCodecNull m_nullCodec;
  ULZOCodecPool m_lzoPool;
  UFECLZOCodecPool m_fecLzoPool;
  UBZIP2CodecPool m_bzip2Pool;
  UBZIP2NullCodec m_bzip2NullCodec;

  static std::atomic<UCodecManager*> s_manager;
};
