// The seams between start-up/shutdown and the pieces they start.
//
// Start-up drives a fixed table of worker slots: it starts them in the
// order below, and shutdown stops them in its own fixed order. The code
// that owns a piece installs its start and stop functions into the slot
// (frame/wiring.cpp for the station, tests for their own); an empty slot is
// skipped. Each start function decides itself whether its piece is enabled
// and returns whether it started a thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "frame/log.h"

namespace zf {

enum class WorkerId {
  Master,       // th_master_tcp, when at least one receiver is configured
  Readers,      // th_reader, started once per reader index
  Sbs1Emulation,    // th_basestation (the SBS-1 emulation feed)
  BaseStationFeed,  // th_socket_server on the BaseStation text feed
  BeastOutFeed,     // th_socket_server on the Beast output feed
  Mlat,         // mlat_thread_main
  GpsOnly,      // mlat_thread_gps_only, when MLAT did not start
  Feed,         // th_network_client_feed
  RawFeed,      // th_socket_server on the raw feed
  Stats,        // stats_thread (started by the feed; only told to stop)
  Http,         // the web server (started by the set-up; stopped here)
  Files,        // stop only: closes raw capture, debug stream, JSON and statistics files
  Count
};

struct WorkerSlot {
  const char* name;
  std::function<bool(int index)> start;  // true when a thread was started
  std::function<void()> stop;            // stops (and joins) what start began
  int started = 0;                       // threads started (reader count for Readers)
};

WorkerSlot& worker(WorkerId id);
void setWorker(WorkerId id, std::function<bool(int index)> start, std::function<void()> stop);
// Tests: empty every slot and hook.
void resetWorkers();

// The order of start-up, before and after the initial clock synchronisation.
inline constexpr WorkerId kStartBeforeSync[] = {WorkerId::Master, WorkerId::Readers,
                                                WorkerId::Sbs1Emulation, WorkerId::BaseStationFeed,
                                                WorkerId::BeastOutFeed, WorkerId::Mlat, WorkerId::GpsOnly};
inline constexpr WorkerId kStartAfterSync[] = {WorkerId::Feed, WorkerId::RawFeed};
// The order of shutdown. The BaseStation text feed server and the MLAT/GPS
// thread come last: their stop functions, if any, only ask them to end.
inline constexpr WorkerId kStopOrder[] = {WorkerId::Sbs1Emulation, WorkerId::Stats,
                                          WorkerId::Readers,     WorkerId::Master,
                                          WorkerId::Feed,        WorkerId::Http,
                                          WorkerId::RawFeed,   WorkerId::BeastOutFeed,
                                          WorkerId::Files,
                                          WorkerId::BaseStationFeed,    WorkerId::Mlat,
                                          WorkerId::GpsOnly};

// Settings of the output filter (log capture) worked out by start-up.
using LogCaptureSettings = LogSettings;

// Other hooks start-up and the signal actions call. Each may be empty.
struct StationHooks {
  // Starts the output filter.
  std::function<void(const LogCaptureSettings&)> startLogCapture;
  // Hands out what is still captured and puts the standard streams back;
  // called when the process ends or re-executes itself.
  std::function<void()> stopLogCapture;
  // Chooses the DNS mode: "ping" as the dns-mode option, else whichever
  // resolver gives the verify host its known answer; prints the "DNS mode"
  // line.
  std::function<void(const std::string& verifyHost, const std::string& dnsModeOption)> chooseDnsMode;
  // Runs the sign-up wizard (reconfigure = false) or the reconfigure one.
  std::function<int(const char* argv0, bool reconfigure)> runWizard;
  // Installs the corrected clock as the feed modules' clock.
  std::function<void()> installFeedClock;
  // The receiver and service set-up: 0 on success.
  std::function<int()> runSetup;
  // Once everything before the workers is settled (set-up, debug stream,
  // monitor), right before the first worker starts.
  std::function<void()> beforeWorkers;
  // The master thread's output mode.
  std::function<uint32_t()> outputMode;
  std::function<void(uint32_t)> setOutputMode;
  // The message ring's length and whether it is full.
  std::function<void(uint32_t& length, bool& full)> ringStatus;
  // SIGUSR1: takes (copies and zeroes) the 32 DF counters; then the owner of
  // the raw capture and statistics files flushes them and writes the counters.
  std::function<void(uint32_t out[32])> takeDfCounters;
  std::function<void(const uint32_t counters[32])> onDfStatistics;
  // SIGUSR2: prints the aircraft map sizes to standard error.
  std::function<void()> printMapSizes;
};

StationHooks& stationHooks();

}  // namespace zf
