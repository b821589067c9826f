// Feeds arbitrary bytes to the HTTP response reader as a server would send
// them, through a socket pair, in pieces of a size the input chooses.
//
// Input: one byte that picks the receive size (0: whole buffer) and the
// body buffer size, one byte that picks how the body is read (readBody,
// readLine or readByte), then the response bytes. Every read must end
// (the peer closes after the bytes), never store past its buffer, never
// deliver more body than was received, and end in a defined status.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/http_client.h"

namespace {

constexpr size_t kMaxInput = 16384;

void checkStatus(int r) {
  if (r != 0 && r != 1 && r != 2 && r != -1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kMaxInput) return 0;
  const size_t receiveLimit = data[0] & 15;
  // At least 2: a buffer of one byte holds only the terminator.
  const size_t capacity = size_t(2) + (data[0] >> 4) * 97;
  const int how = data[1] % 3;
  data += 2;
  size -= 2;

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  // The whole response fits the socket buffer; the peer then closes, so
  // no read can wait for more.
  int buf = int(kMaxInput * 4);
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  if (size > 0 && ::send(sv[1], data, size, MSG_NOSIGNAL) != ssize_t(size)) std::abort();
  ::close(sv[1]);

  zf::nPP::cHTTPReader reader(sv[0]);
  reader.setTimeout(1, 0);
  reader.setReceiveLimitForTesting(receiveLimit);
  int r = reader.readResponseHead();
  checkStatus(r);
  if (r != 0) return 0;

  size_t total = 0;
  std::vector<char> out(capacity + 1, 'G');  // one guard byte past the buffer
  for (int rounds = 0; rounds < 100000; ++rounds) {
    size_t n = 0;
    if (how == 0) {
      r = reader.readBody(out.data(), capacity, &n);
      if (n >= capacity || out[n] != '\0') std::abort();
    } else if (how == 1) {
      r = reader.readLine(out.data(), capacity);
      n = std::strlen(out.data());
      if (n >= capacity) std::abort();
    } else {
      uint8_t b;
      r = reader.readByte(b);
      n = r == 0 ? 1 : 0;
    }
    if (out[capacity] != 'G') std::abort();
    checkStatus(r);
    total += n;
    if (total > size) std::abort();
    if (r != 0) return 0;
  }
  std::abort();  // a closed peer must end the body
}
