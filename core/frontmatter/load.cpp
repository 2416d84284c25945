// Loading frontmatter text into a `YamlValue`, into one that keeps only
// keys, or straight into runtime values handed to a binder entry by entry.
//
// The text is first checked for size and scanned for bracket nesting, then
// libyaml's event parser reads the first document into a compact event list
// (anchors resolved to event indices); a text of plain `key: value` lines
// only is read into the same events without setting libyaml up. A builder
// turns that list into a value under the node budget, the nesting allowance
// and the replay limit. An alias stands for a copy of its anchor's node: the
// builder shares the node it built first, charging each alias what building
// the copy would charge, so that a frontmatter holds each node once however
// often aliases expand it. Finally the stream must end after the first
// document. Where no anchor can be replayed, the builder lets go of the
// events it has built from as it goes, so the list and what is built from it
// are never both held whole.
//
// Besides the node budget, the text of scalars and tags is bounded as read
// and as built (`kMaxFrontmatterExpandedBytes`), and so is the number of %TAG
// directives (`kMaxFrontmatterTagDirectives`), so that no text of the allowed
// size costs more than a bounded amount of memory and time.
#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/debug_form.h"
#include "core/frontmatter.h"
#include "core/frontmatter/scalars.h"
#include "core/frontmatter/to_value.h"
#include "core/value.h"

namespace kym {

namespace {

using namespace frontmatter_detail;

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// ---- Messages ------------------------------------------------------------------

CoreError resource_error(std::string message) {
  return make_error(CoreError::ResourceLimit, std::move(message));
}

CoreError too_large_error(std::size_t size) {
  return resource_error("frontmatter too large (" + std::to_string(size) + " bytes, max " +
                        std::to_string(kMaxFrontmatterBytes) + " bytes)");
}

CoreError flow_nesting_error() {
  return resource_error("frontmatter YAML flow nesting exceeds maximum depth of " +
                        std::to_string(kMaxFrontmatterFlowNesting));
}

CoreError node_count_error() {
  return resource_error("frontmatter YAML node count exceeds maximum of " +
                        std::to_string(kFrontmatterNodeBudget) +
                        " (anchors expanded by aliases count once per expansion)");
}

CoreError expanded_text_error() {
  return resource_error("frontmatter YAML text exceeds maximum of " +
                        std::to_string(kMaxFrontmatterExpandedBytes) +
                        " bytes (anchors expanded by aliases count once per expansion)");
}

CoreError tag_directives_error() {
  return resource_error("frontmatter YAML tag directives exceed maximum of " +
                        std::to_string(kMaxFrontmatterTagDirectives));
}

CoreError yaml_error(std::string message) {
  return make_error(CoreError::Yaml, std::move(message));
}

/// A 0-based position as libyaml gives it.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
};

/// " at line {} column {}" (1-based); nothing for the very start of the
/// text, which the reader cannot tell apart from an unknown position.
void append_mark(std::string& out, Mark mark) {
  if (mark.line == 0 && mark.column == 0) return;
  out += " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

std::string with_mark(std::string message, Mark mark) {
  append_mark(message, mark);
  return message;
}

Mark mark_of(const yaml_mark_t& m) { return {m.line, m.column}; }

/// The reader's description of a libyaml parse failure.
std::string parser_error_text(const yaml_parser_t& parser) {
  std::string out =
      parser.problem != nullptr ? parser.problem : "libyaml parser failed but there is no error";
  const Mark problem = mark_of(parser.problem_mark);
  if (problem.line != 0 || problem.column != 0) {
    append_mark(out, problem);
  } else if (parser.problem_offset != 0) {
    out += " at position " + std::to_string(parser.problem_offset);
  }
  if (parser.context != nullptr) {
    out += ", ";
    out += parser.context;
    const Mark context = mark_of(parser.context_mark);
    if (context.line != problem.line || context.column != problem.column) {
      append_mark(out, context);
    }
  }
  return out;
}

// ---- Pre-scan --------------------------------------------------------------------

/// Counts '[' and '{' against ']' and '}' over every byte, quoted or not.
bool flow_nesting_within_limit(std::string_view text) {
  std::size_t depth = 0;
  for (const char c : text) {
    if (c == '[' || c == '{') {
      if (++depth > kMaxFrontmatterFlowNesting) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

/// Counts the lines that begin with "%TAG", wherever they stand.
bool tag_directives_within_limit(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (text.substr(pos, 4) == "%TAG" && ++count > kMaxFrontmatterTagDirectives) return false;
    const std::size_t next = text.find('\n', pos);
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return true;
}

// ---- Events of the first document -----------------------------------------------

// Events are kept for every node of a document, so they are packed: a text
// of at most `kMaxFrontmatterBytes` has lines and columns below 2^21.
struct Event {
  enum class Type : std::uint8_t {
    Scalar,
    SequenceStart,
    SequenceEnd,
    MappingStart,
    MappingEnd,
    Alias
  };
  static_assert(kMaxFrontmatterBytes < (std::uint64_t{1} << 21));

  std::uint64_t type_bits : 3;
  std::uint64_t plain : 1;  // scalar style
  std::uint64_t has_tag : 1;
  std::uint64_t anchored : 1;  // some alias may replay it
  std::uint64_t line : 21;
  std::uint64_t column : 21;
  // Scalar: value in the arena. Alias: target event. Sequence or mapping
  // start: `text_length` counts the nodes directly inside, `text_offset`
  // is where its tag is. A tag is kept in the arena as its length (four
  // bytes) and its text, a scalar's right after its value.
  std::uint32_t text_offset = 0;
  std::uint32_t text_length = 0;

  Event(Type t, const yaml_mark_t& m)
      : type_bits(static_cast<std::uint8_t>(t)),
        plain(1),
        has_tag(0),
        anchored(0),
        line(m.line & kMask),
        column(m.column & kMask) {}
  Type type() const { return static_cast<Type>(type_bits); }
  Mark mark() const { return {line, column}; }

 private:
  static constexpr std::size_t kMask = (std::size_t{1} << 21) - 1;
};
static_assert(sizeof(Event) == 16);

// Texts of anchored strings from this length on are shared by the
// expansions of their anchor: a runtime value holds a longer text apart, as
// a copy of a `std::string` does one byte further on.
constexpr std::size_t kSharedAnchoredTextBytes = kInlineStringBytes + 1;

// Nodes a document keeps the events of: one past the budget, where a build
// that gets that far is refused whatever follows.
constexpr std::size_t kMaxKeptNodes = kFrontmatterNodeBudget + 1;

/// Where the scalars and tags of a document's events lie: what libyaml read,
/// copied (its scalars have their escapes resolved, and tags are kept with
/// their lengths), or, for a text whose scalars are all slices of it, the
/// text itself, which the document then must not outlive.
class Arena {
 public:
  void reserve(std::size_t size) { owned_.reserve(size); }
  void append(const char* text, std::size_t length) { owned_.append(text, length); }
  void view(std::string_view text) { viewed_ = text; }

  operator std::string_view() const { return viewed_ ? *viewed_ : std::string_view(owned_); }
  const char* data() const { return std::string_view(*this).data(); }
  std::size_t size() const { return std::string_view(*this).size(); }

 private:
  std::string owned_;
  std::optional<std::string_view> viewed_;
};

struct Document {
  // A deque grows without moving what it holds, so the list never needs
  // twice its size during a reallocation.
  std::deque<Event> events;
  std::size_t event_count = 0;       // events read, kept or not
  Arena arena;                       // scalar values and tags
  std::optional<std::string> error;  // what stopped the document early
  bool ended = false;                // a document-end event was read
  bool whole_text = false;           // the text was read to its end: nothing follows
  bool truncated = false;            // events past `kMaxKeptNodes` nodes were dropped
  bool anchored = false;             // some node has an anchor
  std::size_t nodes = 0;             // scalar and collection events kept, and one past them
};

/// libyaml's parser, set up only when a text needs it: its buffers and
/// queues cost more than reading a short text of plain entries.
class ParserHolder {
 public:
  ParserHolder() = default;
  ~ParserHolder() {
    if (ready_) yaml_parser_delete(&parser_);
  }
  ParserHolder(const ParserHolder&) = delete;
  ParserHolder& operator=(const ParserHolder&) = delete;

  yaml_parser_t& get() {
    if (!ready_) {
      yaml_parser_initialize(&parser_);
      ready_ = true;
    }
    return parser_;
  }

 private:
  yaml_parser_t parser_;
  bool ready_ = false;
};

struct EventHolder {
  yaml_event_t event;
  ~EventHolder() { yaml_event_delete(&event); }
};

/// Reads libyaml events into `doc` up to the end of the first document.
/// Fails only when the text read grows beyond `kMaxFrontmatterExpandedBytes`.
/// Past `kMaxKeptNodes` nodes the events are still read, for the limits and
/// errors that come before building, but no longer kept.
class DocumentReader {
 public:
  explicit DocumentReader(std::string_view text) : text_(text) {}

  /// Reads into `doc`, which is empty; `parser` is set up only when the
  /// text is not one that `read_plain_entries` takes.
  Result<void> read(Document& doc, ParserHolder& parser) {
    if (has_only_plain_entries(text_)) return read_plain_entries(doc);
    // Scalars and tags mostly copy parts of the text; tags may add more.
    doc.arena.reserve(text_.size());
    yaml_parser_t& yaml = parser.get();
    yaml_parser_set_input_string(&yaml, reinterpret_cast<const unsigned char*>(text_.data()),
                                 text_.size());
    yaml_parser_set_encoding(&yaml, YAML_UTF8_ENCODING);
    return read_events(doc, yaml);
  }

 private:
  Result<void> read_events(Document& doc, yaml_parser_t& parser) {
    for (;;) {
      EventHolder holder;
      if (!yaml_parser_parse(&parser, &holder.event)) {
        // A failed parse leaves the event zeroed, so deleting it is harmless.
        doc.error = parser_error_text(parser);
        return {};
      }
      const yaml_event_t& ev = holder.event;
      switch (ev.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_START_EVENT:
        case YAML_NO_EVENT: break;
        case YAML_STREAM_END_EVENT:
          if (doc.event_count == 0)
            add(doc, Event(Event::Type::Scalar, ev.start_mark));  // empty node
          return {};
        case YAML_DOCUMENT_END_EVENT: doc.ended = true; return {};
        case YAML_ALIAS_EVENT: {
          const auto found = anchors_.find(reinterpret_cast<const char*>(ev.data.alias.anchor));
          if (found == anchors_.end()) {
            doc.error = with_mark("unknown anchor", mark_of(ev.start_mark));
            return {};
          }
          Event e(Event::Type::Alias, ev.start_mark);
          e.text_offset = found->second;
          add(doc, e);
          break;
        }
        case YAML_SCALAR_EVENT: {
          Event e(Event::Type::Scalar, ev.start_mark);
          note_anchor(ev.data.scalar.anchor, doc, e);
          e.plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
          KYM_TRY(store(doc, reinterpret_cast<const char*>(ev.data.scalar.value),
                        ev.data.scalar.length, e.text_offset, e.text_length));
          KYM_TRY(store_tag(doc, ev.data.scalar.tag, e));
          add(doc, e);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          const bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
          Event e(seq ? Event::Type::SequenceStart : Event::Type::MappingStart, ev.start_mark);
          note_anchor(seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor, doc, e);
          KYM_TRY(store_tag(doc, seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag, e));
          add(doc, e);
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
          add(doc, Event(Event::Type::SequenceEnd, ev.start_mark));
          break;
        case YAML_MAPPING_END_EVENT: add(doc, Event(Event::Type::MappingEnd, ev.start_mark)); break;
      }
    }
  }

  // ---- Texts of plain entries, read without libyaml ----
  //
  // Most frontmatters are a few lines of `key: value`, with a word or a few
  // for the value. A text made only of such lines, from a small set of
  // bytes that libyaml reads in one way only, is read here into the events
  // and marks that libyaml gives for it: a block mapping at the start, then
  // for each line a plain key at its column 0 and a plain value where it
  // begins, then the end of the mapping and of the document. Any other
  // text, however close, goes to libyaml.

  /// Longest key taken here; libyaml refuses a key of 1024 characters.
  static constexpr std::size_t kMaxPlainKeyBytes = 128;

  static bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  /// A byte that a plain value may hold after its first: none is an
  /// indicator there, in a block mapping, and none begins a comment.
  static bool is_value_byte(char c) {
    return is_word_byte(c) || c == ' ' || c == '.' || c == ',' || c == '-' || c == '+' || c == '/';
  }

  /// One `key: value` line of a text of plain entries.
  struct PlainEntry {
    std::size_t key_length = 0;
    std::size_t value_at = 0;  // from the start of the line
    std::size_t value_length = 0;
    std::size_t line_length = 0;  // up to the line feed or the end of the text
  };

  /// The entry at the start of `line` (the text from a line's start on),
  /// when it is one: a key of word bytes, ':', one or more spaces, then a
  /// value that starts with a word byte, holds value bytes only and ends
  /// in no space, then a line feed or the end of the text.
  static std::optional<PlainEntry> plain_entry(std::string_view line) {
    PlainEntry entry;
    std::size_t i = 0;
    while (i < line.size() && is_word_byte(line[i])) ++i;
    if (i == 0 || i > kMaxPlainKeyBytes || i + 1 >= line.size() || line[i] != ':' ||
        line[i + 1] != ' ')
      return std::nullopt;
    entry.key_length = i;
    i += 2;
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size() || !is_word_byte(line[i])) return std::nullopt;
    entry.value_at = i;
    while (i < line.size() && is_value_byte(line[i])) ++i;
    if (i < line.size() && line[i] != '\n') return std::nullopt;
    if (line[i - 1] == ' ') return std::nullopt;
    entry.value_length = i - entry.value_at;
    entry.line_length = i;
    return entry;
  }

  static bool has_only_plain_entries(std::string_view text) {
    if (text.empty()) return false;
    for (std::size_t at = 0; at < text.size();) {
      const auto entry = plain_entry(text.substr(at));
      if (!entry) return false;
      at += entry->line_length + 1;
    }
    return true;
  }

  static yaml_mark_t mark_at(std::size_t index, std::size_t line, std::size_t column) {
    yaml_mark_t mark;
    mark.index = index;
    mark.line = line;
    mark.column = column;
    return mark;
  }

  /// The events of a text of plain entries, whose scalars are read where
  /// they lie in the text rather than copied.
  Result<void> read_plain_entries(Document& doc) {
    doc.arena.view(text_);
    add(doc, Event(Event::Type::MappingStart, mark_at(0, 0, 0)));
    std::size_t line = 0;
    std::size_t at = 0;
    for (; at < text_.size(); ++line) {
      const PlainEntry entry = *plain_entry(text_.substr(at));
      Event key(Event::Type::Scalar, mark_at(at, line, 0));
      KYM_TRY(note_in_text(at, entry.key_length, key));
      add(doc, key);
      const std::size_t value_at = at + entry.value_at;
      Event value(Event::Type::Scalar, mark_at(value_at, line, entry.value_at));
      KYM_TRY(note_in_text(value_at, entry.value_length, value));
      add(doc, value);
      at += entry.line_length + 1;
    }
    // libyaml ends the mapping at the start of the line after the last,
    // which it makes up when the text ends without a line feed.
    add(doc, Event(Event::Type::MappingEnd, mark_at(text_.size(), line, 0)));
    doc.ended = true;
    doc.whole_text = true;
    return {};
  }

  bool keeping() const { return kept_nodes_ <= kMaxKeptNodes; }

  /// Records `e` (while events are kept) and counts it as a child of the
  /// collection it stands in.
  void add(Document& doc, const Event& e) {
    ++doc.event_count;
    if (!keeping()) return;
    const bool ends = e.type() == Event::Type::SequenceEnd || e.type() == Event::Type::MappingEnd;
    if (ends) {
      if (!open_.empty()) open_.pop_back();
    } else {
      if (!open_.empty()) ++doc.events[open_.back()].text_length;
      if (e.type() != Event::Type::Alias) doc.nodes = ++kept_nodes_;
      if (kept_nodes_ > kMaxKeptNodes) {
        doc.truncated = true;
        return;
      }
      if (e.type() == Event::Type::SequenceStart || e.type() == Event::Type::MappingStart) {
        open_.push_back(static_cast<std::uint32_t>(doc.events.size()));
      }
    }
    doc.events.push_back(e);
  }

  void note_anchor(const yaml_char_t* anchor, Document& doc, Event& e) {
    if (anchor != nullptr) {
      doc.anchored = true;
      e.anchored = 1;
      anchors_[reinterpret_cast<const char*>(anchor)] =
          static_cast<std::uint32_t>(doc.events.size());
    }
  }

  /// `store` for a scalar that the arena views in the text, at `at`.
  Result<void> note_in_text(std::size_t at, std::size_t length, Event& e) {
    if (length > kMaxFrontmatterExpandedBytes - text_read_)
      return Unexpected(expanded_text_error());
    text_read_ += length;
    if (!keeping()) return {};
    e.text_offset = static_cast<std::uint32_t>(at);
    e.text_length = static_cast<std::uint32_t>(length);
    return {};
  }

  Result<void> store(Document& doc, const char* text, std::size_t length, std::uint32_t& offset,
                     std::uint32_t& stored_length) {
    if (length > kMaxFrontmatterExpandedBytes - text_read_)
      return Unexpected(expanded_text_error());
    text_read_ += length;
    if (!keeping()) return {};
    offset = static_cast<std::uint32_t>(doc.arena.size());
    stored_length = static_cast<std::uint32_t>(length);
    doc.arena.append(text, length);
    return {};
  }

  Result<void> store_tag(Document& doc, const yaml_char_t* tag, Event& e) {
    if (tag == nullptr) return {};
    const char* text = reinterpret_cast<const char*>(tag);
    const std::uint32_t length = static_cast<std::uint32_t>(std::strlen(text));
    if (length > kMaxFrontmatterExpandedBytes - text_read_) {
      return Unexpected(expanded_text_error());
    }
    text_read_ += length;
    if (!keeping()) return {};
    e.has_tag = 1;
    if (e.type() != Event::Type::Scalar)
      e.text_offset = static_cast<std::uint32_t>(doc.arena.size());
    char header[sizeof length];
    std::memcpy(header, &length, sizeof length);
    doc.arena.append(header, sizeof header);
    doc.arena.append(text, length);
    return {};
  }

  std::string_view text_;
  std::size_t text_read_ = 0;        // bytes of scalars and tags read, kept or not
  std::size_t kept_nodes_ = 0;       // scalar and collection events read
  std::vector<std::uint32_t> open_;  // indices of the open collections' start events
  std::unordered_map<std::string, std::uint32_t> anchors_;  // name -> event index
};

// ---- Building values ----------------------------------------------------------------

template <typename Node>
using BuiltAs = tl::expected<Node, std::string>;

/// Builds the value of one document from its events. Errors are the
/// reader's descriptions; `budget` tells whether the node budget ran out.
///
/// A document with more nodes than the budget can only be refused, by the
/// budget or by an error before it. Such a build keeps no values, only the
/// keys (whole) that duplicates are found by, so it finds the same first
/// error without the memory of a tree it would throw away.
///
/// The same walk also builds runtime values straight from the events
/// (`Node` = `Value`), for a frontmatter bound without its tree: keys are
/// still built as YAML values, since duplicates are found by YAML equality.
/// That walk follows the conversion's rules (`ValueConversion`), gives up
/// (an empty failure) where the conversion would refuse a value, and leaves
/// the error to a load of the whole tree.
///
/// Either walk shares what an anchored node made the first time with each
/// alias of it (`build_anchored`), while values are kept.
class DocumentBuilder {
 public:
  /// Without `keep_values`, a build keeps keys only, as one over the budget does.
  explicit DocumentBuilder(Document& doc, bool keep_values = true)
      : doc_(doc), keep_all_(keep_values && !doc.truncated) {}

  BuiltAs<YamlValue> build_root() {
    std::size_t pos = 0;
    return build<YamlValue>(pos, 0);
  }

  /// Hands the entries of a top-level mapping to `binder`; false on any
  /// error, or when the document is not a plain mapping of text keys.
  bool bind_root(FrontmatterBinder& binder) {
    if (doc_.events.empty()) return false;
    const Event& root = event(0);
    if (root.type() != Event::Type::MappingStart || has_local_tag(root)) return false;
    if (charge()) return false;
    --nesting_left_;
    binder.reserve(root.text_length / 2);
    std::size_t pos = 1;
    for (;;) {
      if (pos >= events_end()) return false;
      if (event(pos).type() == Event::Type::MappingEnd) break;
      ++keys_open_;
      auto key = build<YamlValue>(pos, 0);
      --keys_open_;
      if (!key || !key->is_string() || binder.contains(key->as_string())) return false;
      switch (binder.take(key->as_string())) {
        case FrontmatterBinder::Take::Skip:
          if (!build<YamlValue>(pos, 0)) return false;
          break;
        case FrontmatterBinder::Take::Yaml: {
          auto value = build<YamlValue>(pos, 0);
          if (!value || !binder.bind_yaml(key->as_string(), std::move(*value))) return false;
          break;
        }
        case FrontmatterBinder::Take::Value: {
          auto value = build<Value>(pos, 0);
          if (!value) return false;
          binder.bind(key->as_string(), std::move(*value));
          break;
        }
      }
      release_before(pos);
    }
    ++nesting_left_;
    return true;
  }

  const NodeBudget& budget() const { return budget_; }
  bool text_exhausted() const { return text_exhausted_; }

 private:
  using Failure = tl::unexpected<std::string>;

  const Event& event(std::size_t pos) const { return doc_.events[pos - released_]; }
  /// One past the last event kept.
  std::size_t events_end() const { return released_ + doc_.events.size(); }

  /// Lets go of the events before `pos`, which a document without anchors
  /// never reads again, so that events and what is built from them are
  /// not held whole at once. Callers keep no reference to an event across it.
  void release_before(std::size_t pos) {
    if (doc_.anchored || pos <= released_) return;
    doc_.events.erase(doc_.events.begin(),
                      doc_.events.begin() + static_cast<std::ptrdiff_t>(pos - released_));
    released_ = pos;
  }

  std::string_view text_of(std::uint32_t offset, std::uint32_t length) const {
    return std::string_view(doc_.arena).substr(offset, length);
  }
  /// The tag of an event that has one.
  std::string_view tag_of(const Event& e) const {
    const std::size_t at = e.type() == Event::Type::Scalar
                               ? std::size_t{e.text_offset} + e.text_length
                               : e.text_offset;
    std::uint32_t length = 0;
    std::memcpy(&length, doc_.arena.data() + at, sizeof length);
    return std::string_view(doc_.arena).substr(at + sizeof length, length);
  }

  /// Whether `e` carries a local tag (one beginning with '!').
  bool has_local_tag(const Event& e) const { return e.has_tag && tag_of(e).starts_with('!'); }

  std::optional<Failure> charge() {
    if (budget_.remaining == 0) {
      budget_.exhausted = true;
      return Failure("frontmatter YAML node budget exhausted");
    }
    --budget_.remaining;
    return std::nullopt;
  }

  std::optional<Failure> charge_text(std::size_t bytes) {
    if (bytes > text_remaining_) {
      text_exhausted_ = true;
      return Failure("frontmatter YAML text budget exhausted");
    }
    text_remaining_ -= bytes;
    return std::nullopt;
  }

  Failure out_of_events() const {
    return Failure(doc_.error.value_or("EOF while parsing a value"));
  }

  /// A value the conversion to runtime values refuses: the whole load
  /// finds the error, in its order.
  static Failure unconvertible() { return Failure(std::string()); }

  /// Builds the node whose first event is at `pos`, leaving `pos` after it.
  /// `depth` is the nesting of a runtime value (unused for YAML values).
  template <typename Node>
  BuiltAs<Node> build(std::size_t& pos, std::size_t depth) {
    if (pos >= events_end()) return out_of_events();
    const Event& e = event(pos);
    switch (e.type()) {
      case Event::Type::Alias: return replay<Node>(pos, depth);
      case Event::Type::Scalar:
      case Event::Type::SequenceStart:
      case Event::Type::MappingStart: break;
      case Event::Type::SequenceEnd:
      case Event::Type::MappingEnd:
        return Failure(with_mark("unexpected end of a collection", e.mark()));
    }
    if (e.anchored && keep_all_) return build_anchored<Node>(pos, depth);
    return build_node<Node>(pos, depth);
  }

  /// `build` for the scalar, collection or tagged node at `pos`.
  template <typename Node>
  BuiltAs<Node> build_node(std::size_t& pos, std::size_t depth) {
    const Event& e = event(pos);
    if (!has_local_tag(e)) return build_untagged<Node>(pos, e.has_tag, depth);
    if (auto failure = charge()) return *failure;
    std::string_view tag = tag_of(e);
    if (tag.size() > 1) tag.remove_prefix(1);
    if (auto failure = charge_text(tag.size())) return *failure;
    if constexpr (std::is_same_v<Node, Value>) {
      // The tag is dropped, but the tagged node counts as a level.
      if (!fits(depth)) return unconvertible();
      return build_untagged<Value>(pos, false, depth + 1);
    } else {
      auto inner = build_untagged<YamlValue>(pos, false, depth);
      if (!inner) return inner;
      return YamlValue::tagged(std::string(tag), std::move(*inner));
    }
  }

  /// What building one anchored node charged, which each expansion of it
  /// is charged again, and what it needed of the allowances that depend on
  /// where it stands.
  struct Cost {
    std::size_t nodes = 0;
    std::size_t text = 0;
    std::size_t replays = 0;
    std::size_t nesting = 0;  // collections open at once, itself included
    std::size_t depth = 0;    // runtime value levels below its own
  };

  /// An anchored node as first built, with its cost and the event after it.
  template <typename Node>
  struct Made {
    Node value;
    Cost cost;
    std::size_t end = 0;
  };

  template <typename Node>
  std::unordered_map<std::size_t, Made<Node>>& made() {
    if constexpr (std::is_same_v<Node, Value>) {
      return made_values_;
    } else {
      return made_yaml_;
    }
  }

  /// Whether the allowances left cover `cost` at `depth`: then every charge
  /// and check of building the node again would pass.
  bool affords(const Cost& cost, std::size_t depth) const {
    return cost.nodes <= budget_.remaining && cost.text <= text_remaining_ &&
           replays_ + cost.replays <= kFrontmatterReplaysPerEvent * doc_.event_count &&
           cost.nesting <= nesting_left_ && ValueConversion::fits(depth + cost.depth);
  }

  /// Builds an anchored node, or shares what its first build made: an
  /// alias met again costs no memory for the copy it stands for, while it
  /// is charged exactly what building that copy would charge. When the
  /// allowances left do not cover that, the node is built again, which
  /// stops at the check that fails first, as a load that shares nothing.
  template <typename Node>
  BuiltAs<Node> build_anchored(std::size_t& pos, std::size_t depth) {
    auto& made_before = made<Node>();
    const std::size_t start = pos;
    if (const auto found = made_before.find(start); found != made_before.end()) {
      const Made<Node>& node = found->second;
      if (!affords(node.cost, depth)) return build_node<Node>(pos, depth);
      budget_.remaining -= node.cost.nodes;
      text_remaining_ -= node.cost.text;
      replays_ += node.cost.replays;
      nesting_floor_ = std::min(nesting_floor_, nesting_left_ - node.cost.nesting);
      deepest_ = std::max(deepest_, depth + node.cost.depth);
      pos = node.end;
      return node.value;
    }
    const NodeBudget budget_before = budget_;
    const std::size_t text_before = text_remaining_;
    const std::size_t replays_before = replays_;
    const std::size_t floor_before = std::exchange(nesting_floor_, nesting_left_);
    const std::size_t deepest_before = std::exchange(deepest_, depth);
    auto value = build_node<Node>(pos, depth);
    if constexpr (std::is_same_v<Node, YamlValue>) {
      if (value) share_text(*value);
    }
    const Cost cost{budget_before.remaining - budget_.remaining, text_before - text_remaining_,
                    replays_ - replays_before, nesting_left_ - nesting_floor_, deepest_ - depth};
    nesting_floor_ = std::min(floor_before, nesting_floor_);
    deepest_ = std::max(deepest_before, deepest_);
    if (value) made_before.emplace(start, Made<Node>{*value, cost, pos});
    return value;
  }

  /// Moves the text of an anchored string into a shared buffer, which its
  /// expansions then share, unless copies of it cost no allocation anyway.
  static void share_text(YamlValue& value) {
    if (!value.is_string() || value.as_text().shared() ||
        value.as_string().size() < kSharedAnchoredTextBytes) {
      return;
    }
    value = YamlValue::string(YamlText(std::make_shared<const std::string>(value.take_string())));
  }

  template <typename Node>
  BuiltAs<Node> replay(std::size_t& pos, std::size_t depth) {
    const Event& alias = event(pos);
    ++replays_;
    if (replays_ > kFrontmatterReplaysPerEvent * doc_.event_count) {
      return Failure(with_mark("repetition limit exceeded", alias.mark()));
    }
    std::size_t target = alias.text_offset;
    auto value = build<Node>(target, depth);
    ++pos;
    return value;
  }

  /// Builds the node at `pos`; `use_tag` applies a core-schema tag.
  template <typename Node>
  BuiltAs<Node> build_untagged(std::size_t& pos, bool use_tag, std::size_t depth) {
    const Event& e = event(pos);
    if (e.type() == Event::Type::Scalar) {
      ++pos;
      BuiltAs<YamlValue> scalar = build_scalar(e, use_tag);
      if (!scalar) return Failure(std::move(scalar.error()));
      if constexpr (std::is_same_v<Node, Value>) {
        if (!fits(depth)) return unconvertible();
        return values_.scalar(std::move(*scalar));
      } else {
        return scalar;
      }
    }
    if (nesting_left_ == 0) return Failure(with_mark("recursion limit exceeded", e.mark()));
    --nesting_left_;
    nesting_floor_ = std::min(nesting_floor_, nesting_left_);
    if (auto failure = charge()) return *failure;
    ++pos;
    BuiltAs<Node> built = e.type() == Event::Type::SequenceStart
                              ? build_sequence(pos, e, depth, static_cast<Node*>(nullptr))
                              : build_mapping(pos, e, depth, static_cast<Node*>(nullptr));
    ++nesting_left_;
    return built;
  }

  BuiltAs<YamlValue> build_sequence(std::size_t& pos, const Event& start, std::size_t, YamlValue*) {
    YamlSequence items;
    if (keeping()) items.reserve(start.text_length);
    for (;;) {
      if (pos >= events_end()) return out_of_events();
      if (event(pos).type() == Event::Type::SequenceEnd) break;
      auto item = build<YamlValue>(pos, 0);
      if (!item) return item;
      if (keeping()) items.push_back(std::move(*item));
      release_before(pos);
    }
    ++pos;
    return YamlValue::sequence(std::move(items));
  }

  BuiltAs<Value> build_sequence(std::size_t& pos, const Event& start, std::size_t depth, Value*) {
    if (!fits(depth)) return unconvertible();
    ValueArray items;
    items.reserve(start.text_length);
    for (;;) {
      if (pos >= events_end()) return out_of_events();
      if (event(pos).type() == Event::Type::SequenceEnd) break;
      auto item = build<Value>(pos, depth + 1);
      if (!item) return item;
      items.push_back(std::move(*item));
      release_before(pos);
    }
    ++pos;
    return values_.array(std::move(items));
  }

  BuiltAs<YamlValue> build_mapping(std::size_t& pos, const Event& start, std::size_t, YamlValue*) {
    const Mark mark = start.mark();  // `start` may be let go of below
    // Keys are kept even where values are not.
    YamlMapping mapping;
    mapping.reserve(start.text_length / 2);
    for (;;) {
      if (pos >= events_end()) return out_of_events();
      if (event(pos).type() == Event::Type::MappingEnd) break;
      ++keys_open_;
      auto key = build<YamlValue>(pos, 0);
      --keys_open_;
      if (!key) return key;
      if (mapping.contains(*key)) return Failure(with_mark(duplicate_message(*key), mark));
      auto value = build<YamlValue>(pos, 0);
      if (!value) return value;
      mapping.insert(std::move(*key), keeping() ? std::move(*value) : YamlValue());
      release_before(pos);
    }
    ++pos;
    return YamlValue::mapping(std::move(mapping));
  }

  BuiltAs<Value> build_mapping(std::size_t& pos, const Event& start, std::size_t depth, Value*) {
    if (!fits(depth)) return unconvertible();
    const Mark mark = start.mark();  // `start` may be let go of below
    Shared<ValueObject> entries = make_object_record(start.text_length / 2);
    for (;;) {
      if (pos >= events_end()) return out_of_events();
      if (event(pos).type() == Event::Type::MappingEnd) break;
      ++keys_open_;
      auto key = build<YamlValue>(pos, 0);
      --keys_open_;
      if (!key) return Failure(std::move(key.error()));
      // Among the keys that convert, YAML equality is text equality.
      if (!ValueConversion::convertible_key(*key)) return unconvertible();
      if (entries->contains(key->as_string())) {
        return Failure(with_mark(duplicate_message(*key), mark));
      }
      auto value = build<Value>(pos, depth + 1);
      if (!value) return value;
      entries->insert_or_assign(key->take_string(), std::move(*value));
      release_before(pos);
    }
    ++pos;
    return values_.object(std::move(entries));
  }

  static std::string duplicate_message(const YamlValue& key) {
    std::string out = "duplicate entry ";
    switch (key.kind()) {
      case YamlValue::Null: return out + "with null key";
      case YamlValue::Bool: return out + "with key `" + (key.as_bool() ? "true" : "false") + "`";
      case YamlValue::Number: return out + "with key " + format_yaml_number(key.as_number());
      case YamlValue::String: return out + "with key " + debug_form(key.as_string());
      default: return out + "in YAML map";
    }
  }

  BuiltAs<YamlValue> build_scalar(const Event& e, bool use_tag) {
    if (auto failure = charge()) return *failure;
    const std::string_view text = text_of(e.text_offset, e.text_length);
    if (use_tag) {
      const std::string_view tag = tag_of(e);
      if (tag.starts_with(kCoreTagPrefix)) {
        const std::string_view name = tag.substr(kCoreTagPrefix.size());
        if (name == "null" || name == "bool" || name == "int" || name == "float") {
          return typed_by_tag(e, name, text);
        }
      }
    } else if (e.plain) {
      PlainScalar typed = type_plain_scalar(text);
      if (typed.error) return Failure(with_mark(std::move(*typed.error), e.mark()));
      if (typed.value.is_string()) {
        if (auto failure = charge_text(text.size())) return *failure;
      }
      return std::move(typed.value);
    }
    if (auto failure = charge_text(text.size())) return *failure;
    return YamlValue::string(std::string(text));
  }

  BuiltAs<YamlValue> typed_by_tag(const Event& e, std::string_view name, std::string_view text) {
    std::optional<YamlValue> value;
    std::string_view expected;
    if (name == "null") {
      if (is_null_word(text)) value = YamlValue::null();
      expected = "null";
    } else if (name == "bool") {
      if (const auto b = parse_bool_word(text)) value = YamlValue::boolean(*b);
      expected = "a boolean";
    } else if (name == "int") {
      const IntegerText integer = parse_integer_text(text);
      if (integer.wide) return Failure(with_mark(wide_integer_message(*integer.wide), e.mark()));
      if (integer.number) value = YamlValue::number(*integer.number);
      expected = "an integer";
    } else {
      if (const auto f = parse_float_text(text))
        value = YamlValue::number(YamlNumber::floating(*f));
      expected = "a float";
    }
    if (value) return std::move(*value);
    return Failure(with_mark(
        "invalid value: string " + debug_form(text) + ", expected " + std::string(expected),
        e.mark()));
  }

  bool keeping() const { return keep_all_ || keys_open_ > 0; }

  /// Whether a runtime value may be made at `depth`, noting the deepest
  /// level asked for.
  bool fits(std::size_t depth) {
    deepest_ = std::max(deepest_, depth);
    return ValueConversion::fits(depth);
  }

  Document& doc_;
  std::size_t released_ = 0;  // events before this one are let go
  const bool keep_all_;
  std::size_t keys_open_ = 0;  // keys being built around the current node
  NodeBudget budget_;
  std::size_t text_remaining_ = kMaxFrontmatterExpandedBytes;
  bool text_exhausted_ = false;
  std::size_t nesting_left_ = kMaxFrontmatterNesting;
  std::size_t nesting_floor_ = kMaxFrontmatterNesting;  // the least `nesting_left_` reached
  std::size_t deepest_ = 0;                             // the deepest runtime level asked for
  std::size_t replays_ = 0;
  // Anchored nodes by their first event, as first built (while values are
  // kept): what the aliases of a node share.
  std::unordered_map<std::size_t, Made<YamlValue>> made_yaml_;
  std::unordered_map<std::size_t, Made<Value>> made_values_;
  ValueConversion values_;
};

/// After a first document that ended normally: whether anything follows.
bool another_document_follows(yaml_parser_t& parser) {
  EventHolder holder;
  if (!yaml_parser_parse(&parser, &holder.event)) return true;
  return holder.event.type != YAML_STREAM_END_EVENT;
}

/// The checks of the raw text, then the events of its first document into
/// `doc`, which is empty; `parser` reads on from there, if it was needed.
Result<void> read_first_document(std::string_view text, ParserHolder& parser, Document& doc) {
  if (text.size() > kMaxFrontmatterBytes) return Unexpected(too_large_error(text.size()));
  if (!flow_nesting_within_limit(text)) return Unexpected(flow_nesting_error());
  if (!tag_directives_within_limit(text)) return Unexpected(tag_directives_error());
  return DocumentReader(text).read(doc, parser);
}

/// Whether another document follows the first: looked for only when the
/// first ended and its reader did not take the text to its end.
bool more_follows(const Document& doc, ParserHolder& parser) {
  return doc.ended && !doc.whole_text && another_document_follows(parser.get());
}

/// A load that keeps the values of the tree, or only the keys of its mappings.
Result<YamlValue> load_document(std::string_view text, bool keep_values) {
  ParserHolder holder;
  Document doc;
  if (auto read = read_first_document(text, holder, doc); !read) {
    return Unexpected(std::move(read.error()));
  }

  DocumentBuilder builder(doc, keep_values);
  auto value = builder.build_root();
  if (!value) {
    if (builder.budget().exhausted) return Unexpected(node_count_error());
    if (builder.text_exhausted()) return Unexpected(expanded_text_error());
    return Unexpected(yaml_error(std::move(value.error())));
  }
  if (doc.truncated) internal_fault("frontmatter over the node budget was built");
  if (doc.error) return Unexpected(yaml_error(std::move(*doc.error)));
  if (more_follows(doc, holder)) {
    return Unexpected(
        yaml_error("deserializing from YAML containing more than one document is not supported"));
  }
  return std::move(*value);
}

}  // namespace

Result<YamlValue> parse_frontmatter_yaml(std::string_view text) {
  return load_document(text, true);
}

Result<YamlValue> parse_frontmatter_keys(std::string_view text) {
  return load_document(text, false);
}

bool bind_frontmatter_yaml(std::string_view text, FrontmatterBinder& binder) {
  ParserHolder holder;
  Document doc;
  // More nodes than the budget allows can only be refused.
  if (!read_first_document(text, holder, doc) || doc.nodes > kFrontmatterNodeBudget) return false;
  if (!DocumentBuilder(doc).bind_root(binder)) return false;
  if (doc.error) return false;
  return !more_follows(doc, holder);
}

}  // namespace kym
