// Source maps: Base64 VLQ, UTF-16 line positions, the builder's recording
// rules and limits, and finished "mappings" checked by hand.
#include "core/sourcemap.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>

#include <sys/stat.h>
#include <unistd.h>

#include "core/json_writer.h"
#include "core/loader.h"

namespace kym {
namespace {

std::string vlq(std::int64_t value) {
  std::string out;
  append_base64_vlq(out, value);
  return out;
}

// Reads one Base64 VLQ number from `text` at `pos`.
std::int64_t read_vlq(std::string_view text, std::size_t& pos) {
  static const std::string_view digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Digits arrive least significant first, five value bits each, with bit 32 of each digit set
  // while more digits follow; `shift` places each group above the ones already read.
  std::uint64_t value = 0;
  int shift = 0;
  while (true) {
    const std::uint64_t digit = digits.find(text.at(pos++));
    value |= (digit & 31) << shift;
    shift += 5;
    if ((digit & 32) == 0) break;
  }
  // The lowest bit of the assembled value is the sign and the rest is the magnitude, so 3 reads as
  // -1 and 2 as +1.
  const auto magnitude = static_cast<std::int64_t>(value >> 1);
  return (value & 1) != 0 ? -magnitude : magnitude;
}

TEST(Base64Vlq, HandChecked) {
  // Worked case: 1000 doubles to 2000, whose low five bits are 16; adding the continuation bit
  // gives 48, 'w'. Then 62 & 31 = 30 plus 32 gives 62, '+', and the remaining 1 is 'B'.
  EXPECT_EQ(vlq(0), "A");
  EXPECT_EQ(vlq(1), "C");
  EXPECT_EQ(vlq(-1), "D");
  EXPECT_EQ(vlq(15), "e");
  EXPECT_EQ(vlq(16), "gB");
  EXPECT_EQ(vlq(-16), "hB");
  EXPECT_EQ(vlq(123), "2H");
  EXPECT_EQ(vlq(1000), "w+B");
}

// These values need up to seven digits, and the sign bit pushes 4294967295 past 32 bits; checking
// that `pos` lands on the end also proves no digit is left unread.
TEST(Base64Vlq, RoundTrips) {
  for (std::int64_t value :
       {std::int64_t{0}, std::int64_t{31}, std::int64_t{-32}, std::int64_t{65535},
        std::int64_t{4294967295}, std::int64_t{-4294967295}}) {
    std::size_t pos = 0;
    const std::string text = vlq(value);
    EXPECT_EQ(read_vlq(text, pos), value);
    EXPECT_EQ(pos, text.size());
  }
}

TEST(LineIndex, Utf16Columns) {
  const std::string text = "ab\nc\xC3\xA9\n\xF0\x9F\x98\x80x";
  const LineIndex index(text);
  using Pos = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(index.position(0), Pos({0, 0}));
  EXPECT_EQ(index.position(2), Pos({0, 2}));
  EXPECT_EQ(index.position(3), Pos({1, 0}));
  EXPECT_EQ(index.position(4), Pos({1, 1}));
  EXPECT_EQ(index.position(5), std::nullopt);  // inside 'é'
  EXPECT_EQ(index.position(6), Pos({1, 2}));
  EXPECT_EQ(index.position(7), Pos({2, 0}));
  EXPECT_EQ(index.position(9), std::nullopt);
  EXPECT_EQ(index.position(11), Pos({2, 2}));  // a surrogate pair counts two
  EXPECT_EQ(index.position(12), Pos({2, 3}));  // the end itself
  EXPECT_EQ(index.position(13), std::nullopt);
  // The end just after a final line feed opens a new, empty line.
  EXPECT_EQ(LineIndex("a\n").position(2), Pos({1, 0}));
}

// Line and UTF-16 column of `offset` counted from the start of `text`.
std::optional<std::pair<std::uint32_t, std::uint32_t>> counted_position(std::string_view text,
                                                                        std::size_t offset) {
  // An offset past the end, or one on a continuation byte (10xxxxxx), is not a character boundary
  // and has no position.
  if (offset > text.size() || (offset < text.size() && (text[offset] & 0xC0) == 0x80)) {
    return std::nullopt;
  }
  std::uint32_t line = 0, column = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++line;
      column = 0;
    } else if ((byte & 0xC0) != 0x80) {
      // Each lead byte adds one column, and four-byte leads (0xF0 and up) add two, because they
      // need a surrogate pair in UTF-16; line feeds reset the column.
      column += byte >= 0xF0 ? 2 : 1;
    }
  }
  return std::pair{line, column};
}

TEST(LineIndex, EveryOffsetInAnyOrder) {
  // Lines longer and shorter than a scan block, characters of every width
  // across block edges, empty lines, and a line feed at the very end.
  std::string text;
  for (int i = 0; i < 6; ++i) {
    // Each round makes a longer run of 'a', a two-byte 'é', more 'b', a four-byte and a three-byte
    // character, and two line feeds, the second giving an empty line.
    text += std::string(static_cast<std::size_t>(5 * i), 'a') + "\xC3\xA9" +
            std::string(static_cast<std::size_t>(13 + i), 'b') + "\xF0\x9F\x98\x80\xE2\x82\xAC\n\n";
  }
  // Two extra offsets cover the end itself and one byte past it.
  std::vector<std::size_t> offsets(text.size() + 2);
  for (std::size_t i = 0; i < offsets.size(); ++i) offsets[i] = i;
  const LineIndex forward(text);
  for (const std::size_t offset : offsets) {
    EXPECT_EQ(forward.position(offset), counted_position(text, offset)) << offset;
  }
  // A fixed seed keeps the shuffled order the same on every run.
  std::mt19937 random(3);
  std::shuffle(offsets.begin(), offsets.end(), random);
  // A separate index is built so the shuffled queries run on one that has answered no earlier
  // query.
  const LineIndex shuffled(text);
  for (const std::size_t offset : offsets) {
    EXPECT_EQ(shuffled.position(offset), counted_position(text, offset)) << offset;
  }
}

TEST(MapBuilder, SourcesAreListedOnceByName) {
  MapBuilder builder("<source>", "<source>", "main text");
  // The main source's listed name comes from the constructor's first argument, "<source>", shown
  // as "input.kym", while its display name stays as given.
  EXPECT_EQ(builder.sources, std::vector<std::string>{"input.kym"});
  // A key already present returns its old index; the new display name and text are dropped.
  EXPECT_EQ(builder.add_source("<source>", "ignored", "ignored"), 0u);
  EXPECT_EQ(builder.add_source("/p/lib.kym", "lib.kym", "lib text"), 1u);
  EXPECT_EQ(builder.add_source("/p/lib.kym", "other", "other"), 1u);
  EXPECT_EQ(builder.display_names, (std::vector<std::string>{"<source>", "lib.kym"}));
  ASSERT_EQ(builder.contents.size(), 2u);
  EXPECT_EQ(builder.content(0), "main text");
  EXPECT_EQ(builder.content(1), "lib text");

  builder.current_source = 1;
  // The mapping takes the builder's `current_source`, so the recorded fields are generated offset,
  // source 1, original offset and the last argument.
  builder.record_mapping(7, 3, 2);
  EXPECT_EQ(builder.mappings, (std::vector<RawMapping>{{7, 1, 3, 2}}));
}

TEST(MapBuilder, SegmentCap) {
  MapBuilder builder("a.kym", "a.kym", "a");
  for (std::size_t i = 0; i < kMaxSourceMapSegments; ++i) builder.record_mapping(0, 0, 1);
  EXPECT_FALSE(builder.overflow);
  std::vector<std::string> warnings;
  {
    // The copy is consumed by finalizing, leaving `builder` at exactly the cap for the overflow
    // step.
    MapBuilder copy = builder;
    EXPECT_TRUE(finalize_source_map(std::move(copy), true, warnings).has_value());
    EXPECT_TRUE(warnings.empty());
  }
  builder.append_mapping({0, 0, 0, 1});
  EXPECT_TRUE(builder.overflow);
  // The segment past the cap is not stored; it only sets `overflow`, and finalizing then gives no
  // map.
  EXPECT_EQ(builder.mappings.size(), kMaxSourceMapSegments);
  EXPECT_FALSE(finalize_source_map(std::move(builder), true, warnings).has_value());
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "source map segment cap (1000000 segments) exceeded; no source map "
                          "will be generated"});
}

TEST(MapBuilder, SourcesContentCeiling) {
  const std::string warning =
      "sourcesContent total size (52428801 bytes) exceeds the 52428800 byte ceiling; "
      "sourcesContent will be omitted from the source map";
  for (bool asked : {true, false}) {
    // The two texts add up to exactly kMaxSourcesContentBytes: kept when asked for, omitted
    // without a warning when not.
    MapBuilder at_limit("a.kym", "a.kym", std::string(kMaxSourcesContentBytes - 1, 'a'));
    at_limit.add_source("b.kym", "b.kym", "b");
    std::vector<std::string> warnings;
    auto kept = finalize_source_map(std::move(at_limit), asked, warnings);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->omit_sources_content, !asked);
    EXPECT_TRUE(warnings.empty());

    // One byte more than the ceiling drops sourcesContent and warns, even when it was not asked
    // for.
    MapBuilder over("a.kym", "a.kym", std::string(kMaxSourcesContentBytes - 1, 'a'));
    over.add_source("b.kym", "b.kym", "bc");
    auto dropped = finalize_source_map(std::move(over), asked, warnings);
    ASSERT_TRUE(dropped.has_value());
    EXPECT_TRUE(dropped->omit_sources_content);
    EXPECT_EQ(warnings, std::vector<std::string>{warning});
  }
}

TEST(MapBuilder, TrimSince) {
  MapBuilder builder("a.kym", "a.kym", "a");
  for (std::uint32_t gen : {1u, 10u, 12u, 15u, 19u, 20u}) builder.record_mapping(gen, gen, 1);
  // A piece at 10 of length 10 with 2 bytes trimmed in front and 1 behind.
  builder.trim_since(1, 10, 2, 10, 1);
  std::vector<std::uint32_t> gens, origs;
  for (const RawMapping& m : builder.mappings) {
    gens.push_back(m.gen_offset);
    origs.push_back(m.orig_offset);
  }
  EXPECT_EQ(gens, (std::vector<std::uint32_t>{1, 10, 13}));
  EXPECT_EQ(origs, (std::vector<std::uint32_t>{1, 12, 15}));

  // Sums saturate instead of wrapping: nothing of this piece survives.
  builder.trim_since(0, 5, 0, 3, 100);
  EXPECT_TRUE(builder.mappings.empty());
  builder.record_mapping(4294967295u, 0, 1);
  // In 32 bits 4294967290 + 10 would wrap to 4; saturating it still leaves the segment at
  // 4294967295 outside the kept span.
  builder.trim_since(0, 4294967290u, 10, 20, 0);
  EXPECT_TRUE(builder.mappings.empty());
}

TEST(MapBuilder, SharedTextsAreKeptNotCopied) {
  const SharedText main = std::make_shared<const std::string>("main text");
  const SharedText lib = std::make_shared<const std::string>("lib text");
  MapBuilder builder("<source>", "<source>", main);
  EXPECT_EQ(builder.add_source("lib.kym", "lib.kym", lib), 1u);
  ASSERT_EQ(builder.contents.size(), 2u);
  // Equality of the shared pointers shows the builder holds the very texts passed in.
  EXPECT_EQ(builder.contents[0], main);
  EXPECT_EQ(builder.contents[1], lib);

  // The finished map's "sourcesContent" holds copies of the same texts.
  builder.record_mapping(0, 0, 4);
  const SourceMap map = std::move(builder).finish("main", "main", 0);
  EXPECT_EQ(map.sources_content, (std::vector<std::string>{"main text", "lib text"}));
}

TEST(ImportedSourceMap, PacksPairsAsFarAsTheShorterList) {
  const SharedText a = std::make_shared<const std::string>("A");
  const SharedText b = std::make_shared<const std::string>("B");
  // Three names and two texts pack into two pairs.
  const auto packed = pack_imported_source_map({{0, 1, 2, 3}}, {"a.kym", "b.kym", "c.kym"}, {a, b});
  ASSERT_EQ(packed->sources.size(), 2u);
  EXPECT_EQ(*packed->sources[1].first, "b.kym");
  EXPECT_EQ(*packed->sources[1].second, "B");
  EXPECT_EQ(packed->sources[1].second, b);  // shared with the builder, not copied
  EXPECT_EQ(packed->mappings, (std::vector<RawMapping>{{0, 1, 2, 3}}));
}

// ---- Finishing ---------------------------------------------------------------

struct Recorded {
  std::uint32_t gen;
  std::uint32_t source;
  std::uint32_t orig;
};

SourceMap finish_map(std::vector<std::string> texts, const std::vector<Recorded>& segments,
                     std::string_view rendered, std::string_view output,
                     std::size_t prefix_len = 0) {
  // The first text is the main source, listed as "input.kym"; the others are named s1.kym, s2.kym
  // and so on with empty display names. Every segment gets 1 as its last field.
  MapBuilder builder("<source>", "<source>", texts.at(0));
  for (std::size_t i = 1; i < texts.size(); ++i) {
    builder.add_source("s" + std::to_string(i) + ".kym", "", texts[i]);
  }
  for (const Recorded& s : segments) builder.append_mapping({s.gen, s.source, s.orig, 1});
  return build_source_map(std::move(builder), rendered, output, prefix_len);
}

TEST(FinishMap, OneLine) {
  const SourceMap map = finish_map({"Hello {{ name }}!"}, {{0, 0, 0}, {6, 0, 6}, {9, 0, 16}},
                                   "Hello Bob!", "Hello Bob!\n");
  // Columns are deltas: 6 from 0 encodes as 'M', then generated 9 is +3, 'G', and original 16 is
  // +10 from 6, 'U'.
  EXPECT_EQ(map.mappings, "AAAA,MAAM,GAAU");
  EXPECT_EQ(map.sources, std::vector<std::string>{"input.kym"});
  EXPECT_EQ(map.sources_content, std::vector<std::string>{"Hello {{ name }}!"});
  EXPECT_TRUE(map.names.empty());
  EXPECT_FALSE(map.file.has_value());
}

TEST(FinishMap, FrontmatterPrefixShiftsLines) {
  const std::string source = "---\na: 1\nb: 2\nc: 3\n---\nHello\n";
  const std::string prefix = "---\na: 1\nb: 2\nc: 3\n---\n";
  const SourceMap map = finish_map({source}, {{0, 0, static_cast<std::uint32_t>(prefix.size())}},
                                   "Hello\n", prefix + "Hello\n", prefix.size());
  EXPECT_EQ(map.mappings, ";;;;;AAKA");
}

TEST(FinishMap, CarriageReturnsAreRemovedFromGeneratedPositions) {
  const SourceMap map = finish_map({"a\r\nb\r\n"}, {{0, 0, 0}, {3, 0, 3}}, "a\r\nb\r\n", "a\nb\n");
  EXPECT_EQ(map.mappings, "AAAA;AACA");
}

TEST(FinishMap, AstralCharactersCountTwoColumnsOnBothSides) {
  const std::string text = "\xF0\x9F\x98\x80x";
  const SourceMap map = finish_map({text}, {{0, 0, 0}, {4, 0, 4}}, text, text + "\n");
  // Offset 4 sits two UTF-16 columns in on both sides, encoded 'E'.
  EXPECT_EQ(map.mappings, "AAAA,EAAE");
}

TEST(FinishMap, DeltasCarryAcrossLinesAndSources) {
  const SourceMap map =
      finish_map({"ab\ncd", "xy\nzw"}, {{0, 0, 0}, {3, 1, 3}, {4, 0, 4}}, "AB\nCD", "AB\nCD\n");
  // The generated column restarts on each line, but source, original line and original column
  // deltas carry on: the third segment is source -1, 'D', and original column +1 from the second.
  EXPECT_EQ(map.mappings, "AAAA;ACCA,CDAC");
  EXPECT_EQ(map.sources, (std::vector<std::string>{"input.kym", "s1.kym"}));
}

TEST(FinishMap, SegmentsRecordedOutOfOrder) {
  // Recorded as a loop and a call would: sources and lines in no order.
  const SourceMap map =
      finish_map({"ab\ncd\nef", "x\ny"}, {{4, 0, 6}, {0, 1, 2}, {2, 0, 3}, {1, 1, 0}, {5, 0, 1}},
                 "xy\ncd\ne", "xy\ncd\ne\n");
  EXPECT_EQ(map.mappings, "ACCA,CADA,CDCA;CACA,CAFC");
}

TEST(FinishMap, StableOrderOfEqualPositions) {
  const SourceMap map =
      finish_map({"abcdef"}, {{2, 0, 0}, {0, 0, 4}, {0, 0, 2}}, "abcdef", "abcdef\n");
  // Sorted by position; the two at column 0 stay in recording order.
  EXPECT_EQ(map.mappings, "AAAI,AAAF,EAAF");
}

TEST(FinishMap, SegmentsThatPointNowhereAreDropped) {
  const SourceMap map = finish_map({"a\xC3\xA9"},
                                   {{0, 0, 0},
                                    {0, 5, 0},    // no such source
                                    {0, 0, 2},    // inside a character
                                    {0, 0, 9},    // past the source
                                    {3, 0, 1},    // in trimmed trailing white space
                                    {50, 0, 1}},  // past the output
                                   "ab \n\n", "ab\n");
  // Only the first segment survives, since each of the others fails one of the checks named beside
  // it.
  EXPECT_EQ(map.mappings, "AAAA");
}

TEST(FinishMap, EmptyBodyGivesEmptyMappings) {
  const SourceMap blank = finish_map({"  \n"}, {{0, 0, 0}}, "  \n", "");
  EXPECT_EQ(blank.mappings, "");
  EXPECT_EQ(blank.sources, std::vector<std::string>{"input.kym"});
  // When the output is only the 13-byte prefix, no empty groups are written for its lines.
  const SourceMap only_prefix = finish_map({"x"}, {{0, 0, 0}}, "", "---\na: 1\n---\n", 13);
  EXPECT_EQ(only_prefix.mappings, "");
}

TEST(FinishMap, OmittedSourcesContentAndFileName) {
  MapBuilder builder("k.kym", "k.kym", "x");
  builder.omit_sources_content = true;
  builder.record_mapping(0, 0, 1);
  const SourceMap map = std::move(builder).finish("x", "x\n", 0, "out.md");
  EXPECT_FALSE(map.sources_content.has_value());
  EXPECT_EQ(map.file, "out.md");
  // With sourcesContent omitted its key is absent from the JSON, and "file" appears only because a
  // name was given.
  EXPECT_EQ(to_compact_json(source_map_to_json(map)),
            R"({"file":"out.md","mappings":"AAAA","names":[],"sources":["k.kym"],"version":3})");
}

TEST(SourceMapDocument, KeysInByteOrder) {
  const SourceMap map = finish_map({"a\"b\n"}, {{0, 0, 0}}, "a", "a\n");
  // "sources" sorts before "sourcesContent" as a byte prefix; the quote and line feed in the text
  // are escaped.
  EXPECT_EQ(to_compact_json(source_map_to_json(map)),
            R"({"mappings":"AAAA","names":[],"sources":["input.kym"],)"
            R"("sourcesContent":["a\"b\n"],"version":3})");
}

TEST(RelativizeSources, AgainstTheProjectRoot) {
  std::string root = "/tmp/kym-sourcemap-XXXXXX";
  // The `.kymroot` directory marks the temporary directory as the project root, and both are
  // removed before the checks, which go on using the root path.
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  const std::string marker = root + "/.kymroot";
  ASSERT_EQ(::mkdir(marker.c_str(), 0700), 0);
  FsModuleLoader loader;
  loader.find_project_root(root);
  ::rmdir(marker.c_str());
  ::rmdir(root.c_str());

  SourceMap map;
  map.sources = {"input.kym", root + "/a/b.kym", "/elsewhere/c.kym", "<source>"};
  relativize_source_map_sources(loader, std::nullopt, map);
  // Non-path names stay, a path inside the root becomes relative, and one outside keeps only its
  // last component.
  EXPECT_EQ(map.sources, (std::vector<std::string>{"input.kym", "a/b.kym", "c.kym", "<source>"}));
  map.sources = {root + "/a/b.kym"};
  // With a display directory inside the root, paths become relative to that directory instead.
  relativize_source_map_sources(loader, root + "/c", map);
  EXPECT_EQ(map.sources, std::vector<std::string>{"../a/b.kym"});

  SourceMap virtual_map;
  virtual_map.sources = {"input.kym", "dir/x.kym", "../up.kym"};
  // A virtual loader keeps plain relative keys but reduces a key that climbs above its root to its
  // last component.
  relativize_source_map_sources(VirtualModuleLoader({}), std::nullopt, virtual_map);
  EXPECT_EQ(virtual_map.sources, (std::vector<std::string>{"input.kym", "dir/x.kym", "up.kym"}));
}

}  // namespace
}  // namespace kym
