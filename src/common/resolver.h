// Host-name resolution for every network client of the station.
//
// Names are resolved through the system resolver or, on devices whose
// resolver cannot be trusted, by asking the system `ping` utility which
// address it would use. The DNS mode is chosen once at start-up.
// Addresses are IPv4 in network order; INADDR_NONE (all ones) means none.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zf {

enum class DnsMode : uint8_t {
  SystemThenPing = 0,  // system resolver first, then ping
  PingOnly = 1,
};

void setDnsMode(DnsMode mode);
DnsMode dnsMode();

// An IPv4 literal is used as it stands. Otherwise, in mode 0, the system
// resolver is asked (a host with several addresses yields a random one of
// them, so successive connections spread over them); when that gives
// nothing, or in mode 1, the name is resolved by ping.
uint32_t resolveHost(const std::string& host);
// The same with an explicit mode instead of the process-wide one.
uint32_t resolveHostWithMode(const std::string& host, DnsMode mode);

// Runs `ping -c 1 -- host` (no shell; the name is one argument) and reads
// the address from the first line of its output. Names holding anything but
// letters, digits, dots and hyphens, and names beginning with '-', are
// refused (INADDR_NONE) without running anything.
uint32_t resolveByPing(const std::string& host);

// Dotted text of an address ("" for INADDR_NONE).
std::string addressText(uint32_t address);

// True when the name may be handed to ping.
bool isPingableHostName(const std::string& host);
// The address in a first line of ping output: "PING name (a.b.c.d) ...".
// INADDR_NONE when the line does not have that form.
uint32_t parsePingLine(const std::string& line);

// Start-up choice of the DNS mode. dnsModeOption "ping" selects ping only;
// otherwise verifyHost (set up on the service side to resolve to 8.8.8.8)
// is resolved both ways and the mode that gives the right answer wins.
// Prints the "DNS mode" line, sets the mode and returns it.
DnsMode chooseDnsMode(const std::string& verifyHost, const std::string& dnsModeOption);

// Seams for tests. The system resolver returns every IPv4 address of a
// name (network order), empty when it has none; nullptr restores the real
// one. The ping program is looked up on PATH unless a path is given ("").
using SystemResolverFn = std::function<std::vector<uint32_t>(const std::string& host)>;
void setSystemResolverForTesting(SystemResolverFn fn);
void setPingProgramForTesting(const std::string& program);

}  // namespace zf
