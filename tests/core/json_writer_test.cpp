// Compact JSON text: bytewise key order, exact string escaping, shortest
// round-trip numbers, deep values without recursion, and texts sized before
// they are written.
#include "core/json_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "core/error.h"

namespace kym {
namespace {

using nlohmann::json;

TEST(JsonWriter, KeysInByteOrder) {
  json object = json::object();
  for (const char* key : {"b", "a", "B", "\xC3\xA9", "z", "", "aa", "_"}) object[key] = 1;
  EXPECT_EQ(to_compact_json(object),
            "{\"\":1,\"B\":1,\"_\":1,\"a\":1,\"aa\":1,\"b\":1,\"z\":1,\"\xC3\xA9\":1}");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},                                  // DEL as itself
      {"\xE2\x80\xA8\xC2\x85", "\"\xE2\x80\xA8\xC2\x85\""},  // U+2028, U+0085 as themselves
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(to_compact_json(json(c.text)), c.json) << c.json;
  EXPECT_EQ(to_compact_json(json::object({{"k\n", "v"}})), R"({"k\n":"v"})");
}

TEST(JsonWriter, Numbers) {
  EXPECT_EQ(to_compact_json(json(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
  EXPECT_EQ(to_compact_json(json(std::numeric_limits<std::uint64_t>::max())),
            "18446744073709551615");
  EXPECT_EQ(to_compact_json(json(3)), "3");
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1234.5678, "1234.5678"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_compact_json(json(c.value)), c.text) << c.text;
    if (std::isfinite(c.value)) {
      EXPECT_EQ(json::parse(c.text).get<double>(), c.value) << c.text;
    }
  }
}

TEST(JsonWriter, CompactStructure) {
  const json value = json::parse(R"({"z": [1, true, null, {}, []], "a": {"y": "s", "x": false}})");
  EXPECT_EQ(to_compact_json(value), R"({"a":{"x":false,"y":"s"},"z":[1,true,null,{},[]]})");
  EXPECT_EQ(to_compact_json(json::array()), "[]");
  EXPECT_EQ(to_compact_json(json()), "null");
}

TEST(JsonWriter, EscapesAtEveryPositionOfALongString) {
  // Each escaped byte at each position of a 40-byte run of plain text, so the
  // block scan meets it at every offset within and across its blocks.
  const std::pair<char, std::string_view> escapes[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x01', "\\u0001"}, {'\x1f', "\\u001f"}};
  for (const auto& [byte, escaped] : escapes) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string text(40, 'a');
      text[at] = byte;
      text += "\xC3\xA9\x7F";  // bytes above 0x7E stay as they are
      const std::string expected = "\"" + std::string(at, 'a') + std::string(escaped) +
                                   std::string(39 - at, 'a') + "\xC3\xA9\x7F\"";
      EXPECT_EQ(to_compact_json(json(text)), expected) << at;
    }
  }
}

// The escaping rule byte by byte, to hold the block scans to.
std::string escaped_one_by_one(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20) {
          constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

TEST(JsonWriter, LengthAndTextOfEveryMixOfEscapes) {
  // Texts of every length up to several blocks of the block writer and a
  // tail, cut from runs that are plain, sparse with escapes, dense with
  // them, and of every byte.
  std::string every_byte;
  for (int byte = 0; byte < 256; ++byte) every_byte += static_cast<char>(byte);
  std::string sparse;
  while (sparse.size() < 330)
    sparse += "line one\nline \"two\"\tand a \\ and \x01 then plain text ";
  const std::string sources[] = {
      std::string(330, 'x'),   sparse, std::string(330, '\n'), std::string(330, '\x1e'),
      every_byte + every_byte,
  };
  for (const std::string& source : sources) {
    for (std::size_t length = 0; length <= 320; ++length) {
      for (std::size_t start : {std::size_t{0}, std::size_t{3}}) {
        const std::string text = source.substr(start, length);
        const std::string expected = escaped_one_by_one(text);
        EXPECT_EQ(json_string_length(text), expected.size());
        std::string out = "prefix";
        write_json_string(text, out);
        EXPECT_EQ(out, "prefix" + expected);
      }
    }
  }
  // Longer than the writer's buffer, so that blocks stop for room and go on.
  const std::string long_text = sparse + std::string(40000, 'y') + every_byte + sparse;
  EXPECT_EQ(to_compact_json(json(long_text)), escaped_one_by_one(long_text));
}

TEST(JsonWriter, LengthOfLongRunsOfEscapes) {
  // Runs long enough that the per-byte counts of the block scans are
  // gathered many times over; each escape kind alone, then mixed.
  const std::pair<std::string, std::size_t> runs[] = {
      {std::string(70001, '\n'), 2},
      {std::string(70001, '\x1e'), 6},
      {std::string(70001, '"'), 2},
      {std::string(70001, '\xff'), 1},
  };
  std::string mixed;
  for (const auto& [run, escaped_bytes] : runs) {
    EXPECT_EQ(json_string_length(run), run.size() * escaped_bytes + 2);
    mixed += run;
  }
  EXPECT_EQ(json_string_length(mixed), escaped_one_by_one(mixed).size());
}

TEST(JsonWriter, MadeTextsAreSizedOnceAndExactly) {
  const auto emit = [](JsonSink& sink) {
    sink.raw("{\"a\":");
    sink.string("a text too long\nto be kept in place");
    sink.raw("}");
  };
  const std::string text = make_json_text(emit);
  EXPECT_EQ(text, "{\"a\":\"a text too long\\nto be kept in place\"}");
  EXPECT_EQ(text.size(), text.capacity());

  // A text whose two passes differ is a fault, not a document.
  int calls = 0;
  EXPECT_THROW(make_json_text([&](JsonSink& sink) { sink.string(++calls == 1 ? "a" : "a\n"); }),
               InternalFault);
}

TEST(JsonWriter, DeepNestingWithoutRecursion) {
  constexpr int kDepth = 200000;
  json value = json::array();
  for (int i = 0; i < kDepth; ++i) value = json::array({std::move(value)});
  const std::string text = to_compact_json(value);
  EXPECT_EQ(text, std::string(kDepth + 1, '[') + std::string(kDepth + 1, ']'));
}

}  // namespace
}  // namespace kym
