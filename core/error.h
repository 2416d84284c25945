// The one error type of the compiler core, its message texts, and the two
// text-safety filters.
//
// Every core operation returns `Result<T>`: its value or exactly one
// `CoreError`; the first error ends the operation. Errors that point into a
// source carry a byte span, counted from the start of the text as given
// (a leading byte order mark included), and a shared, immutable
// `LabelledSource`: a text of the same byte length as the one the compile
// read, and how many bytes of the text as given came before that, so spans
// stay valid.
// A broken internal invariant that must never happen throws `InternalFault`;
// only the Python binding's guard catches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "core/source_text.h"

namespace kym {

/// A region of a source text, in bytes of the text as given.
struct ByteSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
  friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

/// The source a located error refers to: its escaped display name, its
/// neutralised text (same byte length as the view it was made from) and the
/// bytes of the text as given before that view, which a span counts and a
/// column does not.
struct LabelledSource {
  std::string name;
  std::string text;
  std::size_t head = 0;
};
using SharedSource = std::shared_ptr<const LabelledSource>;

/// What `locate_span` gives: always a span; the source only when the span
/// falls on character boundaries inside the text.
struct ErrorLocation {
  std::optional<ByteSpan> span;
  SharedSource source;
};

/// The core error: a kind and the fields of that kind's payload. Fields not
/// used by a kind stay empty.
struct CoreError {
  enum class Kind : std::uint8_t {
    Syntax,
    UndefinedVar,
    UndefinedFn,
    Arity,
    Builtin,
    TypeError,
    TypeMismatch,
    CircularImport,
    FileNotFound,
    Import,
    NameCollision,
    NotKym,
    Io,
    ResourceLimit,
    Yaml,
    Json,
    InvalidVars,
    VarConflict,
    ModuleNotFound,
    Recursion,
    Export,
    Extends,
    MixedContent,
    ExpectedMarkdown,
    ExpectedMessages,
    FormatterInvariant,
  };
  using enum Kind;

  Kind kind = Syntax;
  std::optional<ByteSpan> span;
  std::string message;
  SharedSource source;

  // Arity payload.
  std::string name;
  std::string signature_note;
  std::size_t min = 0;
  std::size_t max = 0;
  std::size_t got = 0;

  // TypeMismatch payload.
  std::string left;
  std::string right;
};

/// Number of error kinds; `kind_index` is the 0-based position of a kind.
inline constexpr std::size_t kErrorKindCount = 26;
constexpr std::size_t kind_index(CoreError::Kind kind) { return static_cast<std::size_t>(kind); }

/// The snake-case name of a kind ("syntax", "undefined_var", ...), from which
/// the public code "kym::" + name is made.
std::string_view kind_name(CoreError::Kind kind);

/// Appends the message text of `error` to `out`.
void fmt_core_error(const CoreError& error, std::string& out);
/// The message text of `error`.
std::string core_error_message(const CoreError& error);

}  // namespace kym

// The storage of `Result<void>`. The library's own version value-initialises
// a placeholder member of its union in a constexpr constructor, and g++ then
// zero-fills the whole union, that is the full `CoreError`, for every
// successful `Result<void>`. This one leaves the union untouched until an
// error is stored; otherwise it is the library's version.
namespace tl::detail {
template <>
struct expected_storage_base<void, kym::CoreError, false, false> {
  expected_storage_base() noexcept : m_has_val(true) {}
  expected_storage_base(no_init_t) noexcept : m_has_val(false) {}
  expected_storage_base(in_place_t) noexcept : m_has_val(true) {}

  template <class... Args,
            enable_if_t<std::is_constructible<kym::CoreError, Args&&...>::value>* = nullptr>
  explicit expected_storage_base(unexpect_t, Args&&... args)
      : m_unexpect(std::forward<Args>(args)...), m_has_val(false) {}

  template <class U, class... Args,
            enable_if_t<std::is_constructible<kym::CoreError, std::initializer_list<U>&,
                                              Args&&...>::value>* = nullptr>
  explicit expected_storage_base(unexpect_t, std::initializer_list<U> il, Args&&... args)
      : m_unexpect(il, std::forward<Args>(args)...), m_has_val(false) {}

  expected_storage_base(const expected_storage_base&) = delete;
  expected_storage_base& operator=(const expected_storage_base&) = delete;

  ~expected_storage_base() {
    if (!m_has_val) m_unexpect.~unexpected<kym::CoreError>();
  }

  union {
    unexpected<kym::CoreError> m_unexpect;
    char m_dummy;
  };
  bool m_has_val;
};
}  // namespace tl::detail

namespace kym {

template <typename T>
using Result = tl::expected<T, CoreError>;
using Unexpected = tl::unexpected<CoreError>;

/// The success of a `Result<void>`. Prefer it to `return {};`: value-
/// initialising a `tl::expected` zero-fills the whole error storage first,
/// which hot paths (a result per token, per node) should not pay for.
inline Result<void> ok() noexcept {
  Result<void> result;
  return result;
}

/// Propagates the error of an expression yielding `Result<...>`.
#define KYM_TRY(expr)                                               \
  do {                                                              \
    if (auto kym_try_result_ = (expr); !kym_try_result_) {          \
      return ::kym::Unexpected(std::move(kym_try_result_.error())); \
    }                                                               \
  } while (0)

/// Thrown for a state that must never arise; caught only by the binding.
class InternalFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};
[[noreturn]] void internal_fault(std::string_view what);

// ---- Locations -------------------------------------------------------------

/// Locates `offset`/`length` of the view `source`, attaching a labelled copy
/// of the view when the span fits on its character boundaries. The one place
/// that turns a position in a view into the span that leaves the compile:
/// the span counts the bytes the view left out before it.
ErrorLocation locate_span(std::string_view name, const SourceView& source, std::size_t offset,
                          std::size_t length);

// ---- Constructors ----------------------------------------------------------

/// An error of `kind` carrying `message`, without location.
CoreError make_error(CoreError::Kind kind, std::string message);
/// An error of `kind` carrying `message`, located by `locate_span`.
CoreError make_error_at(CoreError::Kind kind, std::string message, std::string_view name,
                        const SourceView& source, std::size_t offset, std::size_t length);

CoreError syntax_error(std::string message);
/// `CoreError::ResourceLimit` "output exceeds maximum size of {limit} bytes":
/// a rendering, or the frontmatter written in front of it, past its limit.
CoreError output_size_error(std::size_t limit);
CoreError syntax_error_at(std::string message, std::string_view name, const SourceView& source,
                          std::size_t offset, std::size_t length);
CoreError undefined_var_error_at(std::string_view var, std::string_view name,
                                 const SourceView& source, std::size_t offset, std::size_t length);
CoreError import_error_at(std::string message, std::string_view name, const SourceView& source,
                          std::size_t offset, std::size_t length);
CoreError name_collision_error_at(std::string_view collided, std::string_view name,
                                  const SourceView& source, std::size_t offset, std::size_t length);
CoreError extends_error_at(std::string message, std::string_view name, const SourceView& source,
                           std::size_t offset, std::size_t length);
CoreError mixed_content_error_at(std::string_view name, const SourceView& source,
                                 std::size_t offset, std::size_t length);
CoreError type_mismatch_error(std::string_view left, std::string_view right);
CoreError arity_error(std::string_view function, std::optional<std::string_view> signature,
                      std::size_t min, std::size_t max, std::size_t got);
CoreError arity_error_at(std::string_view function, std::optional<std::string_view> signature,
                         std::size_t min, std::size_t max, std::size_t got, std::string_view name,
                         const SourceView& source, std::size_t offset, std::size_t length);

/// Gives an unlocated Syntax error the location of the given span; returns
/// every other error unchanged.
CoreError with_location_if_missing(CoreError error, std::string_view name, const SourceView& source,
                                   std::size_t offset, std::size_t length);

// ---- Text safety -----------------------------------------------------------

/// A copy of `source` with control and bidirectional-formatting characters
/// replaced by characters of the same UTF-8 length.
std::string neutralize_source_for_render(std::string_view source);

/// `text` with control and bidirectional-formatting characters written as
/// "\uXXXX"; returns `text` itself, without a copy, when it is clean.
std::string escape_control_chars(std::string text);
/// Whether `escape_control_chars` would change `text`.
bool needs_control_escape(std::string_view text);

}  // namespace kym
