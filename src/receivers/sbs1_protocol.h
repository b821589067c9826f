// The SBS-1 link's side of the SBS-1 binary packets (framing and CRC in
// wire/sbs1_packet.h): limits, the start command and the record check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/sbs1_packet.h"
#include "decoder/mode_s_frame.h"

namespace zf {

// The largest payload a packet may carry.
constexpr size_t kSbs1MaxPayload = 200;
// The command builder's output buffer.
constexpr size_t kSbs1CommandBufferSize = 1024;

// The start command sent after Start and again before Close.
constexpr uint8_t kSbs1StartCommandType = 0x37;
constexpr uint8_t kSbs1StartCommandPayload[8] = {0x01, 0, 0, 0, 0, 0, 0, 0};

// The reader's CRC filter: a record passes when it is long enough, has a
// payload, and the CRC of type and payload equals the received checksum.
bool sbs1RecordCrcOk(const ModeSFrame& record);

// Fills `record` with the start command (type 0x37, payload 01 00 .. 00).
void makeSbs1StartCommand(ModeSFrame& record);

}  // namespace zf
