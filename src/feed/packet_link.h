// One connection to a service server (feed, time or MLAT) speaking the
// service packet protocol: send and receive, the login exchange, the switch
// from TCP to UDP, the keep-alive sync, the time exchange, aircraft packets
// and the HTTP batch. A link belongs to one thread; nothing in it is locked.
// Every wait is bounded and ends early when the station stops. Nothing here
// prints; callers report.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "common/socket.h"
#include "feed/service_packet.h"

namespace zf {

// Receive results.
enum : int {
  kRecvTimeout = 0,
  kRecvError = -1,         // read error, peer closed, bad type or length, short datagram
  kRecvBadMagic = -2,
  kRecvLengthMismatch = -3,  // length field disagrees with the datagram size
  kRecvForeignSender = -4,   // datagram from a host other than the peer
};

// Login result for a refusal that requires re-configuration (server codes -3, -4).
constexpr int kLoginNeedsReconfigure = -100;
// Sync answer that is neither accepted nor a read failure.
constexpr int kSyncUnexpectedAnswer = -1000;

// Posts one HTTP body: host, port, path (no leading slash), content type,
// body. Returns 0 or more when the request succeeded and its answer was
// read, -1 otherwise. Wired to the HTTP client by the feed.
using HttpPoster = std::function<int(const std::string& host, uint16_t port, const std::string& path,
                                     const std::string& contentType, const std::vector<uint8_t>& body)>;

// The process-wide poster used by links that were given none.
void setDefaultHttpPoster(HttpPoster poster);

// The login text: "alias:digest", at most 1400 bytes.
std::string makeLoginText(const std::string& alias, const std::string& digest);

class PacketLink {
 public:
  enum class Mode : uint8_t { Tcp = 0, Udp = 1, Http = 2 };
  // How a status answer reads: PT_STATUS with a code of 0 or more (length
  // 4 or more) or PT_SYNC_REPLY with two counts is accepted; PT_STATUS with
  // a negative code is a refusal; anything else is neither.
  enum class Answer { Accepted, Refused, Other };

  // Waits of the exchanges.
  static constexpr std::chrono::seconds kReplyTimeout{20};
  static constexpr std::chrono::seconds kUdpLoginStatusTimeout{65};
  static constexpr std::chrono::seconds kTimeAnswerTimeout{2};
  // Once a packet has begun, each further piece must come within this...
  static constexpr std::chrono::seconds kPayloadPieceTimeout{5};
  // ...and the whole packet within this, however slowly the peer drips it.
  static constexpr std::chrono::seconds kPacketCompleteTimeout{30};
  // A TCP send that cannot get rid of its bytes in this time fails.
  static constexpr std::chrono::seconds kSendTimeout{20};
  // Connect of the TCP login.
  static constexpr int kLoginConnectTimeoutSeconds = 10;
  static constexpr uint16_t kHttpSinkPort = 80;

  PacketLink() = default;
  ~PacketLink() = default;
  PacketLink(const PacketLink&) = delete;
  PacketLink& operator=(const PacketLink&) = delete;

  // 12 + length bytes sent (or queued in HTTP mode), or -1.
  int send(ServicePacket& packet);
  // 12 + length on success, 0 on time-out, negative on error (see above).
  int receive(ServicePacket& packet, int timeoutSeconds);
  int receive(ServicePacket& packet, std::chrono::milliseconds timeout);

  // Opens a session. UDP first unless tcpOnly, then TCP. 0 on success;
  // otherwise a negative code, with the server's refusal text (if any) in
  // message (always terminated, cut to messageSize).
  int login(const std::string& host, uint16_t port, const std::string& alias, const std::string& digest,
            char* message, size_t messageSize, bool tcpOnly);
  // Asks a logged-in TCP link to move to UDP. 0 (see isUdp() for the
  // outcome) or a result of 0 or less from the exchange, or -1.
  int switchToUdp();
  // Keep-alive. 1 answered, 0 or less time-out / link error, -1000 when the
  // answer is a refusal or malformed. Packets that are no answer at all are
  // passed over while the reply window lasts; over UDP, where a datagram
  // may be lost, the request is sent once more halfway through the window.
  int sync();
  // The sync's reply window (tests shorten it).
  void setReplyTimeout(std::chrono::milliseconds timeout) { replyTimeout_ = timeout; }
  // Clock offset (server minus station wall clock, microseconds). 0 or -1.
  int timeExchange(int64_t& offsetMicros);

  // Aircraft packets; 1 when sent, else the send result (0 or less).
  // records: count x 32 bytes; extensions: count x 32 bytes.
  int sendAircraft(const uint8_t* records, unsigned count, uint32_t secondsOfDay, uint32_t milliseconds);
  int sendAircraftExtended(const uint8_t* records, const uint8_t* extensions, unsigned count,
                           uint32_t secondsOfDay, uint32_t milliseconds);
  int sendRaw(ServicePacket& packet) { return send(packet); }
  // Judges a status answer (code: the status code, 0 for a sync reply). A
  // sync reply's counts are stored as the link's sync counts.
  Answer classifyAnswer(const ServicePacket& packet, int32_t& code) { return classify(packet, code); }
  // For exchanges that grant a session outside login (MLAT registration).
  void setSession(uint32_t session) { session_ = session; }

  // Links without login: TCP to a host (MLAT) and UDP to a host (time
  // server). 0 or -1.
  int openTcp(const std::string& host, uint16_t port, int connectTimeoutSeconds);
  int openUdp(const std::string& host, uint16_t port);
  // Takes a descriptor that is already open (a stream for TCP, a datagram
  // socket for UDP, whose datagrams must come from peer). 0 or -1.
  int adopt(int fd, bool isStream, const sockaddr_in& peer);
  // HTTP mode: packets are queued and posted in batches.
  void startHttp(const std::string& key);
  void setHttpPoster(HttpPoster poster) { poster_ = std::move(poster); }
  // Posts the queued batch to host: its size, 0 when there was nothing to
  // post (or not in HTTP mode), -1 on failure. The batch is cleared.
  int postHttpBatch(const std::string& host);
  static std::string httpSinkPath(const std::string& key);

  void close();

  bool isUdp() const { return mode_ == Mode::Udp; }
  Mode mode() const { return mode_; }
  int fd() const { return socket_.fd(); }
  uint32_t session() const { return session_; }
  uint32_t bytesReceived() const { return bytesReceived_; }
  uint32_t bytesSent() const { return bytesSent_; }
  uint32_t sequence() const { return sequence_; }
  uint32_t dataPackets() const { return dataPackets_; }
  bool haveSync() const { return haveSync_; }
  uint32_t syncA() const { return syncA_; }
  uint32_t syncB() const { return syncB_; }
  int lastError() const { return lastError_; }
  int lastResult() const { return lastResult_; }
  const sockaddr_in& peer() const { return peer_; }
  bool haveLocalAddress() const { return haveLocal_; }
  uint32_t localAddress() const { return localAddress_; }
  uint32_t interfaceIndex() const { return interfaceIndex_; }
  const std::vector<uint8_t>& httpBatch() const { return httpBatch_; }

 private:
  int receiveTcp(ServicePacket& packet, std::chrono::milliseconds timeout);
  int receiveUdp(ServicePacket& packet, std::chrono::milliseconds timeout);
  // receive() that ignores datagrams from foreign senders until the
  // time-out has passed.
  int receiveFromPeer(ServicePacket& packet, std::chrono::milliseconds timeout);
  int sendTcp(const uint8_t* data, size_t size);
  int sendUdp(const uint8_t* data, size_t size);
  int readPiece(ServicePacket& packet, size_t& got, size_t want, std::chrono::milliseconds wait,
                int64_t& completeBy);
  Answer classify(const ServicePacket& packet, int32_t& code);
  int loginUdp(const std::string& host, uint16_t port, const std::string& text, char* message,
               size_t messageSize, bool& fallBack);
  int loginTcp(const std::string& host, uint16_t port, const std::string& text, char* message,
               size_t messageSize);
  int refusal(const ServicePacket& packet, int32_t code, char* message, size_t messageSize);
  void startSession(uint32_t session, Mode mode);
  void enablePacketInfo();
  int sendData(ServicePacket& packet);

  Socket socket_;
  uint32_t session_ = 0;
  sockaddr_in peer_{};
  uint32_t localAddress_ = 0;
  uint32_t interfaceIndex_ = 0;
  bool haveLocal_ = false;
  Mode mode_ = Mode::Tcp;
  uint32_t bytesReceived_ = 0;
  uint32_t bytesSent_ = 0;
  std::string httpKey_;
  std::vector<uint8_t> httpBatch_;
  HttpPoster poster_;
  uint32_t sequence_ = 0;
  uint32_t dataPackets_ = 0;
  uint32_t syncA_ = 0;
  uint32_t syncB_ = 0;
  bool haveSync_ = false;
  // A TCP packet was cut short or its header was bad: the stream no longer
  // starts at a packet boundary, so every further read fails.
  bool framingLost_ = false;
  int lastError_ = 0;
  int lastResult_ = 0;
  std::chrono::milliseconds replyTimeout_{kReplyTimeout};
};

}  // namespace zf
