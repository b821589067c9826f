// The settings each subsystem is handed, read from the option store. Only
// the process frame reads options; every subsystem gets a plain struct.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "decoder/cpr.h"
#include "decoder/master.h"
#include "frame/setup.h"
#include "outputs/local_feeds.h"
#include "receivers/reader.h"
#include "timesync/time_sync.h"

namespace zf {

// lpmap, lpmap-file, receiver-lat/-lon/-alt.
MasterSettings masterSettingsFromOptions();
// The owner's receiver position (receiver-lat/-lon/-alt) when both
// coordinates are given and usable; invalid says they were given but not.
std::optional<ReceiverPosition> receiverPositionFromOptions(bool* invalid = nullptr);

// The reader's options (filters, play-once, real-time, wait-for-config, the
// FPGA rule, the GPS clock, the decoder library's ppm and gain) with the
// slot's raw feed and raw capture switches.
ReaderOptions readerOptionsFromOptions(const ReaderSettings& slot);

// The set-up decides which feeds run on which ports; the options add the
// capture directory and file count and the mlat prefix.
LocalFeedSettings localFeedSettingsFromOptions(const StationSetup& setup, FILE* debugStream);

// The NTP servers by region (ntp-host-1 .. ntp-host-6), the service's time
// server and the resynchronisation interval.
timesync::TimeSyncSettings timeSyncSettingsFromOptions(uint32_t resyncIntervalS);
std::vector<std::string> ntpServersFromOptions();
uint16_t timeServerPortFromOptions();

}  // namespace zf
