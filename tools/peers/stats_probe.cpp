// A command-line client of the statistics collector and upload, for the
// end-to-end tests against the fake service: it feeds known aircraft
// records into a collector, posts the closed collection's document to
// host:port, and prints what it sent as one JSON object.
//
//   zf_stats_probe --port N [--host 127.0.0.1] [--aircraft A] [--steps S]
//                  [--step-units U] [--station TEXT] [--time T]
//                  [--without-position M] [--aged-out 1]
//
// Aircraft a (1..A) starts at latitude units 1 and longitude a*100 units
// and moves U latitude units per step (S records each, interleaved), at
// 10000 ft. M more aircraft (keys 1001..) send S records each without a
// position (the record's no-position bit, 0/0), as Mode S-only aircraft do;
// with --aged-out 1 every moving aircraft ends with one more record whose
// position aged out (no-position bit set, the position moved far away). Output: {"delivered": bool, "bytes": n, "time": T, "entries":
// {"<key>": {"reports": r, "last": [lat, lon, alt], "track": [[...], ...]}}}
// where entries lists what the document holds (a cut entry with the
// positions that fit).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stats/collector.h"
#include "stats/upload.h"

namespace {

using namespace zf::stats;

constexpr double kLatUnit = 180.0 / 65536.0;
constexpr double kLonUnit = 360.0 / 65536.0;
constexpr int kAltitudeField = 2000 + 10000;

void record(uint8_t* r, uint32_t address, float lat, float lon, bool noPosition = false) {
  std::memset(r, 0, kFeedRecordBytes);
  if (noPosition) r[kRecordStateOffset] = kRecordNoPosition;
  uint32_t word = address << 8;
  for (int i = 0; i < 4; ++i) r[i] = uint8_t(word >> (8 * i));
  r[4] = uint8_t(kAltitudeField);
  r[5] = uint8_t(kAltitudeField >> 8);
  std::memcpy(r + 6, &lat, 4);
  std::memcpy(r + 10, &lon, 4);
}

void printPosition(const PackedPosition& p) { std::printf("[%d, %d, %d]", p.lat, p.lon, p.alt); }

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  int aircraft = 3;
  int steps = 10;
  int stepUnits = 10;
  std::string station = "4711";
  uint32_t time = 1797600000;
  int withoutPosition = 0;
  bool agedOut = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--host") host = v;
    else if (k == "--port") port = std::atoi(v);
    else if (k == "--aircraft") aircraft = std::atoi(v);
    else if (k == "--steps") steps = std::atoi(v);
    else if (k == "--step-units") stepUnits = std::atoi(v);
    else if (k == "--station") station = v;
    else if (k == "--time") time = uint32_t(std::strtoul(v, nullptr, 10));
    else if (k == "--without-position") withoutPosition = std::atoi(v);
    else if (k == "--aged-out") agedOut = std::atoi(v) != 0;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (port <= 0 || port > 65535 || aircraft < 1 || steps < 1) {
    std::fprintf(stderr, "usage: %s --port N [--aircraft A] [--steps S] [--step-units U]\n", argv[0]);
    return 2;
  }

  Collector collector;
  uint8_t batch[kFeedRecordBytes];
  for (int s = 0; s < steps; ++s) {
    for (int a = 1; a <= aircraft; ++a) {
      record(batch, uint32_t(a), float((1 + s * stepUnits) * kLatUnit), float(a * 100 * kLonUnit));
      collector.collect(batch, 1);
    }
    for (int m = 1; m <= withoutPosition; ++m) {
      record(batch, uint32_t(1000 + m), 0.0f, 0.0f, true);
      collector.collect(batch, 1);
    }
  }
  if (agedOut) {
    for (int a = 1; a <= aircraft; ++a) {
      record(batch, uint32_t(a), float((1 + steps * stepUnits + 1000) * kLatUnit), float(a * 100 * kLonUnit), true);
      collector.collect(batch, 1);
    }
  }
  const Collection& closed = collector.take();
  std::vector<uint8_t> doc = buildDocument(closed, time);
  std::string query = uploadQuery(kStatsPath, station, classLetterFor(station), time, doc);
  bool delivered = postDocument(host, uint16_t(port), query, doc);

  // What the document holds, read back from it.
  std::printf("{\"delivered\": %s, \"bytes\": %zu, \"time\": %u, \"pool_used\": %zu, \"entries\": {",
              delivered ? "true" : "false", doc.size(), time, closed.nodesUsed());
  size_t at = kDocumentHeaderBytes;
  uint32_t count = uint32_t(doc[12]) | uint32_t(doc[13]) << 8 | uint32_t(doc[14]) << 16 | uint32_t(doc[15]) << 24;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key = uint32_t(doc[at]) | uint32_t(doc[at + 1]) << 8 | uint32_t(doc[at + 2]) << 16 |
                   uint32_t(doc[at + 3]) << 24;
    const Collection::Entry& e = closed.entries().at(key);
    uint16_t stored = uint16_t(doc[at + 6] | doc[at + 7] << 8);
    std::printf("%s\"%u\": {\"reports\": %u, \"stored_in_pool\": %u, \"last\": ", i ? ", " : "", key,
                unsigned(e.reports), unsigned(e.stored));
    printPosition(e.last);
    std::printf(", \"track\": [");
    std::vector<PackedPosition> track = closed.track(e);
    for (uint16_t k = 0; k < stored; ++k) {
      if (k) std::printf(", ");
      printPosition(track[k]);
    }
    std::printf("]}");
    at += kEntryHeadBytes + size_t(stored) * kPackedBytes;
  }
  std::printf("}}\n");
  return delivered ? 0 : 1;
}
