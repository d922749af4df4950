// Hash functions: the CHash interface and its MD5 implementation (RFC 1321).
#pragma once

#include "platform/types.h"

class CHash {
 public:
  virtual ~CHash() = default;
  virtual void Init() = 0;
  // Adds data; a null pointer or a length of 0 or less changes nothing.
  virtual void Update(const BYTE* data, int length) = 0;
  // Writes the digest and wipes the state; Init must run again before the next use.
  virtual void Final(BYTE* digest) = 0;
  virtual void Compute(BYTE* digest, const BYTE* data, int length) = 0;
  virtual int GetSize() = 0;  // digest size in bits
};

class CMD5 : public CHash {
 public:
  CMD5();
  ~CMD5() override;
  void Init() override;
  void Update(const BYTE* data, int length) override;
  void Final(BYTE* digest) override;
  void Compute(BYTE* digest, const BYTE* data, int length) override;
  int GetSize() override { return 128; }

 private:
  void Transform(const BYTE block[64]);
  void Wipe();

  DWORD m_state[4];
  DWORD m_count[2];  // bytes processed: low, high
  BYTE m_buffer[64];
};
