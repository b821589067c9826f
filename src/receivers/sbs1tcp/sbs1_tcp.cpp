/*
 * Carries the SBS-1 link over a socket: FillInput receives into the inherited ring and WriteBytes
 * sends, while the base class parses and builds packets. A socket comes from ConnectTcp,
 * AttachSocket or the constructor, and the link is not ready until Start. Close ends ownership by
 * closing the socket; ResetInput only forgets it.
 */
#include "receivers/sbs1tcp/sbs1_tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "receivers/net.h"

namespace zf {

cSBS1Tcp::cSBS1Tcp() { state_ = LINK_CLOSED; }

cSBS1Tcp::cSBS1Tcp(int socket) {
  socket_ = socket;
  state_ = LINK_CLOSED;
}

cSBS1Tcp::~cSBS1Tcp() {
  // The base destructor does not know socket_, so it has to be closed here.
  if (socket_ >= 0) Close();
}

int cSBS1Tcp::Close() {
  if (socket_ < 0) {
    CloseRawRecording();
    state_ = LINK_CLOSED;
    return -1;
  }
  CloseRawRecording();
  PrintCounts();
  close(socket_);
  socket_ = -1;
  state_ = LINK_CLOSED;
  ring_.reset();
  ResetParser(Sbs1ParseState::Idle);
  return 0;
}

int cSBS1Tcp::ResetInput() {
  socket_ = -1;  // forgotten, not closed: its owner already closed it
  state_ = LINK_CLOSED;
  return 0;
}

int cSBS1Tcp::ConnectTcp(const char* address, uint16_t port) {
  if (socket_ >= 0) Close();
  in_addr a{};
  if (address == nullptr || inet_pton(AF_INET, address, &a) != 1) {
    Close();
    return -1;
  }
  int fd = connectReceiverTcp(a.s_addr, port);
  if (fd < 0) {
    Close();
    return -1;
  }
  socket_ = fd;
  ring_.reset();
  ResetParser(Sbs1ParseState::Idle);
  OpenRawRecording();
  return 0;
}

int cSBS1Tcp::AttachSocket(int socket) {
  if (socket < 0) return -1;
  // Attaching the socket already held must not close it.
  if (socket_ >= 0 && socket_ != socket) Close();
  socket_ = socket;
  poll_ = 1;
  pollSeconds_ = 0;
  pollMicros_ = kDefaultPollMicros;
  state_ = LINK_CLOSED;
  ring_.reset();
  ResetParser(Sbs1ParseState::Idle);
  return 0;
}

void cSBS1Tcp::SetPolling(bool useSelect, uint32_t seconds, uint32_t microseconds) {
  poll_ = useSelect ? 1 : 0;
  pollSeconds_ = seconds;
  pollMicros_ = microseconds;
}

int cSBS1Tcp::FillInput() {
  if (socket_ < 0) return -1;
  // With no room, recv would be asked for 0 bytes and its 0 would look like the peer closing.
  if (ring_.full()) return -2;
  if (poll_) {
    pollfd p{socket_, POLLIN, 0};
    int r = poll(&p, 1, int(LinkPollMillis(pollSeconds_, pollMicros_)));
    if (r == 0) return 0;
    if (r < 0) return errno == EINTR ? 0 : -1;
    // A hang-up or error still goes on to recv, whose result tells data, end and failure apart.
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return -1;
  }
  uint8_t buf[kReadSize];
  size_t want = ring_.room() < sizeof(buf) ? ring_.room() : sizeof(buf);
  ssize_t n = recv(socket_, buf, want, 0);
  if (n == 0) {
    state_ = LINK_CLOSED;
    return -1;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return 0;
    state_ = LINK_CLOSED;
    return -1;
  }
  AppendRawRecording(buf, size_t(n));
  ring_.put(buf, size_t(n));
  return int(n);
}

int cSBS1Tcp::WriteBytes(const void* data, size_t length, size_t* written) {
  if (socket_ < 0) return -1;
  // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of SIGPIPE,
  // which would end the process by default.
  ssize_t n = send(socket_, data, length, MSG_NOSIGNAL);
  if (n == 0) {
    state_ = LINK_CLOSED;
    return -1;
  }
  if (n < 0) return -1;
  if (written != nullptr) *written = size_t(n);
  return 0;
}

}  // namespace zf
