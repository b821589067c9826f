// The station's local feeds as one piece for start-up: the BaseStation text
// feed ("bs"), the raw-frame feed ("raw"), the Beast output feed ("beast"),
// the SBS-1 emulation feed and raw capture, with their master consumers and
// reader callbacks.
//
// Start-up calls configure() once after the receiver and service set-up and
// before the master thread starts; then the start functions in the start-up
// order, and the stop functions at shutdown. Every function is a no-op for a
// feed that is not enabled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/socket.h"
#include "outputs/basestation.h"
#include "outputs/feed_server.h"
#include "outputs/raw_capture.h"
#include "outputs/sbs1_emulation.h"

namespace zf {

struct LocalFeedSettings {
  std::string bindAddress = kAnyAddress;  // bind-interface
  bool bs = false;
  uint16_t bsPort = 30003;
  bool raw = false;
  uint16_t rawPort = 30334;
  bool beastOut = false;
  uint16_t beastOutPort = 30005;
  bool mpx = false;
  uint16_t mpxPort = kEmulationPort;
  bool rawRecord = false;
  std::string rawRecordDir = "/tmp";
  size_t rawRecordFiles = RawRecorder::kDefaultMaxFiles;
  FILE* debugStream = nullptr;  // debug = "stdout": standard output
  bool mlatPrefix = false;      // mlat = "yes"
};

class LocalFeeds {
 public:
  LocalFeeds() = default;
  ~LocalFeeds();
  LocalFeeds(const LocalFeeds&) = delete;
  LocalFeeds& operator=(const LocalFeeds&) = delete;

  // Builds the servers and consumers, registers the consumers with the
  // master and installs the raw feed and raw capture targets the readers'
  // callbacks use. Call once, before the master and readers start.
  void configure(const LocalFeedSettings& settings);

  // Listener threads; true when a thread was started.
  bool startEmulation();  // th_basestation
  bool startBs();         // th_socket_server ("bs")
  bool startRaw();        // th_socket_server ("raw")
  bool startBeastOut();   // th_socket_server ("beast")
  // Stop and join the listener, close its clients.
  void stopEmulation();
  void stopBs();
  void stopRaw();
  void stopBeastOut();
  // Shutdown, after the readers are joined: detaches the raw feed and the
  // recorder and finishes the last capture file (a complete gzip stream).
  void closeFiles();
  // SIGUSR1: flushes the open capture file.
  void flushCapture();

  // Clients of the SBS-1 emulation feed (0 when it is off).
  int emulationClients() const { return emu_ ? static_cast<int>(emu_->clientCount()) : 0; }

  FeedServer* bsServer() { return bs_.get(); }
  FeedServer* rawServer() { return raw_.get(); }
  FeedServer* beastOutServer() { return beast_.get(); }
  FeedServer* emulationServer() { return emu_.get(); }
  RawRecorder* recorder() { return recorder_.get(); }
  BaseStationOutput* textOutput() { return text_.get(); }
  EmulationOutput* emulationOutput() { return emuOut_.get(); }

 private:
  std::unique_ptr<FeedServer> bs_, raw_, beast_, emu_;
  std::unique_ptr<BaseStationOutput> text_;
  std::unique_ptr<EmulationOutput> emuOut_;
  std::unique_ptr<RawRecorder> recorder_;
};


}  // namespace zf
