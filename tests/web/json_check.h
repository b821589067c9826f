// A strict JSON syntax check for the tests (RFC 8259: one value, UTF-8).
#pragma once

#include <cstdint>
#include <string_view>

namespace zf::web::test {

// Checks text by recursive descent without building a value. valid() creates a checker and calls
// value(), which picks a method by the next character; object() and array() call value() again for
// their contents. All share the position i_, which moves forward past what was accepted, and a
// false return ends the whole check.
class JsonCheck {
 public:
  static bool valid(std::string_view text) {
    JsonCheck c(text);
    c.ws();
    if (!c.value(0)) return false;
    c.ws();
    // Anything left after the one value, such as the second 1 in "1 1", makes the text invalid.
    return c.i_ == text.size();
  }

 private:
  explicit JsonCheck(std::string_view t) : t_(t) {}
  bool more() const { return i_ < t_.size(); }
  // The '\0' at the end lets callers compare without a bounds check. A real NUL byte looks the
  // same, so string() loops on more() instead.
  char peek() const { return more() ? t_[i_] : '\0'; }
  void ws() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }
  bool lit(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool value(int depth) {
    // The outermost value has depth 0 and the deepest accepted 64; the limit keeps hostile nesting
    // from exhausting the stack.
    if (depth > 64) return false;
    switch (peek()) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string();
      case 't': return lit("true");
      case 'f': return lit("false");
      case 'n': return lit("null");
      default: return number();
    }
  }
  bool object(int depth) {
    ++i_;
    ws();
    if (peek() == '}') return ++i_, true;
    for (;;) {
      ws();
      // Also reached after a comma, so {"a":1,} fails here because '}' isn't a quote. Repeated
      // keys are accepted.
      if (peek() != '"' || !string()) return false;
      ws();
      if (peek() != ':') return false;
      ++i_;
      ws();
      if (!value(depth + 1)) return false;
      ws();
      if (peek() == ',') { ++i_; continue; }
      if (peek() == '}') return ++i_, true;
      return false;
    }
  }
  bool array(int depth) {
    ++i_;
    ws();
    if (peek() == ']') return ++i_, true;
    for (;;) {
      ws();
      // In [1,] this call sees ']', which falls through to number() and fails.
      if (!value(depth + 1)) return false;
      ws();
      if (peek() == ',') { ++i_; continue; }
      if (peek() == ']') return ++i_, true;
      return false;
    }
  }
  bool string() {
    ++i_;
    while (more()) {
      // Unsigned, because with a signed char every byte from 0x80 up would be negative and be
      // taken for a control character.
      uint8_t c = uint8_t(t_[i_]);
      if (c == '"') return ++i_, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        ++i_;
        char e = peek();
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            // i_ stands on the 'u', so the four digits are at i_ + 1 to i_ + 4, and the step of 5
            // below passes the 'u' and all of them.
            char h = i_ + k < t_.size() ? t_[i_ + k] : '\0';
            if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) return false;
          }
          i_ += 5;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos || !more()) return false;
        ++i_;
        continue;
      }
      if (c >= 0x80) {
        // The lead byte gives the sequence length: 0xC3 means 2. Stray continuation bytes, 0xC0,
        // 0xC1 and anything above 0xF4 give 0 and fail.
        size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
        if (n == 0 || i_ + n > t_.size()) return false;
        for (size_t k = 1; k < n; ++k) {
          if ((uint8_t(t_[i_ + k]) & 0xC0) != 0x80) return false;
        }
        i_ += n;
        continue;
      }
      ++i_;
    }
    return false;
  }
  bool number() {
    size_t start = i_;
    if (peek() == '-') ++i_;
    // A leading 0 stands alone: for "01" only the 0 is consumed, and the caller then rejects the
    // 1.
    if (peek() == '0') {
      ++i_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++i_;
    } else {
      return false;
    }
    if (peek() == '.') {
      ++i_;
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++i_;
    }
    return i_ > start;
  }

  // A view only; the caller's text must stay alive during valid().
  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace zf::web::test
