// The syntax tree of a template: expressions and the document's nodes.
//
// Every tree owns its texts and children and may be copied (deeply). Each
// kind is a small struct nested in its family (`Expr::Call`, `Node::If`,
// ...); `kind()` gives the kind and `as<T>()` the payload or null. Node keeps
// its large kinds boxed, so a body of mostly text costs 48 bytes per node.
// Expressions carry no offsets; nodes carry byte offsets into the source
// they were parsed from. Nesting is bounded by the parser's
// limits (64 blocks, 65 call levels, flat conditions), so the implicit
// recursive destructors, copies and comparisons never go deeper than a parse
// did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kym {

/// One ASCII letter or '_' followed by ASCII letters, digits and '_'.
bool is_identifier(std::string_view text);

/// A heap-held value with value semantics (copies are deep), so the large
/// node kinds do not make every small node as big as they are.
template <typename T>
class Box {
 public:
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T* get() { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

// ---- Call arguments --------------------------------------------------------

/// An argument of a call (never a qualified call).
struct Arg {
  enum class Kind : std::uint8_t { String, Number, Bool, Null, Variable, Call, DotPath };

  struct String {
    std::string value;
  };
  struct Number {
    double value = 0;  ///< always finite
  };
  struct Bool {
    bool value = false;
  };
  struct Null {};
  struct Variable {
    std::string name;
  };
  struct Call {
    std::string name;
    std::vector<Arg> args;
  };
  struct DotPath {
    std::string root;
    std::vector<std::string> fields;  ///< at least one
  };

  std::variant<String, Number, Bool, Null, Variable, Call, DotPath> data;

  Kind kind() const { return static_cast<Kind>(data.index()); }
  template <typename T>
  const T* as() const { return std::get_if<T>(&data); }
  template <typename T>
  T* as() { return std::get_if<T>(&data); }
};
using ArgList = std::vector<Arg>;

// ---- Expressions -----------------------------------------------------------

/// An operand of a condition, a `@for` iterable, a `@message` role, the
/// content of an interpolation, or a `@define` default (a literal).
struct Expr {
  enum class Kind : std::uint8_t { Variable, Call, QualifiedCall, DotPath, String, Number, Bool, Null };

  struct Variable {
    std::string name;
  };
  struct Call {
    std::string name;
    ArgList args;
  };
  struct QualifiedCall {
    std::string ns;  ///< the import alias (the qualifier before the dot)
    std::string name;
    ArgList args;
  };
  struct DotPath {
    std::string root;
    std::vector<std::string> fields;  ///< at least one
  };
  struct String {
    std::string value;  ///< escapes already resolved
  };
  struct Number {
    double value = 0;  ///< always finite
  };
  struct Bool {
    bool value = false;
  };
  struct Null {};

  std::variant<Variable, Call, QualifiedCall, DotPath, String, Number, Bool, Null> data;

  Kind kind() const { return static_cast<Kind>(data.index()); }
  template <typename T>
  const T* as() const { return std::get_if<T>(&data); }
  template <typename T>
  T* as() { return std::get_if<T>(&data); }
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
    std::vector<Condition> terms;  ///< at least two
  };
  struct Or {
    std::vector<Condition> terms;  ///< at least two
  };

  std::variant<Truthy, Not, Eq, Ne, And, Or> data;

  Kind kind() const { return static_cast<Kind>(data.index()); }
  template <typename T>
  const T* as() const { return std::get_if<T>(&data); }
  template <typename T>
  T* as() { return std::get_if<T>(&data); }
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
    std::vector<std::string> names;         ///< possibly empty
    std::string path;
    std::vector<std::size_t> name_offsets;  ///< one per name: its first byte in the source
    std::size_t offset = 0;
  };

  std::variant<Alias, All, Selective> form;

  Kind kind() const { return static_cast<Kind>(form.index()); }
  template <typename T>
  const T* as() const { return std::get_if<T>(&form); }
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
  const T* as() const { return std::get_if<T>(&form); }
  std::size_t offset() const;
};

/// One parameter of a `@define`; the default is always a literal Expr.
struct DefineParam {
  std::string name;
  std::optional<Expr> default_value;
};

// ---- Nodes ---------------------------------------------------------------

struct Node;
using NodeList = std::vector<Node>;

struct ElseIfBranch {
  Condition condition;
  NodeList body;
  std::size_t offset = 0;  ///< of the `@elseif` line
};

/// One element of a template body. "offset" is the byte offset of the token
/// or directive line that opens the node.
struct Node {
  enum class Kind : std::uint8_t {
    Text, Interpolation, EscapedBrace, If, For, Define, Import, Export, Include, Message, Block
  };

  struct Text {
    std::string text;
    std::size_t offset = 0;
  };
  struct Interpolation {
    Expr expr;
    std::size_t offset = 0;  ///< of the "{{"
    std::size_t length = 0;  ///< byte length of the trimmed expression text
  };
  struct EscapedBrace {
    std::size_t offset = 0;  ///< of the backslash
  };
  struct If {
    Condition condition;
    NodeList then_body;
    std::vector<ElseIfBranch> elseifs;
    std::optional<NodeList> else_body;
    std::optional<std::size_t> else_offset;  ///< present exactly when else_body is
    std::size_t offset = 0;
    std::size_t end_offset = 0;
  };
  struct For {
    std::string var;                     ///< the value variable
    std::optional<std::string> key_var;
    Expr iterable;
    NodeList body;
    std::size_t offset = 0;
    std::size_t end_offset = 0;
  };
  struct Define {
    std::string name;
    std::vector<DefineParam> params;
    NodeList body;
    std::size_t offset = 0;
    std::size_t end_offset = 0;
  };
  using Import = ImportDirective;
  using Export = ExportDirective;
  struct Include {
    std::string alias;
    std::size_t offset = 0;
  };
  struct Message {
    Expr role;
    NodeList body;
    std::size_t offset = 0;
  };
  struct Block {
    std::string name;
    NodeList body;
    std::size_t offset = 0;
  };

  Node() : data_(Text{}) {}
  /// A node of the kind of `value` (Node::Text{...}, Node::If{...}, ...).
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Node>)
  Node(T&& value) : data_(Stored<std::remove_cvref_t<T>>(std::forward<T>(value))) {}  // NOLINT: implicit

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  /// The payload when the node is of kind T, else null.
  template <typename T>
  const T* as() const {
    if constexpr (kBoxed<T>) {
      const auto* box = std::get_if<Box<T>>(&data_);
      return box != nullptr ? box->get() : nullptr;
    } else {
      return std::get_if<T>(&data_);
    }
  }
  template <typename T>
  T* as() {
    return const_cast<T*>(std::as_const(*this).template as<T>());
  }
  /// The node's own offset (for Import and Export, the directive's).
  std::size_t offset() const;

 private:
  // Text, EscapedBrace and Include are stored inline; the rest are boxed.
  template <typename T>
  static constexpr bool kBoxed = !std::is_same_v<T, Text> && !std::is_same_v<T, EscapedBrace> &&
                                 !std::is_same_v<T, Include>;
  template <typename T>
  using Stored = std::conditional_t<kBoxed<T>, Box<T>, T>;

  std::variant<Text, Box<Interpolation>, EscapedBrace, Box<If>, Box<For>, Box<Define>, Box<Import>,
               Box<Export>, Include, Box<Message>, Box<Block>>
      data_;
};

/// `@extends "path"`: the path between the quotes and the line's offset.
struct ExtendsDirective {
  std::string path;
  std::size_t offset = 0;
};

/// The result of `parse_document`.
struct ParsedDocument {
  std::optional<std::string> frontmatter;  ///< carriage returns already removed
  std::optional<ExtendsDirective> extends;
  NodeList body;
};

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
  return std::visit(
      [](const auto& stored) -> std::size_t {
        if constexpr (requires { stored.get(); }) {
          const auto& n = *stored.get();
          if constexpr (requires { n.offset(); }) {
            return n.offset();
          } else {
            return n.offset;
          }
        } else {
          return stored.offset;
        }
      },
      data_);
}

}  // namespace kym
