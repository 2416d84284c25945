// Source-map builder and finishing: raw byte-offset segments in, Base64 VLQ
// "mappings" in 0-based lines and UTF-16 columns of the final output out.
#include "core/sourcemap.h"

#include <algorithm>
#include <bit>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/loader.h"
#include "core/source_path.h"
#include "core/text.h"

namespace kym {
namespace {

// Source maps store the "<source>" key under this file name instead; source_map_name and
// MapBuilder apply the same substitution.
constexpr std::string_view kEntrySourceKey = "<source>";
constexpr std::string_view kEntrySourceName = "input.kym";
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Indexed by a six-bit digit value, 0 to 63; append_base64_vlq sets bit 32 on each digit that has
// more digits after it.
constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Clamps at kU32Max instead of wrapping, so the bounds in trim_since cannot wrap around and keep
// segments far outside the range.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return a > kU32Max - b ? kU32Max : a + b;
}

// Gives 0 when `b` exceeds `a`, so a trail longer than base plus len yields an empty range rather
// than a huge upper bound.
std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) { return a < b ? 0 : a - b; }

// A segment whose source position is known; `gen` still a byte offset.
struct PlacedSegment {
  // A byte offset into the rendered text. finish shifts it past removed carriage returns and then
  // checks it against the body length.
  std::size_t gen;
  std::uint32_t source;
  std::uint32_t source_line;
  std::uint32_t source_column;
};

// A segment with both positions in lines and columns.
struct FinalSegment {
  std::uint32_t line;
  std::uint32_t column;
  std::uint32_t source;
  std::uint32_t source_line;
  std::uint32_t source_column;
};

// The order in which to ask for positions: by `key`, ties in recording order.
template <typename Key>
std::vector<std::uint32_t> order_by(std::size_t count, Key&& key) {
  // Indices 0 to count-1, stable-sorted by key. LineIndex only walks forward, so asking for
  // positions in ascending order costs one pass per text.
  std::vector<std::uint32_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
  return order;
}

using Position = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

std::vector<PlacedSegment> place_in_sources(const std::vector<RawMapping>& mappings,
                                            const std::vector<SourceText>& contents) {
  // Each source gets its own index, walked in order of (source, orig_offset). A new LineIndex is
  // built only when the source number changes. A segment gets no position, and is dropped, when
  // its source number has no content or its offset is past the end of the text or inside a UTF-8
  // character. Surviving segments keep their recording order.
  std::vector<Position> positions(mappings.size());
  const auto order = order_by(mappings.size(), [&](std::uint32_t i) {
    return std::pair{mappings[i].source, mappings[i].orig_offset};
  });
  std::optional<LineIndex> index;
  std::uint32_t indexed_source = 0;
  for (const std::uint32_t i : order) {
    const RawMapping& m = mappings[i];
    if (m.source >= contents.size()) continue;
    if (!index || indexed_source != m.source) {
      // Offsets are looked up in the view, which leaves out any leading byte order mark.
      index.emplace(*contents[m.source]);
      indexed_source = m.source;
    }
    positions[i] = index->position(m.orig_offset);
  }
  std::vector<PlacedSegment> out;
  out.reserve(mappings.size());
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    if (!positions[i]) continue;
    out.push_back(
        {mappings[i].gen_offset, mappings[i].source, positions[i]->first, positions[i]->second});
  }
  return out;
}

// Moves generated offsets from the rendered text to the text without '\r'.
void remove_carriage_returns(std::string_view rendered, std::vector<PlacedSegment>& segments) {
  // Offsets of every '\r' in `rendered`, in ascending order, ready for the binary search below.
  std::vector<std::size_t> returns;
  for (std::size_t i = rendered.find('\r'); i != std::string_view::npos;
       i = rendered.find('\r', i + 1)) {
    returns.push_back(i);
  }
  // With no carriage returns every offset is unchanged, which is why the normalised body may stand
  // in for `rendered`.
  if (returns.empty()) return;
  for (PlacedSegment& s : segments) {
    // Counts the returns that lie strictly before the segment. For example, in "a\r\nb" the '\r'
    // sits at 1, so a segment at 3 ('b') moves to 2, which is 'b' in "a\nb".
    const std::size_t limit = std::min(s.gen, rendered.size());
    s.gen -= static_cast<std::size_t>(std::lower_bound(returns.begin(), returns.end(), limit) -
                                      returns.begin());
  }
}

std::string encode_mappings(const std::vector<FinalSegment>& segments) {
  std::string out;
  std::uint32_t line = 0;
  // Held as 64-bit values so that the delta of two 32-bit values, which may be negative, cannot
  // overflow.
  std::int64_t column = 0, source = 0, source_line = 0, source_column = 0;
  bool first_on_line = true;
  // Segments must arrive sorted by line and then column. Each one writes four VLQ deltas against
  // the previous segment. Only the column resets on a new line, and the other three fields carry
  // across lines. For example, (0,0,0,0,0) followed by (0,4,0,0,4) encodes as "AAAA,IAAI".
  for (const FinalSegment& s : segments) {
    // One ';' per line advanced, so lines without segments become empty groups.
    for (; line < s.line; ++line) {
      out.push_back(';');
      column = 0;
      first_on_line = true;
    }
    if (!first_on_line) out.push_back(',');
    first_on_line = false;
    append_base64_vlq(out, s.column - column);
    append_base64_vlq(out, s.source - source);
    append_base64_vlq(out, s.source_line - source_line);
    append_base64_vlq(out, s.source_column - source_column);
    column = s.column;
    source = s.source;
    source_line = s.source_line;
    source_column = s.source_column;
  }
  return out;
}

}  // namespace

std::string source_map_name(std::string_view name) {
  return std::string(name == kEntrySourceKey ? kEntrySourceName : name);
}

// ---- MapBuilder --------------------------------------------------------------

MapBuilder::MapBuilder(std::string name, std::string display_name, SourceText text) {
  // Every source must have a text; `contents` stays parallel to `sources` and `display_names`.
  if (!text) internal_fault("a source map's source without a text");
  sources.push_back(name == kEntrySourceKey ? std::string(kEntrySourceName) : std::move(name));
  display_names.push_back(std::move(display_name));
  contents.push_back(std::move(text));
}

// Copies `text` once into an owned shared string.
MapBuilder::MapBuilder(std::string name, std::string display_name, std::string_view text)
    : MapBuilder(std::move(name), std::move(display_name),
                 std::make_shared<const std::string>(text)) {}

std::uint32_t MapBuilder::add_source(std::string_view name, std::string_view display_name,
                                     const SourceText& text) {
  if (!text) internal_fault("a source map's source without a text");
  const std::string_view stored = name == kEntrySourceKey ? kEntrySourceName : name;
  // Names are deduplicated after the "<source>" substitution. A second text under an existing name
  // is ignored and the first is kept.
  const auto found = std::find(sources.begin(), sources.end(), stored);
  if (found != sources.end()) return static_cast<std::uint32_t>(found - sources.begin());
  sources.emplace_back(stored);
  display_names.emplace_back(display_name);
  contents.push_back(text);
  return static_cast<std::uint32_t>(sources.size() - 1);
}

std::uint32_t MapBuilder::add_source(std::string_view name, std::string_view display_name,
                                     std::string_view text) {
  const std::string_view stored = name == kEntrySourceKey ? kEntrySourceName : name;
  // The lookup runs before the copy, so a name that is already known costs no copy of its text.
  const auto found = std::find(sources.begin(), sources.end(), stored);
  if (found != sources.end()) return static_cast<std::uint32_t>(found - sources.begin());
  return add_source(name, display_name, std::make_shared<const std::string>(text));
}

void MapBuilder::record_mapping(std::uint32_t gen_offset, std::uint32_t orig_offset,
                                std::uint32_t orig_len) {
  append_mapping({gen_offset, current_source, orig_offset, orig_len});
}

void MapBuilder::append_mapping(const RawMapping& mapping) {
  // Once the cap is reached, every later segment is refused as well. `overflow` stays set, and
  // finalize_source_map then makes no map.
  if (mappings.size() >= kMaxSourceMapSegments) {
    overflow = true;
    return;
  }
  mappings.push_back(mapping);
}

void MapBuilder::trim_since(std::size_t start, std::uint32_t base, std::uint32_t lead,
                            std::uint32_t len, std::uint32_t trail) {
  // Segments before `start` are never touched.
  if (start >= mappings.size()) return;
  // For example, with base 100, lead 2, len 10 and trail 3, the kept range is [102, 107). A
  // segment at 102 moves to 100, and kept segments are compacted in their order.
  const std::uint32_t lo = saturating_add(base, lead);
  const std::uint32_t hi = saturating_sub(saturating_add(base, len), trail);
  std::size_t kept = start;
  for (std::size_t i = start; i < mappings.size(); ++i) {
    RawMapping m = mappings[i];
    if (m.gen_offset < lo || m.gen_offset >= hi) continue;
    m.gen_offset -= lead;
    mappings[kept++] = m;
  }
  mappings.resize(kept);
}

SourceMap MapBuilder::finish(std::string_view rendered, std::string_view output,
                             std::size_t prefix_len, std::optional<std::string> file) && {
  SourceMap map;
  map.file = std::move(file);
  // Zero when the output is no longer than its frontmatter.
  const std::size_t body_len = output.size() > prefix_len ? output.size() - prefix_len : 0;

  // The order matters. Segments are placed in their sources first, then shifted into the text
  // without carriage returns, and only then checked against the body length.
  std::vector<PlacedSegment> placed = place_in_sources(mappings, contents);
  remove_carriage_returns(rendered, placed);
  std::erase_if(placed, [&](const PlacedSegment& s) { return s.gen >= body_len; });

  // An output that is all prefix leaves `mappings` empty.
  if (prefix_len < output.size()) {
    std::vector<Position> positions(placed.size());
    // The index covers the whole output, so lines and columns count the frontmatter too; each
    // offset is shifted by `prefix_len` to land in the body.
    LineIndex output_index(output);
    for (const std::uint32_t i :
         order_by(placed.size(), [&](std::uint32_t i) { return placed[i].gen; })) {
      positions[i] = output_index.position(placed[i].gen + prefix_len);
    }
    std::vector<FinalSegment> final_segments;
    final_segments.reserve(placed.size());
    for (std::size_t i = 0; i < placed.size(); ++i) {
      // Dropped when the offset lands inside a UTF-8 character of the output.
      if (!positions[i]) continue;
      const PlacedSegment& s = placed[i];
      final_segments.push_back(
          {positions[i]->first, positions[i]->second, s.source, s.source_line, s.source_column});
    }
    // encode_mappings needs line and column order; the stable sort keeps recording order for
    // segments at the same position.
    std::stable_sort(final_segments.begin(), final_segments.end(),
                     [](const FinalSegment& a, const FinalSegment& b) {
                       return a.line != b.line ? a.line < b.line : a.column < b.column;
                     });
    map.mappings = encode_mappings(final_segments);
  }

  map.sources = std::move(sources);
  if (!omit_sources_content) {
    map.sources_content.emplace();
    map.sources_content->reserve(contents.size());
    // Each content is copied from its view, so a leading byte order mark is not part of
    // "sourcesContent".
    for (const SourceText& text : contents) map.sources_content->emplace_back(*text);
  }
  return map;
}

SharedImportedSourceMap pack_imported_source_map(std::vector<RawMapping> mappings,
                                                 const std::vector<std::string>& sources,
                                                 const std::vector<SourceText>& contents) {
  ImportedSourceMap packed;
  // Extra names or contents past the shorter list are dropped.
  const std::size_t count = std::min(sources.size(), contents.size());
  packed.sources.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Each name is copied into its own shared string, while the content is shared rather than
    // copied.
    packed.sources.emplace_back(std::make_shared<const std::string>(sources[i]), contents[i]);
  }
  packed.mappings = std::move(mappings);
  return std::make_shared<const ImportedSourceMap>(std::move(packed));
}

// ---- LineIndex ---------------------------------------------------------------

namespace {

// UTF-16 units of the characters that start in `bytes`: one for each byte
// that is not a continuation byte, and one more for each lead byte of a
// four-byte character (a surrogate pair).
std::size_t utf16_units(std::string_view bytes) {
  std::size_t units = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // SSE2 path. A zero movemask means none of the 16 bytes has its top bit set, so all are ASCII
  // and each counts one unit.
  for (; bytes.size() - i >= 16; i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    if (_mm_movemask_epi8(chunk) == 0) {
      units += 16;
      continue;
    }
    for (std::size_t j = i; j < i + 16; ++j) {
      const auto byte = static_cast<unsigned char>(bytes[j]);
      // For example, "é" (C3 A9) counts one unit, and F0 9F 98 80 counts two because F0 adds one
      // for the surrogate pair.
      units += ((byte & 0xC0) != 0x80) + (byte >= 0xF0);
    }
  }
#endif
  for (; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    units += ((byte & 0xC0) != 0x80) + (byte >= 0xF0);
  }
  return units;
}

// The line feeds in `bytes`, and the position just past the last one (0
// when there is none).
std::pair<std::size_t, std::size_t> line_feeds(std::string_view bytes) {
  std::size_t count = 0;
  std::size_t after_last = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i line_feed = _mm_set1_epi8('\n');
  for (; bytes.size() - i >= 16; i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    // Bit k of the mask is set when byte i+k is a line feed.
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, line_feed)));
    if (mask == 0) continue;
    count += static_cast<std::size_t>(std::popcount(mask));
    // bit_width gives one past the highest set bit. For example, mask 0b100 means a line feed at
    // i+2, so after_last becomes i+3.
    after_last = i + static_cast<std::size_t>(std::bit_width(mask));
  }
#endif
  for (; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    ++count;
    after_last = i + 1;
  }
  return {count, after_last};
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> LineIndex::position(
    std::size_t offset) const {
  // An offset equal to the size, the end of the text, is allowed.
  if (offset > text_.size()) return std::nullopt;
  if (offset < text_.size() && is_utf8_continuation(text_[offset])) return std::nullopt;
  // A backward request restarts the walk from offset 0.
  if (offset < pos_) pos_ = line_ = column_ = 0;
  const std::string_view between = text_.substr(pos_, offset - pos_);
  const auto [count, after_last] = line_feeds(between);
  if (count > 0) {
    line_ += count;
    // After a line feed the column is counted afresh from just past the last one.
    column_ = utf16_units(between.substr(after_last));
  } else {
    column_ += utf16_units(between);
  }
  pos_ = offset;
  return std::pair{static_cast<std::uint32_t>(line_), static_cast<std::uint32_t>(column_)};
}

// ---- Pipeline steps ----------------------------------------------------------

std::optional<MapBuilder> finalize_source_map(MapBuilder builder, bool sources_content,
                                              std::vector<std::string>& warnings) {
  // Returns with no map; `sources_content` is not consulted in this case.
  if (builder.overflow) {
    warnings.push_back("source map segment cap (" + std::to_string(kMaxSourceMapSegments) +
                       " segments) exceeded; no source map will be generated");
    return std::nullopt;
  }
  std::size_t total = 0;
  // Sums the view sizes, which leave out any byte order mark.
  for (const SourceText& text : builder.contents) total += text->size();
  if (total > kMaxSourcesContentBytes) {
    warnings.push_back("sourcesContent total size (" + std::to_string(total) +
                       " bytes) exceeds the " + std::to_string(kMaxSourcesContentBytes) +
                       " byte ceiling; sourcesContent will be omitted from the source map");
    builder.omit_sources_content = true;
  }
  // The caller's choice also omits the contents, but without a warning.
  if (!sources_content) builder.omit_sources_content = true;
  return builder;
}

SourceMap build_source_map(MapBuilder builder, std::string_view rendered, std::string_view output,
                           std::size_t prefix_len) {
  return std::move(builder).finish(rendered, output, prefix_len);
}

void relativize_source_map_sources(const ModuleLoader& loader,
                                   const std::optional<std::string>& sources_base_dir,
                                   SourceMap& map) {
  // Each source name is rewritten against the display directory when one is given, or else against
  // the project root.
  const std::optional<std::string_view> root_view = loader.project_root_view();
  const auto dir_view =
      sources_base_dir ? std::optional<std::string_view>(*sources_base_dir) : std::nullopt;
  for (std::string& source : map.sources) source = display_source_path(source, dir_view, root_view);
}

// ---- Encoding ----------------------------------------------------------------

void append_base64_vlq(std::string& out, std::int64_t value) {
  // Sign in the low bit: a non-negative value shifts left, and a negative one stores its magnitude
  // shifted with the low bit set. The form -(value+1)+1 avoids negating the minimum value. For
  // example, -3 gives 7, which is 'H'.
  std::uint64_t rest = value >= 0 ? static_cast<std::uint64_t>(value) << 1
                                  : (static_cast<std::uint64_t>(-(value + 1)) + 1) << 1 | 1;
  // Five bits per digit, lowest first, with bit 32 marking that more digits follow. For example,
  // 16 becomes 32, which is written as "gB".
  do {
    std::uint64_t digit = rest & 31;
    rest >>= 5;
    if (rest != 0) digit |= 32;
    out.push_back(kBase64Digits[digit]);
  } while (rest != 0);
}

nlohmann::json source_map_to_json(const SourceMap& map) {
  // Copies the map and hands the copy to the moving overload.
  return source_map_to_json(SourceMap(map));
}

nlohmann::json source_map_to_json(SourceMap&& map) {
  nlohmann::json object = nlohmann::json::object();
  object["version"] = map.version;
  if (map.file) object["file"] = std::move(*map.file);
  object["sources"] = std::move(map.sources);
  if (map.sources_content) object["sourcesContent"] = std::move(*map.sources_content);
  // "names" is always written, even when empty; "file" and "sourcesContent" are written only when
  // present.
  object["names"] = std::move(map.names);
  object["mappings"] = std::move(map.mappings);
  return object;
}

}  // namespace kym
