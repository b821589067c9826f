#include "feed/http_sink.h"

#include "common/http_client.h"

namespace zf {

int postToHttpSink(const std::string& host, uint16_t port, const std::string& path, const std::string&,
                   const std::vector<uint8_t>& body) {
  // The client sends application/binary, the only type the sink takes. A
  // refused post (any status but 200, an answer cut short) is a failure.
  const HttpPostResult r = httpPost(host, port, path, body.data(), uint32_t(body.size()));
  return r.accepted() ? 0 : -1;
}

}  // namespace zf
