// A small, permissive JSON reader for the service's answers (the feed
// configuration with its MLAT settings, the sign-up answers).
//
// A text becomes a tree of named nodes whose values are all kept as text:
// strings without quotes and with their escapes resolved, numbers as
// written, true as "1", false and null as "0". Callers look members up by
// name (a lookup that finds nothing returns the one shared "missing" node,
// never a null pointer), walk children, and convert the text themselves.
// There is no writer.
//
// Input from the network is bounded here: containers may nest at most
// kMaxDepth deep, so no text can exhaust the stack; a long sibling list is
// freed without recursion.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zf {

class cjsonnode {
 public:
  enum Kind : uint32_t { kScalar = 0, kArray = 1, kObject = 2, kMissing = 3 };

  cjsonnode() = default;
  explicit cjsonnode(Kind kind) : kind_(kind) {}
  ~cjsonnode() { clear(); }
  cjsonnode(const cjsonnode&) = delete;
  cjsonnode& operator=(const cjsonnode&) = delete;

  // Member name (nullptr for array elements) and value text (nullptr for
  // containers and the missing node).
  const char* name() const { return hasName_ ? name_.c_str() : nullptr; }
  const char* text() const { return hasText_ ? text_.c_str() : nullptr; }
  // The text, "" when there is none.
  std::string_view textView() const { return hasText_ ? std::string_view(text_) : std::string_view(); }
  // The text equals value exactly (a node without text equals nothing).
  bool textIs(std::string_view value) const { return hasText_ && text_ == value; }
  Kind kind() const { return kind_; }
  bool isMissing() const { return kind_ == kMissing; }

  const cjsonnode* firstChild() const { return first_.get(); }
  const cjsonnode* next() const { return next_.get(); }
  // The first child named name (exact, case-sensitive), else the missing node.
  const cjsonnode& find(std::string_view name) const;

  // Frees name, text and children.
  void clear();

 protected:
  friend class JsonParser;

  std::string name_;
  std::string text_;
  bool hasName_ = false;
  bool hasText_ = false;
  std::unique_ptr<cjsonnode> first_;
  std::unique_ptr<cjsonnode> next_;
  Kind kind_ = kScalar;
};

// The shared missing node (kind 3, no name, text or children).
const cjsonnode& cjsonMissing();
inline const cjsonnode& find(const cjsonnode& node, std::string_view name) { return node.find(name); }
inline bool isMissing(const cjsonnode& node) { return node.isMissing(); }

// A document: the root node, named "root", of kind 2 or 1 after a
// successful parse. A document is used by one thread at a time.
class cjson : public cjsonnode {
 public:
  // Containers nested deeper than this fail the parse (the root counts).
  static constexpr int kMaxDepth = 64;
  // A bare number longer than this fails the parse.
  static constexpr size_t kMaxNumberLength = 29;

  cjson();
  // True on success. On failure the document is empty (named "root", no
  // children, kind 2). A NUL byte ends the text.
  bool parse(std::string_view text);
};

inline bool parse(cjson& document, std::string_view text) { return document.parse(text); }

}  // namespace zf
