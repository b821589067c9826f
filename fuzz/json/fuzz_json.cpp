// Parses arbitrary text as a JSON document and walks every node.
//
// Every parse must end, stay within the nesting limit, never read past the
// text, and leave a document whose every node is consistent: containers
// have no text, scalars have text and no children, lookups never return
// null. A failed parse leaves the document empty.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"

namespace {

// depth: the node's level, the document being level 1. The limit is on
// containers; the scalars inside the deepest one sit a level below it.
size_t walk(const zf::cjsonnode& n, int depth) {
  if (depth > zf::cjson::kMaxDepth + (n.kind() == zf::cjsonnode::kScalar ? 1 : 0)) std::abort();
  size_t count = 1;
  if (n.kind() == zf::cjsonnode::kScalar) {
    if (n.text() == nullptr || n.firstChild() != nullptr) std::abort();
  } else if (n.kind() == zf::cjsonnode::kArray || n.kind() == zf::cjsonnode::kObject) {
    if (n.text() != nullptr) std::abort();
  } else {
    std::abort();  // the missing node is never part of a document
  }
  for (const zf::cjsonnode* c = n.firstChild(); c != nullptr; c = c->next()) {
    count += walk(*c, depth + 1);
    if (c->name() != nullptr && c->kind() == zf::cjsonnode::kMissing) std::abort();
    if (n.find(c->name() ? c->name() : "").isMissing() && c->name() != nullptr) std::abort();
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zf::cjson doc;
  const bool ok = doc.parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!ok && doc.firstChild() != nullptr) std::abort();
  walk(doc, 1);
  // A second parse into the same document replaces the first.
  doc.parse("{\"a\": [1, {\"b\": 'c'}]}");
  if (doc.find("a").kind() != zf::cjsonnode::kArray) std::abort();
  return 0;
}
