// Bytes per second through the receiver-link parsers into ModeSFrame records:
// the Beast binary and AVR text parsers (and the SBS-1 parser for
// comparison), fed through the input ring the way FillInput feeds them, and
// the Beast parser reading a recording through its descriptor.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "receivers/beast.h"
#include "receivers/sbs1.h"
#include "receivers/sbs1_protocol.h"

namespace {

// A traffic mix: 60 % long squitters, 40 % short replies, with timestamps
// that now and then hold an escape byte. Every squitter carries its right
// parity: the links refuse the others.
const char* const kMessages[] = {
    "8D4840D6202CC371C32CE0576098", "8f4d2023587f345e35837e2218b2",
    "a0200eb02004d0f4cb18200ba365", "5d4d20237a55a6",
    "20000f1f684a6c",               "8D4840D658C382D690C8AC510563",
    "02e60eba41a90a",               "8D4840D699155698A0040F68D222",
    "280010248c796b",               "8D40621D58C382D690C8AC2863A7",
};

// Two digits make one byte, in either case, so 28 digits give 14 bytes. An odd last digit is
// dropped, and text that is not hex makes stoul throw.
std::vector<uint8_t> hexBytes(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Generates whole frames until at least the wanted size is reached, so the data never ends inside
// a frame and can be replayed back to back. The fixed seed gives the same stream on every run.
std::vector<uint8_t> beastTraffic(size_t bytes, size_t* frames) {
  std::mt19937 rng(42);
  std::vector<uint8_t> out;
  *frames = 0;
  uint64_t ts = 0x123456789AULL;
  while (out.size() < bytes) {
    auto m = hexBytes(kMessages[rng() % 10]);
    ts += 1 + rng() % 30000;
    out.push_back(0x1A);
    // The type character tells the parser the message length: '2' for 7 bytes, '3' for 14.
    out.push_back(m.size() == 7 ? '2' : '3');
    std::vector<uint8_t> body;
    // The low 48 bits of the timestamp, high byte first, followed by one random signal byte and
    // the message.
    for (int i = 5; i >= 0; --i) body.push_back(uint8_t(ts >> (8 * i)));
    body.push_back(uint8_t(rng()));
    body.insert(body.end(), m.begin(), m.end());
    for (uint8_t b : body) {
      out.push_back(b);
      // An escape byte inside the body is doubled, so that the parser does not take it for the
      // start of a frame. The leading 0x1A and the type stay outside this loop and go out once. A
      // long frame thus takes 2 + 6 + 1 + 14 = 23 bytes plus one for each 0x1A in its body.
      if (b == 0x1A) out.push_back(b);
    }
    ++*frames;
  }
  return out;
}

// AVR text without timestamps: a long message takes 1 + 28 + 2 = 31 bytes, a short one 17. With
// one random draw per frame and the same seed, the messages come in the same order as in
// sbs1Traffic.
std::vector<uint8_t> avrTraffic(size_t bytes, size_t* frames) {
  std::mt19937 rng(42);
  std::string out;
  *frames = 0;
  while (out.size() < bytes) {
    out += '*';
    out += kMessages[rng() % 10];
    out += ";\n";
    ++*frames;
  }
  return std::vector<uint8_t>(out.begin(), out.end());
}

std::vector<uint8_t> sbs1Traffic(size_t bytes, size_t* frames) {
  std::mt19937 rng(42);
  std::vector<uint8_t> out;
  *frames = 0;
  while (out.size() < bytes) {
    auto m = hexBytes(kMessages[rng() % 10]);
    // Four zero bytes precede the message, which makes the payload 11 or 18 bytes long.
    std::vector<uint8_t> payload(4, 0);
    payload.insert(payload.end(), m.begin(), m.end());
    uint8_t pkt[zf::kSbs1CommandBufferSize];
    size_t n = zf::buildSbs1Packet(m.size() == 7 ? 7 : 1, payload.data(), payload.size(), pkt, sizeof(pkt));
    out.insert(out.end(), pkt, pkt + n);
    ++*frames;
  }
  return out;
}

// Feeds `data` through the ring in 512-byte fills, as FillInput does.
template <typename Link>
size_t runThroughRing(Link& link, const std::vector<uint8_t>& data) {
  zf::ModeSFrame f;
  f.clear();
  size_t records = 0;
  size_t off = 0;
  while (off < data.size()) {
    size_t n = data.size() - off;
    if (n > 512) n = 512;
    // The loop below empties the ring before the next fill. A frame cut by the 512-byte boundary
    // is completed by the fill after it, so the link has to keep its state between calls.
    link.Input().put(data.data() + off, n);
    off += n;
    int r;
    while ((r = link.ReadFrame(&f, 1)) >= 0) records += r == 0;
  }
  // Only results of 0 count as records; other non-negative results just keep the loop going, and a
  // negative one means that more input is needed.
  return records;
}

void BM_BeastParser(benchmark::State& state) {
  size_t frames = 0;
  auto data = beastTraffic(1 << 20, &frames);
  zf::cSBS1Beast link("");
  link.SetSourceMode(zf::BeastSourceMode::Beast);
  // With forward:1 an empty callback is installed, so the two runs differ by the cost of calling
  // it.
  if (state.range(0)) link.SetCallbacks([](const uint8_t*, uint32_t) {}, nullptr);
  size_t records = 0;
  for (auto _ : state) records += runThroughRing(link, data);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
  state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
  // Frames generated, times the passes made, less the records returned: 0 when each frame came out
  // as a record.
  state.counters["lost"] = double(frames * state.iterations() - records);
}
BENCHMARK(BM_BeastParser)->Arg(0)->Arg(1)->ArgName("forward");

void BM_AvrParser(benchmark::State& state) {
  size_t frames = 0;
  auto data = avrTraffic(1 << 20, &frames);
  zf::cSBS1Beast link("");
  link.SetSourceMode(zf::BeastSourceMode::Avr);
  size_t records = 0;
  for (auto _ : state) records += runThroughRing(link, data);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
  state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
  state.counters["lost"] = double(frames * state.iterations() - records);
}
BENCHMARK(BM_AvrParser);

void BM_Sbs1Parser(benchmark::State& state) {
  size_t frames = 0;
  auto data = sbs1Traffic(1 << 20, &frames);
  zf::cSBS1 link;
  link.SetResync(true);
  // The link is set up and started once, outside the timed loop, and then kept for all passes.
  link.Start();
  size_t records = 0;
  for (auto _ : state) records += runThroughRing(link, data);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
  state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sbs1Parser);

// The whole path of a recording: Open, 512-byte reads, parse, end of file.
void BM_BeastFile(benchmark::State& state) {
  size_t frames = 0;
  auto data = beastTraffic(4 << 20, &frames);
  // A file in memory, so no disk is involved. A short write counts as a failure too.
  int fd = memfd_create("beast-bench", MFD_CLOEXEC);
  if (fd < 0 || write(fd, data.data(), data.size()) != ssize_t(data.size())) {
    state.SkipWithError("memfd");
    return;
  }
  // Opening this path gives a new file description that starts at offset 0, although the write
  // left fd at the end of the data. Each pass therefore reads the whole recording, and fd must
  // stay open until the last one is done.
  std::string source = "file:///proc/self/fd/" + std::to_string(fd);
  zf::cSBS1Beast link("");
  zf::ModeSFrame f;
  f.clear();
  size_t records = 0;
  for (auto _ : state) {
    if (link.Open(source.c_str()) != 0) {
      state.SkipWithError("open");
      break;
    }
    int r;
    while ((r = link.ReadFrame(&f, 1)) >= 0) records += r == 0;
    // Closed after each pass, so that the next one pays for its own Open.
    link.Close();
  }
  close(fd);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
  state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BeastFile);

}  // namespace

BENCHMARK_MAIN();
