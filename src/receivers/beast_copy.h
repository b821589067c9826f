// The Beast frame of a frame the reader delivered, for the Beast output
// feed: what the receiver sent, in Mode-S Beast binary form.
#pragma once

#include <cstdint>

#include "decoder/mode_s_frame.h"

namespace zf {

// A record of a source without Beast frames (an SBS-1 receiver, a record
// replay) as one escaped Beast frame with a zero timestamp and signal byte.
// The record carries the aircraft address where the message had its
// address/parity field (DF 0, 4, 5, 16, 20, 21, 24) and no parity on DF 11;
// both are put back as the aircraft sent them (DF 11 with interrogator
// code 0). Its length, 0 for a record that holds no Mode S message or when
// capacity is below kBeastFrameMax.
uint32_t recordAsBeastFrame(const ModeSFrame& record, uint8_t* out, uint32_t capacity);

}  // namespace zf
