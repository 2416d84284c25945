// The lint facts: where the frontmatter keys stand in the source, and the walk
// that gathers a template's imports, exports, functions, shadowed names and
// used names for the name rules.
#include "core/lint/facts.h"

#include <sys/random.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/frontmatter.h"
#include "core/frontmatter/keys.h"

namespace kym {

namespace {

// Besides the reserved keys, "prompt" names a module's rendered body.
bool is_non_variable_key(std::string_view key) {
  return is_reserved_frontmatter_key(key) || key == "prompt";
}

// Keys are searched from just past the first "---\n", or, when the source has
// none, past the first "---\r\n"; that position is always a line start.
std::optional<std::size_t> key_search_start(std::string_view source) {
  if (const std::size_t at = source.find("---\n"); at != std::string_view::npos) return at + 4;
  if (const std::size_t at = source.find("---\r\n"); at != std::string_view::npos) return at + 5;
  return std::nullopt;
}

// ---- Locating frontmatter keys ----------------------------------------------
//
// A key's needle is the key and ':'. Its offset is defined by a literal
// search from the search start: an occurrence that does not begin a line is
// passed over and the search resumes at its end, so occurrences overlapping
// it are never seen; the first occurrence at a line start is the answer.
// Done per key, that search rescans the source for every key; the code below
// finds every answer in a few passes over the source instead.
//
// A needle ends with ':' and its last line (the text after its last '\n', or
// all of it) holds no '\n', so every occurrence puts a line start, at or
// after the search start, where that line begins with the tail. Each pass
// therefore walks the lines once, hashing each line's prefixes and looking
// up those that end with ':' among the registered tails.

// Polynomial hash modulo 2^61 - 1. Every hit is checked byte for byte before
// it decides anything, so a collision costs time, never a wrong answer. The
// base is drawn at random once per process, so that no frontmatter can be
// prepared whose keys all fall into one bucket of the tables below.
constexpr std::uint64_t kHashModulus = (std::uint64_t{1} << 61) - 1;

std::uint64_t random_word() {
  std::uint64_t word = 0;
  if (getrandom(&word, sizeof word, 0) != static_cast<ssize_t>(sizeof word)) {
    // Without the kernel's generator, the address of this frame (moved by
    // address-space randomisation) and the clock are the best to hand.
    int local = 0;
    word = reinterpret_cast<std::uintptr_t>(&local) ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return word;
}

std::uint64_t hash_base() {
  static const std::uint64_t base = 2 + random_word() % (kHashModulus - 4);
  return base;
}

std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
  using U128 = unsigned __int128;
  const U128 product = static_cast<U128>(a) * b;
  std::uint64_t reduced = static_cast<std::uint64_t>(product & kHashModulus) +
                          static_cast<std::uint64_t>(product >> 61);
  reduced = (reduced & kHashModulus) + (reduced >> 61);
  return reduced >= kHashModulus ? reduced - kHashModulus : reduced;
}

std::uint64_t add_mod(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum >= kHashModulus ? sum - kHashModulus : sum;
}

std::uint64_t hash_step(std::uint64_t hash, char byte, std::uint64_t base) {
  return add_mod(mul_mod(hash, base), static_cast<unsigned char>(byte) + std::uint64_t{1});
}

constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();

// The texts that hold no '\n', each found where a line begins with it and
// ':'. A fixed open-addressed table of slot numbers, sized once for the
// texts to come, finds the slots by hash and length.
// A scanner, not a table of names (`NameIndex`): it is never asked for a
// name, but hashes every prefix of every line as it reads it, so its hash
// is a rolling one (each byte extends the hash of the bytes before it), and
// a prefix is matched by that hash and its length before any byte is read
// again. The one hash of the name tables hashes a whole name at once.
class ColonPrefixIndex {
 public:
  /// Room for `count` texts, made once.
  explicit ColonPrefixIndex(std::size_t count) {
    std::size_t buckets = 8;
    while (buckets < 2 * count) buckets *= 2;
    table_.assign(buckets, kNoSlot);
    mask_ = buckets - 1;
    slots_.reserve(count);
  }

  /// Registers `text` (a view that outlives the index, shorter than 4 GiB as
  /// any frontmatter is); equal texts share a slot.
  std::uint32_t add(std::string_view text) {
    std::uint64_t hash = 0;
    for (char c : text) hash = hash_step(hash, c, base_);
    std::size_t bucket = bucket_of(hash);
    for (; table_[bucket] != kNoSlot; bucket = (bucket + 1) & mask_) {
      const Slot& slot = slots_[table_[bucket]];
      if (slot.check == check_of(hash) && slot.text() == text) return table_[bucket];
    }
    const auto slot = static_cast<std::uint32_t>(slots_.size());
    slots_.push_back(Slot{text.data(), static_cast<std::uint32_t>(text.size()), check_of(hash)});
    table_[bucket] = slot;
    max_length_ = std::max(max_length_, text.size());
    return slot;
  }

  std::size_t size() const { return slots_.size(); }
  std::string_view text(std::uint32_t slot) const { return slots_[slot].text(); }

  /// Calls `visit(slot, line)` for each line start `line` at or after `start`
  /// and each slot whose text has the length and the low half of the hash
  /// of a prefix of that line that ':' follows (a candidate: the bytes are not compared), in
  /// source order, until `visit` returns false.
  template <typename Visit>
  void scan(std::string_view source, std::size_t start, Visit&& visit) const {
    for (std::size_t line = start; line < source.size();) {
      const std::size_t newline = source.find('\n', line);
      const std::size_t line_end = newline == std::string_view::npos ? source.size() : newline;
      // The ':' after the longest text stands at most `max_length_` past the line start.
      const std::size_t limit = line + std::min(line_end - line, max_length_ + 1);
      std::uint64_t hash = 0;
      for (std::size_t at = line; at < limit; ++at) {
        if (source[at] == ':') {
          const std::size_t length = at - line;
          for (std::size_t bucket = bucket_of(hash); table_[bucket] != kNoSlot;
               bucket = (bucket + 1) & mask_) {
            const Slot& slot = slots_[table_[bucket]];
            if (slot.check == check_of(hash) && slot.length == length &&
                !visit(table_[bucket], line)) {
              return;
            }
          }
        }
        hash = hash_step(hash, source[at], base_);
      }
      if (newline == std::string_view::npos) return;
      line = newline + 1;
    }
  }

 private:
  // A text and the low half of its hash, which settles most lookups before
  // any byte is compared.
  struct Slot {
    const char* data;
    std::uint32_t length;
    std::uint32_t check;
    std::string_view text() const { return {data, length}; }
  };

  static std::uint32_t check_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash); }

  std::size_t bucket_of(std::uint64_t hash) const {
    return static_cast<std::size_t>((hash * 0x9e3779b97f4a7c15ULL) >> 32) & mask_;
  }

  std::uint64_t base_ = hash_base();
  std::vector<std::uint32_t> table_;  // slot numbers, kNoSlot where free
  std::size_t mask_ = 0;
  std::vector<Slot> slots_;
  std::size_t max_length_ = 0;
};

constexpr std::size_t kNotFound = std::numeric_limits<std::size_t>::max();

/// The first line start at or after `start` where each text of `index`
/// begins, followed by ':'; `kNotFound` for a text found nowhere.
std::vector<std::size_t> first_line_starts(const ColonPrefixIndex& index, std::string_view source,
                                           std::size_t start) {
  std::vector<std::size_t> first(index.size(), kNotFound);
  std::size_t open = index.size();
  index.scan(source, start, [&](std::uint32_t slot, std::size_t line) {
    const std::string_view text = index.text(slot);
    if (first[slot] == kNotFound && source.compare(line, text.size(), text) == 0) {
      first[slot] = line;
      --open;
    }
    return open > 0;
  });
  return first;
}

// Whether `needle` has a period d (needle[i] == needle[i + d] wherever both
// exist, 0 < d < size) with needle[d - 1] == '\n'. Only such a needle can
// have two overlapping occurrences of which the later one begins a line, so
// only for it can a passed-over occurrence hide a line-start one.
bool has_line_feed_period(std::string_view needle) {
  std::vector<std::size_t> border(needle.size(), 0);  // longest proper border of needle[0, i]
  for (std::size_t i = 1; i < needle.size(); ++i) {
    std::size_t k = border[i - 1];
    while (k > 0 && needle[i] != needle[k]) k = border[k - 1];
    if (needle[i] == needle[k]) ++k;
    border[i] = k;
  }
  for (std::size_t b = needle.empty() ? 0 : border.back(); b > 0; b = border[b - 1]) {
    if (needle[needle.size() - b - 1] == '\n') return true;
  }
  return false;
}

// Needles that hold '\n' (keys with a line feed), searched together with an
// Aho-Corasick automaton over the source, which meets every occurrence of
// every pattern in order of its end in one pass. Each needle keeps its own
// literal search state, so the answer is exactly the literal search's.
//
// For most needles the answer is the first occurrence at a line start (see
// `has_line_feed_period`), so they are entered as '\n' followed by the
// needle: the scan starts on the '\n' just before the search start, every
// occurrence met is the answer, and the needle leaves the automaton. The
// others are entered as they are and see every occurrence, following the
// passed-over ones as the literal search does.
//
// Reporting walks the chain of shorter patterns that end at the same place;
// a union-find over that chain skips the nodes whose needles are all
// answered, so an answered needle costs nothing afterwards. Only needles with
// a line-feed period are met more than once: at each of their occurrences,
// including those inside a passed-over one.
class SpanningNeedleSearch {
 public:
  SpanningNeedleSearch(std::string_view source, std::size_t start)
      : source_(source), start_(start) {
    nodes_.push_back(TrieNode{});
    root_edges_.fill(kNoSlot);
  }

  /// Registers the needle of `key`, a key holding '\n', and ':'; `id` is
  /// returned with its offset.
  void add(std::size_t id, std::string_view key) {
    std::string needle;
    needle.reserve(key.size() + 1);
    needle.append(key).push_back(':');
    const bool line_feed_period = has_line_feed_period(needle);
    std::uint32_t node = 0;
    if (!line_feed_period) node = child_or_new(node, '\n');
    for (char c : needle) node = child_or_new(node, c);
    needles_.push_back(Needle{.id = id,
                              .length = needle.size(),
                              .next = nodes_[node].needles,
                              .line_feed_period = line_feed_period,
                              .answered = false,
                              .resume = start_});
    nodes_[node].needles = static_cast<std::uint32_t>(needles_.size() - 1);
    ++nodes_[node].open;
  }

  /// Runs the search; returns (id, offset) for each needle found.
  std::vector<std::pair<std::size_t, std::size_t>> run() {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    if (needles_.empty()) return found;
    link_failures();
    std::size_t open = needles_.size();
    std::uint32_t state = 0;
    // The search start always follows a '\n'; the scan begins on it so that
    // a pattern of '\n' and a needle can match a needle at the start.
    for (std::size_t at = start_ - 1; at < source_.size() && open > 0; ++at) {
      state = step(state, source_[at]);
      for (std::uint32_t node = find(state); node != 0; node = find(nodes_[node].fail)) {
        open -= report(node, at + 1, found);
        if (nodes_[node].open == 0) nodes_[node].live = nodes_[node].fail;
      }
    }
    return found;
  }

 private:
  struct TrieNode {
    std::uint32_t fail = 0;
    std::uint32_t live = 0;           // union-find toward the nearest node with open needles
    std::uint32_t needles = kNoSlot;  // first needle of this pattern
    std::uint32_t first_child = kNoSlot;
    std::uint32_t next_sibling = kNoSlot;
    std::uint32_t open = 0;  // needles here not yet answered
  };
  struct Needle {
    std::size_t id;
    std::size_t length;
    std::uint32_t next;  // next needle of the same pattern
    bool line_feed_period;
    bool answered;
    std::size_t resume;  // where the literal search goes on (line_feed_period only)
  };

  static std::uint64_t edge_key(std::uint32_t node, char c) {
    return (std::uint64_t{node} << 8) | static_cast<unsigned char>(c);
  }

  // Edge keys mixed with the random base, so that no arrangement of keys
  // crowds one bucket.
  struct EdgeHash {
    std::size_t operator()(std::uint64_t key) const {
      std::uint64_t x = key ^ hash_base();
      x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
      x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
      return static_cast<std::size_t>(x ^ (x >> 31));
    }
  };

  std::uint32_t child(std::uint32_t node, char c) const {
    if (node == 0) return root_edges_[static_cast<unsigned char>(c)];
    const auto edge = edges_.find(edge_key(node, c));
    return edge == edges_.end() ? kNoSlot : edge->second;
  }

  std::uint32_t child_or_new(std::uint32_t node, char c) {
    if (const std::uint32_t existing = child(node, c); existing != kNoSlot) return existing;
    const auto created = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(TrieNode{});
    nodes_[created].next_sibling = nodes_[node].first_child;
    nodes_[node].first_child = created;
    bytes_.resize(nodes_.size());
    bytes_[created] = c;
    if (node == 0) {
      root_edges_[static_cast<unsigned char>(c)] = created;
    } else {
      edges_.emplace(edge_key(node, c), created);
    }
    return created;
  }

  // Failure links in breadth-first order; a node with open needles is its
  // own representative, any other defers to its failure link.
  void link_failures() {
    std::vector<std::uint32_t> queue;
    queue.reserve(nodes_.size());
    for (std::uint32_t c = nodes_[0].first_child; c != kNoSlot; c = nodes_[c].next_sibling) {
      queue.push_back(c);
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::uint32_t node = queue[head];
      for (std::uint32_t c = nodes_[node].first_child; c != kNoSlot; c = nodes_[c].next_sibling) {
        nodes_[c].fail = step(nodes_[node].fail, bytes_[c]);
        queue.push_back(c);
      }
    }
    for (std::uint32_t node = 0; node < nodes_.size(); ++node) {
      nodes_[node].live = nodes_[node].open > 0 ? node : nodes_[node].fail;
    }
  }

  std::uint32_t step(std::uint32_t state, char c) const {
    for (;;) {
      if (const std::uint32_t next = child(state, c); next != kNoSlot) return next;
      if (state == 0) return 0;
      state = nodes_[state].fail;
    }
  }

  // The nearest node from `node` along failure links that has open needles,
  // or the root.
  std::uint32_t find(std::uint32_t node) {
    while (node != 0 && nodes_[node].live != node) {
      const std::uint32_t up = nodes_[node].live;
      nodes_[node].live = nodes_[up].live;  // path halving
      node = up;
    }
    return node;
  }

  // The needles of `node`'s pattern, which ends just before `end`; returns
  // how many were answered.
  std::size_t report(std::uint32_t node, std::size_t end,
                     std::vector<std::pair<std::size_t, std::size_t>>& found) {
    std::size_t answered = 0;
    for (std::uint32_t index = nodes_[node].needles; index != kNoSlot;
         index = needles_[index].next) {
      Needle& needle = needles_[index];
      if (needle.answered) continue;
      const std::size_t at = end - needle.length;
      if (needle.line_feed_period) {
        if (at < needle.resume) continue;
        if (source_[at - 1] != '\n') {
          needle.resume = at + needle.length;
          continue;
        }
      }
      needle.answered = true;
      found.emplace_back(needle.id, at);
      --nodes_[node].open;
      ++answered;
    }
    return answered;
  }

  std::string_view source_;
  std::size_t start_;
  std::vector<TrieNode> nodes_;
  std::vector<char> bytes_{'\0'};  // the byte on the edge into each node
  std::array<std::uint32_t, 256> root_edges_{};
  std::unordered_map<std::uint64_t, std::uint32_t, EdgeHash> edges_;
  std::vector<Needle> needles_;
};

// ---- The walk ----------------------------------------------------------------

void push_shadow(LintFacts& facts, std::string_view name, std::size_t offset, ShadowKind inner,
                 ShadowKind outer) {
  facts.shadows.push_back(ShadowFact{std::string(name), offset, inner, outer});
}

bool holds(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& entry : names) {
    if (entry == name) return true;
  }
  return false;
}

ImportFact import_fact(const ImportDirective& directive) {
  ImportFact fact;
  fact.path = directive.path();
  fact.offset = directive.offset();
  if (const auto* alias = directive.as<ImportDirective::Alias>()) {
    fact.alias = alias->alias;
    fact.form = ImportForm::Alias;
  } else if (const auto* selective = directive.as<ImportDirective::Selective>()) {
    fact.names = selective->names;
    fact.name_offsets = selective->name_offsets;
    fact.form = ImportForm::Selective;
  } else {
    fact.form = ImportForm::All;
  }
  return fact;
}

ExportFact export_fact(const ExportDirective& directive) {
  ExportFact fact;
  fact.offset = directive.offset();
  if (const auto* name = directive.as<ExportDirective::Name>()) {
    fact.name = name->name;
    fact.form = ExportForm::Name;
  } else if (const auto* reexport = directive.as<ExportDirective::Reexport>()) {
    fact.name = reexport->name;
    fact.path = reexport->path;
    fact.form = ExportForm::Reexport;
  } else {
    fact.path = directive.as<ExportDirective::All>()->path;
    fact.form = ExportForm::All;
  }
  return fact;
}

void collect_call_args(const ArgList& args, LintFacts& facts) {
  for (const Arg& arg : args) collect_arg_names(arg, facts);
}

// A `@define` parameter hides a frontmatter variable and, independently, an
// enclosing loop variable; import aliases are not its concern.
void record_parameter_shadowing(const Node::Define& define, const FactsContext& context,
                                LintFacts& facts) {
  for (const DefineParam& param : define.params) {
    if (context.frontmatter_names.contains(param.name)) {
      push_shadow(facts, param.name, define.offset, ShadowKind::DefineParameter,
                  ShadowKind::FrontmatterVariable);
    }
    if (holds(context.loop_vars, param.name) || holds(context.key_vars, param.name)) {
      push_shadow(facts, param.name, define.offset, ShadowKind::DefineParameter,
                  ShadowKind::ForLoopVariable);
    }
  }
}

Result<void> collect_for(const Node::For& node, LintFacts& facts, FactsContext& context,
                         std::size_t depth) {
  collect_expr_names(node.iterable, facts);
  // Both variables are tested before either is pushed, so the two variables
  // of one loop never hide each other.
  record_shadowing(node.var, node.offset, context, facts);
  if (node.key_var) record_shadowing(*node.key_var, node.offset, context, facts);
  context.loop_vars.emplace_back(node.var);
  if (node.key_var) context.key_vars.emplace_back(*node.key_var);
  Result<void> walked = collect_lint_facts(node.body, facts, context, depth + 1);
  context.loop_vars.pop_back();
  if (node.key_var) context.key_vars.pop_back();
  return walked;
}

Result<void> collect_if(const Node::If& node, LintFacts& facts, FactsContext& context,
                        std::size_t depth) {
  collect_condition_names(node.condition, facts);
  KYM_TRY(collect_lint_facts(node.then_body, facts, context, depth + 1));
  for (const ElseIfBranch& branch : node.elseifs) {
    collect_condition_names(branch.condition, facts);
    KYM_TRY(collect_lint_facts(branch.body, facts, context, depth + 1));
  }
  if (node.else_body) KYM_TRY(collect_lint_facts(*node.else_body, facts, context, depth + 1));
  return ok();
}

Result<void> collect_node(const Node& node, LintFacts& facts, FactsContext& context,
                          std::size_t depth) {
  switch (node.kind()) {
    case Node::Kind::Text:
    case Node::Kind::EscapedBrace: return ok();
    case Node::Kind::Interpolation:
      collect_expr_names(node.as<Node::Interpolation>()->expr, facts);
      return ok();
    case Node::Kind::If: return collect_if(*node.as<Node::If>(), facts, context, depth);
    case Node::Kind::For: return collect_for(*node.as<Node::For>(), facts, context, depth);
    case Node::Kind::Define: {
      const auto& define = *node.as<Node::Define>();
      facts.functions.push_back(
          FunctionFact{std::string(define.name), define.offset, define.end_offset});
      record_parameter_shadowing(define, context, facts);
      return collect_lint_facts(define.body, facts, context, depth + 1);
    }
    case Node::Kind::Import:
      facts.imports.push_back(import_fact(*node.as<Node::Import>()));
      return ok();
    case Node::Kind::Export:
      facts.exports.push_back(export_fact(*node.as<Node::Export>()));
      facts.has_export = true;
      return ok();
    case Node::Kind::Include:
      facts.included_aliases.emplace(node.as<Node::Include>()->alias);
      return ok();
    case Node::Kind::Message: {
      const auto& message = *node.as<Node::Message>();
      collect_expr_names(message.role, facts);
      return collect_lint_facts(message.body, facts, context, depth + 1);
    }
    case Node::Kind::Block:
      return collect_lint_facts(node.as<Node::Block>()->body, facts, context, depth + 1);
  }
  internal_fault("collect_lint_facts: unknown node kind");
}

}  // namespace

std::string_view shadow_kind_name(ShadowKind kind) {
  switch (kind) {
    case ShadowKind::FrontmatterVariable: return "frontmatter variable";
    case ShadowKind::ImportAlias: return "import alias";
    case ShadowKind::ForLoopVariable: return "@for loop variable";
    case ShadowKind::DefineParameter: return "@define parameter";
  }
  internal_fault("shadow_kind_name: unknown kind");
}

FrontmatterVars locate_frontmatter_keys(std::string_view source, const YamlValue& frontmatter) {
  FrontmatterVars vars;
  if (!frontmatter.is_mapping()) return vars;
  std::vector<FrontmatterVarFact>& facts = vars.facts_;
  // Until the keys are located, the names are views into `frontmatter`.
  std::size_t count = 0;
  for (const YamlEntry& entry : frontmatter.as_mapping()) {
    if (entry.key.is_string() && !is_non_variable_key(entry.key.as_string())) ++count;
  }
  facts.reserve(count);
  for (const YamlEntry& entry : frontmatter.as_mapping()) {
    if (!entry.key.is_string() || is_non_variable_key(entry.key.as_string())) continue;
    facts.push_back(FrontmatterVarFact{std::nullopt, entry.key.as_string()});
  }

  const std::optional<std::size_t> start = key_search_start(source);
  if (!facts.empty() && start && *start < source.size()) {
    // First pass: the keys without '\n', and the tails (after the last '\n')
    // of the others. A key whose tail begins no line cannot occur at a line
    // start.
    ColonPrefixIndex index(facts.size());
    std::vector<std::uint32_t> slots;
    slots.reserve(facts.size());
    for (const FrontmatterVarFact& fact : facts) {
      const std::size_t last_newline = fact.name.rfind('\n');
      slots.push_back(index.add(
          last_newline == std::string_view::npos ? fact.name : fact.name.substr(last_newline + 1)));
    }
    const std::vector<std::size_t> first = first_line_starts(index, source, *start);

    SpanningNeedleSearch spanning(source, *start);
    for (std::size_t i = 0; i < facts.size(); ++i) {
      if (first[slots[i]] == kNotFound) continue;
      if (facts[i].name.find('\n') == std::string_view::npos) {
        facts[i].offset = first[slots[i]];
      } else {
        spanning.add(i, facts[i].name);
      }
    }
    for (const auto& [id, offset] : spanning.run()) facts[id].offset = offset;
  }

  // A located key is the source text at its offset; the others are copied,
  // end to end, into one block the object keeps.
  std::size_t unlocated_size = 0;
  for (const FrontmatterVarFact& fact : facts) {
    if (!fact.offset) unlocated_size += fact.name.size();
  }
  if (unlocated_size > 0) vars.unlocated_names_ = std::make_unique<char[]>(unlocated_size);
  char* copy = vars.unlocated_names_.get();
  for (FrontmatterVarFact& fact : facts) {
    if (fact.offset) {
      fact.name = source.substr(*fact.offset, fact.name.size());
    } else if (fact.name.empty()) {
      fact.name = std::string_view();
    } else {
      std::memcpy(copy, fact.name.data(), fact.name.size());
      fact.name = std::string_view(copy, fact.name.size());
      copy += fact.name.size();
    }
  }
  return vars;
}

FactsContext make_facts_context(const LintFacts& facts, const NodeList& body) {
  FactsContext context;
  context.frontmatter_names.reserve(facts.frontmatter_vars.size());
  for (const FrontmatterVarFact& fact : facts.frontmatter_vars) {
    context.frontmatter_names.insert(fact.name);
  }
  for (const Node& node : body) {
    const auto* import = node.as<Node::Import>();
    if (import == nullptr) continue;
    if (const auto* alias = import->as<ImportDirective::Alias>()) {
      context.import_aliases.insert(alias->alias);
    }
  }
  return context;
}

Result<void> collect_lint_facts(std::span<const Node> nodes, LintFacts& facts,
                                FactsContext& context, std::size_t depth) {
  if (depth > kMaxLintDepth) {
    return Unexpected(
        make_error(CoreError::ResourceLimit,
                   "template nesting exceeds maximum depth of " + std::to_string(kMaxLintDepth)));
  }
  for (const Node& node : nodes) KYM_TRY(collect_node(node, facts, context, depth));
  return ok();
}

void collect_expr_names(const Expr& expr, LintFacts& facts) {
  switch (expr.kind()) {
    case Expr::Kind::Variable: facts.used_vars.emplace(expr.as<Expr::Variable>()->name); return;
    case Expr::Kind::DotPath: facts.used_vars.emplace(expr.as<Expr::DotPath>()->root); return;
    case Expr::Kind::Call: {
      const auto& call = *expr.as<Expr::Call>();
      facts.called_functions.emplace(call.name);
      collect_call_args(call.args, facts);
      return;
    }
    case Expr::Kind::QualifiedCall: {
      const auto& call = *expr.as<Expr::QualifiedCall>();
      facts.qualified_namespaces.emplace(call.ns);
      collect_call_args(call.args, facts);
      return;
    }
    case Expr::Kind::String:
    case Expr::Kind::Number:
    case Expr::Kind::Bool:
    case Expr::Kind::Null: return;
  }
}

void collect_condition_names(const Condition& condition, LintFacts& facts) {
  switch (condition.kind()) {
    case Condition::Kind::Truthy:
      collect_expr_names(condition.as<Condition::Truthy>()->expr, facts);
      return;
    case Condition::Kind::Not:
      collect_expr_names(condition.as<Condition::Not>()->expr, facts);
      return;
    case Condition::Kind::Eq: {
      const auto& eq = *condition.as<Condition::Eq>();
      collect_expr_names(eq.left, facts);
      collect_expr_names(eq.right, facts);
      return;
    }
    case Condition::Kind::Ne: {
      const auto& ne = *condition.as<Condition::Ne>();
      collect_expr_names(ne.left, facts);
      collect_expr_names(ne.right, facts);
      return;
    }
    case Condition::Kind::And:
      for (const Condition& term : condition.as<Condition::And>()->terms) {
        collect_condition_names(term, facts);
      }
      return;
    case Condition::Kind::Or:
      for (const Condition& term : condition.as<Condition::Or>()->terms) {
        collect_condition_names(term, facts);
      }
      return;
  }
}

void collect_arg_names(const Arg& arg, LintFacts& facts) {
  switch (arg.kind()) {
    case Arg::Kind::Variable: facts.used_vars.emplace(arg.as<Arg::Variable>()->name); return;
    case Arg::Kind::DotPath: facts.used_vars.emplace(arg.as<Arg::DotPath>()->root); return;
    case Arg::Kind::Call: {
      const auto& call = *arg.as<Arg::Call>();
      facts.called_functions.emplace(call.name);
      collect_call_args(call.args, facts);
      return;
    }
    case Arg::Kind::String:
    case Arg::Kind::Number:
    case Arg::Kind::Bool:
    case Arg::Kind::Null: return;
  }
}

void record_shadowing(std::string_view name, std::size_t offset, const FactsContext& context,
                      LintFacts& facts) {
  std::optional<ShadowKind> outer;
  if (context.frontmatter_names.contains(name)) {
    outer = ShadowKind::FrontmatterVariable;
  } else if (context.import_aliases.contains(name)) {
    outer = ShadowKind::ImportAlias;
  } else if (holds(context.loop_vars, name) || holds(context.key_vars, name)) {
    outer = ShadowKind::ForLoopVariable;
  }
  if (outer) push_shadow(facts, name, offset, ShadowKind::ForLoopVariable, *outer);
}

}  // namespace kym
