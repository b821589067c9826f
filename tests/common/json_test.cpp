/*
 * Checks the permissive JSON parser, its tree of nodes and its lookups. Parsing fills a document
 * that is itself the root node; children are reached through firstChild and next, or by name
 * through find. Scalars are kept as text. A failed parse leaves the document empty, and a failed
 * lookup gives a shared missing node instead of a null pointer.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

namespace zf {
namespace {

// The children of a node as "name=text" (name "-" for none, text "{}" or
// "[]" for containers), joined by blanks.
std::string dump(const cjsonnode& n) {
  std::string out;
  for (const cjsonnode* c = n.firstChild(); c != nullptr; c = c->next()) {
    if (!out.empty()) out += ' ';
    out += c->name() ? c->name() : "-";
    out += '=';
    if (c->kind() == cjsonnode::kObject) {
      // Recurses once per nesting level and walks siblings in the loop, so [1,[2]] gives -=1
      // -=[-=2].
      out += "{" + dump(*c) + "}";
    } else if (c->kind() == cjsonnode::kArray) {
      out += "[" + dump(*c) + "]";
    } else {
      // Keeps a node without text apart from one whose text is empty.
      out += c->text() ? c->text() : "(none)";
    }
  }
  return out;
}

struct ParseCase {
  const char* what;
  std::string text;
  bool ok;
  std::string children;  // dump of the root on success
};

TEST(Json, ParsesPermissivelyAndKeepsEveryValueAsText) {
  const ParseCase cases[] = {
      {"an object of scalars", R"({"a": "x", "b": 12, "c": -1.5, "d": true, "e": false, "f": null})", true,
       "a=x b=12 c=-1.5 d=1 e=0 f=0"},
      {"nested containers", R"({"o": {"p": [1, "two", {"q": 3}, [4]]}})", true, "o={p=[-=1 -=two -={q=3} -=[-=4]]}"},
      {"an array at the top", "[1,2]", true, "-=1 -=2"},
      {"leading control characters and trailing text", "\x01\t\n {\"a\":1}garbage", true, "a=1"},
      {"escapes", R"({"s": "a\"b\\c\nd\te\/f\u0041"})", true, "s=a\"b\\c\nd\te/fu0041"},
      {"single quotes", "{'a': 'it''s'}", false, ""},
      {"single-quoted strings", "{'a': 'b\\'c'}", true, "a=b'c"},
      {"repeated commas", "[1,,,2]", true, "-=1 -=2"},
      {"a named member inside an array", R"(["x", "n": 5])", true, "-=x n=5"},
      {"hex numbers", "[0x15, 1e5, +3]", true, "-=0x15 -=1e5 -=+3"},
      {"empty containers", R"({"a": {}, "b": []})", true, "a={} b=[]"},
      {"a top-level value that is not a container", "\"text\"", false, ""},
      {"a bare number at the top", "42", false, ""},
      {"an empty text", "", false, ""},
      {"a member without a name in an object", R"({"a": 1, 2})", false, ""},
      {"a container without a name in an object", R"({"a": 1, {"b": 2}})", false, ""},
      {"a string element in an object", R"({"a"})", false, ""},
      {"a comma before the first member", "[,1]", false, ""},
      {"the other closing bracket", "[1}", false, ""},
      {"an upper-case exponent", "[1E5]", false, ""},
      {"a number run into a letter", "[12a]", false, ""},
      {"two dots", "[1.2.3]", false, ""},
      {"an x late in the number", "[12x3]", false, ""},
      {"a number of 30 characters", "[" + std::string(30, '1') + "]", false, ""},
      {"a number of 29 characters", "[" + std::string(29, '1') + "]", true, "-=" + std::string(29, '1')},
      {"an unterminated string", R"({"a": "b)", false, ""},
      {"an unterminated container", R"({"a": [1, 2)", false, ""},
      {"a NUL byte ends the text", std::string("{\"a\": 1}\0garbage", 16), true, "a=1"},
      {"a NUL byte inside ends the text early", std::string("{\"a\": 1\0}", 9), false, ""},
      {"a colon with nothing after", R"({"a":})", false, ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.what);
    cjson doc;
    EXPECT_EQ(doc.parse(c.text), c.ok);
    // The root has its name after a failed parse too.
    EXPECT_STREQ(doc.name(), "root");
    if (c.ok) {
      EXPECT_EQ(dump(doc), c.children);
    } else {
      EXPECT_EQ(doc.firstChild(), nullptr);
    }
  }
}

TEST(Json, NullReadsLikeFalse) {
  cjson doc;
  ASSERT_TRUE(doc.parse(R"({"n": null, "f": false})"));
  EXPECT_STREQ(doc.find("n").text(), "0");
  EXPECT_STREQ(doc.find("f").text(), "0");
}

TEST(Json, LookupsOfAbsentMembersReturnTheSharedMissingNode) {
  cjson doc;
  ASSERT_TRUE(doc.parse(R"({"feed": {"alias": "x"}})"));
  // The first failed find returns the missing node, and a find on that returns it again, so a
  // chain of lookups needs no check in between.
  const cjsonnode& m = doc.find("feed").find("nope").find("deeper");
  EXPECT_TRUE(m.isMissing());
  EXPECT_EQ(m.kind(), cjsonnode::kMissing);
  EXPECT_EQ(m.text(), nullptr);
  EXPECT_EQ(m.name(), nullptr);
  EXPECT_EQ(m.firstChild(), nullptr);
  EXPECT_EQ(&m, &cjsonMissing());
  // For a missing node text() is null but textView() is empty, so only the latter can be used
  // unchecked.
  EXPECT_EQ(m.textView(), "");
  EXPECT_FALSE(doc.find("Feed").kind() == cjsonnode::kObject);  // case-sensitive
  EXPECT_STREQ(find(doc.find("feed"), "alias").text(), "x");
}

TEST(Json, NestingDepthIsLimited) {
  for (int depth : {1, 63, 64, 65, 100000}) {
    SCOPED_TRACE(depth);
    cjson doc;
    // Depth 2 gives [[]]; the outermost array counts as the first level.
    std::string text = std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
    EXPECT_EQ(doc.parse(text), depth <= cjson::kMaxDepth);
  }
}

TEST(Json, AFailedParseEmptiesAnEarlierDocument) {
  cjson doc;
  ASSERT_TRUE(doc.parse(R"({"a": 1})"));
  // The member a is complete before the text breaks off, yet neither it nor the one from the
  // earlier parse may remain.
  EXPECT_FALSE(doc.parse(R"({"a": 1,)"));
  EXPECT_EQ(doc.firstChild(), nullptr);
  EXPECT_TRUE(doc.find("a").isMissing());
  // The same document can be parsed again after a failure, and its kind follows the new top-level
  // container.
  ASSERT_TRUE(doc.parse("[7]"));
  EXPECT_EQ(doc.kind(), cjsonnode::kArray);
}

TEST(Json, ALongSiblingListIsFreedWithoutRecursion) {
  std::string text = "[";
  // With the last element added below, the array has 200001 siblings on a single level, so the
  // depth limit does not apply.
  for (int i = 0; i < 200000; ++i) text += "1,";
  text += "1]";
  auto doc = std::make_unique<cjson>();
  ASSERT_TRUE(doc->parse(text));
  doc.reset();  // would overflow the stack if siblings were freed recursively
}

}  // namespace
}  // namespace zf
