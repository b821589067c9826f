// The SBS-1 link over TCP: the same packets as the USB link, read from a
// connected socket. The SBS-1 emulation server uses it on accepted sockets.
#pragma once

#include <cstdint>

#include "receivers/sbs1.h"

namespace zf {

class cSBS1Tcp : public cSBS1 {
 public:
  static constexpr uint32_t kDefaultPollMicros = 300000;
  static constexpr size_t kReadSize = 512;

  cSBS1Tcp();
  // Adopts a connected socket (the link owns it from now on).
  explicit cSBS1Tcp(int socket);
  ~cSBS1Tcp() override;

  int Close() override;
  int Purge() override { return 0; }
  int ResetInput() override;
  int FillInput() override;
  int WriteBytes(const void* data, size_t length, size_t* written) override;

  // Connects to a dotted IPv4 address. 0, or -1 after Close.
  int ConnectTcp(const char* address, uint16_t port);
  // Adopts a connected socket; the link stays closed until Start.
  int AttachSocket(int socket);
  void SetPolling(bool useSelect, uint32_t seconds, uint32_t microseconds);
  int Socket() const { return socket_; }

 protected:
  int socket_ = -1;
  uint8_t poll_ = 1;
  uint32_t pollSeconds_ = 0;
  uint32_t pollMicros_ = kDefaultPollMicros;
};

}  // namespace zf
