// Source Map v3 generation: the builder that the renderer feeds with raw
// segments while it writes text, the record that carries an imported module's
// segments into its importer, and the finishing step that turns raw segments
// into the "mappings" text in 0-based lines and UTF-16 columns of the final
// output.
//
// Nothing here fails a compile: past kMaxSourceMapSegments segments no map is
// made, and past kMaxSourcesContentBytes bytes of source texts the map is
// made without "sourcesContent"; each gives one warning. Segments that point
// nowhere are dropped silently when the map is finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/source_text.h"

namespace kym {

class ModuleLoader;

/// Most segments one map may hold; one more and no map is made.
inline constexpr std::size_t kMaxSourceMapSegments = 1000000;
/// Most bytes of source texts a map keeps as "sourcesContent".
inline constexpr std::size_t kMaxSourcesContentBytes = 52428800;

/// One recorded segment: the text written at `gen_offset` of the rendered
/// output came from `orig_offset` of source number `source`.
struct RawMapping {
  std::uint32_t gen_offset = 0;
  std::uint32_t source = 0;
  std::uint32_t orig_offset = 0;
  std::uint32_t orig_len = 0;  ///< kept and copied along; never encoded
  friend bool operator==(const RawMapping&, const RawMapping&) = default;
};

/// The sources and raw segments of an imported module's "prompt" text, whose
/// generated offsets count from the start of that text. Immutable once built.
struct ImportedSourceMap {
  /// (source name, source content), in the module builder's order.
  std::vector<std::pair<SharedText, SourceText>> sources;
  std::vector<RawMapping> mappings;
};
using SharedImportedSourceMap = std::shared_ptr<const ImportedSourceMap>;

/// A finished Source Map v3 document.
struct SourceMap {
  std::uint32_t version = 3;
  std::optional<std::string> file;
  std::vector<std::string> sources;
  std::optional<std::vector<std::string>> sources_content;
  std::vector<std::string> names;  ///< always empty
  std::string mappings;
  friend bool operator==(const SourceMap&, const SourceMap&) = default;
};

/// The state of one map being recorded. The renderer reads and moves
/// `gen_base`, `suppress_depth` and `current_source` directly.
struct MapBuilder {
  std::vector<RawMapping> mappings;        ///< recording order, at most kMaxSourceMapSegments
  std::vector<std::string> sources;        ///< source names ("<source>" stored as "input.kym")
  std::vector<std::string> display_names;  ///< parallel to `sources`
  std::vector<SourceText> contents;        ///< parallel to `sources`, never empty
  std::uint32_t gen_base = 0;              ///< where the text now rendered starts in the output
  std::uint32_t suppress_depth = 0;        ///< above 0: the renderer records nothing
  std::uint32_t current_source = 0;        ///< the source every recorded segment takes
  bool overflow = false;                   ///< a segment was refused at the cap
  bool omit_sources_content = false;       ///< the finished map leaves out "sourcesContent"

  /// A builder whose only source is the module being compiled; a shared
  /// text is kept as it is, never copied.
  MapBuilder(std::string name, std::string display_name, SourceText text);
  MapBuilder(std::string name, std::string display_name, std::string_view text);

  /// The index of the source named `name` (after the "<source>" rule),
  /// appending the three texts when no source has that name yet.
  std::uint32_t add_source(std::string_view name, std::string_view display_name,
                           const SourceText& text);
  std::uint32_t add_source(std::string_view name, std::string_view display_name,
                           std::string_view text);

  /// The content of source number `index`, or nothing past the last.
  SourceView content(std::size_t index) const {
    return index < contents.size() ? *contents[index] : SourceView();
  }

  /// Records a segment for `current_source`; at the cap sets `overflow` instead.
  void record_mapping(std::uint32_t gen_offset, std::uint32_t orig_offset, std::uint32_t orig_len);
  /// Appends a ready-made segment under the same cap rule as `record_mapping`.
  void append_mapping(const RawMapping& mapping);

  /// Keeps, among the segments from index `start` on, those whose generated
  /// offset lies in [base + lead, base + len - trail), moved back by `lead`.
  void trim_since(std::size_t start, std::uint32_t base, std::uint32_t lead, std::uint32_t len,
                  std::uint32_t trail);

  /// The finished map: `rendered` is the text before normalisation, `output`
  /// the final output whose first `prefix_len` bytes are the frontmatter put
  /// back in front of the body. Only the carriage returns of `rendered` are
  /// read: where it had none, the normalised body may stand in for it.
  SourceMap finish(std::string_view rendered, std::string_view output, std::size_t prefix_len,
                   std::optional<std::string> file = std::nullopt) &&;
};

/// The source name under which `name` is stored: "<source>" becomes "input.kym".
std::string source_map_name(std::string_view name);

/// Packs a builder's parts after a body render into a shared record, pairing
/// names with contents as far as the shorter list goes; the contents are
/// shared, not copied.
SharedImportedSourceMap pack_imported_source_map(std::vector<RawMapping> mappings,
                                                 const std::vector<std::string>& sources,
                                                 const std::vector<SourceText>& contents);

/// Lines and columns of one text, found by walking it forward: an offset
/// asked after a smaller one costs only the bytes between them (line feeds
/// counted sixteen bytes at a time), so the offsets of a whole map, asked in
/// order, cost one pass over the text. An offset before the last one asked
/// starts the walk again from the beginning. The walk is kept inside even
/// for a const index, so one index serves one thread. Keeps a view of the
/// text, which must outlive it.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) : text_(text) {}
  /// 0-based line and UTF-16 column of byte `offset`; nothing past the end or
  /// inside a character.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> position(std::size_t offset) const;

 private:
  std::string_view text_;
  mutable std::size_t pos_ = 0;     // where the walk stands
  mutable std::size_t line_ = 0;    // the line of `pos_`
  mutable std::size_t column_ = 0;  // UTF-16 units from the start of that line to `pos_`
};

/// Applies the two size limits before finishing: gives the builder back, or
/// nothing (no map) when the segment cap was hit. Appends the limit warnings.
std::optional<MapBuilder> finalize_source_map(MapBuilder builder, bool sources_content,
                                              std::vector<std::string>& warnings);

/// `MapBuilder::finish` with no file name.
SourceMap build_source_map(MapBuilder builder, std::string_view rendered, std::string_view output,
                           std::size_t prefix_len);

/// Rewrites every entry of `map.sources` as its display name against the
/// loader's project root and the optional display directory.
void relativize_source_map_sources(const ModuleLoader& loader,
                                   const std::optional<std::string>& sources_base_dir,
                                   SourceMap& map);

/// Appends the Base64 VLQ encoding of `value` to `out`.
void append_base64_vlq(std::string& out, std::int64_t value);

/// The source-map object of the canonical compile document.
nlohmann::json source_map_to_json(const SourceMap& map);
/// `source_map_to_json` that moves the map's texts into the object.
nlohmann::json source_map_to_json(SourceMap&& map);

}  // namespace kym
