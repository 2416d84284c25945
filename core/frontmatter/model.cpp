// The frontmatter value model: numbers and their text, the insertion-ordered
// mapping with its hash index, and the deep copy, destruction, equality and
// hashing of values.
//
// Copy, destruction and equality walk a tree with an explicit stack, so no
// depth of tree can exhaust the native stack. Hashing recurses, but stops
// descending below `kMaxHashDepth`, which still agrees with equality.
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

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

std::uint64_t hash_text(std::string_view text) {
  return mix(std::hash<std::string_view>{}(text) ^ 0x5bd1e995ULL);
}

std::uint64_t hash_number(const YamlNumber& n) {
  switch (n.kind()) {
    case YamlNumber::PosInt:
      return mix(n.as_pos_int() ^ 0x1000);
    case YamlNumber::NegInt:
      return mix(static_cast<std::uint64_t>(n.as_neg_int()) ^ 0x2000);
    case YamlNumber::Float: {
      double x = n.as_float();
      if (x == 0.0) x = 0.0;  // -0 equals 0
      return mix(std::bit_cast<std::uint64_t>(x) ^ 0x3000);
    }
  }
  return 0;
}

/// A tag compared and hashed without one leading '!' (a lone "!" stays).
std::string_view tag_without_bang(std::string_view tag) {
  if (tag.size() > 1 && tag.front() == '!') return tag.substr(1);
  return tag;
}

std::uint64_t hash_at(const YamlValue& value, std::size_t depth) {
  const auto kind_seed = static_cast<std::uint64_t>(value.kind()) * 0x9e3779b97f4a7c15ULL;
  switch (value.kind()) {
    case YamlValue::Null:
      return mix(kind_seed);
    case YamlValue::Bool:
      return mix(kind_seed ^ (value.as_bool() ? 1 : 2));
    case YamlValue::Number:
      return hash_number(value.as_number());
    case YamlValue::String:
      return hash_text(value.as_string());
    default:
      break;
  }
  if (depth >= kMaxHashDepth) return mix(kind_seed);
  std::uint64_t h = kind_seed;
  if (value.is_sequence()) {
    for (const YamlValue& item : value.as_sequence()) h = mix(h ^ hash_at(item, depth + 1));
  } else if (value.is_mapping()) {
    std::uint64_t sum = 0;  // order-independent
    for (const YamlEntry& e : value.as_mapping()) {
      sum += mix(hash_at(e.key, depth + 1) * 31 + hash_at(e.value, depth + 1));
    }
    h = mix(h ^ sum ^ value.as_mapping().size());
  } else {
    const YamlTagged& t = value.as_tagged();
    h = mix(h ^ hash_text(tag_without_bang(t.tag)) ^ (hash_at(t.value, depth + 1) << 1));
  }
  return h;
}

// Finite double in the shortest digits that read back: plain notation for
// decimal exponents from -5 to 15, scientific ("1e16", "1.5e-7") outside.
void append_finite(double x, std::string& out) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // 10^(kk-1) <= value < 10^kk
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
  if (value >= 0) return pos_int(static_cast<std::uint64_t>(value));
  YamlNumber n;
  n.kind_ = NegInt;
  n.bits_.neg = value;
  return n;
}

YamlNumber YamlNumber::floating(double value) {
  YamlNumber n;
  n.kind_ = Float;
  n.bits_.flt = std::isnan(value) ? std::numeric_limits<double>::quiet_NaN() : value;
  return n;
}

double YamlNumber::to_double() const {
  switch (kind_) {
    case PosInt:
      return static_cast<double>(bits_.pos);
    case NegInt:
      return static_cast<double>(bits_.neg);
    case Float:
      break;
  }
  return bits_.flt;
}

bool operator==(const YamlNumber& a, const YamlNumber& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case YamlNumber::PosInt:
      return a.bits_.pos == b.bits_.pos;
    case YamlNumber::NegInt:
      return a.bits_.neg == b.bits_.neg;
    case YamlNumber::Float:
      break;
  }
  if (std::isnan(a.bits_.flt)) return std::isnan(b.bits_.flt);
  return a.bits_.flt == b.bits_.flt;
}

std::string format_yaml_number(const YamlNumber& number) {
  switch (number.kind()) {
    case YamlNumber::PosInt:
      return std::to_string(number.as_pos_int());
    case YamlNumber::NegInt:
      return std::to_string(number.as_neg_int());
    case YamlNumber::Float:
      break;
  }
  const double x = number.as_float();
  if (std::isnan(x)) return ".nan";
  if (std::isinf(x)) return x > 0 ? ".inf" : "-.inf";
  std::string out;
  append_finite(x, out);
  return out;
}

// ---- YamlValue: construction, copy, destruction ------------------------------------

YamlValue::YamlValue() noexcept = default;
YamlValue::YamlValue(Data data) noexcept : data_(std::move(data)) {}

YamlValue YamlValue::boolean(bool value) { return YamlValue(Data(std::in_place_index<1>, value)); }
YamlValue YamlValue::number(YamlNumber value) {
  return YamlValue(Data(std::in_place_index<2>, value));
}
YamlValue YamlValue::string(std::string text) {
  return YamlValue(Data(std::in_place_index<3>, std::move(text)));
}
YamlValue YamlValue::sequence(YamlSequence items) {
  return YamlValue(Data(std::in_place_index<4>, std::move(items)));
}
YamlValue YamlValue::mapping(YamlMapping entries) {
  return YamlValue(Data(std::in_place_index<5>, std::move(entries)));
}
YamlValue YamlValue::tagged(std::string tag, YamlValue value) {
  auto box = std::make_unique<YamlTagged>(YamlTagged{std::move(tag), std::move(value)});
  return YamlValue(Data(std::in_place_index<6>, std::move(box)));
}

YamlValue::YamlValue(const YamlValue& other) {
  // Each job fills `dst` from `src`; containers are sized before their
  // children are queued, so the queued addresses stay valid.
  struct Job {
    const YamlValue* src;
    YamlValue* dst;
  };
  std::vector<Job> jobs{{&other, this}};
  while (!jobs.empty()) {
    const Job job = jobs.back();
    jobs.pop_back();
    const YamlValue& src = *job.src;
    YamlValue& dst = *job.dst;
    switch (src.kind()) {
      case Null:
        break;
      case Bool:
        dst.data_.emplace<1>(src.as_bool());
        break;
      case Number:
        dst.data_.emplace<2>(src.as_number());
        break;
      case String:
        dst.data_.emplace<3>(src.as_string());
        break;
      case Sequence: {
        const YamlSequence& items = src.as_sequence();
        YamlSequence& copy = dst.data_.emplace<4>(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) jobs.push_back({&items[i], &copy[i]});
        break;
      }
      case Mapping: {
        const YamlMapping& from = src.as_mapping();
        YamlMapping& to = dst.data_.emplace<5>();
        to.entries_.resize(from.entries_.size());
        to.hashes_ = from.hashes_;
        to.slots_ = from.slots_;
        for (std::size_t i = 0; i < from.entries_.size(); ++i) {
          jobs.push_back({&from.entries_[i].key, &to.entries_[i].key});
          jobs.push_back({&from.entries_[i].value, &to.entries_[i].value});
        }
        break;
      }
      case Tagged: {
        const YamlTagged& from = src.as_tagged();
        auto& box = dst.data_.emplace<6>(std::make_unique<YamlTagged>());
        box->tag = from.tag;
        jobs.push_back({&from.value, &box->value});
        break;
      }
    }
  }
}

YamlValue::YamlValue(YamlValue&& other) noexcept : data_(std::move(other.data_)) {
  other.data_.emplace<0>();
}

YamlValue& YamlValue::operator=(const YamlValue& other) {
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

void YamlValue::release_children(std::vector<YamlValue>& stack) noexcept {
  switch (kind()) {
    case Sequence: {
      YamlSequence& items = std::get<4>(data_);
      for (YamlValue& item : items) {
        if (item.kind() >= Sequence) stack.push_back(std::move(item));
      }
      break;
    }
    case Mapping: {
      YamlMapping& m = std::get<5>(data_);
      for (YamlEntry& e : m.entries_) {
        if (e.key.kind() >= Sequence) stack.push_back(std::move(e.key));
        if (e.value.kind() >= Sequence) stack.push_back(std::move(e.value));
      }
      break;
    }
    case Tagged: {
      YamlValue& inner = std::get<6>(data_)->value;
      if (inner.kind() >= Sequence) stack.push_back(std::move(inner));
      break;
    }
    default:
      break;
  }
}

YamlValue::~YamlValue() {
  if (kind() < Sequence) return;
  // Children holding further children are moved onto a stack and taken
  // apart one by one; each value then dies with only scalar children.
  std::vector<YamlValue> stack;
  release_children(stack);
  while (!stack.empty()) {
    YamlValue next = std::move(stack.back());
    stack.pop_back();
    next.release_children(stack);
  }
}

// ---- Equality and hashing ------------------------------------------------------------

bool operator==(const YamlValue& a, const YamlValue& b) {
  std::vector<std::pair<const YamlValue*, const YamlValue*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case YamlValue::Null:
        break;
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

YamlMapping::YamlMapping() = default;
YamlMapping::YamlMapping(const YamlMapping& other) = default;
YamlMapping::YamlMapping(YamlMapping&& other) noexcept = default;
YamlMapping& YamlMapping::operator=(const YamlMapping& other) = default;
YamlMapping& YamlMapping::operator=(YamlMapping&& other) noexcept = default;
YamlMapping::~YamlMapping() = default;

std::size_t YamlMapping::size() const { return entries_.size(); }
bool YamlMapping::empty() const { return entries_.empty(); }
const YamlEntry* YamlMapping::begin() const { return entries_.data(); }
const YamlEntry* YamlMapping::end() const { return entries_.data() + entries_.size(); }
const YamlEntry& YamlMapping::entry(std::size_t index) const { return entries_[index]; }
YamlValue& YamlMapping::value_at(std::size_t index) { return entries_[index].value; }

std::size_t YamlMapping::find_index(const YamlValue& key, std::uint64_t hash) const {
  constexpr std::size_t npos = static_cast<std::size_t>(-1);
  if (slots_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (hashes_[i] == hash && entries_[i].key == key) return i;
    }
    return npos;
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
    const std::uint32_t slot = slots_[s];
    if (slot == 0) return npos;
    const std::size_t i = slot - 1;
    if (hashes_[i] == hash && entries_[i].key == key) return i;
  }
}

void YamlMapping::index_entry(std::size_t index) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = hashes_[index] & mask;
  while (slots_[s] != 0) s = (s + 1) & mask;
  slots_[s] = static_cast<std::uint32_t>(index + 1);
}

void YamlMapping::rebuild_index() {
  std::size_t capacity = 16;
  while (capacity < entries_.size() * 2) capacity *= 2;
  slots_.assign(capacity, 0);
  for (std::size_t i = 0; i < entries_.size(); ++i) index_entry(i);
}

const YamlValue* YamlMapping::find(const YamlValue& key) const {
  const std::size_t i = find_index(key, hash_yaml_value(key));
  return i < entries_.size() ? &entries_[i].value : nullptr;
}

YamlValue* YamlMapping::find(const YamlValue& key) {
  const std::size_t i = find_index(key, hash_yaml_value(key));
  return i < entries_.size() ? &entries_[i].value : nullptr;
}

const YamlValue* YamlMapping::find(std::string_view key) const {
  const std::uint64_t hash = hash_text(key);
  for (std::size_t i = 0; i < entries_.size() && slots_.empty(); ++i) {
    if (hashes_[i] == hash && entries_[i].key.is_string() && entries_[i].key.as_string() == key) {
      return &entries_[i].value;
    }
  }
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = hash & mask; slots_[s] != 0; s = (s + 1) & mask) {
    const YamlEntry& e = entries_[slots_[s] - 1];
    if (hashes_[slots_[s] - 1] == hash && e.key.is_string() && e.key.as_string() == key) {
      return &e.value;
    }
  }
  return nullptr;
}

bool YamlMapping::contains(const YamlValue& key) const { return find(key) != nullptr; }

bool YamlMapping::insert(YamlValue key, YamlValue value) {
  const std::uint64_t hash = hash_yaml_value(key);
  if (find_index(key, hash) < entries_.size()) return false;
  entries_.push_back(YamlEntry{std::move(key), std::move(value)});
  hashes_.push_back(hash);
  if (entries_.size() > kLinearMappingSize) {
    if (slots_.size() < entries_.size() * 2) {
      rebuild_index();
    } else {
      index_entry(entries_.size() - 1);
    }
  }
  return true;
}

std::vector<YamlEntry> YamlMapping::take_entries() {
  std::vector<YamlEntry> out = std::move(entries_);
  entries_.clear();
  hashes_.clear();
  slots_.clear();
  return out;
}

}  // namespace kym
