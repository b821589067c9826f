// Arbitrary bytes through the head reader (in chunks: the first byte of
// each chunk gives its length) and the parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "web/http_request.h"

using zf::web::HeadReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HeadReader reader;
  size_t i = 0;
  while (i < size && reader.state() == HeadReader::State::Reading) {
    size_t chunk = 1 + data[i++] % 64;
    if (chunk > size - i) chunk = size - i;
    size_t room = reader.room();
    if (chunk > room) chunk = room;
    std::memcpy(reader.writePointer(), data + i, chunk);
    reader.commit(chunk);
    i += chunk;
  }
  std::string_view text = reader.text();
  if (text.size() >= zf::web::kRequestBufferBytes) std::abort();
  if (text.data()[text.size()] != '\0') std::abort();
  (void)reader.hasRequestLine();

  zf::web::Request req;
  if (zf::web::parseRequest(text, req) == zf::web::ParseResult::Ok) {
    if (req.params.size() > zf::web::kMaxParameters) std::abort();
    if (req.query.size() > zf::web::kMaxQueryBytes) std::abort();
    (void)req.header("Origin");
    (void)req.param("token");
    (void)zf::web::contentTypeFor(req.path);
    if (auto o = req.header("Referer")) (void)zf::web::urlAuthority(*o);
    (void)zf::web::normalisedHost(req.host);
    // A host name that passes is an IP literal or one of the names.
    static const std::vector<std::string> kNames = {"localhost", "zelt-pi.local"};
    if (zf::web::hostAllowed(req.host, kNames)) {
      std::optional<std::string> name = zf::web::hostNamePart(req.host);
      if (!name || name->empty()) std::abort();
    }
  }
  // The raw bytes as a query and as a URL too.
  std::string_view all(reinterpret_cast<const char*>(data), size);
  if (zf::web::decodeQuery(all.substr(0, 4096)).size() > zf::web::kMaxParameters) std::abort();
  (void)zf::web::urlAuthority(all.substr(0, 512));
  (void)zf::web::hostAllowed(all.substr(0, 300), {});
  return 0;
}
