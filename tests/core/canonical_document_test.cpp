// The canonical compile document as the binding makes it (the result moved
// into its JSON value) and writes it (compact JSON text), for every shape a
// result takes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "core/lib.h"

namespace kym {
namespace {

// Gives every source map field a value that needs escaping, such as the newline in the file name,
// the quotes in a source path and the CRLF in the content, plus an empty content entry, so the
// expected text shows each escape and that an empty string survives.
SourceMap full_map() {
  SourceMap map;
  map.file = "out\n.md";
  map.sources = {"input.kym", "lib/\"a\".kym"};
  map.sources_content = std::vector<std::string>{"x\r\n{{ y }}", ""};
  map.names = {"n"};
  map.mappings = "AAAA;AACA";
  return map;
}

// Takes the result by value so that it can be moved into to_canonical_json; a const case result
// passed here is copied first and the table entry stays intact.
std::string document_text(CompileResult result) {
  return to_compact_json(std::move(result).to_canonical_json());
}

TEST(CanonicalDocumentText, EveryShapeOfResult) {
  // Only sources is set, and the expected text shows the writer leaving out file and
  // sourcesContent while still writing empty mappings and names and always adding version 3.
  SourceMap bare;
  bare.sources = {"input.kym"};
  // Shared by the two cases that carry full_map(), so the whole sourceMap member is spelled once.
  const std::string full_map_text =
      "\"sourceMap\":{\"file\":\"out\\n.md\",\"mappings\":\"AAAA;AACA\",\"names\":[\"n\"],"
      "\"sources\":[\"input.kym\",\"lib/\\\"a\\\".kym\"],"
      "\"sourcesContent\":[\"x\\r\\n{{ y }}\",\"\"],\"version\":3}";
  // Each result is built positionally as body, warnings, dependencies, source map; the body is a
  // string for markdown or a message vector for messages, and the chosen alternative sets kind and
  // whether output or messages is written.
  struct Case {
    const char* label;
    CompileResult result;
    std::string expected;
  };
  const Case cases[] = {
      {"empty markdown",
       {std::string(), {}, {}, std::nullopt},
       R"({"dependencies":[],"kind":"markdown","output":"","warnings":[]})"},
      {"markdown with escapes",
       {std::string("a\n\"b\"\\\t\x01\x7F\xE2\x80\xAE\xF0\x9F\x98\x80 and plain text after it\n"),
        {"w\nx", "\xE2\x80\xAE bidi", "plain"},
        {"a.kym", "dir/\"b\".kym"},
        std::nullopt},
       "{\"dependencies\":[\"a.kym\",\"dir/\\\"b\\\".kym\"],\"kind\":\"markdown\","
       "\"output\":\"a\\n\\\"b\\\"\\\\\\t\\u0001\x7F\xE2\x80\xAE\xF0\x9F\x98\x80 and plain text "
       "after it\\n\",\"warnings\":[\"w\\\\u000Ax\",\"\\\\u202E bidi\",\"plain\"]}"},
      {"no messages",
       {std::vector<Message>{}, {}, {"a.kym"}, std::nullopt},
       R"({"dependencies":["a.kym"],"kind":"messages","messages":[],"warnings":[]})"},
      {"messages",
       {std::vector<Message>{{"system", "be\nbrief"}, {"user", ""}, {"\"odd\"", "hi"}},
        {"w"},
        {},
        std::nullopt},
       "{\"dependencies\":[],\"kind\":\"messages\",\"messages\":["
       "{\"content\":\"be\\nbrief\",\"role\":\"system\"},{\"content\":\"\",\"role\":\"user\"},"
       "{\"content\":\"hi\",\"role\":\"\\\"odd\\\"\"}],\"warnings\":[\"w\"]}"},
      {"bare map",
       {std::string("x\n"), {}, {}, bare},
       "{\"dependencies\":[],\"kind\":\"markdown\",\"output\":\"x\\n\",\"sourceMap\":"
       "{\"mappings\":\"\",\"names\":[],\"sources\":[\"input.kym\"],\"version\":3},"
       "\"warnings\":[]}"},
      {"full map",
       {std::string("x\n"), {"sourcesContent w"}, {"b.kym"}, full_map()},
       "{\"dependencies\":[\"b.kym\"],\"kind\":\"markdown\",\"output\":\"x\\n\"," + full_map_text +
           ",\"warnings\":[\"sourcesContent w\"]}"},
      {"map beside messages",
       {std::vector<Message>{{"user", "hi"}}, {}, {}, full_map()},
       "{\"dependencies\":[],\"kind\":\"messages\",\"messages\":[{\"content\":\"hi\","
       "\"role\":\"user\"}]," +
           full_map_text + ",\"warnings\":[]}"},
  };
  // The label is streamed after the comparison so that a failure names its case.
  for (const Case& c : cases) EXPECT_EQ(document_text(c.result), c.expected) << c.label;
}

// Keys sort by bytes, so sourceMap falls between output and warnings and sourcesContent follows
// its prefix sources.
TEST(CanonicalDocumentText, KeysInByteOrder) {
  CompileResult result{std::string("x\n"), {"w"}, {"d.kym"}, full_map()};
  EXPECT_EQ(document_text(std::move(result)),
            "{\"dependencies\":[\"d.kym\"],\"kind\":\"markdown\",\"output\":\"x\\n\","
            "\"sourceMap\":{\"file\":\"out\\n.md\",\"mappings\":\"AAAA;AACA\",\"names\":[\"n\"],"
            "\"sources\":[\"input.kym\",\"lib/\\\"a\\\".kym\"],"
            "\"sourcesContent\":[\"x\\r\\n{{ y }}\",\"\"],\"version\":3},\"warnings\":[\"w\"]}");
}

}  // namespace
}  // namespace kym
