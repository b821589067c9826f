#include "frame/wiring.h"

#include <cstdio>

#include "common/resolver.h"
#include "decoder/master_output.h"
#include "decoder/message_ring.h"
#include "frame/process.h"
#include "frame/setup.h"
#include "frame/workers.h"
#include "timesync/install.h"

namespace zf {
namespace {

constexpr int kDfCounters = 32;

int runSetup() {
  StationSetup& s = stationSetup();
  int rc = receiverAndServiceSetup(s, SetupEnv::system());
  if (rc != 0) return rc;
  process().readerCount = s.readerCount;
  process().mlatEnabled = s.mlatEnabled;
  process().resyncIntervalS = s.resyncIntervalS;
  zf::setOutputMode(s.outputMode);
  // The master counts downlink formats only when there is a file for them.
  zf::setDfCountingEnabled(s.statsFile != nullptr);
  return 0;
}

// SIGUSR1: the counters go to the start of the statistics file.
void writeDfCounters(const uint32_t counters[kDfCounters]) {
  FILE* f = stationSetup().statsFile;
  if (f == nullptr) return;
  if (std::fseek(f, 0, SEEK_SET) == 0) std::fwrite(counters, sizeof(uint32_t), kDfCounters, f);
  std::fflush(f);
}

void closeFiles() {
  StationSetup& s = stationSetup();
  for (FILE** f : {&s.jsonFile, &s.statsFile}) {
    if (*f != nullptr) {
      std::fclose(*f);
      *f = nullptr;
    }
  }
}

}  // namespace

// Each piece is wired here as it joins the station; a slot left empty is
// skipped by start-up and shutdown.
void wireStation() {
  StationHooks& h = stationHooks();
  h.runSetup = runSetup;
  h.outputMode = [] { return zf::outputMode(); };
  h.setOutputMode = [](uint32_t m) { zf::setOutputMode(m); };
  h.ringStatus = [](uint32_t& length, bool& full) {
    length = messageRing().count();
    full = messageRing().full();
  };
  h.takeDfCounters = [](uint32_t out[kDfCounters]) { zf::takeDfCounters(out); };
  h.onDfStatistics = writeDfCounters;
  h.resolveHost = [](const std::string& host, bool pingOnly) {
    return addressText(pingOnly ? resolveByPing(host) : resolveHostWithMode(host, 0));
  };
  h.setDnsMode = [](int mode) { zf::setDnsMode(uint8_t(mode)); };
  setWorker(WorkerId::Files, nullptr, closeFiles);
  // The time keeper reads its settings at the first synchronisation.
  timesync::install();
}

}  // namespace zf
