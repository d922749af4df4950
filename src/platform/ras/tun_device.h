// The VPN interface of a dialled link: a TUN device of the calling thread's network namespace.
//
// The device exists while its descriptor is open: Close (or the destructor) removes it, and the
// kernel takes its addresses and every route on it with it. Packets are read and written whole,
// one per call, through the system-call seam, without blocking (the link polls the descriptor).
// Layer-internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

#include "platform/scoped_fd.h"
#include "platform/types.h"

namespace vemto_platform {

class TunDevice {
 public:
  TunDevice() = default;
  ~TunDevice() { Close(); }
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  // Makes the device, named by the kernel from `nameTemplate` ("vppp%d"), not yet up.
  // 0, or a Windows error (ERROR_ACCESS_DENIED without the right, ERROR_NOT_SUPPORTED without TUN).
  DWORD Open(const char* nameTemplate);
  // MTU, the description IP Helper shows (the link's alias), and up.
  DWORD Configure(DWORD mtu, const std::string& description);
  // The IPv4 point-to-point pair (network byte order), each end a host of its own.
  DWORD AddIpv4PointToPoint(uint32_t local, uint32_t peer);
  // An IPv6 address with its prefix, used at once (no duplicate detection on a link with one
  // other end).
  DWORD AddIpv6(const uint8_t address[16], uint8_t prefixLength);
  void Close();

  bool IsOpen() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  DWORD index() const { return index_; }

  // One packet from the device: its length, 0 when none is waiting, -1 with errno on failure.
  ssize_t Read(uint8_t* buffer, size_t size);
  // One packet to the device: true when the kernel took it (a full queue drops it, as the
  // kernel's own devices do).
  bool Write(const uint8_t* packet, size_t length);

 private:
  ScopedFd fd_;
  std::string name_;
  DWORD index_ = 0;
};

}  // namespace vemto_platform
