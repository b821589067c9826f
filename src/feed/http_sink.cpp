#include "feed/http_sink.h"

#include "common/http_client.h"

namespace zf {
namespace {

constexpr int kSinkConnectTimeoutSeconds = 10;
constexpr size_t kAnswerChunk = 1024;
constexpr int kBodyComplete = 2;
constexpr int kBodyMore = 0;

}  // namespace

int postToHttpSink(const std::string& host, uint16_t port, const std::string& path, const std::string&,
                   const std::vector<uint8_t>& body) {
  nPP::cHTTPReader reader;
  if (reader.descriptor() < 0) return -1;
  if (reader.request(host.c_str(), path.c_str(), nullptr, body.data(), uint32_t(body.size()), port,
                     kSinkConnectTimeoutSeconds) != 0)
    return -1;
  char answer[kAnswerChunk];
  int r;
  do {
    r = reader.readBody(answer, sizeof answer);
  } while (r == kBodyMore);
  // A refused post is a failure, whatever the body said.
  return r == kBodyComplete && reader.statusOk() ? 0 : -1;
}

}  // namespace zf
