// The syntax tree of a template: expressions and the document's nodes.
//
// Every tree owns its texts and children and may be copied: deeply, except
// the bodies of `@define` and `@block`, which are immutable and which the
// copies share (`SharedBody`, `BlockBody`). Each kind is a small struct nested in its
// family (`Expr::Call`, `Node::If`, ...); `kind()` gives the kind and
// `as<T>()` the payload or null.
//
// The tree is kept to a few times the size of its source: texts are
// `AstText` (eight bytes, short texts stored in place), lists that never
// change after parsing are `AstArray` (eight bytes, sized exactly), offsets
// are 32-bit, and a family stores a kind in place only when it fits its
// inline budget, boxing the larger ones. Everything stored in place is
// 4-byte aligned, so a Node is 24 bytes, an Expr 12 and an Arg 20; an
// interpolation of a variable is one Node and nothing else.
//
// Expressions carry no offsets; nodes carry byte offsets into the source
// they were parsed from. Nesting is bounded by the parser's limits (64
// blocks, 65 call levels, flat conditions), so the implicit recursive
// destructors, copies and comparisons never go deeper than a parse did.
#pragma once

#include <algorithm>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/counted.h"
#include "core/error.h"

namespace kym {

/// One ASCII letter or '_' followed by ASCII letters, digits and '_'.
bool is_identifier(std::string_view text);

// ---- Compact storage -------------------------------------------------------

namespace ast_detail {

// Pointers and numbers of the tree are kept as bytes at 4-byte alignment,
// so that the families that hold them can be 4-byte aligned too.
template <typename T>
T load(const unsigned char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}
template <typename T>
void store(unsigned char* bytes, T value) {
  std::memcpy(bytes, &value, sizeof value);
}

}  // namespace ast_detail

/// An immutable text of up to 4 GiB in eight bytes: up to seven bytes in
/// place, longer texts in one heap block that holds their length and either
/// the bytes themselves or, for a borrowed text, where they lie in the source.
/// A borrowed text of less than 16 KiB needs no block: where it lies and its
/// length are packed into the eight bytes themselves.
class AstText {
 public:
  /// A text that points into the source it was parsed from rather than
  /// holding a copy: the tree it goes to must never outlive that source.
  /// Its copies borrow the same bytes.
  static AstText borrowed(std::string_view text) {
    AstText out;
    out.borrow(text);
    return out;
  }

  AstText() noexcept { set_inline_size(0); }
  AstText(std::string_view text) { assign(text); }                // NOLINT: implicit by design
  AstText(const char* text) : AstText(std::string_view(text)) {}  // NOLINT
  AstText(const std::string& text) : AstText(std::string_view(text)) {}  // NOLINT
  AstText(const AstText& other) {
    if (other.is_borrowed()) {
      borrow(other.view());
    } else {
      assign(other.view());
    }
  }
  AstText(AstText&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.set_inline_size(0);
  }
  AstText& operator=(const AstText& other) {
    if (this != &other) {
      AstText copy(other);
      swap(copy);
    }
    return *this;
  }
  AstText& operator=(AstText&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      other.set_inline_size(0);
    }
    return *this;
  }
  ~AstText() { release(); }

  [[gnu::always_inline]] std::string_view view() const {
    if (is_inline()) return {reinterpret_cast<const char*>(bytes_ + 1), inline_size()};
    if (is_packed()) return {packed_data(), packed_size()};
    const unsigned char* heap = heap_block();
    if (is_borrowed()) return {ast_detail::load<const char*>(heap + kBorrowedAt), heap_size(heap)};
    return {reinterpret_cast<const char*>(heap + kHeapHeader), heap_size(heap)};
  }
  operator std::string_view() const { return view(); }  // NOLINT: implicit by design
  const char* data() const { return view().data(); }
  std::size_t size() const {
    if (is_inline()) return inline_size();
    return is_packed() ? packed_size() : heap_size(heap_block());
  }
  bool empty() const { return size() == 0; }
  auto begin() const { return view().begin(); }
  auto end() const { return view().end(); }
  char back() const { return view().back(); }
  char front() const { return view().front(); }

  // Comparisons with every kind of text, so that none needs a conversion
  // that another could match as well.
  friend bool operator==(const AstText& a, const AstText& b) { return a.view() == b.view(); }
  friend bool operator==(const AstText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const AstText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const AstText& a, const char* b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const AstText& a, const AstText& b) {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const AstText& a, std::string_view b) {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const AstText& a, const std::string& b) {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const AstText& a, const char* b) {
    return a.view() <=> std::string_view(b);
  }
  // Messages are built with +, as with std::string.
  friend std::string operator+(std::string a, const AstText& b) {
    return std::move(a.append(b.view()));
  }
  friend std::string operator+(const AstText& a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    return std::move(out.append(a.view()).append(b));
  }

  void swap(AstText& other) noexcept {
    unsigned char tmp[sizeof bytes_];
    std::memcpy(tmp, bytes_, sizeof bytes_);
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    std::memcpy(other.bytes_, tmp, sizeof bytes_);
  }

 private:
  static constexpr std::size_t kInlineCapacity = 7;
  // A heap block: the size as a 32-bit number, then the bytes.
  static constexpr std::size_t kHeapHeader = sizeof(std::uint32_t);
  static_assert(std::endian::native == std::endian::little,
                "the in-place tag shares its byte with the low bits of a heap pointer");

  // A borrowed text's block: the size, then (pointer-aligned) where the bytes are.
  static constexpr std::size_t kBorrowedAt = sizeof(const char*);
  static constexpr std::size_t kBorrowedBlock = kBorrowedAt + sizeof(const char*);
  static constexpr std::uint64_t kTagMask = 7;
  static constexpr std::uint64_t kBorrowedTag = 2;
  // A packed borrowed text: the tag in the three low bits, the size in the
  // next `kPackedSizeBits`, and where the bytes are in the rest, which holds
  // any address a process is given unless it asks for one past 2^47.
  static constexpr std::uint64_t kPackedTag = 6;
  static constexpr unsigned kPackedSizeBits = 14;
  static constexpr unsigned kPackedDataShift = 3 + kPackedSizeBits;
  static constexpr std::uint64_t kMaxPackedSize = (std::uint64_t{1} << kPackedSizeBits) - 1;
  static_assert(sizeof(std::uintptr_t) == sizeof(std::uint64_t));

  // A heap block is at least 8-aligned, so a pointer's three low bits are
  // 0: an in-place text sets the lowest, with its size in the bits above, a
  // pointer to a borrowed text's block sets the next, and a packed text
  // sets those two and not the lowest.
  bool is_inline() const { return (bytes_[0] & 1) != 0; }
  bool is_borrowed() const {
    const unsigned tag = bytes_[0] & kTagMask;
    return tag == kBorrowedTag || tag == kPackedTag;
  }
  bool is_packed() const { return (bytes_[0] & kTagMask) == kPackedTag; }
  std::size_t inline_size() const { return bytes_[0] >> 1; }
  void set_inline_size(std::size_t size) { bytes_[0] = static_cast<unsigned char>(size << 1 | 1); }
  std::uint64_t bits() const { return ast_detail::load<std::uint64_t>(bytes_); }
  const char* packed_data() const {
    return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(bits() >> kPackedDataShift));
  }
  std::size_t packed_size() const { return (bits() >> 3) & kMaxPackedSize; }
  unsigned char* heap_block() const {
    return reinterpret_cast<unsigned char*>(ast_detail::load<std::uintptr_t>(bytes_) &
                                            ~std::uintptr_t{kTagMask});
  }
  static std::size_t heap_size(const unsigned char* heap) {
    return ast_detail::load<std::uint32_t>(heap);
  }

  void assign(std::string_view text) {
    if (text.size() <= kInlineCapacity) {
      set_inline_size(text.size());
      if (!text.empty()) std::memcpy(bytes_ + 1, text.data(), text.size());
      return;
    }
    if (text.size() > UINT32_MAX) internal_fault("syntax tree text over 4 GiB");
    auto* heap = static_cast<unsigned char*>(::operator new(kHeapHeader + text.size()));
    ast_detail::store(heap, static_cast<std::uint32_t>(text.size()));
    std::memcpy(heap + kHeapHeader, text.data(), text.size());
    ast_detail::store(bytes_, heap);
  }
  void borrow(std::string_view text) {
    if (text.size() <= kInlineCapacity) return assign(text);
    const auto at = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(text.data()));
    if (text.size() <= kMaxPackedSize && (at >> (64 - kPackedDataShift)) == 0) {
      ast_detail::store(bytes_, at << kPackedDataShift | text.size() << 3 | kPackedTag);
      return;
    }
    if (text.size() > UINT32_MAX) internal_fault("syntax tree text over 4 GiB");
    auto* heap = static_cast<unsigned char*>(::operator new(kBorrowedBlock));
    ast_detail::store(heap, static_cast<std::uint32_t>(text.size()));
    ast_detail::store(heap + kBorrowedAt, text.data());
    ast_detail::store(bytes_, reinterpret_cast<std::uintptr_t>(heap) | kBorrowedTag);
  }
  void release() noexcept {
    if (!is_inline() && !is_packed()) ::operator delete(heap_block());
  }

  alignas(4) unsigned char bytes_[8];
};
static_assert(sizeof(AstText) == 8 && alignof(AstText) == 4);

/// A finite 64-bit floating-point number kept at 4-byte alignment.
class AstNumber {
 public:
  AstNumber(double value = 0) { ast_detail::store(bytes_, value); }  // NOLINT: implicit by design
  operator double() const { return ast_detail::load<double>(bytes_); }  // NOLINT

 private:
  alignas(4) unsigned char bytes_[8];
};

/// A heap-held value with value semantics (copies are deep), so the large
/// kinds of a family do not make every small one as big as they are.
template <typename T>
class Box {
 public:
  Box(T value) { set(new T(std::move(value))); }  // NOLINT: implicit by design
  /// A default-made value, made where it is kept.
  explicit Box(std::in_place_t) { set(new T()); }
  Box(const Box& other) { set(other.get() != nullptr ? new T(*other.get()) : nullptr); }
  Box(Box&& other) noexcept {
    set(other.get());
    other.set(nullptr);
  }
  Box& operator=(const Box& other) {
    if (this != &other) {
      Box copy(other);
      std::swap(bytes_, copy.bytes_);
    }
    return *this;
  }
  Box& operator=(Box&& other) noexcept {
    if (this != &other) {
      delete get();
      set(other.get());
      other.set(nullptr);
    }
    return *this;
  }
  ~Box() { delete get(); }

  T* get() const { return ast_detail::load<T*>(bytes_); }

 private:
  void set(T* ptr) { ast_detail::store(bytes_, ptr); }
  alignas(4) unsigned char bytes_[sizeof(T*)];
};

/// An owned list whose size is fixed when it is made, in eight bytes: one
/// heap block holding the size and the elements (none for an empty list).
template <typename T>
class AstArray {
 public:
  AstArray() noexcept { set(nullptr); }
  AstArray(std::initializer_list<T> items) : AstArray() {
    build(items.size(), [&](T* at, std::size_t i) { new (at) T(items.begin()[i]); });
  }
  /// Takes the elements of `items`.
  explicit AstArray(std::vector<T>&& items) : AstArray() {
    build(items.size(), [&](T* at, std::size_t i) { new (at) T(std::move(items[i])); });
  }
  /// A list of `count` elements, the i-th made by `make(i)`.
  template <typename Make>
  static AstArray generate(std::size_t count, Make&& make) {
    AstArray out;
    out.build(count, [&](T* at, std::size_t i) { new (at) T(make(i)); });
    return out;
  }
  /// Makes a list in place, one element after the other, with room for at
  /// most `capacity`; the list holds what was added when `finish` is called.
  class Builder {
   public:
    explicit Builder(std::size_t capacity) : capacity_(capacity) { list_.reserve_block(capacity); }
    std::size_t size() const { return list_.size(); }
    template <typename... Args>
    T& emplace(Args&&... args) {
      if (list_.size() == capacity_) internal_fault("syntax tree list built past its room");
      T* slot = list_.items() + list_.size();
      if constexpr (std::is_aggregate_v<T>) {
        new (slot) T{std::forward<Args>(args)...};
      } else {
        new (slot) T(std::forward<Args>(args)...);
      }
      list_.block()->size += 1;
      return *slot;
    }
    AstArray finish() && {
      if (list_.size() == 0) list_.destroy();
      return std::move(list_);
    }

   private:
    AstArray list_;
    std::size_t capacity_;
  };

  AstArray(const AstArray& other) : AstArray() {
    build(other.size(), [&](T* at, std::size_t i) { new (at) T(other[i]); });
  }
  AstArray(AstArray&& other) noexcept {
    set(other.block());
    other.set(nullptr);
  }
  AstArray& operator=(const AstArray& other) {
    if (this != &other) {
      AstArray copy(other);
      std::swap(bytes_, copy.bytes_);
    }
    return *this;
  }
  AstArray& operator=(AstArray&& other) noexcept {
    if (this != &other) {
      destroy();
      set(other.block());
      other.set(nullptr);
    }
    return *this;
  }
  ~AstArray() { destroy(); }

  std::size_t size() const {
    const Header* header = block();
    return header != nullptr ? header->size : 0;
  }
  bool empty() const { return size() == 0; }
  const T* begin() const { return items(); }
  const T* end() const { return items() + size(); }
  T* begin() { return items(); }
  T* end() { return items() + size(); }
  const T& operator[](std::size_t i) const { return items()[i]; }
  T& operator[](std::size_t i) { return items()[i]; }
  const T& front() const { return items()[0]; }
  const T& back() const { return items()[size() - 1]; }
  T& back() { return items()[size() - 1]; }

  friend bool operator==(const AstArray& a, const AstArray& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 private:
  struct Header {
    std::uint32_t size;
  };
  static constexpr std::size_t header_bytes() {
    return (sizeof(Header) + alignof(T) - 1) / alignof(T) * alignof(T);
  }

  Header* block() const { return ast_detail::load<Header*>(bytes_); }
  void set(Header* header) { ast_detail::store(bytes_, header); }
  T* items() const {
    Header* header = block();
    return header != nullptr ? std::launder(reinterpret_cast<T*>(
                                   reinterpret_cast<unsigned char*>(header) + header_bytes()))
                             : nullptr;
  }

  // An empty block with room for `capacity` elements (none for 0).
  void reserve_block(std::size_t capacity) {
    if (capacity == 0) return;
    if (capacity > UINT32_MAX) internal_fault("syntax tree list over 2^32 items");
    set(new (::operator new(header_bytes() + capacity * sizeof(T))) Header{0});
  }
  // Makes a block of `count` elements, each constructed by `make`.
  template <typename Make>
  void build(std::size_t count, Make&& make) {
    reserve_block(count);
    for (std::size_t i = 0; i < count; ++i) {
      make(items() + i, i);
      block()->size = static_cast<std::uint32_t>(i + 1);  // what the destructor must undo
    }
  }
  void destroy() noexcept {
    Header* header = block();
    if (header == nullptr) return;
    T* first = items();
    for (std::size_t i = header->size; i > 0; --i) first[i - 1].~T();
    ::operator delete(header);
    set(nullptr);
  }

  alignas(4) unsigned char bytes_[sizeof(void*)];
};

/// The storage of one family: each kind is stored in place when it fits
/// `kInline` bytes at 4-byte alignment, otherwise boxed. A tagged union
/// like `std::variant`, but dispatching on its tag with a switch the
/// compiler sees through, since trees are moved and destroyed node by node.
template <std::size_t kInline, typename... Kinds>
class KindVariant {
 public:
  template <typename T>
  static constexpr bool kBoxed = sizeof(T) > kInline || alignof(T) > 4;
  template <typename T>
  using Stored = std::conditional_t<kBoxed<T>, Box<T>, T>;

  /// The first kind, which is always stored in place.
  KindVariant() : index_(0) { new (storage_) First(); }
  template <typename T>
  requires(std::is_same_v<std::remove_cvref_t<T>, Kinds> || ...)
      KindVariant(T&& value)  // NOLINT: implicit by design
      : index_(kIndexOf<std::remove_cvref_t<T>>) {
    new (storage_) Stored<std::remove_cvref_t<T>>(std::forward<T>(value));
  }
  /// A default-made payload of kind T, made where it is kept.
  template <typename T>
  explicit KindVariant(std::in_place_type_t<T>) : index_(kIndexOf<T>) {
    if constexpr (kBoxed<T>) {
      new (storage_) Box<T>(std::in_place);
    } else {
      new (storage_) T();
    }
  }
  KindVariant(const KindVariant& other) : index_(other.index_) {
    dispatch([&]<typename T>(const T* that) { new (storage_) T(*that); }, other.storage_);
  }
  KindVariant(KindVariant&& other) noexcept : index_(other.index_) {
    dispatch([&]<typename T>(T* that) { new (storage_) T(std::move(*that)); }, other.storage_);
  }
  KindVariant& operator=(const KindVariant& other) {
    if (this != &other) {
      KindVariant copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  KindVariant& operator=(KindVariant&& other) noexcept {
    if (this != &other) {
      destroy();
      index_ = other.index_;
      dispatch([&]<typename T>(T* that) { new (storage_) T(std::move(*that)); }, other.storage_);
    }
    return *this;
  }
  ~KindVariant() { destroy(); }

  std::size_t index() const { return index_; }
  template <typename T>
  const T* get_if() const {
    if (index_ != kIndexOf<T>) return nullptr;
    const auto* stored = std::launder(reinterpret_cast<const Stored<T>*>(storage_));
    if constexpr (kBoxed<T>) {
      return stored->get();
    } else {
      return stored;
    }
  }
  template <typename T>
  T* get_if() {
    return const_cast<T*>(std::as_const(*this).template get_if<T>());
  }
  /// `fn` of the payload, whatever its kind; `R` is what every call gives.
  template <typename R, typename Fn>
  R visit(Fn&& fn) const {
    R result{};
    dispatch(
        [&]<typename T>(const T* stored) {
          if constexpr (requires { stored->get(); }) {
            result = fn(*stored->get());
          } else {
            result = fn(*stored);
          }
        },
        storage_);
    return result;
  }

 private:
  using First = std::tuple_element_t<0, std::tuple<Kinds...>>;
  template <typename T, std::size_t... I>
  static constexpr std::size_t index_of(std::index_sequence<I...>) {
    return ((std::is_same_v<T, Kinds> ? I : 0) + ...);
  }
  template <typename T>
  static constexpr std::size_t kIndexOf = index_of<T>(std::index_sequence_for<Kinds...>());
  static constexpr std::size_t kStorage = std::max({sizeof(Stored<Kinds>)...});

  // Calls `fn` with a pointer to the stored object of the current kind in
  // `storage` (const when `storage` is).
  template <typename Fn, typename Bytes>
  void dispatch(Fn&& fn, Bytes* storage) const {
    dispatch(std::forward<Fn>(fn), storage, std::index_sequence_for<Kinds...>());
  }
  template <typename Fn, typename Bytes, std::size_t... I>
  void dispatch(Fn&& fn, Bytes* storage, std::index_sequence<I...>) const {
    (void)((index_ == I ? (call<Kinds>(fn, storage), true) : false) || ...);
  }
  template <typename Kind, typename Fn, typename Bytes>
  static void call(Fn& fn, Bytes* storage) {
    using T = std::conditional_t<std::is_const_v<Bytes>, const Stored<Kind>, Stored<Kind>>;
    fn(std::launder(reinterpret_cast<T*>(storage)));
  }
  void destroy() noexcept {
    dispatch([]<typename T>(T* stored) { stored->~T(); }, storage_);
  }

  alignas(4) unsigned char storage_[kStorage];
  std::uint8_t index_;
};

// ---- Call arguments --------------------------------------------------------

struct Arg;
using ArgList = AstArray<Arg>;

/// An argument of a call (never a qualified call).
struct Arg {
  enum class Kind : std::uint8_t { String, Number, Bool, Null, Variable, Call, DotPath };

  struct String {
    AstText value;
  };
  struct Number {
    AstNumber value;  ///< always finite
  };
  struct Bool {
    bool value = false;
  };
  struct Null {};
  struct Variable {
    AstText name;
  };
  struct Call {
    AstText name;
    ArgList args;
  };
  struct DotPath {
    AstText root;
    AstArray<AstText> fields;  ///< at least one
  };

  KindVariant<16, String, Number, Bool, Null, Variable, Call, DotPath> data;

  Kind kind() const { return static_cast<Kind>(data.index()); }
  template <typename T>
  const T* as() const {
    return data.get_if<T>();
  }
  template <typename T>
  T* as() {
    return data.get_if<T>();
  }
};

// ---- Expressions -----------------------------------------------------------

/// An operand of a condition, a `@for` iterable, a `@message` role, the
/// content of an interpolation, or a `@define` default (a literal).
struct Expr {
  enum class Kind : std::uint8_t {
    Variable,
    Call,
    QualifiedCall,
    DotPath,
    String,
    Number,
    Bool,
    Null
  };

  struct Variable {
    AstText name;
  };
  struct Call {
    AstText name;
    ArgList args;
  };
  struct QualifiedCall {
    AstText ns;  ///< the import alias (the qualifier before the dot)
    AstText name;
    ArgList args;
  };
  struct DotPath {
    AstText root;
    AstArray<AstText> fields;  ///< at least one
  };
  struct String {
    AstText value;  ///< escapes already resolved
  };
  struct Number {
    AstNumber value;  ///< always finite
  };
  struct Bool {
    bool value = false;
  };
  struct Null {};

  KindVariant<8, Variable, Call, QualifiedCall, DotPath, String, Number, Bool, Null> data;

  Kind kind() const { return static_cast<Kind>(data.index()); }
  template <typename T>
  const T* as() const {
    return data.get_if<T>();
  }
  template <typename T>
  T* as() {
    return data.get_if<T>();
  }
  /// String, Number, Bool or Null.
  bool is_literal() const { return kind() >= Kind::String; }
};

// ---- Conditions ------------------------------------------------------------

/// What follows `@if` and `@elseif`: a flat combination of at most 16 leaves.
/// A single term is never wrapped in And or Or; And holds only leaves, Or
/// holds leaves and Ands.
struct Condition {
  enum class Kind : std::uint8_t { Truthy, Not, Eq, Ne, And, Or };

  struct Truthy {
    Expr expr;  ///< never a literal
  };
  struct Not {
    Expr expr;  ///< never a literal
  };
  struct Eq {
    Expr left;
    Expr right;
  };
  struct Ne {
    Expr left;
    Expr right;
  };
  struct And {
    AstArray<Condition> terms;  ///< at least two
  };
  struct Or {
    AstArray<Condition> terms;  ///< at least two
  };

  KindVariant<24, Truthy, Not, Eq, Ne, And, Or> data;

  Kind kind() const { return static_cast<Kind>(data.index()); }
  template <typename T>
  const T* as() const {
    return data.get_if<T>();
  }
  template <typename T>
  T* as() {
    return data.get_if<T>();
  }
};

// ---- Directive records ---------------------------------------------------

/// The payload of `Node::Import`. Paths are kept exactly as written.
struct ImportDirective {
  enum class Kind : std::uint8_t { Alias, All, Selective };

  struct Alias {
    std::string path;
    std::string alias;
    std::size_t offset = 0;  ///< of the directive line
  };
  struct All {
    std::string path;
    std::size_t offset = 0;
  };
  struct Selective {
    std::vector<std::string> names;  ///< possibly empty
    std::string path;
    std::vector<std::size_t> name_offsets;  ///< one per name: its first byte in the source
    std::size_t offset = 0;
  };

  std::variant<Alias, All, Selective> form;

  Kind kind() const { return static_cast<Kind>(form.index()); }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&form);
  }
  const std::string& path() const;
  std::size_t offset() const;
};

/// The payload of `Node::Export`.
struct ExportDirective {
  enum class Kind : std::uint8_t { Name, Reexport, All };

  struct Name {
    std::string name;
    std::size_t offset = 0;
  };
  struct Reexport {
    std::string name;
    std::string path;
    std::size_t offset = 0;
  };
  struct All {
    std::string path;
    std::size_t offset = 0;
  };

  std::variant<Name, Reexport, All> form;

  Kind kind() const { return static_cast<Kind>(form.index()); }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&form);
  }
  std::size_t offset() const;
};

/// One parameter of a `@define`; the default is always a literal Expr.
struct DefineParam {
  AstText name;
  std::optional<Expr> default_value;
};

// ---- Nodes ---------------------------------------------------------------

struct Node;
using NodeList = std::vector<Node>;

/// A body that every copy of its node shares, immutable once parsed: the
/// body of a `@define`, which the function records of a compile hold.
/// Eight bytes at 4-byte alignment (one pointer to a counted record).
class SharedBody {
 public:
  SharedBody() noexcept = default;
  SharedBody(NodeList nodes);  // NOLINT: implicit by design

  const NodeList& nodes() const;
  operator const NodeList&() const { return nodes(); }  // NOLINT: implicit by design
  NodeList::const_iterator begin() const;
  NodeList::const_iterator end() const;
  std::size_t size() const;
  bool empty() const;
  const Node& operator[](std::size_t i) const;

 private:
  struct Record;  // defined once `Node` is complete
  struct Counting {
    using Object = Record;
    static void retain(Record* record) noexcept;
    static void release(Record* record) noexcept;
  };
  using Ref = Counted<Counting, 4>;

  Ref record_;  // null for an empty body
};

/// The body of a `@block`, which every copy of its node shares, immutable
/// once parsed, and which the block records of an `@extends` chain hold.
/// The `@block` bodies of one parse live and end together (`BlockBodies`
/// makes them): their nodes one after another in one list, each body a
/// stretch of it, all counted as one, so that a body costs no allocation of
/// its own; the last of them released frees them all. A body made from a
/// list of its own is alone in its group. Eight bytes at 4-byte alignment
/// (one pointer to its place in the group), so a `@block` node is stored in
/// place.
class BlockBody {
 public:
  BlockBody() noexcept = default;
  BlockBody(NodeList nodes);  // NOLINT: implicit by design

  std::span<const Node> nodes() const;
  operator std::span<const Node>() const { return nodes(); }  // NOLINT: implicit by design
  const Node* begin() const;
  const Node* end() const;
  std::size_t size() const;
  bool empty() const { return !place_; }
  const Node& operator[](std::size_t i) const;

 private:
  friend class BlockBodies;
  struct Place;  // defined once `Node` is complete
  struct Group;
  /// The count of a body is its group's.
  struct Counting {
    using Object = Place;
    static void retain(Place* place) noexcept;
    static void release(Place* place) noexcept;
  };
  using Ref = Counted<Counting, 4>;
  /// Takes over the one count that the group of `place` was given for it.
  explicit BlockBody(Place* place) noexcept : place_(Ref::adopt(place)) {}

  Ref place_;  // null for an empty body
};

/// Makes the `@block` bodies of one parse: each body's nodes are added at
/// the end of `nodes()`, then `make` turns those added since it was last
/// called into a body. Places for `bodies` bodies of `nodes` nodes in all
/// are made at once; past them a new group begins.
class BlockBodies {
 public:
  BlockBodies(std::size_t bodies, std::size_t nodes) : bodies_(bodies), nodes_(nodes) {}
  BlockBodies(const BlockBodies&) = delete;
  BlockBodies& operator=(const BlockBodies&) = delete;
  /// Drops the maker's count; the nodes live on in the bodies made.
  ~BlockBodies();

  /// The list the next body's nodes are added to.
  NodeList& nodes();
  /// The body of the nodes added since the last body was made (none when
  /// no node was).
  BlockBody make();

 private:
  BlockBody::Group* group_ = nullptr;
  std::size_t bodies_;
  std::size_t nodes_;
  std::size_t first_ = 0;  ///< where the next body's nodes begin
};

struct ElseIfBranch {
  Condition condition;
  NodeList body;
  std::uint32_t offset = 0;  ///< of the `@elseif` line
};

/// One element of a template body. "offset" is the byte offset of the token
/// or directive line that opens the node.
struct Node {
  enum class Kind : std::uint8_t {
    Text,
    Interpolation,
    EscapedBrace,
    If,
    For,
    Define,
    Import,
    Export,
    Include,
    Message,
    Block
  };

  struct Text {
    AstText text;
    std::uint32_t offset = 0;
  };
  struct Interpolation {
    Expr expr;
    std::uint32_t offset = 0;  ///< of the "{{"
    std::uint32_t length = 0;  ///< byte length of the trimmed expression text
  };
  struct EscapedBrace {
    std::uint32_t offset = 0;  ///< of the backslash
  };
  struct If {
    Condition condition;
    NodeList then_body;
    std::vector<ElseIfBranch> elseifs;
    std::optional<NodeList> else_body;
    std::optional<std::uint32_t> else_offset;  ///< present exactly when else_body is
    std::uint32_t offset = 0;
    std::uint32_t end_offset = 0;
  };
  struct For {
    AstText var;  ///< the value variable
    std::optional<AstText> key_var;
    Expr iterable;
    NodeList body;
    std::uint32_t offset = 0;
    std::uint32_t end_offset = 0;
  };
  struct Define {
    AstText name;
    std::vector<DefineParam> params;
    SharedBody body;
    std::uint32_t offset = 0;
    std::uint32_t end_offset = 0;
  };
  using Import = ImportDirective;
  using Export = ExportDirective;
  struct Include {
    AstText alias;
    std::uint32_t offset = 0;
  };
  struct Message {
    Expr role;
    NodeList body;
    std::uint32_t offset = 0;
  };
  struct Block {
    AstText name;
    BlockBody body;
    std::uint32_t offset = 0;
  };

  Node() : data_(Text{}) {}
  /// A node of the kind of `value` (Node::Text{...}, Node::If{...}, ...).
  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Node>) Node(T&& value)
      : data_(std::forward<T>(value)) {}  // NOLINT: implicit

  /// A node of kind T with a default-made payload, to be filled in.
  template <typename T>
  explicit Node(std::in_place_type_t<T> kind) : data_(kind) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  /// The payload when the node is of kind T, else null.
  template <typename T>
  const T* as() const {
    return data_.get_if<T>();
  }
  template <typename T>
  T* as() {
    return data_.get_if<T>();
  }
  /// The node's own offset (for Import and Export, the directive's).
  std::size_t offset() const;

 private:
  KindVariant<20, Text, Interpolation, EscapedBrace, If, For, Define, Import, Export, Include,
              Message, Block>
      data_;
};

static_assert(sizeof(Expr) == 12 && sizeof(Arg) == 20 && sizeof(Node) == 24);
static_assert(sizeof(Node::Block) <= 20, "a @block node is stored in place");

/// `@extends "path"`: the path between the quotes and the line's offset.
struct ExtendsDirective {
  std::string path;
  std::size_t offset = 0;
};

/// The result of `parse_document`.
struct ParsedDocument {
  /// Carriage returns already removed; a view into the source when it had
  /// none, so the document must not outlive its source (as its texts).
  std::optional<AstText> frontmatter;
  std::optional<ExtendsDirective> extends;
  NodeList body;
};

struct SharedBody::Record {
  explicit Record(NodeList list) : nodes(std::move(list)) {}
  RefCount refs;
  const NodeList nodes;
};
inline void SharedBody::Counting::retain(Record* record) noexcept { record->refs.add(); }
inline void SharedBody::Counting::release(Record* record) noexcept {
  if (record->refs.drop()) delete record;
}
inline SharedBody::SharedBody(NodeList nodes)
    : record_(Ref::adopt(nodes.empty() ? nullptr : new Record(std::move(nodes)))) {}
inline const NodeList& SharedBody::nodes() const {
  static const NodeList kEmpty;
  return record_ ? record_->nodes : kEmpty;
}
inline NodeList::const_iterator SharedBody::begin() const { return nodes().begin(); }
inline NodeList::const_iterator SharedBody::end() const { return nodes().end(); }
inline std::size_t SharedBody::size() const { return nodes().size(); }
inline bool SharedBody::empty() const { return nodes().empty(); }
inline const Node& SharedBody::operator[](std::size_t i) const { return nodes()[i]; }

/// One body: where its nodes lie in its group's list.
struct BlockBody::Place {
  Group* group;
  std::uint32_t first;
  std::uint32_t count;
};

/// The nodes of the bodies and one count for them all; the places of the
/// bodies follow this header in its one allocation.
struct BlockBody::Group {
  explicit Group(std::size_t places) : capacity(places) {}
  RefCount refs;  ///< the maker's count and one per body
  NodeList nodes;
  std::size_t used = 0;
  const std::size_t capacity;

  Place* places() { return reinterpret_cast<Place*>(this + 1); }
  static Group* make(std::size_t places) {
    static_assert(sizeof(Group) % alignof(Place) == 0, "places follow the header aligned");
    void* memory = ::operator new(sizeof(Group) + places * sizeof(Place));
    return new (memory) Group(places);
  }
  /// A body of the nodes from `first` to the end of the list.
  Place* take_place(std::size_t first) {
    Place* place = places() + used++;
    *place = Place{this, static_cast<std::uint32_t>(first),
                   static_cast<std::uint32_t>(nodes.size() - first)};
    refs.add();
    return place;
  }
  void release() noexcept {
    if (!refs.drop()) return;
    this->~Group();
    ::operator delete(static_cast<void*>(this));
  }
};

inline void BlockBody::Counting::retain(Place* place) noexcept { place->group->refs.add(); }
inline void BlockBody::Counting::release(Place* place) noexcept { place->group->release(); }
inline BlockBody::BlockBody(NodeList nodes) {
  if (nodes.empty()) return;
  Group* group = Group::make(1);
  group->nodes = std::move(nodes);
  place_ = Ref::adopt(group->take_place(0));
  group->release();  // the body holds the group now
}
inline std::span<const Node> BlockBody::nodes() const {
  if (!place_) return {};
  return std::span<const Node>(place_->group->nodes.data() + place_->first, place_->count);
}
inline const Node* BlockBody::begin() const { return nodes().data(); }
inline const Node* BlockBody::end() const { return begin() + size(); }
inline std::size_t BlockBody::size() const { return nodes().size(); }
inline const Node& BlockBody::operator[](std::size_t i) const { return nodes()[i]; }

inline BlockBodies::~BlockBodies() {
  if (group_ != nullptr) group_->release();
}
inline NodeList& BlockBodies::nodes() {
  if (group_ == nullptr || group_->used == group_->capacity) {
    // The first body, or one past the places counted: a new group.
    if (group_ != nullptr) group_->release();
    group_ = BlockBody::Group::make(std::max<std::size_t>(bodies_, 1));
    group_->nodes.reserve(nodes_);
    bodies_ = 1;
    nodes_ = 0;
    first_ = 0;
  }
  return group_->nodes;
}
inline BlockBody BlockBodies::make() {
  if (group_ == nullptr || group_->nodes.size() == first_) return BlockBody();
  BlockBody body(group_->take_place(first_));
  first_ = group_->nodes.size();
  return body;
}

inline const std::string& ImportDirective::path() const {
  return std::visit([](const auto& f) -> const std::string& { return f.path; }, form);
}
inline std::size_t ImportDirective::offset() const {
  return std::visit([](const auto& f) { return f.offset; }, form);
}
inline std::size_t ExportDirective::offset() const {
  return std::visit([](const auto& f) { return f.offset; }, form);
}
inline std::size_t Node::offset() const {
  return data_.visit<std::size_t>([](const auto& payload) -> std::size_t {
    if constexpr (requires { payload.offset(); }) {
      return payload.offset();
    } else {
      return payload.offset;
    }
  });
}

}  // namespace kym
