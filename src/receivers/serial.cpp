/*
 * Opens and configures raw serial lines, and maps numeric rates to termios constants. The two open
 * functions share one pattern: open, read the settings, change them, apply them and flush; a
 * failed step closes the descriptor and returns -1. They differ in blocking mode, read timing and
 * flow control.
 */
#include "receivers/serial.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace zf {
namespace {

constexpr uint32_t kSbs1Baud = 921600;
constexpr uint32_t kSbs3Baud = 3000000;
constexpr uint32_t kAvrDefaultBaud = 115200;
// VTIME is in tenths of a second.
constexpr cc_t kSbs1InterByteTenths = 2;   // a read returns after 0.2 s without data
constexpr cc_t kBeastInterByteTenths = 20; // 2.0 s

// Keeps errno from the failed step, which close could overwrite.
int failClose(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

}  // namespace

speed_t serialSpeed(uint32_t baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    case 3000000: return B3000000;
    default: return B0;
  }
}

uint32_t avrBaudRate(const char* parameter) {
  if (parameter == nullptr || *parameter == '\0') return kAvrDefaultBaud;
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(parameter, &end, 10);
  // Only the leading digits count, so "921600x" gives 921600; 38400 is not in the list below and
  // gives 115200.
  if (errno != 0 || end == parameter) return kAvrDefaultBaud;
  switch (v) {
    case 9600:
    case 19200:
    case 57600:
    case 115200:
    case 230400:
    case 921600:
    case 3000000:
      return uint32_t(v);
    default:
      return kAvrDefaultBaud;
  }
}

int openSbs1Serial(const char* path, bool sbs3) {
  // O_NONBLOCK keeps open from waiting for the carrier signal. It is removed below, because the
  // read timer works only on a blocking descriptor.
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (ioctl(fd, TIOCEXCL) != 0) return failClose(fd);
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return failClose(fd);
  if (tcflush(fd, TCIOFLUSH) != 0) return failClose(fd);
  termios tio;
  if (tcgetattr(fd, &tio) != 0) return failClose(fd);
  tio.c_iflag = 0;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tio.c_cflag = CS8 | CREAD | HUPCL | CLOCAL;
  tio.c_cc[VTIME] = kSbs1InterByteTenths;
  // With VMIN 0, VTIME limits the whole read: it returns as soon as a byte arrives, or gives 0
  // after 0.2 s. cSBS1::FillInput counts on that 0.
  tio.c_cc[VMIN] = 0;
  speed_t speed = serialSpeed(sbs3 ? kSbs3Baud : kSbs1Baud);
  if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) return failClose(fd);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return failClose(fd);
  if (tcflush(fd, TCIFLUSH) != 0) return failClose(fd);
  return fd;
}

int openBeastSerial(const char* path, uint32_t baud) {
  speed_t speed = serialSpeed(baud);
  // B0 would mean hang up to termios, so an unknown rate is refused before the device is opened.
  if (speed == B0) {
    errno = EINVAL;
    return -1;
  }
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  termios tio;
  if (tcgetattr(fd, &tio) != 0) return failClose(fd);
  tio.c_iflag = IGNPAR;
  tio.c_oflag = 0;
  tio.c_cflag = CS8 | CREAD | CLOCAL | CRTSCTS;
  tio.c_lflag = 0;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = kBeastInterByteTenths;
  if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) return failClose(fd);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return failClose(fd);
  if (tcflush(fd, TCIOFLUSH) != 0) return failClose(fd);
  return fd;
}

}  // namespace zf
