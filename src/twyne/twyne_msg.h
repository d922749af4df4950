// UTwyneMsgBase: the interface of the session's control messages (handshake, SYN, SYN-ACK,
// FIN), each carried as the payload of a frame with the message's id.
#pragma once

#include "base/byte_buffer.h"
#include "base/cstring.h"
#include "platform/types.h"
#include "twyne/frame_header.h"

class UTwyneMsgBase {
 public:
  virtual ~UTwyneMsgBase() {}
  // The id of the frame the message travels in.
  virtual twyne_msgid getMsgId() const = 0;
  // Reads the message from a frame's payload; the number of bytes consumed. Input that does
  // not hold a valid message throws UException, and nothing is read outside [bytes, bytes+size).
  virtual DWORD parse(const BYTE* bytes, DWORD size) = 0;
  // Appends the message's wire form.
  virtual void write(UByteBuffer& out) = 0;
  // Appends the message's text form, for the log.
  virtual void toString(CString& out) = 0;
};
