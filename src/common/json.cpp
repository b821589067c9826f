/*
 * Turns JSON text into a tree of cjsonnode objects by recursive descent. cjson::parse() copies the
 * text, consumes the opening bracket and hands the root to JsonParser::container(), which appends
 * children as a linked list and recurses for nested containers, directly or through value(). Each
 * parent owns its first child and each child its next sibling, so clearing the root frees the
 * whole tree. A failure at any depth returns false up to parse(), which drops what was built so
 * far.
 */
#include "common/json.h"

#include <cstring>

namespace zf {

// Has no children, so find() on it returns it again and lookups can be chained without checking
// each step.
const cjsonnode& cjsonMissing() {
  static const cjsonnode missing(cjsonnode::kMissing);
  return missing;
}

const cjsonnode& cjsonnode::find(std::string_view name) const {
  for (const cjsonnode* c = first_.get(); c != nullptr; c = c->next_.get()) {
    // With duplicate names the first one wins. hasName_ keeps unnamed array elements from matching
    // an empty name.
    if (c->hasName_ && c->name_ == name) return *c;
  }
  return cjsonMissing();
}

// Leaves kind_ and next_ untouched; parse() therefore sets the kind and the root name again after
// each call.
void cjsonnode::clear() {
  name_.clear();
  text_.clear();
  hasName_ = hasText_ = false;
  // Siblings are freed one by one: a long list must not recurse.
  std::unique_ptr<cjsonnode> c = std::move(first_);
  while (c) {
    // The rest of the list is taken out before the node is freed; otherwise its destructor would
    // free the siblings through next_, one stack level each.
    std::unique_ptr<cjsonnode> n = std::move(c->next_);
    c.reset();  // recurses only into c's children, at most kMaxDepth deep
    c = std::move(n);
  }
}

// The parser: an explicit walk over the text with one recursion per
// container level, bounded by kMaxDepth.
class JsonParser {
 public:
  // Only borrows the text, which must outlive the parser.
  JsonParser(const char* text, size_t size) : p_(text), end_(text + size) {}

  // Parses the container whose opening bracket was just consumed into node.
  bool container(cjsonnode& node, int depth) {
    // The root is depth 1, so 64 nested levels pass and the 65th fails.
    if (depth > cjson::kMaxDepth) return false;
    const bool array = node.kind_ == cjsonnode::kArray;
    const char close = array ? ']' : '}';
    const char otherClose = array ? '}' : ']';
    cjsonnode* tail = nullptr;
    bool any = false;
    for (;;) {
      skipBlanks();
      if (p_ >= end_) return false;
      const char c = *p_;
      if (c == close) {
        ++p_;
        return true;
      }
      if (c == otherClose) return false;
      if (c == ',') {
        // A comma is refused only before the first child: "[,1]" fails, while "[1,,2]" gives two
        // children and "[1,]" gives one.
        if (!any) return false;
        ++p_;
        continue;
      }
      auto child = std::make_unique<cjsonnode>();
      if (startsBare(c)) {
        // Bare values and containers without a name are allowed in arrays only; in an object each
        // child needs a name.
        if (!array || !bare(*child)) return false;
      } else if (c == '{' || c == '[') {
        if (!array) return false;
        ++p_;
        // Set before the recursion, because container() picks its closing bracket from the node's
        // kind.
        child->kind_ = c == '{' ? cjsonnode::kObject : cjsonnode::kArray;
        if (!container(*child, depth + 1)) return false;
      } else if (c == '"' || c == '\'') {
        std::string s;
        if (!quoted(s)) return false;
        skipBlanks();
        if (p_ >= end_) return false;
        // A string is known to be a name only once a colon follows; without one it is an array
        // element and must be followed by a comma or the closing bracket.
        if (*p_ == ':') {
          ++p_;
          child->name_ = std::move(s);
          child->hasName_ = true;
          if (!value(*child, depth)) return false;
        } else {
          if (!array || (*p_ != ',' && *p_ != close)) return false;
          setText(*child, std::move(s));
        }
      } else {
        return false;
      }
      any = true;
      // Taken before the move empties child; tail then lets the next child be appended without
      // walking the list.
      cjsonnode* raw = child.get();
      if (tail == nullptr) {
        node.first_ = std::move(child);
      } else {
        tail->next_ = std::move(child);
      }
      tail = raw;
    }
  }

  void skipBlanks() {
    while (p_ < end_ && static_cast<unsigned char>(*p_) >= 1 && static_cast<unsigned char>(*p_) <= 32) ++p_;
  }
  bool atEnd() const { return p_ >= end_; }
  // Reads without a bounds check, so call atEnd() first.
  char peek() const { return *p_; }
  void advance() { ++p_; }

 private:
  static bool startsBare(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 't' || c == 'f' || c == 'n';
  }
  static void setText(cjsonnode& node, std::string text) {
    node.kind_ = cjsonnode::kScalar;
    node.text_ = std::move(text);
    node.hasText_ = true;
  }
  static bool endsNumber(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= 1 && u <= 32) || c == ',' || c == ']' || c == '}';
  }

  // The value after "name:".
  bool value(cjsonnode& node, int depth) {
    skipBlanks();
    if (p_ >= end_) return false;
    const char c = *p_;
    if (c == '{' || c == '[') {
      ++p_;
      node.kind_ = c == '{' ? cjsonnode::kObject : cjsonnode::kArray;
      return container(node, depth + 1);
    }
    if (startsBare(c)) return bare(node);
    if (c == '"' || c == '\'') {
      std::string s;
      if (!quoted(s)) return false;
      setText(node, std::move(s));
      return true;
    }
    return false;
  }

  bool literal(const char* word) {
    const size_t n = std::strlen(word);
    // The length is compared first, so memcmp() cannot read past the end of the text.
    return size_t(end_ - p_) >= n && std::memcmp(p_, word, n) == 0;
  }

  bool bare(cjsonnode& node) {
    if (literal("true")) {
      p_ += 4;
      setText(node, "1");
      return true;
    }
    if (literal("false")) {
      p_ += 5;
      setText(node, "0");
      return true;
    }
    if (literal("null")) {
      p_ += 4;
      setText(node, "0");
      return true;
    }
    std::string number;
    bool dot = false, x = false;
    while (p_ < end_) {
      const char c = *p_;
      bool take = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == 'e';
      // Admits one dot, and none after an x. Otherwise the characters are collected as written, so
      // "1.5e+3" is kept as that text and not converted.
      if (c == '.' && !dot && !x) take = dot = true;
      if (c == 'x' && !x && !dot && number.size() < 2) take = x = true;
      if (!take) break;
      if (number.size() >= cjson::kMaxNumberLength) return false;
      number.push_back(c);
      ++p_;
    }
    // "12ab" stops at the a and fails here, as does a word such as "nul", for which nothing was
    // collected. Reaching the end fails too, since the container is still open.
    if (p_ >= end_ || !endsNumber(*p_)) return false;
    setText(node, std::move(number));
    return true;
  }

  // A string in double or single quotes; p_ is on the opening quote.
  bool quoted(std::string& out) {
    const char q = *p_++;
    while (p_ < end_) {
      char c = *p_++;
      // Only the kind of quote that opened the string ends it, so "it's" needs no escape.
      if (c == q) return true;
      if (c == '\\') {
        if (p_ >= end_) return false;
        // After a backslash the next character is taken even if it is a quote. Apart from n, r and
        // t it is stored as it is, so \" gives a plain quote.
        c = *p_++;
        if (c == 'n') c = '\n';
        else if (c == 'r') c = '\r';
        else if (c == 't') c = '\t';
      }
      out.push_back(c);
    }
    return false;
  }

  const char* p_;
  const char* end_;
};

cjson::cjson() {
  name_ = "root";
  hasName_ = true;
  kind_ = kObject;
}

bool cjson::parse(std::string_view text) {
  // Works on a private copy, which also makes a NUL byte the end.
  std::string copy(text.substr(0, text.find('\0')));
  // Follows the copy, so text may even be a view into this document's own nodes.
  clear();
  name_ = "root";
  hasName_ = true;
  kind_ = kObject;
  JsonParser parser(copy.data(), copy.size());
  parser.skipBlanks();
  if (parser.atEnd()) return false;
  const char c = parser.peek();
  if (c != '{' && c != '[') return false;
  parser.advance();
  kind_ = c == '{' ? kObject : kArray;
  // Success means the root container was closed; text after its closing bracket is not looked at.
  if (!parser.container(*this, 1)) {
    clear();
    name_ = "root";
    hasName_ = true;
    kind_ = kObject;
    return false;
  }
  return true;
}

}  // namespace zf
