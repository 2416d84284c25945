// The frontmatter value model: numbers and their text, the insertion-ordered
// mapping with its hash index, and the shared nodes, destruction, equality
// and hashing of values.
//
// Destruction and equality walk a tree with an explicit stack, so no depth
// of tree can exhaust the native stack (a copy shares the nodes and walks
// nothing). Hashing recurses, but stops descending below `kMaxHashDepth`,
// which still agrees with equality.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "core/frontmatter.h"

namespace kym {

namespace {

/// Levels below which hashing no longer descends (values from a load are
/// far shallower; deeper subtrees only hash alike).
constexpr std::size_t kMaxHashDepth = 300;
/// Mappings up to this size are searched linearly, larger ones by index.
constexpr std::size_t kLinearMappingSize = 8;

// Scrambles all 64 bits so that nearby inputs, such as small integers or sums of hashes, land far
// apart; every hash in this file ends with it.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// `hash_at` uses this for String values and `find_text_index` uses it for raw text, so a text key
// can be looked up in the index without building a YamlValue.
std::uint64_t hash_text(std::string_view text) {
  return mix(std::hash<std::string_view>{}(text) ^ 0x5bd1e995ULL);
}

std::uint64_t hash_number(const YamlNumber& n) {
  switch (n.kind()) {
    // Each number kind is mixed with a different constant, matching equality, which treats numbers
    // of different kinds as unequal (PosInt 1 is not Float 1.0).
    case YamlNumber::PosInt: return mix(n.as_pos_int() ^ 0x1000);
    case YamlNumber::NegInt: return mix(static_cast<std::uint64_t>(n.as_neg_int()) ^ 0x2000);
    case YamlNumber::Float: {
      double x = n.as_float();
      // Equal values must hash alike: -0.0 and 0.0 compare equal but differ in bits. Every NaN
      // already has one bit pattern because `floating` stores only the quiet NaN.
      if (x == 0.0) x = 0.0;  // -0 equals 0
      return mix(std::bit_cast<std::uint64_t>(x) ^ 0x3000);
    }
  }
  return 0;
}

/// A tag compared and hashed without one leading '!' (a lone "!" stays).
std::string_view tag_without_bang(std::string_view tag) {
  // Equality compares tags through this same function, so "!x" and "x" match and hash alike.
  if (tag.size() > 1 && tag.front() == '!') return tag.substr(1);
  return tag;
}

// Scalars hash without regard to depth. Containers start from a seed that depends on the kind, so
// an empty sequence and an empty mapping differ.
std::uint64_t hash_at(const YamlValue& value, std::size_t depth) {
  const auto kind_seed = static_cast<std::uint64_t>(value.kind()) * 0x9e3779b97f4a7c15ULL;
  switch (value.kind()) {
    case YamlValue::Null: return mix(kind_seed);
    case YamlValue::Bool: return mix(kind_seed ^ (value.as_bool() ? 1 : 2));
    case YamlValue::Number: return hash_number(value.as_number());
    case YamlValue::String: return hash_text(value.as_string());
    default: break;
  }
  // Below the limit a container hashes by kind alone. Values that are equal are still equal here,
  // so their hashes still agree.
  if (depth >= kMaxHashDepth) return mix(kind_seed);
  std::uint64_t h = kind_seed;
  if (value.is_sequence()) {
    for (const YamlValue& item : value.as_sequence()) h = mix(h ^ hash_at(item, depth + 1));
  } else if (value.is_mapping()) {
    // Mapping equality ignores entry order, so the entry hashes are added rather than chained; key
    // and value are combined first, so swapping keys between values changes the sum.
    std::uint64_t sum = 0;  // order-independent
    for (const YamlEntry& e : value.as_mapping()) {
      sum += mix(hash_at(e.key, depth + 1) * 31 + hash_at(e.value, depth + 1));
    }
    h = mix(h ^ sum ^ value.as_mapping().size());
  } else {
    const YamlTagged& t = value.as_tagged();
    // The value's hash is shifted so it does not cancel against a tag hash that happens to be
    // equal.
    h = mix(h ^ hash_text(tag_without_bang(t.tag)) ^ (hash_at(t.value, depth + 1) << 1));
  }
  return h;
}

// Finite double in the shortest digits that read back: plain notation for
// decimal exponents from -5 to 15, scientific ("1e16", "1.5e-7") outside.
void append_finite(double x, std::string& out) {
  char buf[64];
  // Scientific form with no precision gives the shortest digits that read back, e.g. 1234.5
  // becomes "1.2345e+03", always with a sign on the exponent.
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  // Drops the point: "1.2345" becomes digits "12345".
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // `from_chars` accepts no leading '+', so it is skipped; "1.2345e+03" gives exp10 = 3.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  // For 1234.5: length 5, exp10 3, k = -1, kk = 4.
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // 10^(kk-1) <= value < 10^kk
  // Integral values that need no exponent: 100 gives digits "1", k = 2, kk = 3, output "100.0".
  // Zero gives digits "0", k = 0, kk = 1, output "0.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

}  // namespace

// ---- YamlNumber ----------------------------------------------------------------

YamlNumber YamlNumber::pos_int(std::uint64_t value) {
  YamlNumber n;
  n.kind_ = PosInt;
  n.bits_.pos = value;
  return n;
}

YamlNumber YamlNumber::from_i64(std::int64_t value) {
  // Non-negative values always become PosInt, so NegInt holds only negatives and each integer has
  // one representation for equality and hashing.
  if (value >= 0) return pos_int(static_cast<std::uint64_t>(value));
  YamlNumber n;
  n.kind_ = NegInt;
  n.bits_.neg = value;
  return n;
}

YamlNumber YamlNumber::floating(double value) {
  YamlNumber n;
  n.kind_ = Float;
  // Every NaN is stored as the one quiet NaN, which keeps hashing of NaN consistent with equality
  // treating all NaNs as equal.
  n.bits_.flt = std::isnan(value) ? std::numeric_limits<double>::quiet_NaN() : value;
  return n;
}

double YamlNumber::to_double() const {
  switch (kind_) {
    case PosInt: return static_cast<double>(bits_.pos);
    case NegInt: return static_cast<double>(bits_.neg);
    case Float: break;
  }
  return bits_.flt;
}

bool operator==(const YamlNumber& a, const YamlNumber& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case YamlNumber::PosInt: return a.bits_.pos == b.bits_.pos;
    case YamlNumber::NegInt: return a.bits_.neg == b.bits_.neg;
    case YamlNumber::Float: break;
  }
  // NaN equals NaN here, unlike IEEE comparison, so a NaN key can be found again in a mapping.
  if (std::isnan(a.bits_.flt)) return std::isnan(b.bits_.flt);
  return a.bits_.flt == b.bits_.flt;
}

std::string format_yaml_number(const YamlNumber& number) {
  switch (number.kind()) {
    case YamlNumber::PosInt: return std::to_string(number.as_pos_int());
    case YamlNumber::NegInt: return std::to_string(number.as_neg_int());
    case YamlNumber::Float: break;
  }
  const double x = number.as_float();
  // These are the YAML spellings for the non-finite floats.
  if (std::isnan(x)) return ".nan";
  if (std::isinf(x)) return x > 0 ? ".inf" : "-.inf";
  std::string out;
  append_finite(x, out);
  return out;
}

// Output from `format_yaml_number`, changed only when it has an exponent.
std::string format_written_yaml_number(const YamlNumber& number) {
  std::string text = format_yaml_number(number);
  const std::size_t e = text.find('e');
  if (e == std::string::npos) return text;
  // "1e16" becomes "1e+16", then "1.0e+16"; "1.5e-7" keeps its sign and point. The exponent thus
  // always carries a sign and the mantissa a point.
  if (text[e + 1] != '-') text.insert(e + 1, 1, '+');
  if (text.find('.') == std::string::npos) text.insert(e, ".0");
  return text;
}

// ---- YamlValue: construction, copy, destruction ------------------------------------

YamlText::YamlText(std::string text) {
  // Short text is held inline. Text of `kSharedBytes` or more goes into one immutable string held
  // by a shared pointer.
  if (text.size() < kSharedBytes) {
    own_ = std::move(text);
  } else {
    shared_ = std::make_shared<const std::string>(std::move(text));
  }
}

YamlValue::YamlValue() noexcept = default;
YamlValue::YamlValue(Data data) noexcept : data_(std::move(data)) {}

YamlValue YamlValue::boolean(bool value) { return YamlValue(Data(std::in_place_index<1>, value)); }
YamlValue YamlValue::number(YamlNumber value) {
  return YamlValue(Data(std::in_place_index<2>, value));
}
YamlValue YamlValue::string(std::string text) {
  return YamlValue(Data(std::in_place_index<3>, YamlText(std::move(text))));
}
YamlValue YamlValue::string(YamlText text) {
  return YamlValue(Data(std::in_place_index<3>, std::move(text)));
}
YamlValue YamlValue::sequence(YamlSequence items) {
  // Empty containers hold no node. `as_sequence` and `as_mapping` answer them with a static empty
  // instance.
  if (items.empty()) return YamlValue(Data(std::in_place_index<4>));
  return YamlValue(Data(std::in_place_index<4>, YamlNode<YamlSequence>(std::move(items))));
}
YamlValue YamlValue::mapping(YamlMapping entries) {
  if (entries.empty()) return YamlValue(Data(std::in_place_index<5>));
  return YamlValue(Data(std::in_place_index<5>, YamlNode<YamlMapping>(std::move(entries))));
}
YamlValue YamlValue::tagged(std::string tag, YamlValue value) {
  return YamlValue(Data(std::in_place_index<6>,
                        YamlNode<YamlTagged>(YamlTagged{std::move(tag), std::move(value)})));
}

const YamlSequence& YamlValue::as_sequence() const {
  static const YamlSequence kNone;
  // A null node means the empty sequence built by `sequence` above.
  const YamlSequence* items = std::get<4>(data_).get();
  return items != nullptr ? *items : kNone;
}

const YamlMapping& YamlValue::as_mapping() const {
  static const YamlMapping kNone;
  const YamlMapping* entries = std::get<5>(data_).get();
  return entries != nullptr ? *entries : kNone;
}

// The node's identity lets equality skip two values that share one node.
const void* YamlValue::node() const noexcept {
  switch (kind()) {
    case Sequence: return std::get<4>(data_).identity();
    case Mapping: return std::get<5>(data_).identity();
    case Tagged: return std::get<6>(data_).identity();
    default: return nullptr;
  }
}

bool YamlValue::shares_node() const noexcept {
  switch (kind()) {
    case Sequence: return std::get<4>(data_).shared();
    case Mapping: return std::get<5>(data_).shared();
    case Tagged: return std::get<6>(data_).shared();
    default: return false;
  }
}

// Destroying walks the tree with an explicit stack of ranges: one frame per
// node whose last reference goes, never one per sibling, so a wide sequence
// or mapping costs no extra memory proportional to its width. A node that
// another value still shares only loses one reference.
struct YamlTreeWalk {
  /// The children of one node, moved out of it, dismantled from the back.
  struct DropFrame {
    // The children of a sequence, or the single container value of a tagged node.
    YamlSequence items;
    std::vector<YamlEntry> entries;
  };

  /// Moves the children of the node `value` holds (if any, and if this was
  /// its last reference) into `frame`, leaving `value` null.
  static void take_children(YamlValue& value, DropFrame& frame) noexcept {
    switch (value.kind()) {
      case YamlValue::Sequence: std::get<4>(value.data_).let_go(frame.items); break;
      case YamlValue::Mapping: {
        YamlMapping last;
        // Only the last reference hands over its entries; otherwise the node just loses one
        // reference and the frame stays empty.
        if (std::get<5>(value.data_).let_go(last)) frame.entries = std::move(last.entries_);
        break;
      }
      case YamlValue::Tagged: {
        YamlTagged last;
        // A scalar inner value is not queued; it dies with `last`, since it has no nodes to walk.
        if (std::get<6>(value.data_).let_go(last) && last.value.kind() >= YamlValue::Sequence) {
          try {
            // Reserving first makes the following `push_back` unable to throw, so `last.value` is
            // never lost halfway.
            frame.items.reserve(1);
          } catch (...) {
            return;  // `last` dies here, recursing into its value
          }
          frame.items.push_back(std::move(last.value));
        }
        break;
      }
      default: return;
    }
    // Leaves the value null, so its own destructor later finds nothing left to walk.
    value.data_.emplace<0>();
  }

  /// Takes the node `value` holds (if any) apart onto `frames`. Should the
  /// stack itself find no memory, that one subtree is destroyed recursively
  /// instead: trees are shallow in practice.
  static void detach(YamlValue& value, std::vector<DropFrame>& frames) noexcept {
    // Kinds from Sequence onward hold nodes; lower kinds are scalars with nothing to take apart.
    if (value.kind() < YamlValue::Sequence) return;
    DropFrame frame;
    take_children(value, frame);
    // No frame is pushed for a shared node or an empty container, so only nodes whose last
    // reference goes cost stack memory.
    if (frame.items.empty() && frame.entries.empty()) return;
    try {
      frames.push_back(std::move(frame));
    } catch (...) {
      // `frame` is still intact when the push throws, so its children are taken apart recursively
      // instead.
      drop_recursively(frame);
    }
  }

  static void drop_recursively(DropFrame& frame) noexcept {
    for (YamlValue& item : frame.items) detach_and_drop(item);
    for (YamlEntry& entry : frame.entries) {
      detach_and_drop(entry.key);
      detach_and_drop(entry.value);
    }
  }

  static void detach_and_drop(YamlValue& value) noexcept {
    if (value.kind() < YamlValue::Sequence) return;
    DropFrame frame;
    take_children(value, frame);
    drop_recursively(frame);
  }

  // Each loop step moves one child out of the top frame, pushes its own children as a new frame,
  // and lets the emptied child die. `top` is not used after `detach`, because a push may
  // reallocate `frames`.
  static void drop(YamlValue& root) noexcept {
    std::vector<DropFrame> frames;
    detach(root, frames);
    while (!frames.empty()) {
      DropFrame& top = frames.back();
      if (!top.items.empty()) {
        YamlValue item = std::move(top.items.back());
        top.items.pop_back();
        detach(item, frames);
      } else if (!top.entries.empty()) {
        YamlEntry entry = std::move(top.entries.back());
        top.entries.pop_back();
        // Keys are values too and may themselves be containers.
        detach(entry.key, frames);
        detach(entry.value, frames);
      } else {
        frames.pop_back();
      }
    }
  }
};

YamlValue::YamlValue(const YamlValue& other) = default;

// The source is left null, not in a moved-from variant state, so its destructor has nothing to
// walk.
YamlValue::YamlValue(YamlValue&& other) noexcept : data_(std::move(other.data_)) {
  other.data_.emplace<0>();
}

YamlValue& YamlValue::operator=(const YamlValue& other) {
  // Copying into a temporary first leaves `*this` unchanged if the copy throws.
  if (this != &other) *this = YamlValue(other);
  return *this;
}

YamlValue& YamlValue::operator=(YamlValue&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value's tree: keep the tree alive until
    // `other` has been moved out of it.
    YamlValue old(std::move(*this));
    data_ = std::move(other.data_);
    other.data_.emplace<0>();
  }
  return *this;
}

YamlValue::~YamlValue() {
  // Nodes holding further nodes are taken apart one at a time; each value
  // then dies with only scalar children.
  if (kind() >= Sequence) YamlTreeWalk::drop(*this);
}

// ---- Equality and hashing ------------------------------------------------------------

bool operator==(const YamlValue& a, const YamlValue& b) {
  if (a.kind() != b.kind()) return false;
  // String keys are compared without allocating the pending stack.
  if (a.is_string()) return a.as_string() == b.as_string();  // the common case: keys
  // Pairs still to compare; the order of popping does not matter, since any mismatch returns
  // false.
  std::vector<std::pair<const YamlValue*, const YamlValue*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->kind() != y->kind()) return false;
    // Two values sharing a node are equal without walking it. This also makes comparing a large
    // copied tree with its source cheap.
    if (x->node() != nullptr && x->node() == y->node()) continue;  // one shared node
    switch (x->kind()) {
      case YamlValue::Null: break;
      case YamlValue::Bool:
        if (x->as_bool() != y->as_bool()) return false;
        break;
      case YamlValue::Number:
        if (!(x->as_number() == y->as_number())) return false;
        break;
      case YamlValue::String:
        if (x->as_string() != y->as_string()) return false;
        break;
      case YamlValue::Sequence: {
        const YamlSequence& xs = x->as_sequence();
        const YamlSequence& ys = y->as_sequence();
        if (xs.size() != ys.size()) return false;
        for (std::size_t i = 0; i < xs.size(); ++i) pending.emplace_back(&xs[i], &ys[i]);
        break;
      }
      case YamlValue::Mapping: {
        const YamlMapping& xm = x->as_mapping();
        const YamlMapping& ym = y->as_mapping();
        if (xm.size() != ym.size()) return false;
        // Entries are matched by key, not position. With equal sizes and distinct keys, every key
        // of `ym` is matched once.
        for (const YamlEntry& e : xm) {
          const YamlValue* other = ym.find(e.key);
          if (other == nullptr) return false;
          pending.emplace_back(&e.value, other);
        }
        break;
      }
      case YamlValue::Tagged: {
        const YamlTagged& xt = x->as_tagged();
        const YamlTagged& yt = y->as_tagged();
        if (tag_without_bang(xt.tag) != tag_without_bang(yt.tag)) return false;
        pending.emplace_back(&xt.value, &yt.value);
        break;
      }
    }
  }
  return true;
}

// The same key-based matching as for mapping values, with each value compared through the
// stack-based `operator==`.
bool operator==(const YamlMapping& a, const YamlMapping& b) {
  if (a.size() != b.size()) return false;
  for (const YamlEntry& e : a) {
    const YamlValue* other = b.find(e.key);
    if (other == nullptr || !(e.value == *other)) return false;
  }
  return true;
}

std::uint64_t hash_yaml_value(const YamlValue& value) { return hash_at(value, 0); }

// ---- YamlMapping -----------------------------------------------------------------------

/// The hash index of a larger mapping: each entry's key hash, and an open
/// addressing table of entry index + 1 (0 when free), at most half full.
struct YamlMapping::Index {
  // `hashes[i]` is the hash of entry i's key, kept beside the entries so probes compare hashes
  // before keys.
  std::vector<std::uint64_t> hashes;
  // Power-of-two size, at least 16, so `& mask` replaces modulo.
  std::vector<std::uint32_t> slots;

  void add(std::size_t entry) {
    const std::size_t mask = slots.size() - 1;
    std::size_t s = hashes[entry] & mask;
    while (slots[s] != 0) s = (s + 1) & mask;
    slots[s] = static_cast<std::uint32_t>(entry + 1);
  }
};

YamlMapping::YamlMapping() = default;
YamlMapping::YamlMapping(const YamlMapping& other)
    : entries_(other.entries_),
      index_(other.index_ ? std::make_unique<Index>(*other.index_) : nullptr) {}
YamlMapping::YamlMapping(YamlMapping&& other) noexcept = default;
YamlMapping& YamlMapping::operator=(const YamlMapping& other) {
  if (this != &other) *this = YamlMapping(other);
  return *this;
}
YamlMapping& YamlMapping::operator=(YamlMapping&& other) noexcept = default;
YamlMapping::~YamlMapping() = default;

std::size_t YamlMapping::size() const { return entries_.size(); }
bool YamlMapping::empty() const { return entries_.empty(); }
const YamlEntry* YamlMapping::begin() const { return entries_.data(); }
const YamlEntry* YamlMapping::end() const { return entries_.data() + entries_.size(); }
const YamlEntry& YamlMapping::entry(std::size_t index) const { return entries_[index]; }
YamlValue& YamlMapping::value_at(std::size_t index) { return entries_[index].value; }

std::size_t YamlMapping::find_index(const YamlValue& key) const {
  if (!index_) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].key == key) return i;
    }
    // The value -1 stands for not found; callers test the result with `< entries_.size()`.
    return static_cast<std::size_t>(-1);
  }
  return find_hashed(key, hash_yaml_value(key));
}

std::size_t YamlMapping::find_hashed(const YamlValue& key, std::uint64_t hash) const {
  constexpr std::size_t npos = static_cast<std::size_t>(-1);
  const std::size_t mask = index_->slots.size() - 1;
  for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
    const std::uint32_t slot = index_->slots[s];
    if (slot == 0) return npos;
    const std::size_t i = slot - 1;
    if (index_->hashes[i] == hash && entries_[i].key == key) return i;
  }
}

// Searches by text without building a key value. It relies on `hash_text` being the hash that
// `hash_at` gives String keys.
std::size_t YamlMapping::find_text_index(std::string_view key) const {
  constexpr std::size_t npos = static_cast<std::size_t>(-1);
  const auto matches = [&](std::size_t i) {
    return entries_[i].key.is_string() && entries_[i].key.as_string() == key;
  };
  if (!index_) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (matches(i)) return i;
    }
    return npos;
  }
  const std::uint64_t hash = hash_text(key);
  const std::size_t mask = index_->slots.size() - 1;
  for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
    const std::uint32_t slot = index_->slots[s];
    if (slot == 0) return npos;
    if (index_->hashes[slot - 1] == hash && matches(slot - 1)) return slot - 1;
  }
}

void YamlMapping::build_index() {
  std::size_t capacity = 16;
  while (capacity < std::max(entries_.capacity(), entries_.size()) * 2) capacity *= 2;
  auto index = std::make_unique<Index>();
  index->hashes.reserve(std::max(entries_.capacity(), entries_.size()));
  for (const YamlEntry& e : entries_) index->hashes.push_back(hash_yaml_value(e.key));
  index->slots.assign(capacity, 0);
  for (std::size_t i = 0; i < entries_.size(); ++i) index->add(i);
  index_ = std::move(index);
}

const YamlValue* YamlMapping::find(const YamlValue& key) const {
  const std::size_t i = find_index(key);
  return i < entries_.size() ? &entries_[i].value : nullptr;
}

YamlValue* YamlMapping::find(const YamlValue& key) {
  const std::size_t i = find_index(key);
  return i < entries_.size() ? &entries_[i].value : nullptr;
}

const YamlValue* YamlMapping::find(std::string_view key) const {
  const std::size_t i = find_text_index(key);
  return i < entries_.size() ? &entries_[i].value : nullptr;
}

bool YamlMapping::contains(const YamlValue& key) const { return find(key) != nullptr; }

bool YamlMapping::insert(YamlValue key, YamlValue value) {
  if (!index_) {
    // Small mappings check for duplicates linearly. The index is built once there are more than
    // `kLinearMappingSize` entries, i.e. on the ninth.
    if (find_index(key) < entries_.size()) return false;
    entries_.emplace_back(std::move(key), std::move(value));
    if (entries_.size() > kLinearMappingSize) build_index();
    return true;
  }
  // The key is hashed once, both for the duplicate check and to store in `hashes`.
  const std::uint64_t hash = hash_yaml_value(key);
  if (find_hashed(key, hash) < entries_.size()) return false;
  entries_.emplace_back(std::move(key), std::move(value));
  index_->hashes.push_back(hash);
  // Rebuilding when the slots would be more than half full keeps probe chains short and `add` able
  // to end.
  if (index_->slots.size() < entries_.size() * 2) {
    build_index();
  } else {
    index_->add(entries_.size() - 1);
  }
  return true;
}

// There is no duplicate check: callers must know the key is absent, as the merge does, or a later
// lookup may find either entry.
void YamlMapping::insert_absent(const YamlValue& key, const YamlValue& value) {
  entries_.emplace_back(key, value);
  if (!index_) {
    if (entries_.size() > kLinearMappingSize) build_index();
    return;
  }
  // The stored copy is hashed; the table is then extended or rebuilt exactly as in `insert`.
  index_->hashes.push_back(hash_yaml_value(entries_.back().key));
  if (index_->slots.size() < entries_.size() * 2) {
    build_index();
  } else {
    index_->add(entries_.size() - 1);
  }
}

void YamlMapping::reserve(std::size_t count) {
  entries_.reserve(count);
  // An existing index is rebuilt now, sized for `count`, so the coming inserts avoid repeated
  // rebuilds. Without an index, `build_index` later sizes itself from the reserved capacity.
  if (index_ && index_->hashes.capacity() < count) build_index();
}

std::vector<YamlEntry> YamlMapping::take_entries() {
  std::vector<YamlEntry> out = std::move(entries_);
  // A moved-from vector is only valid, not necessarily empty. Clearing it and dropping the index
  // leaves a consistent empty mapping.
  entries_.clear();
  index_.reset();
  return out;
}

}  // namespace kym
