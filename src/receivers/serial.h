// Serial lines of the receivers: raw mode through termios, rates up to
// 3000000 baud.
#pragma once

#include <cstdint>
#include <termios.h>

namespace zf {

// The termios constant of a rate, or B0 when the rate is not one we use.
speed_t serialSpeed(uint32_t baud);

// The AVR line rate given by a source parameter: 9600, 19200, 57600, 115200,
// 230400, 921600 or 3000000; anything else (or nothing) gives 115200.
uint32_t avrBaudRate(const char* parameter);

// Opens an SBS-1 / SBS-3 USB line: exclusive, blocking, raw, 8 data bits,
// reads return after 0.2 s without data. 3000000 baud for an SBS-3, else
// 921600. Returns the descriptor (close-on-exec) or -1.
int openSbs1Serial(const char* path, bool sbs3);

// Opens a Beast or AVR line: non-blocking, raw, 8 data bits, RTS/CTS flow
// control, both queues flushed. Returns the descriptor (close-on-exec) or -1.
int openBeastSerial(const char* path, uint32_t baud);

}  // namespace zf
