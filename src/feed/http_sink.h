// The HTTP data sink of the feed's HTTP mode: one POST of a packet batch
// through the station's HTTP client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zf {

// POSTs body to host:port/path. 0 when the sink answered 200 (the answer is
// read whole and not interpreted), -1 when the request failed or the sink
// refused it (any other status, an answer cut short).
int postToHttpSink(const std::string& host, uint16_t port, const std::string& path,
                   const std::string& contentType, const std::vector<uint8_t>& body);

}  // namespace zf
