// The YAML frontmatter of a template: its value model, the loader that turns
// frontmatter text into a `YamlValue` (or binds its entries as runtime values
// without that tree) under fixed resource limits, the conversion of a value
// into a runtime value, the `imports` list, the deep merge of an `@extends`
// chain, and writing a merged mapping back as YAML text.
//
// libyaml supplies only the event parser and the emitter; everything above
// its events is ours: anchors expanded by aliases, tags, the typing of plain
// scalars, duplicate keys, and every limit. A load fails cleanly with one
// `CoreError` on any input (alias bombs, deep nesting, huge texts).
//
// A `YamlValue` behaves as a tree that owns its whole content, but its
// sequences, mappings and tagged values are nodes shared by count: a copy
// costs O(1), an anchor that aliases meet again is one node however often
// it is expanded (each expansion still counts against the load's limits),
// and a merge shares what it takes from its inputs. A change to a shared
// node goes to a copy of its own first. Comparing and destroying a value
// never recurse along its depth, so even a tree far deeper than a load can
// produce is safe to handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/counted.h"
#include "core/error.h"

namespace kym {

class Value;

// ---- Limits ------------------------------------------------------------------

/// Longest frontmatter text read, in bytes.
inline constexpr std::size_t kMaxFrontmatterBytes = 1048576;
/// Highest running count of '[' and '{' over the raw text.
inline constexpr std::size_t kMaxFrontmatterFlowNesting = 1024;
/// Nodes one load may build; aliases are charged once per expansion.
inline constexpr std::size_t kFrontmatterNodeBudget = 200000;
/// Nested sequences and mappings accepted by a load.
inline constexpr std::size_t kMaxFrontmatterNesting = 128;
/// Alias replays allowed per event of the document.
inline constexpr std::size_t kFrontmatterReplaysPerEvent = 100;
/// Entries accepted in an `imports` list.
inline constexpr std::size_t kMaxFrontmatterImports = 256;
/// Deepest level `merge_frontmatter` merges at.
inline constexpr std::size_t kMaxFrontmatterMergeDepth = 64;
/// Bytes of scalar and tag text one load may read from the parser, and
/// again may build (aliases replay their anchor's text): a node count alone
/// does not stop a long string replayed by many aliases, or a long %TAG
/// prefix repeated by many nodes, from exhausting memory.
inline constexpr std::size_t kMaxFrontmatterExpandedBytes = 16 * 1024 * 1024;
/// Lines opening a %TAG directive. The parser compares each directive with
/// every earlier one, so thousands would cost seconds; real frontmatter has
/// none or a few.
inline constexpr std::size_t kMaxFrontmatterTagDirectives = 64;

// ---- Value model ---------------------------------------------------------------

/// A YAML number: a non-negative integer, a negative integer, or a float.
/// Every not-a-number is stored as the one canonical quiet NaN.
class YamlNumber {
 public:
  enum class Kind : std::uint8_t { PosInt, NegInt, Float };
  using enum Kind;

  /// Zero.
  YamlNumber() = default;
  static YamlNumber pos_int(std::uint64_t value);
  /// A signed integer; 0 and above are stored as `PosInt`.
  static YamlNumber from_i64(std::int64_t value);
  static YamlNumber floating(double value);

  Kind kind() const { return kind_; }
  bool is_pos_int() const { return kind_ == PosInt; }
  bool is_neg_int() const { return kind_ == NegInt; }
  bool is_float() const { return kind_ == Float; }

  /// Payload accessors; each requires the matching kind.
  std::uint64_t as_pos_int() const { return bits_.pos; }
  std::int64_t as_neg_int() const { return bits_.neg; }
  double as_float() const { return bits_.flt; }

  /// The number as a double (integers rounded to the nearest double).
  double to_double() const;

  /// Integers by value, a `PosInt` never equal to a `NegInt`; floats by
  /// value with every NaN equal to every NaN; a float never equals an integer.
  friend bool operator==(const YamlNumber& a, const YamlNumber& b);

 private:
  Kind kind_ = PosInt;
  union Bits {
    std::uint64_t pos;
    std::int64_t neg;
    double flt;
  } bits_{0};
};

/// The text of a number: integers in decimal, finite floats in the shortest
/// form that reads back ("1.0", "0.001", "1e16"), ".inf", "-.inf", ".nan".
std::string format_yaml_number(const YamlNumber& number);
/// The text the writer gives a number: `format_yaml_number`'s, with an
/// exponent form given a '.' in its mantissa and a sign in its exponent
/// ("1.0e-7", "1.0e+16", "1.5e+300"), the same digits, so that YAML 1.1
/// readers take it for the same float as YAML 1.2 readers do.
std::string format_written_yaml_number(const YamlNumber& number);

struct YamlValue;
struct YamlEntry;
struct YamlTagged;

/// The text of a YAML string. A short text is held in place; a long one in
/// one immutable buffer that every copy shares, so that the copies a merge
/// makes and a record keeps cost no text again. (The expansions of an
/// anchored text share a buffer from a far shorter length on, which the
/// loader gives it; each still counts at its full length against the
/// load's limits.)
class YamlText {
 public:
  /// Texts from this length on are shared rather than copied.
  static constexpr std::size_t kSharedBytes = 256;

  YamlText() = default;
  explicit YamlText(std::string text);
  /// A text already in a shared buffer.
  explicit YamlText(std::shared_ptr<const std::string> shared) noexcept
      : shared_(std::move(shared)) {}

  const std::string& str() const noexcept { return shared_ ? *shared_ : own_; }
  /// The shared buffer of a long text, else null.
  const std::shared_ptr<const std::string>& shared() const noexcept { return shared_; }
  /// The text, moved out when it is not shared.
  std::string take() && { return shared_ ? *shared_ : std::move(own_); }

 private:
  std::string own_;
  std::shared_ptr<const std::string> shared_;
};

/// The items of a `YamlValue::Sequence`, in order.
using YamlSequence = std::vector<YamlValue>;

/// The content of a `YamlValue` that is a sequence, a mapping or a tagged
/// value, held by count and shared by every copy of the value. A change goes
/// to a copy of its own first when another value shares it (that copy is one
/// level deep: the children stay shared). An empty sequence or mapping holds
/// nothing at all.
template <typename T>
class YamlNode {
 public:
  YamlNode() = default;
  explicit YamlNode(T content) : ref_(Ref::adopt(new Box(std::move(content)))) {}

  /// The content, or null for an empty one.
  const T* get() const noexcept { return ref_ ? &ref_->content : nullptr; }
  /// The content to change, this value's own.
  T& edit() {
    if (!ref_) {
      ref_ = Ref::adopt(new Box(T()));
    } else if (ref_->refs.load() != 1) {
      ref_ = Ref::adopt(new Box(T(ref_->content)));
    }
    return ref_->content;
  }
  /// Whether another value shares the content.
  bool shared() const noexcept { return ref_ && ref_->refs.load() > 1; }
  /// What every value sharing the content has alike; null when it is empty.
  const void* identity() const noexcept { return ref_.get(); }
  /// Lets go of the content; when no other value shared it, it is moved to
  /// `last` first and true returned (so that a caller can take a deep tree
  /// apart without recursion).
  bool let_go(T& last) noexcept {
    Box* const box = ref_.release();
    if (box == nullptr || !box->refs.drop()) return false;
    last = std::move(box->content);
    delete box;
    return true;
  }

 private:
  struct Box {
    explicit Box(T made) : content(std::move(made)) {}
    RefCount refs;
    T content;
  };
  struct Counting {
    using Object = Box;
    static void retain(Box* box) noexcept { box->refs.add(); }
    static void release(Box* box) noexcept {
      if (box->refs.drop()) delete box;
    }
  };
  using Ref = Counted<Counting>;

  Ref ref_;
};

/// A mapping that keeps its keys in first-insertion order; each key occurs
/// once. Keys may be of any kind. Small mappings are searched by equality
/// alone; larger ones keep a hash index beside their entries.
class YamlMapping {
 public:
  YamlMapping();
  YamlMapping(const YamlMapping& other);
  YamlMapping(YamlMapping&& other) noexcept;
  YamlMapping& operator=(const YamlMapping& other);
  YamlMapping& operator=(YamlMapping&& other) noexcept;
  ~YamlMapping();

  std::size_t size() const;
  bool empty() const;

  /// The entries in insertion order.
  const YamlEntry* begin() const;
  const YamlEntry* end() const;
  const YamlEntry& entry(std::size_t index) const;
  /// The value of entry `index`; keys cannot be changed in place.
  YamlValue& value_at(std::size_t index);

  /// The value under `key`, or null.
  const YamlValue* find(const YamlValue& key) const;
  YamlValue* find(const YamlValue& key);
  /// The value under the text key `key`, or null.
  const YamlValue* find(std::string_view key) const;
  bool contains(const YamlValue& key) const;

  /// Adds the entry at the end. When an equal key is present nothing changes
  /// and false is returned.
  bool insert(YamlValue key, YamlValue value);
  /// Adds copies of `key` and `value` at the end, the key known to be
  /// absent (no search for it is made).
  void insert_absent(const YamlValue& key, const YamlValue& value);

  /// Moves every entry out, in order, leaving the mapping empty.
  std::vector<YamlEntry> take_entries();

  /// Makes room for `count` entries in all, so that inserting up to that
  /// many allocates nothing more for the entries themselves.
  void reserve(std::size_t count);

  /// Same number of entries, each key mapped to an equal value (order aside).
  friend bool operator==(const YamlMapping& a, const YamlMapping& b);

 private:
  friend struct YamlValue;
  friend struct YamlTreeWalk;
  struct Index;
  std::size_t find_index(const YamlValue& key) const;
  std::size_t find_hashed(const YamlValue& key, std::uint64_t hash) const;
  std::size_t find_text_index(std::string_view key) const;
  void build_index();

  std::vector<YamlEntry> entries_;
  std::unique_ptr<Index> index_;  // only past a few entries
};

/// The dynamic value of a frontmatter: seven kinds, in this order.
struct YamlValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Sequence, Mapping, Tagged };
  using enum Kind;

  /// Null.
  YamlValue() noexcept;
  YamlValue(const YamlValue& other);
  YamlValue(YamlValue&& other) noexcept;
  YamlValue& operator=(const YamlValue& other);
  YamlValue& operator=(YamlValue&& other) noexcept;
  ~YamlValue();

  static YamlValue null() { return YamlValue(); }
  static YamlValue boolean(bool value);
  static YamlValue number(YamlNumber value);
  static YamlValue string(std::string text);
  static YamlValue string(YamlText text);
  static YamlValue sequence(YamlSequence items);
  static YamlValue mapping(YamlMapping entries);
  /// A tagged value; `tag` is kept as given, without a leading '!' by convention.
  static YamlValue tagged(std::string tag, YamlValue value);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Null; }
  bool is_bool() const { return kind() == Bool; }
  bool is_number() const { return kind() == Number; }
  bool is_string() const { return kind() == String; }
  bool is_sequence() const { return kind() == Sequence; }
  bool is_mapping() const { return kind() == Mapping; }
  bool is_tagged() const { return kind() == Tagged; }

  /// Payload accessors; each requires the matching kind.
  bool as_bool() const { return std::get<1>(data_); }
  const YamlNumber& as_number() const { return std::get<2>(data_); }
  const std::string& as_string() const { return std::get<3>(data_).str(); }
  /// The text of a string, whose buffer a long one shares with its copies.
  const YamlText& as_text() const { return std::get<3>(data_); }
  /// The text of a string, moved out unless it is shared.
  std::string take_string() { return std::move(std::get<3>(data_)).take(); }
  const YamlSequence& as_sequence() const;
  /// The items to change: this value's own, no longer shared.
  YamlSequence& as_sequence() { return std::get<4>(data_).edit(); }
  const YamlMapping& as_mapping() const;
  /// The entries to change: this value's own, no longer shared.
  YamlMapping& as_mapping() { return std::get<5>(data_).edit(); }
  const YamlTagged& as_tagged() const;
  YamlTagged& as_tagged();

  /// The node of a sequence, mapping or tagged value, which its copies
  /// share (the expansions of one anchor, what a merge took over); null for
  /// a scalar and for an empty sequence or mapping.
  const void* node() const noexcept;
  /// Whether another value shares this one's node.
  bool shares_node() const noexcept;

  /// Same kind and equal content (see `YamlNumber` and `YamlMapping`);
  /// tagged values by tag (one leading '!' ignored) and value.
  friend bool operator==(const YamlValue& a, const YamlValue& b);

 private:
  friend class YamlMapping;
  friend struct YamlTreeWalk;
  using Data = std::variant<std::monostate, bool, YamlNumber, YamlText, YamlNode<YamlSequence>,
                            YamlNode<YamlMapping>, YamlNode<YamlTagged>>;
  explicit YamlValue(Data data) noexcept;

  Data data_;
};

/// One entry of a `YamlMapping`.
struct YamlEntry {
  YamlEntry() = default;
  /// Takes both values, built in place in a mapping's list.
  YamlEntry(YamlValue&& key_in, YamlValue&& value_in) noexcept
      : key(std::move(key_in)), value(std::move(value_in)) {}
  /// Copies both values, made in place in a mapping's list.
  YamlEntry(const YamlValue& key_in, const YamlValue& value_in) : key(key_in), value(value_in) {}

  YamlValue key;
  YamlValue value;
};

/// A value with a local tag, e.g. `!env HOME`.
struct YamlTagged {
  std::string tag;  ///< without its leading '!' (a lone "!" stays "!")
  YamlValue value;
};

/// A hash that agrees with `==` (a mapping hashes independently of order).
std::uint64_t hash_yaml_value(const YamlValue& value);

/// The state of one load: nodes still allowed, and whether a node was
/// refused for want of one.
struct NodeBudget {
  std::size_t remaining = kFrontmatterNodeBudget;
  bool exhausted = false;
};

// ---- Imports -------------------------------------------------------------------

/// What a frontmatter import binds.
struct FrontmatterSelection {
  enum class Kind : std::uint8_t { Alias, All, Names };
  using enum Kind;

  Kind kind = All;
  std::string alias;               ///< the `as` text (Alias only)
  std::vector<std::string> names;  ///< the `names` texts in order, unique (Names only)

  static FrontmatterSelection all() { return {}; }
  static FrontmatterSelection alias_of(std::string alias) { return {Alias, std::move(alias), {}}; }
  static FrontmatterSelection names_of(std::vector<std::string> names) {
    return {Names, {}, std::move(names)};
  }
  friend bool operator==(const FrontmatterSelection&, const FrontmatterSelection&) = default;
};

/// One entry of a frontmatter `imports` list.
struct FrontmatterImport {
  FrontmatterSelection selection;
  std::string path;  ///< as written, not normalised
  friend bool operator==(const FrontmatterImport&, const FrontmatterImport&) = default;
};

// ---- Operations ----------------------------------------------------------------

/// Loads frontmatter text (carriage returns already removed) into a value.
/// Fails with `CoreError::ResourceLimit` (size, flow nesting, node count) or
/// `CoreError::Yaml` (everything else), never with a partial value.
Result<YamlValue> parse_frontmatter_yaml(std::string_view text);

/// `parse_frontmatter_yaml` that keeps only the keys of mappings: every
/// other value (a mapping's value, a sequence's items) is left null or
/// empty. It fails exactly as that load does, and costs far less where only
/// the names of the top-level keys matter.
Result<YamlValue> parse_frontmatter_keys(std::string_view text);

/// Where `bind_frontmatter_yaml` hands the entries of a frontmatter's
/// top-level mapping, in order, as it reads them.
class FrontmatterBinder {
 public:
  /// How an entry's value is wanted.
  enum class Take : std::uint8_t { Skip, Value, Yaml };

  virtual ~FrontmatterBinder() = default;
  /// Called once, before the first entry, with the number of entries.
  virtual void reserve(std::size_t entries) = 0;
  /// Whether an entry with the key `key` was handed over already.
  virtual bool contains(std::string_view key) const = 0;
  /// How the value of the entry `key` is wanted.
  virtual Take take(std::string_view key) = 0;
  /// The value of an entry taken as a runtime value.
  virtual void bind(std::string_view key, Value value) = 0;
  /// The value of an entry taken as YAML; false refuses it.
  virtual bool bind_yaml(std::string_view key, YamlValue value) = 0;
};

/// Loads frontmatter text straight into `binder`, entry by entry, without
/// the tree of the whole text. True when the text is a mapping of text keys
/// that loads and whose values convert (`value_from_yaml`) and `binder`
/// accepted every entry. False on anything else: then what `binder` got is
/// to be dropped, and the text loaded whole to find what is wrong, as
/// `parse_frontmatter_yaml` and the conversion report it.
bool bind_frontmatter_yaml(std::string_view text, FrontmatterBinder& binder);

/// Converts a frontmatter value into a runtime value at `depth` (0 for a
/// top-level key), consuming it. Fails with `CoreError::Yaml` for a mapping
/// key that is not text and for a value nested deeper than `kMaxValueDepth`.
Result<Value> value_from_yaml(YamlValue&& yaml, std::size_t depth);
/// The same for a frontmatter value that stays in use: its texts are copied,
/// the tree is not.
Result<Value> value_from_yaml(const YamlValue& yaml, std::size_t depth);

namespace frontmatter_detail {
class ValueConversion;
}

/// `value_from_yaml` for several values in a row (the entries of one
/// mapping, say): what they share (the expansions of one anchor, a text in
/// a shared buffer) becomes one runtime value for all of them.
class YamlValueConversion {
 public:
  YamlValueConversion();
  YamlValueConversion(const YamlValueConversion&) = delete;
  YamlValueConversion& operator=(const YamlValueConversion&) = delete;
  ~YamlValueConversion();

  Result<Value> operator()(const YamlValue& yaml, std::size_t depth);

 private:
  std::unique_ptr<frontmatter_detail::ValueConversion> state_;
};

/// Reads the value of the `imports` key: a sequence of at most
/// `kMaxFrontmatterImports` entries. `CoreError::Import` for a malformed list
/// or entry (the first bad entry decides), `CoreError::ResourceLimit` for too
/// many entries.
Result<std::vector<FrontmatterImport>> parse_frontmatter_imports(const YamlValue& imports);

/// Reads entry `index` (0-based) of an `imports` list.
Result<FrontmatterImport> parse_frontmatter_import(std::size_t index, const YamlValue& entry);

/// Deep-merges `overlay` (the child's) over `base` (the parent's) at `depth`
/// (callers pass 0): the parent's keys in order, then the child's new keys;
/// the child wins at every level; keys that are not text are dropped, and at
/// depth 0 so are imports, type and extends. Both inputs are left unchanged.
Result<YamlMapping> merge_frontmatter(const YamlMapping& base, const YamlMapping& overlay,
                                      std::size_t depth);

/// `merged = merge_frontmatter(merged, overlay, 0)` made in place, for a
/// `merged` that a merge at depth 0 gave (holding only the keys a merge
/// keeps): merging a chain level by level then costs each level's entries,
/// not the whole mapping again at every level. `merged` is left unchanged
/// on failure.
Result<void> merge_frontmatter_over(YamlMapping& merged, const YamlMapping& overlay);

/// Writes `mapping` as one YAML document ending in "\n", or nothing when it
/// is empty. The text reads back as the same mapping: strings that would read
/// back as another kind, or that begin or end with White_Space, come out
/// quoted, and every tag in a form that reads back as that tag. A tag that no
/// text reads back as (empty, or holding NUL) fails with `CoreError::Yaml`.
/// A text that would pass `max_bytes` is refused as it is written, with
/// `CoreError::ResourceLimit` "output exceeds maximum size of {max_bytes} bytes".
Result<std::optional<std::string>> serialize_frontmatter_yaml(
    const YamlMapping& mapping, std::size_t max_bytes = static_cast<std::size_t>(-1));

// ---- Inline definitions needing complete types --------------------------------

inline const YamlTagged& YamlValue::as_tagged() const { return *std::get<6>(data_).get(); }
inline YamlTagged& YamlValue::as_tagged() { return std::get<6>(data_).edit(); }

}  // namespace kym
