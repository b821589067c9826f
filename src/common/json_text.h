// Writing JSON text: every string the station puts into a JSON document goes
// through appendJsonString, so a document stays valid whatever a value holds
// (quotes, control characters, bytes that are not UTF-8).
#pragma once

#include <string>
#include <string_view>

namespace zf {

// Appends s as a JSON string literal (with its quotes). Quotes, backslashes
// and control characters are escaped; valid UTF-8 passes unchanged; a byte
// that is not part of valid UTF-8 is written as the Latin-1 character
// (\u00XX).
void appendJsonString(std::string& out, std::string_view s);
std::string jsonString(std::string_view s);

}  // namespace zf
