// The service's self-service requests (key check, location check,
// registration and update) and their answers, as the wizard uses them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wizard/wizard.h"

namespace zf::wizard {

inline constexpr const char* kSelfServicePath = "/self-service.php";
inline constexpr const char* kForgottenKeyPath = "/forgotten_key.php";

// Where the antenna is: an airport code, or coordinates.
struct Location {
  std::string airportCode;  // upper case; empty: the coordinates count
  float latitude = 0;
  float longitude = 0;
  int altitude = 0;  // feet
};

// Paths with their queries. Every text value is percent-encoded, so a '+'
// in an e-mail address survives and an '&' cannot split the query.
std::string keyCheckRequest(const std::string& key, const std::string& email);
std::string locationCheckRequest(const Location& where, const std::string& email);
// action "update" (a verified key is attached) or "register"; key may be "".
std::string registrationRequest(bool update, const Location& where, const std::string& email,
                                unsigned receiverChoice, const std::string& key);

// An answer of the service, read from its JSON text.
struct ServiceReply {
  enum class Kind {
    None,        // no answer, or an empty one
    Unparsable,  // not a JSON object
    Refused,     // "result" is not "success"
    Success,
  };
  Kind kind = Kind::None;
  bool hasInfo = false;
  std::string info;        // "info", made fit for the terminal
  bool hasKey = false;
  std::string key;         // "skey" as sent
  std::string aptSummary;  // "summary" of "apt", made fit for the terminal
};

ServiceReply parseServiceReply(std::string_view body);

// A text from the service as it may be shown on a terminal: control
// characters (but line feeds and tabs) become '?', and it is cut at
// kMaxShownText characters.
inline constexpr size_t kMaxShownText = 2000;
std::string terminalText(std::string_view text);

// The real endpoint: GETs on `host` at `port` through the HTTP client.
class HttpSelfService : public SelfService {
 public:
  HttpSelfService(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}
  std::string get(const std::string& pathAndQuery) override;

 private:
  std::string host_;
  uint16_t port_;
};

}  // namespace zf::wizard
