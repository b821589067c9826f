// The MLAT client, mlat_thread_main: registers the station with the
// service's MLAT server, keeps the session alive with pings, tells the
// server which aircraft the station hears and applies the server's wanted
// lists; the master thread's MlatUpload (mlat_upload.h) sends the frames.
// With GPS it also runs the GPS step (gps_driver.h) and reports GPS time to
// the station.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <memory>
#include <thread>

#include "feed/service_packet.h"
#include "mlat/gps_driver.h"
#include "mlat/mlat_config.h"
#include "mlat/mlat_session.h"
#include "mlat/mlat_upload.h"
#include "mlat/seen_table.h"

namespace zf::mlat {

// Log texts.
inline constexpr const char* kLogWaitingForConfig = "[mlat][i]Waiting for MLAT configuration\n";
inline constexpr const char* kLogConfigReceived = "[mlat][i]MLAT configuration received, service %s\n";
inline constexpr const char* kLogPreconfiguredPosition =
    "[mlat][i]Starting MLAT with preconfigured position: %4.2lf,%4.2lf,%4.1lf\n";
inline constexpr const char* kLogReduction = "[mlat][i]MLAT bandwidth reduction active, level %u\n";
inline constexpr const char* kLogWaitingForGps = "[mlat][i]Waiting for GPS fix and time\n";
inline constexpr const char* kLogConnectingTcp = "[mlat][i]Connecting to tcp://%s:%u\n";
inline constexpr const char* kLogConnectFailed = "[mlat][e]Connection failed, errno: %d\n";
inline constexpr const char* kLogConnected = "[mlat][i]Connected to the MLAT server\n";
inline constexpr const char* kLogConfiguringUdp = "[mlat][i]Configuring UDP connection udp://%s:%u\n";
inline constexpr const char* kLogUdpFailed = "[mlat][e]UDP configuration failed, errno: %d\n";
inline constexpr const char* kLogTimebase = "[mlat][i]Timebase is %s\n";
inline constexpr const char* kLogRegistering = "[mlat][i]Registering MLAT station\n";
inline constexpr const char* kLogRegisterSuccess = "[mlat][i]Registering MLAT station: SUCCESS\n";
inline constexpr const char* kLogRegisterFailure = "[mlat][i]Registering MLAT station: FAILURE\n";
inline constexpr const char* kLogTimestampError = "[mlat][e]Received MLAT timestamp error: %d seconds!\n";
inline constexpr const char* kLogPinging = "[mlat][i]Pinging the server\n";
inline constexpr const char* kLogPingStats = "[mlat][i]Stats %u/%u\n";
inline constexpr const char* kLogPingFailed =
    "[mlat][w]Could not ping MLAT server, result=%d, number of errors=%u\n";
inline constexpr const char* kLogTerminating = "[mlat][i]Terminating connection\n";
inline constexpr const char* kLogStationMoved =
    "[mlat][i]Mobile station moved %.0f m, registering again at the new position\n";

// What the thread reads of the station's options.
struct MlatClientOptions {
  std::string server;          // mlat-server (its default when not given)
  bool serverGiven = false;    // mlat-server was given: it replaces the configured host
  uint16_t serverPort = 19788;  // mlat-server-port; a configured port replaces it
  std::string mode;            // mlat-mode when given, else empty (the configured mode)
  bool withoutGps = false;     // mlat-without-gps: the configured position, no GPS
  GpsSettings gps;
  // Every changed GPS fix, for the station's position (may be empty).
  GpsDriver::FixCallback onGpsFix;
};

struct MlatTimings {
  std::chrono::milliseconds passPause{1000};  // a pass without GPS
  std::chrono::milliseconds retryPause{5000};  // after a failed connect or registration
  std::chrono::milliseconds seenEvery{5000};
  std::chrono::milliseconds pingEvery{20000};
  std::chrono::milliseconds wantedWait{10000};
  std::chrono::milliseconds errorWait{1000};
  std::chrono::milliseconds replyWait{20000};  // registration answers and pings
  int connectTimeoutSeconds = 20;
  GpsDriver::Timings gps;
};

class MlatClient {
 public:
  static constexpr const char* kThreadName = "mlat_thread_main";
  // Failed pings in a row that end the session.
  static constexpr unsigned kMaxPingErrors = 2;

  MlatClient(MlatClientOptions options, MlatConfigStore& config = mlatConfigStore(),
             MlatTimings timings = {});
  ~MlatClient();
  MlatClient(const MlatClient&) = delete;
  MlatClient& operator=(const MlatClient&) = delete;

  // The master thread's side; register it as a master output.
  MlatUpload& upload() { return upload_; }
  SeenTable& seen() { return seen_; }
  MlatSession& session() { return session_; }

  bool start();  // false when no thread could be created
  void stop();   // asks the thread to end and joins it
  // The thread body (returns when the process stops or the service is disabled).
  void run();

 private:
  enum class Pass { Continue, End };
  Pass pass();
  Pass firstConfiguredPass(const MlatConfig& config);
  void connectAndRegister();
  bool openLink(bool tcp);
  bool registerStation();
  void registeredPass();
  bool sendSeenReport(uint32_t now);
  void ping();
  void lost(const char* problem);
  // Waits for one packet, then reads it. 12 + length, 0 on time-out,
  // negative on link failure. Every wait of this thread also sends the
  // master's queued uploads and reads the GPS link.
  int receive(ServicePacket& packet, std::chrono::milliseconds timeout);
  // Waits until the deadline (1 at once when forServer and the server's
  // descriptor is readable); 0 at the deadline or on a stop, -1 on a
  // failure (a failed upload ends the session).
  int waitEvents(int64_t deadlineMicros, bool forServer);
  void idle(std::chrono::milliseconds timeout);
  // Sends the queued uploads: how many, or -1 when a send failed.
  int sendUploads();
  void followMobileFix();
  // Handles a server packet outside an exchange: wanted lists and
  // timestamp errors. True when it was one of them.
  bool handleServerPacket(const ServicePacket& packet);
  bool waitAndHandle(std::chrono::milliseconds timeout);
  bool stopping() const;

  const MlatClientOptions options_;
  MlatConfigStore& config_;
  const MlatTimings timings_;
  SeenTable seen_;
  MlatSession session_;
  MlatUpload upload_;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  // The thread only.
  std::unique_ptr<GpsDriver> gps_;
  bool configured_ = false;
  MlatConfig config0_;
  std::string identity_;
  std::string host_;
  uint16_t port_ = 0;
  bool tcp_ = false;
  bool udpTried_ = false;
  bool registered_ = false;
  unsigned pingErrors_ = 0;
  double latitude_ = 0, longitude_ = 0, altitude_ = 0;
  double registeredLatitude_ = 0, registeredLongitude_ = 0;
  int64_t lastStatsSecond_ = 0;
  int64_t nextSeenMono_ = 0;
  int64_t nextPingMono_ = 0;
  ServicePacket out_;
  ServicePacket in_;
  ServicePacket uploadOut_;
};

}  // namespace zf::mlat
