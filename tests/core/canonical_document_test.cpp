// The canonical compile document written straight from a result: the same
// bytes as the document built as a JSON value and then written, for every
// shape a result takes.
#include <gtest/gtest.h>

#include "core/json_writer.h"
#include "core/lib.h"

namespace kym {
namespace {

SourceMap full_map() {
  SourceMap map;
  map.file = "out\n.md";
  map.sources = {"input.kym", "lib/\"a\".kym"};
  map.sources_content = std::vector<std::string>{"x\r\n{{ y }}", ""};
  map.names = {"n"};
  map.mappings = "AAAA;AACA";
  return map;
}

TEST(CanonicalDocumentText, SameBytesAsTheJsonValue) {
  SourceMap bare;
  bare.sources = {"input.kym"};
  struct Case {
    const char* label;
    CompileResult result;
  };
  const Case cases[] = {
      {"empty markdown", {std::string(), {}, {}, std::nullopt}},
      {"markdown with escapes",
       {std::string("a\n\"b\"\\\t\x01\x7F\xE2\x80\xAE\xF0\x9F\x98\x80 and plain text after it\n"),
        {"w\nx", "\xE2\x80\xAE bidi", "plain"},
        {"a.kym", "dir/\"b\".kym"},
        std::nullopt}},
      {"no messages", {std::vector<Message>{}, {}, {"a.kym"}, std::nullopt}},
      {"messages",
       {std::vector<Message>{{"system", "be\nbrief"}, {"user", ""}, {"\"odd\"", "hi"}},
        {"w"},
        {},
        std::nullopt}},
      {"bare map", {std::string("x\n"), {}, {}, bare}},
      {"full map", {std::string("x\n"), {"sourcesContent w"}, {"b.kym"}, full_map()}},
      {"map beside messages", {std::vector<Message>{{"user", "hi"}}, {}, {}, full_map()}},
  };
  for (const Case& c : cases) {
    CompileResult copy = c.result;
    EXPECT_EQ(c.result.to_canonical_json_text(),
              to_compact_json(std::move(copy).to_canonical_json()))
        << c.label;
  }
}

TEST(CanonicalDocumentText, KeysInByteOrder) {
  CompileResult result{std::string("x\n"), {"w"}, {"d.kym"}, full_map()};
  EXPECT_EQ(result.to_canonical_json_text(),
            "{\"dependencies\":[\"d.kym\"],\"kind\":\"markdown\",\"output\":\"x\\n\","
            "\"sourceMap\":{\"file\":\"out\\n.md\",\"mappings\":\"AAAA;AACA\",\"names\":[\"n\"],"
            "\"sources\":[\"input.kym\",\"lib/\\\"a\\\".kym\"],"
            "\"sourcesContent\":[\"x\\r\\n{{ y }}\",\"\"],\"version\":3},\"warnings\":[\"w\"]}");
}

}  // namespace
}  // namespace kym
