/*
 * Builds the request paths for the self-service and reads its JSON replies. The request functions
 * only compose text; HttpSelfService::get() sends such a path, and parseServiceReply() sorts the
 * body into a kind and optional texts. Values typed by the user are percent-encoded, and reply
 * texts meant for display pass through terminalText().
 */
#include "wizard/self_service.h"

#include <algorithm>
#include <cstdio>

#include "common/http_client.h"
#include "common/json.h"

namespace zf::wizard {
namespace {

constexpr const char* kSuccess = "success";
constexpr size_t kNumberRoom = 64;

std::string coordinates(const Location& where) {
  char buf[kNumberRoom * 3];
  // Four decimals, so a latitude of 48.13743 is sent as 48.1374.
  std::snprintf(buf, sizeof buf, "latitude=%.4f&longitude=%.4f&altitude=%d", double(where.latitude),
                double(where.longitude), where.altitude);
  return buf;
}

std::string place(const Location& where) {
  // An airport code takes precedence; the coordinates are then not sent at all.
  if (!where.airportCode.empty()) return "code=" + percentEncode(where.airportCode);
  return coordinates(where);
}

// The scalar text of a member; containers and missing members have none.
bool scalarText(const cjsonnode& node, std::string& out) {
  if (node.kind() != cjsonnode::kScalar || node.text() == nullptr) return false;
  out = std::string(node.textView());
  return true;
}

}  // namespace

std::string keyCheckRequest(const std::string& key, const std::string& email) {
  return std::string(kSelfServicePath) + "?action=check&skey=" + percentEncode(key) +
         "&email=" + percentEncode(email);
}

std::string locationCheckRequest(const Location& where, const std::string& email) {
  return std::string(kSelfServicePath) + "?action=verify&" + place(where) +
         "&email=" + percentEncode(email);
}

std::string registrationRequest(bool update, const Location& where, const std::string& email,
                                unsigned receiverChoice, const std::string& key) {
  std::string q = std::string(kSelfServicePath) + "?action=" + (update ? "update" : "register") +
                  "&" + place(where) + "&email=" + percentEncode(email) +
                  "&rx=" + std::to_string(receiverChoice);
  // Without a key the parameter is left out rather than sent empty.
  if (!key.empty()) q += "&skey=" + percentEncode(key);
  return q;
}

std::string terminalText(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxShownText));
  // Cuts to kMaxShownText bytes before replacing anything, so a long reply cannot flood the
  // screen.
  for (char c : text.substr(0, kMaxShownText)) {
    unsigned char u = static_cast<unsigned char>(c);
    // Control bytes could steer the terminal, so an escape (27) becomes '?'. Line feed, tab and
    // bytes from 128 up pass unchanged, which keeps UTF-8 letters intact.
    out.push_back((u < 32 && c != '\n' && c != '\t') || u == 127 ? '?' : c);
  }
  return out;
}

ServiceReply parseServiceReply(std::string_view body) {
  ServiceReply r;
  // An empty body returns the reply with its default kind, distinct from the Unparsable path
  // below.
  if (body.empty()) return r;
  cjson doc;
  if (!doc.parse(body) || doc.kind() != cjsonnode::kObject) {
    r.kind = ServiceReply::Kind::Unparsable;
    return r;
  }
  // Only a scalar equal to "success" counts; a missing result or another text means Refused.
  r.kind = doc.find("result").kind() == cjsonnode::kScalar && doc.find("result").textIs(kSuccess)
               ? ServiceReply::Kind::Success
               : ServiceReply::Kind::Refused;
  std::string text;
  if (scalarText(doc.find("info"), text)) {
    r.hasInfo = true;
    r.info = terminalText(text);
  }
  if (scalarText(doc.find("skey"), text)) {
    r.hasKey = true;
    // Kept exactly as received, unlike the info text: cutting or replacing characters would change
    // the key.
    r.key = text;
  }
  const cjsonnode& apt = doc.find("apt");
  if (apt.kind() == cjsonnode::kObject && scalarText(apt.find("summary"), text)) {
    r.aptSummary = terminalText(text);
  }
  return r;
}

std::string HttpSelfService::get(const std::string& pathAndQuery) {
  return httpGet("http://" + host_ + pathAndQuery, port_);
}

}  // namespace zf::wizard
