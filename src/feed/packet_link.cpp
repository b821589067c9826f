/*
 * Carries service packets over TCP, over UDP or in batched HTTP posts. A link begins with login(),
 * openTcp(), openUdp(), adopt() or startHttp(), each of which resets the old state through
 * close(); switchToUdp() instead keeps the session and its counters. Outgoing packets pass through
 * send(), which stamps the header and picks the transport, and incoming ones through receive(),
 * which checks the framing and returns a size or a result code. Logins and sync() are request and
 * answer exchanges built on these two, judged by classify(). Data packets take sendData(), whose
 * counters sync() reports to the server.
 */
#include "feed/packet_link.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include "common/clock.h"
#include "common/resolver.h"

namespace zf {
namespace {

constexpr uint8_t kLoginFlags = 0x80;
constexpr uint8_t kUdpSwitchFlags = 2;
constexpr uint8_t kHelloFlagExtendedLogin = 1;
constexpr uint32_t kLegacyMarker = 0xBBAAAA04;
constexpr uint8_t kLegacyTypeA = 26;
constexpr uint8_t kLegacyTypeB = 27;
constexpr size_t kRecordSize = 32;
constexpr size_t kTimeWordSize = 4;
constexpr size_t kHttpBatchReserve = 65536;
constexpr const char* kHttpSinkPrefix = "http-data-sink.php?key=";
constexpr const char* kHttpContentType = "application/binary";
// A readable descriptor that keeps yielding nothing is given up after this
// many empty reads, so that no loop can spin.
constexpr int kMaxSpuriousWakeups = 1000;

// Guards g_defaultPoster, which postHttpBatch() copies under this lock and calls after releasing
// it.
std::mutex g_posterMutex;
HttpPoster g_defaultPoster;

// Rounds up, so 1500 microseconds give 2 ms and a wait does not shrink to zero while time remains.
// A deadline already past gives 0, not a negative value, which poll would take as no limit.
int64_t msLeft(int64_t deadlineMicros) {
  int64_t left = (deadlineMicros - monoMicros() + 999) / 1000;
  return left > 0 ? left : 0;
}

std::chrono::milliseconds waitWithin(std::chrono::milliseconds wait, int64_t deadlineMicros) {
  return std::chrono::milliseconds(std::min<int64_t>(wait.count(), msLeft(deadlineMicros)));
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

bool transientError(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

void setDefaultHttpPoster(HttpPoster poster) {
  std::lock_guard<std::mutex> lock(g_posterMutex);
  g_defaultPoster = std::move(poster);
}

std::string makeLoginText(const std::string& alias, const std::string& digest) {
  std::string text = alias + ":" + digest;
  // The login functions copy this text into a packet payload without another length check, so the
  // cut here is what keeps that copy within bounds.
  if (text.size() > ServicePacket::kMaxPayload) text.resize(ServicePacket::kMaxPayload);
  return text;
}

// ---------------------------------------------------------------- sending

int PacketLink::send(ServicePacket& packet) {
  const size_t length = packet.length();
  // The length comes from the packet's own header and sets how many bytes are read from its buffer
  // below, so it is checked first.
  if (length > ServicePacket::kMaxPayload) return -1;
  packet.bytes[0] = ServicePacket::kMagic1;
  packet.bytes[1] = ServicePacket::kMagic2;
  packet.bytes[2] = 0;
  packet.bytes[3] = 0;
  // The session number goes into each packet here, so a caller need not set it. It is 0 during a
  // login, until startSession() stores the one the server assigned.
  writeLe32(packet.bytes + 4, session_);
  const size_t size = ServicePacket::kHeaderSize + length;
  // Counted before the packet leaves, so the total also covers packets queued for HTTP and sends
  // that fail.
  bytesSent_ += uint32_t(size);
  if (mode_ == Mode::Http) {
    // In HTTP mode nothing is sent yet: packets line up back to back until postHttpBatch() takes
    // them, and the result only says that the packet was queued.
    httpBatch_.insert(httpBatch_.end(), packet.bytes, packet.bytes + size);
    return int(size);
  }
  if (socket_.fd() < 0) return -1;
  return socket_.kind() == Socket::Kind::Udp ? sendUdp(packet.bytes, size) : sendTcp(packet.bytes, size);
}

int PacketLink::sendTcp(const uint8_t* data, size_t size) {
  // Non-blocking pieces with a bounded wait: a server that stops reading
  // cannot hold the sender for ever.
  const int64_t deadline = monoMicros() + int64_t(kSendTimeout.count()) * 1000000;
  size_t done = 0;
  int spurious = 0;
  while (done < size) {
    ssize_t n = ::send(socket_.fd(), data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    // A full send buffer waits for room within what is left of the deadline; a wait that does not
    // end in readiness is reported as ETIMEDOUT. Other errors, or too many empty attempts, fall
    // through and report errno.
    if (n < 0 && transientError(errno) && ++spurious < kMaxSpuriousWakeups) {
      if (waitForFd(socket_.fd(), POLLOUT, std::chrono::milliseconds(msLeft(deadline))) == 1) continue;
      lastError_ = ETIMEDOUT;
      return -1;
    }
    lastError_ = n < 0 ? errno : EPIPE;
    return -1;
  }
  return int(size);
}

int PacketLink::sendUdp(const uint8_t* data, size_t size) {
  ssize_t n;
  // This holds only if the latest receive() took a current-format datagram from the peer that
  // carried packet info. Otherwise the kernel chooses the source address by its routes.
  if (haveLocal_) {
    // The reply leaves by the address and interface the server's datagram
    // arrived on.
    iovec iov{const_cast<uint8_t*>(data), size};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = &peer_;
    msg.msg_namelen = sizeof peer_;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // CMSG_FIRSTHDR looks at msg_control and msg_controllen, so both must be set before this call.
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = int(interfaceIndex_);
    info.ipi_spec_dst.s_addr = localAddress_;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    n = ::sendmsg(socket_.fd(), &msg, MSG_NOSIGNAL);
  } else {
    n = ::sendto(socket_.fd(), data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer_),
                 sizeof peer_);
  }
  if (n < 0) {
    lastError_ = errno;
    return -1;
  }
  return int(n);
}

// -------------------------------------------------------------- receiving

int PacketLink::receive(ServicePacket& packet, int timeoutSeconds) {
  // A negative timeout counts as 0, which takes what is already there without waiting.
  return receive(packet, std::chrono::milliseconds(int64_t(std::max(timeoutSeconds, 0)) * 1000));
}

int PacketLink::receive(ServicePacket& packet, std::chrono::milliseconds timeout) {
  // Cleared before each receive, so a reply never uses the local address of an earlier datagram.
  haveLocal_ = false;
  if (mode_ == Mode::Http || socket_.fd() < 0) {
    // Without its magic, whatever the buffer held before cannot pass for a newly received packet.
    packet.bytes[0] = packet.bytes[1] = 0;
    lastResult_ = kRecvError;
    return kRecvError;
  }
  int r = socket_.kind() == Socket::Kind::Udp ? receiveUdp(packet, timeout) : receiveTcp(packet, timeout);
  lastResult_ = r;
  return r;
}

// Reads into packet.bytes[got..want) in pieces, each preceded by a wait of
// at most `wait` (and never past completeBy once a packet has begun).
// 1 when complete; otherwise the receive result to return.
int PacketLink::readPiece(ServicePacket& packet, size_t& got, size_t want, std::chrono::milliseconds wait,
                          int64_t& completeBy) {
  int spurious = 0;
  while (got < want) {
    // completeBy is 0 until the first byte arrives. After that each wait is cut to the time left,
    // and since the caller passes the same variable for header and payload, both share one limit.
    std::chrono::milliseconds w = completeBy ? waitWithin(wait, completeBy) : wait;
    int ready = waitForFd(socket_.fd(), POLLIN, w);
    if (ready < 0) {
      lastError_ = errno;
      return kRecvError;
    }
    if (ready == 0) return kRecvTimeout;
    ssize_t n = ::recv(socket_.fd(), packet.bytes + got, want - got, MSG_DONTWAIT);
    if (n < 0 && transientError(errno) && ++spurious < kMaxSpuriousWakeups) continue;
    if (n <= 0) {
      lastError_ = n < 0 ? errno : 0;  // 0: the peer closed
      return kRecvError;
    }
    // Once a packet has begun it must be complete within
    // kPacketCompleteTimeout, however slowly the peer sends it.
    if (completeBy == 0) completeBy = monoMicros() + int64_t(kPacketCompleteTimeout.count()) * 1000000;
    got += size_t(n);
  }
  return 1;
}

int PacketLink::receiveTcp(ServicePacket& packet, std::chrono::milliseconds timeout) {
  packet.bytes[0] = packet.bytes[1] = 0;
  // Once the position in the stream is unknown, later bytes could be payload read as a header.
  // Every further receive therefore fails at once until close() or switchToUdp() clears the flag.
  if (framingLost_) return kRecvError;

  // The start of a packet may be waited for as long as the caller allows.
  size_t got = 0;
  int64_t completeBy = 0;
  int r = readPiece(packet, got, ServicePacket::kHeaderSize, timeout, completeBy);
  if (r != 1) {
    // A timeout before the first byte leaves the stream at a packet boundary, so the caller may
    // simply try again. With part of a header consumed, that boundary is lost.
    if (got > 0) framingLost_ = true;
    return r;
  }

  // The header is judged before a byte of payload is read.
  if (packet.magic() != ServicePacket::kMagic) {
    framingLost_ = true;
    return kRecvBadMagic;
  }
  // The length must be checked here because the next read stores that many bytes behind the header
  // in the fixed packet buffer.
  if (packet.type() > PT_LAST || packet.length() > ServicePacket::kMaxPayload) {
    framingLost_ = true;
    return kRecvError;
  }
  const size_t size = packet.wireSize();
  if (size > ServicePacket::kHeaderSize) {
    r = readPiece(packet, got, size, kPayloadPieceTimeout, completeBy);
    if (r != 1) {
      framingLost_ = true;
      return r;
    }
  }
  bytesReceived_ += uint32_t(size);
  return int(size);
}

int PacketLink::receiveUdp(ServicePacket& packet, std::chrono::milliseconds timeout) {
  packet.bytes[0] = packet.bytes[1] = 0;
  // The deadline is fixed before the loop, so wake-ups that yield no datagram do not lengthen the
  // wait.
  const int64_t deadline = monoMicros() + int64_t(timeout.count()) * 1000;
  sockaddr_in from{};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  iovec iov{packet.bytes, ServicePacket::kMaxWireSize};
  ssize_t n;
  int spurious = 0;
  for (;;) {
    int ready = waitForFd(socket_.fd(), POLLIN, std::chrono::milliseconds(msLeft(deadline)));
    if (ready < 0) {
      lastError_ = errno;
      return kRecvError;
    }
    if (ready == 0) return kRecvTimeout;
    // recvmsg overwrites the name length, control length and flags, so the whole message header is
    // set up anew on each pass.
    std::memset(&from, 0, sizeof from);
    msg = msghdr{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    n = ::recvmsg(socket_.fd(), &msg, MSG_DONTWAIT);
    if (n < 0 && transientError(errno) && ++spurious < kMaxSpuriousWakeups) continue;
    if (n < 0) {
      lastError_ = errno;
      return int(n);
    }
    break;
  }
  // The sender is judged first: whatever another host or port sends is
  // ignored, however it is shaped, and never ends the peer's session.
  const bool fromPeer = msg.msg_namelen >= sizeof(sockaddr_in) && sameAddress(from, peer_);
  if (!fromPeer) return kRecvForeignSender;
  if (n < int(ServicePacket::kHeaderSize)) return kRecvError;
  // A datagram longer than the largest packet was cut by the kernel; its
  // length field cannot agree with what it carried.
  const bool truncated = (msg.msg_flags & MSG_TRUNC) != 0;

  if (packet.magic() == ServicePacket::kMagic) {
    if (packet.type() > PT_LAST) return kRecvError;
    // A datagram must hold exactly one packet, so both a short and an overlong one are turned
    // away.
    if (truncated || packet.wireSize() != size_t(n)) return kRecvLengthMismatch;
    // Replies leave by the address and interface this datagram came in on;
    // only the peer's own datagrams may choose them.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
          c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        interfaceIndex_ = uint32_t(info.ipi_ifindex);
        localAddress_ = info.ipi_addr.s_addr;
        haveLocal_ = true;
      }
    }
    return int(n);
  }

  if (readLe32(packet.bytes) == kLegacyMarker &&
      (packet.type() == kLegacyTypeA || packet.type() == kLegacyTypeB)) {
    // The older datagram form: same layout behind a different marker.
    const uint32_t word = readLe32(packet.bytes + 4);
    // The header is rewritten in place so that callers see one format, with PT_LEGACY in place of
    // the two old types. The type test above has to come before this line. No local address is
    // recorded for this form.
    packet.bytes[8] = PT_LEGACY;
    writeLe16(packet.bytes + 2, uint16_t(word & 0xFFFF));
    packet.bytes[0] = ServicePacket::kMagic1;
    packet.bytes[1] = ServicePacket::kMagic2;
    if (truncated || packet.wireSize() != size_t(n)) return kRecvLengthMismatch;
    return int(n);
  }
  return kRecvBadMagic;
}

int PacketLink::receiveFromPeer(ServicePacket& packet, std::chrono::milliseconds timeout) {
  const int64_t deadline = monoMicros() + int64_t(timeout.count()) * 1000;
  // Each pass waits only for the time left, so foreign traffic cannot stretch the timeout. The
  // guard also ends the loop when such datagrams arrive in an unbroken run.
  for (int guard = 0;; ++guard) {
    int r = receive(packet, std::chrono::milliseconds(msLeft(deadline)));
    if (r != kRecvForeignSender) return r;
    // Datagrams of other hosts are ignored while time remains.
    if (msLeft(deadline) == 0 || guard >= kMaxSpuriousWakeups) {
      // receive() has stored the foreign sender result, so it is replaced to match what this
      // method returns.
      lastResult_ = kRecvTimeout;
      return kRecvTimeout;
    }
  }
}

// ------------------------------------------------------------ exchanges

PacketLink::Answer PacketLink::classify(const ServicePacket& packet, int32_t& code) {
  code = 0;
  if (packet.type() == PT_STATUS && packet.length() >= 4) {
    // The code is read as signed: 0 and above accept, below 0 refuses. For example 0xFFFFFFFD is
    // -3, which refusal() turns into kLoginNeedsReconfigure. A status shorter than 4 bytes falls
    // through to Other.
    code = int32_t(packet.payloadU32(0));
    return code >= 0 ? Answer::Accepted : Answer::Refused;
  }
  if (packet.type() == PT_SYNC_REPLY && packet.length() >= 8) {
    // A sync reply carries two words and no status code. They are kept for later use, and code
    // stays 0.
    syncA_ = packet.payloadU32(0);
    syncB_ = packet.payloadU32(4);
    haveSync_ = true;
    return Answer::Accepted;
  }
  return Answer::Other;
}

// Copies the server's text, which follows the 4-byte code, then closes the link. With a payload of
// 12 and a buffer of 6, at most 8 bytes are looked at and 5 are copied before the terminator. With
// a payload of 5 bytes or fewer the caller's buffer is left untouched.
int PacketLink::refusal(const ServicePacket& packet, int32_t code, char* message, size_t messageSize) {
  const size_t length = packet.length();
  if (length > 5 && message != nullptr && messageSize > 0) {
    // Bounded by the payload and by the caller's buffer; always terminated.
    const char* text = reinterpret_cast<const char*>(packet.payload() + 4);
    size_t n = strnlen(text, length - 4);
    n = std::min(n, messageSize - 1);
    std::memcpy(message, text, n);
    message[n] = '\0';
  }
  close();
  return (code == -3 || code == -4) ? kLoginNeedsReconfigure : code;
}

void PacketLink::startSession(uint32_t session, Mode mode) {
  session_ = session;
  mode_ = mode;
  // Both counters start from zero with the session, since sync() reports them as totals for it.
  sequence_ = 0;
  dataPackets_ = 0;
}

void PacketLink::enablePacketInfo() {
  int on = 1;
  ::setsockopt(socket_.fd(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

// Tries UDP first unless tcpOnly is set. loginUdp() asks for TCP through fallBack only when the
// server's answers fail to come; a refusal is final and is not repeated over TCP.
int PacketLink::login(const std::string& host, uint16_t port, const std::string& alias,
                      const std::string& digest, char* message, size_t messageSize, bool tcpOnly) {
  const std::string text = makeLoginText(alias, digest);
  if (!tcpOnly) {
    bool fallBack = false;
    int r = loginUdp(host, port, text, message, messageSize, fallBack);
    if (!fallBack) return r;
    close();
  }
  return loginTcp(host, port, text, message, messageSize);
}

int PacketLink::loginUdp(const std::string& host, uint16_t port, const std::string& text, char* message,
                         size_t messageSize, bool& fallBack) {
  fallBack = false;
  close();
  // close() leaves the session number alone, so it is cleared here for the login packet to go out
  // with 0.
  session_ = 0;
  if (socket_.openUdp() != 0) return -1;
  const uint32_t address = resolveHost(host);
  if (address == INADDR_NONE) {
    close();
    return -1;
  }
  peer_ = makeAddress(address, port);
  mode_ = Mode::Udp;
  enablePacketInfo();

  ServicePacket p;
  p.build(PT_LOGIN_UDP, kLoginFlags, uint16_t(text.size()));
  std::memcpy(p.payload(), text.data(), text.size());
  int r = send(p);
  if (r <= 0) {
    close();
    return r;
  }

  r = receiveFromPeer(p, kReplyTimeout);
  if (r <= 0 || p.type() != PT_LOGIN_WAIT) {
    // The socket stays open on this path because login() closes it before turning to TCP.
    fallBack = true;
    return r;
  }

  // The server may take its time over a UDP login; anything but a status
  // answer meanwhile is passed over.
  const int64_t statusBy = monoMicros() + int64_t(kUdpLoginStatusTimeout.count()) * 1000000;
  int32_t code = 0;
  Answer answer = Answer::Other;
  while (answer == Answer::Other) {
    r = receiveFromPeer(p, std::chrono::milliseconds(msLeft(statusBy)));
    if (r <= 0) {
      fallBack = true;
      return r;
    }
    answer = classify(p, code);
  }
  if (answer == Answer::Refused) return refusal(p, code, message, messageSize);

  r = receiveFromPeer(p, kReplyTimeout);
  if (r > 0 && p.type() == PT_SESSION && p.length() == 4) {
    // Only now does the link have a session: the status alone is not enough, and a missing or
    // malformed session packet ends the login as a failure.
    startSession(p.payloadU32(0), Mode::Udp);
    return 0;
  }
  close();
  return r < 0 ? r : -1;
}

int PacketLink::loginTcp(const std::string& host, uint16_t port, const std::string& text, char* message,
                         size_t messageSize) {
  close();
  session_ = 0;
  if (socket_.openTcp() != 0) return -1;
  if (socket_.connect(host, port, kLoginConnectTimeoutSeconds) != 0) {
    close();
    return -1;
  }
  mode_ = Mode::Tcp;

  ServicePacket p;
  // Over TCP the server speaks first, and the flags of its hello decide which login type it is
  // sent.
  int r = receive(p, kReplyTimeout);
  if (r <= 0 || p.type() != PT_HELLO) {
    close();
    return -1;
  }
  const uint8_t loginType = p.flags() == kHelloFlagExtendedLogin ? PT_LOGIN_EXT : PT_LOGIN;
  p.build(loginType, kLoginFlags, uint16_t(text.size()));
  std::memcpy(p.payload(), text.data(), text.size());
  r = send(p);
  if (r <= 0) {
    close();
    return r < 0 ? r : -1;
  }

  r = receive(p, kReplyTimeout);
  int32_t code = 0;
  Answer answer = r > 0 ? classify(p, code) : Answer::Other;
  if (answer == Answer::Refused) return refusal(p, code, message, messageSize);
  if (answer != Answer::Accepted) {
    close();
    return -1;
  }

  r = receive(p, kReplyTimeout);
  if (r > 0 && p.type() == PT_SESSION && p.length() == 4) {
    startSession(p.payloadU32(0), Mode::Tcp);
    return 0;
  }
  close();
  return -1;
}

// Moves a logged-in TCP link to UDP within the same session. It returns 0 both when the switch is
// made and when the server denies it, so a caller has to look at the mode to tell them apart.
int PacketLink::switchToUdp() {
  if (socket_.kind() != Socket::Kind::Tcp) return -1;
  sockaddr_in tcpPeer;
  // The server's address must be read while the TCP socket is still connected, because the UDP
  // sends will need it in peer_.
  if (socket_.peerAddress(tcpPeer) != 0) return -1;
  peer_ = tcpPeer;

  ServicePacket p;
  p.build(PT_UDP_SWITCH, kUdpSwitchFlags, 1);
  p.payload()[0] = 1;
  int r = send(p);
  if (r <= 0) return r;
  r = receive(p, kReplyTimeout);
  if (r <= 0) return r;

  int32_t code = 0;
  Answer answer = classify(p, code);
  if (answer == Answer::Refused) return 0;  // denied: the link stays on TCP
  if (answer != Answer::Accepted) return -1;
  // An accepted code is the UDP port; one outside 2..65535 keeps the TCP port.
  if (p.type() == PT_STATUS && code >= 2 && code <= 65535) peer_.sin_port = htons(uint16_t(code));
  if (socket_.openUdp() != 0) return -1;
  mode_ = Mode::Udp;
  // Framing is a matter of the TCP stream only. close() is not used here, as it would also wipe
  // peer_ and the session's counters.
  framingLost_ = false;
  haveLocal_ = false;
  enablePacketInfo();
  return 0;
}

int PacketLink::sync() {
  ServicePacket p;
  // The answer is received into the same packet, so each request is built from scratch. A repeat
  // carries the same figures, as sending a sync does not advance the counters.
  auto request = [&] {
    p.build(PT_SYNC, 0, 8);
    p.setPayloadU32(0, sequence_);
    p.setPayloadU32(4, dataPackets_);
    return send(p);
  };
  int r = request();
  if (r <= 0) return r;
  const int64_t start = monoMicros();
  const int64_t deadline = start + int64_t(replyTimeout_.count()) * 1000;
  // One lost datagram must not end the session: over UDP the request goes
  // out once more halfway through the window.
  bool resent = !isUdp();
  // Half the window in microseconds: a reply timeout of 10000 ms puts the repeat at 5 seconds and
  // the deadline at 10. On TCP, resent starts out true and the first wait runs to the deadline.
  const int64_t resendAt = start + int64_t(replyTimeout_.count()) * 500;
  // The guard bounds the loop when unrelated packets keep arriving.
  for (int guard = 0; guard < kMaxSpuriousWakeups; ++guard) {
    r = receiveFromPeer(p, std::chrono::milliseconds(msLeft(resent ? deadline : resendAt)));
    if (r == kRecvTimeout) {
      if (resent || msLeft(deadline) == 0) return kRecvTimeout;
      resent = true;
      r = request();
      if (r <= 0) return r;
      continue;
    }
    // A stray datagram cannot break a UDP stream; on TCP the framing is gone.
    if (isUdp() && (r == kRecvBadMagic || r == kRecvLengthMismatch)) continue;
    if (r < 0) return r;
    // Anything but a status or a sync reply is no answer to the sync.
    if (p.type() != PT_STATUS && p.type() != PT_SYNC_REPLY) continue;
    int32_t code = 0;
    return classify(p, code) == Answer::Accepted ? 1 : kSyncUnexpectedAnswer;
  }
  return kRecvTimeout;
}

// Measures how far the server's clock is ahead of the local one (negative when behind).
// offsetMicros is written only on success.
int PacketLink::timeExchange(int64_t& offsetMicros) {
  ServicePacket p;
  const int64_t t0 = wallMicros();
  p.build(PT_TIME, 0, 8);
  p.setPayloadU32(0, uint32_t(t0 / 1000000));
  p.setPayloadU32(4, uint32_t(t0 % 1000000));
  if (send(p) <= 0) return -1;
  int r = receiveFromPeer(p, kTimeAnswerTimeout);
  // Taken straight after the receive, before the answer is looked at, so that the checks add
  // nothing to the round trip.
  const int64_t t1 = wallMicros();
  if (r < 0) return r;
  if (r == 0 || p.type() != PT_TIME || p.length() < 8) return -1;
  const uint32_t serverSeconds = p.payloadU32(0);
  const uint32_t serverMicros = p.payloadU32(4);
  // The fraction must be below one second, or the sum that follows would misstate the server's
  // time.
  if (serverMicros >= 1000000) return -1;
  const int64_t server = int64_t(serverSeconds) * 1000000 + serverMicros;
  // Round trip in whole hundredths of a second; half of it is the one-way
  // delay d (R / 200 seconds, exactly R * 5000 microseconds).
  const int64_t roundTrip = (t1 >= t0 ? t1 - t0 : t0 - t1) / 10000;
  const int64_t d = roundTrip * 5000;
  // This comes down to server - t0 - d. Sent at 100.000 s and answered at 100.045 s, the round
  // trip is 4 hundredths and d is 20000 microseconds; a server time of 102.500 s then gives an
  // offset of 2.480 s.
  offsetMicros = (server + d) - (t0 + 2 * d);
  return 0;
}

// ---------------------------------------------------------- data packets

int PacketLink::sendData(ServicePacket& packet) {
  // Both counters advance before the send, so a failed packet uses up a number too. The packet
  // carries the low byte alone, which goes from 255 back to 0, while sync() sends the full value.
  ++sequence_;
  packet.bytes[9] = uint8_t(sequence_ & 0xFF);
  ++dataPackets_;
  int r = send(packet);
  return r > 0 ? 1 : r;
}

int PacketLink::sendAircraft(const uint8_t* records, unsigned count, uint32_t secondsOfDay,
                             uint32_t milliseconds) {
  // Three records make 4 + 3 * 32 = 100 bytes. The limit is checked on the full size_t value,
  // before the cast to 16 bits could cut it. A count of 0 is allowed and sends the time word
  // alone.
  const size_t length = kTimeWordSize + kRecordSize * size_t(count);
  if (length > ServicePacket::kMaxPayload || (count > 0 && records == nullptr)) return -1;
  ServicePacket p;
  p.build(PT_AC, 0, uint16_t(length));
  p.setPayloadU32(0, packTimeWord(secondsOfDay, milliseconds, count));
  if (count > 0) std::memcpy(p.payload() + kTimeWordSize, records, kRecordSize * count);
  return sendData(p);
}

int PacketLink::sendAircraftExtended(const uint8_t* records, const uint8_t* extensions, unsigned count,
                                     uint32_t secondsOfDay, uint32_t milliseconds) {
  const size_t length = kTimeWordSize + 2 * kRecordSize * size_t(count);
  if (length > ServicePacket::kMaxPayload || (count > 0 && (records == nullptr || extensions == nullptr)))
    return -1;
  ServicePacket p;
  p.build(PT_AC_EXT, 0, uint16_t(length));
  p.setPayloadU32(0, packTimeWord(secondsOfDay, milliseconds, count));
  if (count > 0) {
    std::memcpy(p.payload() + kTimeWordSize, records, kRecordSize * count);
    // All records come first and all extensions after them, not in pairs. With three aircraft the
    // records fill payload bytes 4 to 99 and the extensions 100 to 195.
    std::memcpy(p.payload() + kTimeWordSize + kRecordSize * count, extensions, kRecordSize * count);
  }
  return sendData(p);
}

// ------------------------------------------------------ links w/o login

int PacketLink::openTcp(const std::string& host, uint16_t port, int connectTimeoutSeconds) {
  close();
  if (socket_.openTcp() != 0) {
    lastError_ = errno;
    return -1;
  }
  if (socket_.connect(host, port, connectTimeoutSeconds) != 0) {
    // errno is saved before close(), whose own system calls could change it.
    lastError_ = errno;
    close();
    return -1;
  }
  mode_ = Mode::Tcp;
  return 0;
}

int PacketLink::openUdp(const std::string& host, uint16_t port) {
  close();
  if (socket_.openUdp() != 0) {
    lastError_ = errno;
    return -1;
  }
  const uint32_t address = resolveHost(host);
  if (address == INADDR_NONE) {
    // The resolver reports failure by its return value, so an error code is chosen here for
    // lastError_.
    lastError_ = EHOSTUNREACH;
    close();
    return -1;
  }
  peer_ = makeAddress(address, port);
  mode_ = Mode::Udp;
  enablePacketInfo();
  return 0;
}

// Takes over a descriptor that is already open. Unlike openUdp() this does not ask for packet
// info, so unless the option is already set on the descriptor, UDP replies follow the kernel's
// routes.
int PacketLink::adopt(int fd, bool isStream, const sockaddr_in& peer) {
  close();
  if (socket_.adopt(fd, isStream, isStream) != 0) return -1;
  peer_ = peer;
  mode_ = isStream ? Mode::Tcp : Mode::Udp;
  return 0;
}

void PacketLink::startHttp(const std::string& key) {
  // close() sets the mode back to TCP, so it has to run before HTTP mode is chosen.
  close();
  mode_ = Mode::Http;
  httpKey_ = key;
  httpBatch_.clear();
  httpBatch_.reserve(kHttpBatchReserve);
}

std::string PacketLink::httpSinkPath(const std::string& key) {
  // The key comes from the feed configuration; anything but the unreserved
  // characters is escaped so that it cannot change the request.
  static const char* hex = "0123456789ABCDEF";
  std::string path = kHttpSinkPrefix;
  for (unsigned char c : key) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      path.push_back(char(c));
    } else {
      path.push_back('%');
      // For example the key a/b becomes a%2Fb. The loop variable is unsigned, so bytes from 0x80
      // up still give an index of 0 to 15 here.
      path.push_back(hex[c >> 4]);
      path.push_back(hex[c & 15]);
    }
  }
  return path;
}

// Returns the number of bytes posted, 0 when there is nothing to post and -1 on failure. A failed
// batch is not kept for another try.
int PacketLink::postHttpBatch(const std::string& host) {
  if (mode_ != Mode::Http || httpBatch_.empty()) return 0;
  std::vector<uint8_t> body;
  body.swap(httpBatch_);  // the batch is cleared whatever the outcome
  httpBatch_.reserve(kHttpBatchReserve);
  // The link's own poster comes before the shared default. The call is made on a copy with the
  // lock released, so a slow post does not hold up other links.
  HttpPoster poster = poster_;
  if (!poster) {
    std::lock_guard<std::mutex> lock(g_posterMutex);
    poster = g_defaultPoster;
  }
  if (!poster) return -1;
  int r = poster(host, kHttpSinkPort, httpSinkPath(httpKey_), kHttpContentType, body);
  return r < 0 ? -1 : int(body.size());
}

// Resets the connection and the counters tied to it. The session number, the last error, the byte
// totals and any queued HTTP batch stay as they are.
void PacketLink::close() {
  socket_.close();
  mode_ = Mode::Tcp;
  peer_ = sockaddr_in{};
  haveSync_ = false;
  sequence_ = 0;
  dataPackets_ = 0;
  haveLocal_ = false;
  framingLost_ = false;
}

}  // namespace zf
