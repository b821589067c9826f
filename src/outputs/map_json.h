// The aircraft list in the layout map pages and other decoders' tools read
// (aircraft.json, receiver.json, as served from a decoder's data/ folder):
// built by the master thread about every second and handed to the web
// interface ("data/aircraft.json", "data/receiver.json") and, with json-dir,
// written to that directory (each file replaced as a whole, mode 0644).
//
// Only what the station knows goes in: a field the aircraft never sent is
// left out, never filled with a stand-in value.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "decoder/aircraft.h"
#include "decoder/master_output.h"

namespace zf {

inline constexpr const char* kMapAircraftFile = "aircraft.json";
inline constexpr const char* kMapReceiverFile = "receiver.json";
inline constexpr const char* kMapWebFolder = "data/";
inline constexpr int64_t kMapRefreshMicros = 1000000;
// Aircraft without a frame for longer than this are left out.
inline constexpr int64_t kMapMaxAgeMicros = 60 * 1000000LL;
// Signal levels averaged into rssi.
inline constexpr int kMapRssiFrames = 8;

// What the list keeps of an aircraft beyond its AircraftState.
struct MapAircraftExtra {
  uint64_t messages = 0;
  int64_t lastFrameMicros = 0;   // corrected UTC
  const char* type = nullptr;    // of its last extended squitter; null: none yet
  uint8_t levels[kMapRssiFrames] = {};  // signal bytes, 0: none
  uint8_t nextLevel = 0;
};

// The message type of an extended squitter ("adsb_icao", "tisb_other", ...)
// for its downlink format, control field and the aircraft's address word;
// null for other frames.
const char* mapSourceType(const ModeSFrame& frame, uint32_t address);
// 10 log10 of the mean power of the kept signal bytes (dBFS), or false when
// none was above 0.
bool mapRssi(const MapAircraftExtra& extra, double& rssi);
// One aircraft's object.
void appendMapAircraft(std::string& out, const AircraftState& a, const MapAircraftExtra& extra,
                       int64_t nowMicros);

struct MapJsonSettings {
  std::string directory;     // json-dir; "" writes no files
  bool webCopies = false;    // the web interface runs
  bool exactPosition = false;  // a web password guards the answers
  std::string version;       // receiver.json "version"
};

class MapJsonOutput : public MasterOutput {
 public:
  explicit MapJsonOutput(MapJsonSettings settings);

  void onDecoded(const ModeSFrame& frame, AircraftState& aircraft, bool decoded, uint32_t now) override;
  void onFrame(const ModeSFrame& frame) override;
  void onRemoved(AircraftState& aircraft) override;
  void onRoundEnd(const AircraftTable& table, uint32_t now, int64_t monoSeconds) override;

  // Builds both documents for the corrected time nowMicros (tests).
  std::string aircraftJson(const AircraftTable& table, int64_t nowMicros);
  std::string receiverJson() const;
  // Builds and publishes now.
  void write(const AircraftTable& table, int64_t nowMicros);
  // Publishes the documents of a station that has heard nothing yet (at
  // start, so the files are there before the first frame).
  void writeEmpty(int64_t nowMicros);
  uint64_t writes() const { return writes_; }
  uint64_t failedWrites() const { return failedWrites_; }

 private:
  void writeIfDue(const AircraftTable& table);
  void publish(const std::string& receiver);

  MapJsonSettings settings_;
  std::unordered_map<uint32_t, MapAircraftExtra> extras_;
  uint64_t messages_ = 0;
  const AircraftTable* table_ = nullptr;  // the master's, seen at the first round end
  int64_t lastWriteMono_ = INT64_MIN / 2;
  std::string buffer_;
  uint64_t writes_ = 0;
  uint64_t failedWrites_ = 0;
};

}  // namespace zf
