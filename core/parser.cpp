// The document parser and tree equality.
//
// A recursive descent over the tokens: each block directive parses its body
// with `parse_nodes` and a stop set. All five block kinds open through
// `enter_nesting`, so recursion never exceeds kMaxNestingDepth blocks; the
// trees built are therefore never deeper than that either, which bounds the
// implicit recursion of their destructors and of the equality functions.
//
// The recursive frames (`parse_nodes`, `parse_directive` and the block
// parsers) stay small: they return a bool and leave the error in the parser,
// and every step that handles a `Result` or builds a message runs in a
// function of its own, whose frame is gone before the recursion goes on.
//
// The tokens come either from a whole list or from a stream, read a batch at
// a time. Every body's list is reserved at its size, found by a first walk
// over the tokens (`BodySizes`); a source of few tokens keeps them from
// that walk, a longer one is tokenized again as it is parsed.
#include "core/parser.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "core/parser_helpers.h"
#include "core/text.h"

namespace kym {

using namespace std::string_view_literals;

namespace {

/// Whether `text` begins with `prefix`. Kept inline, so that a directive
/// line tested against several words costs a few compares for each.
[[gnu::always_inline]] inline bool begins_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::memcmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view trim(std::string_view text) { return trim_text(text); }

/// Where a body stops (without consuming the stop directive).
enum class StopSet : std::uint8_t {
  None,     ///< the document body
  IfBody,   ///< "@else:", "@end", and any "@elseif ..." line
  EndOnly,  ///< "@end"
};

bool is_stop(StopSet stops, std::string_view t) {
  switch (stops) {
    case StopSet::None: return false;
    case StopSet::IfBody: return t == "@else:"sv || t == "@end"sv || begins_with(t, "@elseif "sv);
    case StopSet::EndOnly: return t == "@end"sv;
  }
  return false;
}

/// The name of a `@block` line whose rest is exactly an identifier and its
/// colon ("intro:"), the common form, which every rule of the general path
/// accepts as that name; empty for any other rest.
std::string_view plain_block_name(std::string_view rest) {
  if (rest.size() < 2 || rest.back() != ':') return {};
  const std::string_view name = rest.substr(0, rest.size() - 1);
  const auto is_start = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  if (!is_start(name.front())) return {};
  for (const char c : name) {
    if (!is_start(c) && !(c >= '0' && c <= '9')) return {};
  }
  return name;
}

std::string nesting_message() {
  return "nesting depth exceeds maximum of " + std::to_string(kMaxNestingDepth);
}

/// The sizes of the bodies a parse of some tokens builds, in the order the
/// parse begins them: the document body first, then each block's bodies in
/// source order. Found from the directive lines alone, before the parse,
/// so that the parse reserves every list at its size and no list grows
/// while it is filled (a body of millions of nodes never needs room for
/// them twice). Heads are not checked: for a template with an error the
/// sizes may go on past where the parse stops, and are left unread. A
/// leading `@extends` and the blank text before it are counted in the
/// document body, which the parse leaves out.
class BodySizes {
 public:
  /// Counts the next token; `text_of(token)` gives its text, read only
  /// for a directive.
  template <typename TextOf>
  void add(const Token& token, const TextOf& text_of) {
    if (token.kind == TokenKind::FrontmatterDelimiter || token.kind == TokenKind::Frontmatter)
      return;
    if (token.kind != TokenKind::Directive) {
      ++sizes_[open_.back().index];
      return;
    }
    const std::string_view t = trim(text_of(token));
    if (open_.size() > 1 && is_stop(open_.back().stops, t)) {
      // The body ends here, and the line either closes its block or opens
      // the next body of the same @if.
      if (open_.back().block) block_nodes_ += sizes_[open_.back().index];
      open_.pop_back();
      if (t != "@end"sv) begin(t == "@else:"sv ? StopSet::EndOnly : StopSet::IfBody);
      return;
    }
    ++sizes_[open_.back().index];
    if (begins_with(t, "@if "sv)) {
      begin(StopSet::IfBody);
    } else if (begins_with(t, "@for "sv) || begins_with(t, "@define "sv) ||
               begins_with(t, "@message "sv)) {
      begin(StopSet::EndOnly);
    } else if (begins_with(t, "@block "sv)) {
      ++blocks_;
      begin(StopSet::EndOnly, /*block=*/true);
    }
  }
  std::vector<std::uint32_t> take() { return std::move(sizes_); }
  /// The lines that open a `@block`, and the nodes of the bodies they
  /// close: as many as the parse makes `@block` bodies of, at most.
  std::size_t blocks() const { return blocks_; }
  std::size_t block_nodes() const { return block_nodes_; }

 private:
  struct Open {
    std::size_t index;  // into sizes_
    StopSet stops;
    bool block = false;  // the body of a @block
  };
  void begin(StopSet stops, bool block = false) {
    open_.push_back(Open{sizes_.size(), stops, block});
    sizes_.push_back(0);
  }

  std::vector<std::uint32_t> sizes_ = first_size();
  std::vector<Open> open_ = first_open();
  std::size_t blocks_ = 0;
  std::size_t block_nodes_ = 0;

  // Room for the bodies and the nesting of a small template from the start.
  static std::vector<std::uint32_t> first_size() {
    std::vector<std::uint32_t> sizes;
    sizes.reserve(32);
    sizes.push_back(0);
    return sizes;
  }
  static std::vector<Open> first_open() {
    std::vector<Open> open;
    open.reserve(8);
    open.push_back(Open{0, StopSet::None});
    return open;
  }
};

class Parser {
 public:
  /// A parse of a whole token list, or of a stream of the tokens of
  /// `source`; `body_sizes` as `BodySizes` gives them for those tokens.
  Parser(const TokenList& tokens, std::string_view name, const SourceView& source, BodySizes& sizes)
      : list_(&tokens),
        buffer_(tokens.tokens().data()),
        count_(tokens.size()),
        token_source_(tokens.source()),
        name_(name),
        source_(source),
        body_sizes_(sizes.take()),
        block_bodies_(sizes.blocks(), sizes.block_nodes()) {}
  Parser(TokenStream& stream, std::string_view name, const SourceView& source, BodySizes& sizes)
      : stream_(&stream),
        token_source_(source),
        name_(name),
        source_(source),
        body_sizes_(sizes.take()),
        block_bodies_(sizes.blocks(), sizes.block_nodes()) {}
  /// A parse of the stream's tokens of which `first` were read already.
  Parser(TokenStream& stream, std::vector<Token> first, std::string_view name,
         const SourceView& source, BodySizes& sizes)
      : Parser(stream, name, source, sizes) {
    batch_ = std::move(first);
    buffer_ = batch_.data();
    count_ = batch_.size();
  }

  Result<ParsedDocument> parse_document();

 private:
  // ---- Tokens ----
  /// The token `ahead` places after the next one, or null past the end.
  const Token* peek(std::size_t ahead = 0) {
    if (pos_ + ahead < count_) [[likely]]
      return buffer_ + pos_ + ahead;
    return read_ahead(ahead);
  }
  const Token* read_ahead(std::size_t ahead);
  std::string_view text(const Token& token) const {
    if (token.kind == TokenKind::Frontmatter) [[unlikely]]
      return frontmatter_text(token);
    return std::string_view(token_source_.data() + token.text_offset, token.text_length);
  }
  std::string_view frontmatter_text(const Token& token) const {
    return list_ != nullptr ? list_->text(token) : stream_->text(token);
  }
  /// The frontmatter as the document keeps it: a view into the source, as
  /// the text nodes are, unless the lexer had to make a text of its own
  /// (carriage returns removed), which the tokens do not outlive.
  AstText frontmatter_of(const Token& token) const {
    const std::string_view body = frontmatter_text(token);
    const auto at = reinterpret_cast<std::uintptr_t>(body.data());
    const auto begin = reinterpret_cast<std::uintptr_t>(token_source_.data());
    const bool in_source = at >= begin && at - begin + body.size() <= token_source_.size();
    return in_source ? AstText::borrowed(body) : AstText(body);
  }
  /// The trimmed text of the next token when it is a directive.
  std::optional<std::string_view> peek_directive() {
    const Token* token = peek();
    if (token == nullptr || token->kind != TokenKind::Directive) return std::nullopt;
    return trim(text(*token));
  }

  // ---- The document and its bodies ----
  bool parse_head(ParsedDocument& document);
  bool parse_nodes(StopSet stops, NodeList& out);
  void push_fence_line(const Token& token, NodeList& out);
  bool push_interpolation(const Token& token, NodeList& out);
  bool parse_directive(const Token& token, std::string_view t, NodeList& out);
  bool parse_leaf_directive(const Token& token, std::string_view t, NodeList& out);
  bool parse_if_directive(std::string_view rest, std::uint32_t offset, NodeList& out);
  bool parse_for_directive(std::string_view rest, std::uint32_t offset, NodeList& out);
  bool parse_define_directive(std::string_view rest, std::uint32_t offset, NodeList& out);
  bool parse_message_directive(std::string_view rest, std::uint32_t offset, NodeList& out);
  bool parse_block_directive(std::string_view rest, std::uint32_t offset, NodeList& out);

  // ---- Heads: the steps that handle results, outside the recursion ----
  bool if_head(std::string_view rest, std::uint32_t offset, Node::If& node);
  bool elseif_head(std::string_view t, std::uint32_t offset, Node::If& node);
  void fit_branches(Node::If& node);
  bool for_head(std::string_view rest, std::uint32_t offset, Node::For& node);
  bool define_head(std::string_view rest, std::uint32_t offset, Node::Define& node);
  bool message_head(std::string_view rest, std::uint32_t offset, Node::Message& node);
  bool block_name(std::string_view rest, std::uint32_t offset, Node::Block& node);
  bool expect_end(std::string_view keyword, std::uint32_t offset, std::uint32_t* end_offset);
  std::optional<std::string_view> block_head(std::string_view rest, std::string_view keyword,
                                             std::uint32_t offset);
  bool parse_located_condition(std::string_view text, std::uint32_t offset, Condition& out);
  bool enter_nesting();

  // ---- Errors ----
  std::size_t line_length(std::size_t offset) const;
  CoreError syntax_error_at_token(std::string message, std::size_t offset) const {
    return syntax_error_at(std::move(message), name_, source_, offset, line_length(offset));
  }
  [[gnu::noinline, gnu::cold]] bool fail(CoreError error) {
    error_ = std::move(error);
    return false;
  }
  [[gnu::noinline, gnu::cold]] bool fail_at(std::string message, std::size_t offset) {
    return fail(syntax_error_at_token(std::move(message), offset));
  }
  [[gnu::noinline, gnu::cold]] bool fail_located(CoreError error, std::size_t offset) {
    return fail(
        with_location_if_missing(std::move(error), name_, source_, offset, line_length(offset)));
  }
  [[gnu::noinline, gnu::cold]] bool fail_head(std::string_view head, std::string_view keyword,
                                              std::size_t offset);
  [[gnu::noinline, gnu::cold]] bool fail_unclosed(std::string_view keyword, std::uint32_t offset);

  const TokenList* list_ = nullptr;
  TokenStream* stream_ = nullptr;
  std::vector<Token> batch_;  // a stream's tokens not yet consumed, from index 0
  const Token* buffer_ = nullptr;
  std::size_t count_ = 0;
  std::size_t pos_ = 0;
  std::string_view token_source_;

  std::string_view name_;
  SourceView source_;
  std::size_t depth_ = 0;
  bool in_message_ = false;
  bool in_block_ = false;
  std::vector<std::uint32_t> body_sizes_;  // see BodySizes
  std::size_t next_body_ = 0;
  BlockBodies block_bodies_;  // the @block bodies, which end with each other
  std::optional<CoreError> error_;
};

const Token* Parser::read_ahead(std::size_t ahead) {
  if (stream_ == nullptr) return nullptr;
  batch_.erase(batch_.begin(), batch_.begin() + static_cast<std::ptrdiff_t>(pos_));
  pos_ = 0;
  while (batch_.size() <= ahead && stream_->read(batch_)) {
  }
  buffer_ = batch_.data();
  count_ = batch_.size();
  return ahead < count_ ? buffer_ + ahead : nullptr;
}

std::size_t Parser::line_length(std::size_t offset) const {
  if (offset > source_.size() || !is_char_boundary(source_, offset)) return 0;
  const std::size_t end = source_.find('\n', offset);
  return (end == std::string_view::npos ? source_.size() : end) - offset;
}

bool Parser::fail_head(std::string_view head, std::string_view keyword, std::size_t offset) {
  char quote = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    }
  }
  const std::string kw(keyword);
  if (quote != 0) return fail_at("unterminated string literal in " + kw + " condition", offset);
  return fail_at(kw + " directive must end with ':'", offset);
}

bool Parser::enter_nesting() {
  if (depth_ + 1 > kMaxNestingDepth) return fail(syntax_error(nesting_message()));
  ++depth_;
  return true;
}

std::optional<std::string_view> Parser::block_head(std::string_view rest, std::string_view keyword,
                                                   std::uint32_t offset) {
  const std::string_view head = trim(rest);
  if (auto before = split_trailing_colon(head)) return before;
  fail_head(head, keyword, offset);
  return std::nullopt;
}

[[gnu::noinline]] bool Parser::parse_located_condition(std::string_view text, std::uint32_t offset,
                                                       Condition& out) {
  auto condition = parse_condition(text);
  if (!condition) return fail_located(std::move(condition.error()), offset);
  out = std::move(*condition);
  return true;
}

bool Parser::expect_end(std::string_view keyword, std::uint32_t offset, std::uint32_t* end_offset) {
  if (const auto t = peek_directive(); t && *t == "@end"sv) {
    if (end_offset != nullptr) *end_offset = peek()->offset;
    ++pos_;
    return true;
  }
  return fail_unclosed(keyword, offset);
}

bool Parser::fail_unclosed(std::string_view keyword, std::uint32_t offset) {
  return fail(syntax_error_at("unclosed " + std::string(keyword) + " block (missing @end)", name_,
                              source_, offset, keyword.size()));
}

Result<ParsedDocument> Parser::parse_document() {
  ParsedDocument document;
  if (!parse_head(document) || !parse_nodes(StopSet::None, document.body)) {
    return Unexpected(std::move(*error_));
  }
  return document;
}

/// The frontmatter and a leading `@extends`.
[[gnu::noinline]] bool Parser::parse_head(ParsedDocument& document) {
  if (const Token* first = peek();
      first != nullptr && first->kind == TokenKind::FrontmatterDelimiter) {
    ++pos_;
    if (const Token* body = peek(); body != nullptr && body->kind == TokenKind::Frontmatter) {
      document.frontmatter = frontmatter_of(*body);
      ++pos_;
    }
    if (const Token* close = peek();
        close != nullptr && close->kind == TokenKind::FrontmatterDelimiter)
      ++pos_;
  }

  std::size_t ahead = 0;
  const Token* token = peek();
  while (token != nullptr && token->kind == TokenKind::Text && trim(text(*token)).empty())
    token = peek(++ahead);
  if (token == nullptr || token->kind != TokenKind::Directive) return true;
  const std::string_view t = trim(text(*token));
  if (t != "@extends"sv && !begins_with(t, "@extends "sv)) return true;
  const std::string_view argument = trim(t.substr(8));
  if (argument.empty()) {
    return fail_at("@extends requires a quoted path: @extends \"./base.kym\"", token->offset);
  }
  auto path = parse_quoted_path(argument);
  if (!path) return fail(std::move(path.error()));
  document.extends = ExtendsDirective{std::move(*path), token->offset};
  pos_ += ahead + 1;
  return true;
}

bool Parser::parse_nodes(StopSet stops, NodeList& out) {
  if (next_body_ < body_sizes_.size()) out.reserve(body_sizes_[next_body_++]);
  while (const Token* next = peek()) {
    const Token token = *next;  // the buffer may be refilled below
    switch (token.kind) {
      case TokenKind::Text:
      case TokenKind::FencedCode:
        out.emplace_back(Node::Text{AstText::borrowed(text(token)), token.offset});
        break;
      case TokenKind::CodeFence: push_fence_line(token, out); break;
      case TokenKind::Interpolation:
        if (!push_interpolation(token, out)) return false;
        break;
      case TokenKind::EscapedBrace: out.emplace_back(Node::EscapedBrace{token.offset}); break;
      case TokenKind::FrontmatterDelimiter:
      case TokenKind::Frontmatter: break;
      case TokenKind::Directive: {
        const std::string_view t = trim(text(token));
        if (is_stop(stops, t)) return true;
        ++pos_;
        if (!parse_directive(token, t, out)) return false;
        continue;  // pos_ already moved past the directive and its body
      }
    }
    ++pos_;
  }
  return true;
}

/// A fence line is text that ends in one line feed, whatever ended it.
[[gnu::noinline]] void Parser::push_fence_line(const Token& token, NodeList& out) {
  std::string line(text(token));
  line.push_back('\n');
  out.push_back(Node::Text{AstText(line), token.offset});
}

[[gnu::noinline]] bool Parser::push_interpolation(const Token& token, NodeList& out) {
  auto interpolation = parse_interpolation_expression(text(token), token.offset, name_, source_);
  if (!interpolation) return fail(std::move(interpolation.error()));
  out.emplace_back(std::move(*interpolation));
  return true;
}

bool Parser::parse_directive(const Token& token, std::string_view t, NodeList& out) {
  const std::uint32_t offset = token.offset;
  if (begins_with(t, "@if "sv)) return parse_if_directive(t.substr(4), offset, out);
  if (begins_with(t, "@for "sv)) return parse_for_directive(t.substr(5), offset, out);
  if (begins_with(t, "@define "sv)) return parse_define_directive(t.substr(8), offset, out);
  // No line that opens a @message or @block names @import, @export or
  // @include, so these are told apart first.
  if (begins_with(t, "@message "sv)) return parse_message_directive(t.substr(9), offset, out);
  if (begins_with(t, "@block "sv)) return parse_block_directive(t.substr(7), offset, out);
  return parse_leaf_directive(token, t, out);
}

/// `@import`, `@export`, `@include`, and the lines that are no directive.
[[gnu::noinline]] bool Parser::parse_leaf_directive(const Token& token, std::string_view t,
                                                    NodeList& out) {
  const std::uint32_t offset = token.offset;
  if (directive_has_keyword(t, "@import")) {
    auto import = parse_import_directive(t, offset);
    if (!import) return fail(std::move(import.error()));
    out.push_back(std::move(*import));
    return true;
  }
  if (directive_has_keyword(t, "@export")) {
    auto exported = parse_export_directive(t, offset);
    if (!exported) return fail(std::move(exported.error()));
    out.push_back(std::move(*exported));
    return true;
  }
  if (begins_with(t, "@include "sv)) {
    const std::string_view alias = trim(t.substr(9));
    if (!is_identifier(alias))
      return fail_at("invalid include alias: '" + std::string(alias) + "'", offset);
    out.push_back(Node::Include{AstText(alias), offset});
    return true;
  }

  if (t == "@else"sv)
    return fail_at("found '@else' without colon \u2014 use '@else:' (with trailing colon)", offset);
  if (t == "@elseif"sv || begins_with(t, "@elseif "sv))
    return fail_at("@elseif must appear inside an @if block", offset);
  if (begins_with(t, "@elseif:"sv)) {
    return fail_at(
        "found '@elseif:' without a condition \u2014 use '@elseif <condition>:' (condition "
        "required)",
        offset);
  }
  if (t == "@extends"sv || begins_with(t, "@extends "sv)) {
    return fail(
        extends_error_at("@extends must be the first directive after frontmatter \u2014 only one "
                         "@extends is allowed and it "
                         "must appear before any other content",
                         name_, source_, offset, text(token).size()));
  }
  return fail_at(
      "unknown directive: " + std::string(t) +
          ". Valid directives: @if, @elseif, @else:, @end, @for, @define, @import, @export, "
          "@include, @message, @block, @extends",
      offset);
}

[[gnu::noinline]] bool Parser::parse_if_directive(std::string_view rest, std::uint32_t offset,
                                                  NodeList& out) {
  if (!enter_nesting()) return false;
  Node node(std::in_place_type<Node::If>);
  Node::If& n = *node.as<Node::If>();
  if (!if_head(rest, offset, n) || !parse_nodes(StopSet::IfBody, n.then_body)) return false;
  while (true) {
    const auto t = peek_directive();
    if (!t || !begins_with(*t, "@elseif "sv)) break;
    const std::uint32_t branch_offset = peek()->offset;
    if (!elseif_head(*t, branch_offset, n) ||
        !parse_nodes(StopSet::IfBody, n.elseifs.back().body)) {
      return false;
    }
  }
  fit_branches(n);
  if (const auto t = peek_directive(); t && *t == "@else:"sv) {
    n.else_offset = peek()->offset;
    ++pos_;
    if (!parse_nodes(StopSet::EndOnly, n.else_body.emplace())) return false;
  }
  if (!expect_end("@if", offset, &n.end_offset)) return false;
  --depth_;
  out.push_back(std::move(node));
  return true;
}

[[gnu::noinline]] bool Parser::if_head(std::string_view rest, std::uint32_t offset,
                                       Node::If& node) {
  const auto head = block_head(rest, "@if", offset);
  if (!head) return false;
  node.offset = offset;
  return parse_located_condition(*head, offset, node.condition);
}

/// Hands a parsed body to the node that shares it with its copies.
[[gnu::noinline]] void share_body(NodeList&& body, SharedBody& shared) { shared = std::move(body); }

/// Gives back the room the branch list grew beyond its branches.
[[gnu::noinline]] void Parser::fit_branches(Node::If& node) {
  if (node.elseifs.capacity() > node.elseifs.size()) node.elseifs.shrink_to_fit();
}

/// The `@elseif` line `t`, which is next: consumed, its branch added.
[[gnu::noinline]] bool Parser::elseif_head(std::string_view t, std::uint32_t offset,
                                           Node::If& node) {
  if (node.elseifs.size() == kMaxElseIfBranches) {
    return fail_at(
        "@if block has more than " + std::to_string(kMaxElseIfBranches) + " @elseif branches",
        offset);
  }
  ++pos_;
  const auto head = block_head(t.substr(8), "@elseif", offset);
  if (!head) return false;
  Condition condition;
  if (!parse_located_condition(*head, offset, condition)) return false;
  node.elseifs.push_back(ElseIfBranch{std::move(condition), {}, offset});
  return true;
}

[[gnu::noinline]] bool Parser::parse_for_directive(std::string_view rest, std::uint32_t offset,
                                                   NodeList& out) {
  if (!enter_nesting()) return false;
  Node node(std::in_place_type<Node::For>);
  Node::For& n = *node.as<Node::For>();
  if (!for_head(rest, offset, n) || !parse_nodes(StopSet::EndOnly, n.body) ||
      !expect_end("@for", offset, &n.end_offset)) {
    return false;
  }
  --depth_;
  out.push_back(std::move(node));
  return true;
}

[[gnu::noinline]] bool Parser::for_head(std::string_view rest, std::uint32_t offset,
                                        Node::For& node) {
  const auto head = block_head(rest, "@for", offset);
  if (!head) return false;
  const std::size_t in = head->find(" in ");
  if (in == std::string_view::npos)
    return fail_at("@for must follow pattern: @for <var> in <iterable>:", offset);
  const std::string_view variables = trim(head->substr(0, in));
  const std::string_view iterable_text = trim(head->substr(in + 4));

  node.offset = offset;
  if (const std::size_t comma = variables.find(','); comma != std::string_view::npos) {
    const std::string_view key = trim(variables.substr(0, comma));
    const std::string_view value = trim(variables.substr(comma + 1));
    if (!is_identifier(key))
      return fail(syntax_error("invalid key variable name: '" + std::string(key) + "'"));
    if (!is_identifier(value)) {
      return fail(syntax_error("invalid value variable name: '" + std::string(value) + "'"));
    }
    node.key_var = AstText(key);
    node.var = value;
  } else {
    if (!is_identifier(variables)) {
      return fail(syntax_error("invalid loop variable name: '" + std::string(variables) + "'"));
    }
    node.var = variables;
  }

  auto iterable = parse_directive_operand(iterable_text);
  if (!iterable) return fail_located(std::move(iterable.error()), offset);
  if (iterable->is_literal()) {
    return fail_at("cannot use a literal value as @for iterable: '" + std::string(iterable_text) +
                       "' \u2014 use a variable or function call",
                   offset);
  }
  node.iterable = std::move(*iterable);
  return true;
}

[[gnu::noinline]] bool Parser::parse_define_directive(std::string_view rest, std::uint32_t offset,
                                                      NodeList& out) {
  if (!enter_nesting()) return false;
  Node node(std::in_place_type<Node::Define>);
  Node::Define& n = *node.as<Node::Define>();
  NodeList body;
  if (!define_head(rest, offset, n) || !parse_nodes(StopSet::EndOnly, body) ||
      !expect_end("@define", offset, &n.end_offset)) {
    return false;
  }
  share_body(std::move(body), n.body);
  --depth_;
  out.push_back(std::move(node));
  return true;
}

[[gnu::noinline]] bool Parser::define_head(std::string_view rest, std::uint32_t offset,
                                           Node::Define& node) {
  const std::string_view head = trim(rest);
  if (head.empty() || head.back() != ':')
    return fail_at("@define directive must end with ':'", offset);
  const std::string_view signature = trim(head.substr(0, head.size() - 1));
  const std::size_t open = signature.find('(');
  if (open == std::string_view::npos) {
    return fail_at("@define must have parameter list: @define name(params):", offset);
  }
  const std::size_t close = signature.find(')', open + 1);
  if (close == std::string_view::npos) return fail_at("@define: unclosed parenthesis", offset);
  const std::string_view name = trim(signature.substr(0, open));
  if (!is_identifier(name))
    return fail_at("invalid function name: '" + std::string(name) + "'", offset);

  node.name = name;
  node.offset = offset;
  auto params = parse_define_params(signature.substr(open + 1, close - open - 1), name);
  if (!params) return fail(std::move(params.error()));
  node.params = std::move(*params);
  return true;
}

[[gnu::noinline]] bool Parser::parse_message_directive(std::string_view rest, std::uint32_t offset,
                                                       NodeList& out) {
  Node node(std::in_place_type<Node::Message>);
  Node::Message& n = *node.as<Node::Message>();
  if (!message_head(rest, offset, n) || !enter_nesting()) return false;
  in_message_ = true;
  if (!parse_nodes(StopSet::EndOnly, n.body) || !expect_end("@message", offset, nullptr))
    return false;
  in_message_ = false;
  --depth_;
  out.push_back(std::move(node));
  return true;
}

[[gnu::noinline]] bool Parser::message_head(std::string_view rest, std::uint32_t offset,
                                            Node::Message& node) {
  if (in_message_)
    return fail_at("@message blocks cannot be nested inside another @message block", offset);
  const auto head_text = block_head(rest, "@message", offset);
  if (!head_text) return false;
  const std::string_view head = trim(*head_text);
  node.offset = offset;
  if (head.size() > 3 && begins_with(head, "{{"sv) && head.ends_with("}}"sv)) {
    auto role = parse_directive_operand(trim(head.substr(2, head.size() - 4)));
    if (!role) return fail_located(std::move(role.error()), offset);
    node.role = std::move(*role);
  } else if (head.empty()) {
    return fail_at("@message role must not be empty \u2014 use e.g. @message system:", offset);
  } else {
    node.role = Expr{Expr::String{AstText(head)}};
  }
  return true;
}

[[gnu::noinline]] bool Parser::parse_block_directive(std::string_view rest, std::uint32_t offset,
                                                     NodeList& out) {
  Node node(std::in_place_type<Node::Block>);
  Node::Block& n = *node.as<Node::Block>();
  if (!block_name(rest, offset, n) || !enter_nesting()) return false;
  in_block_ = true;
  if (!parse_nodes(StopSet::EndOnly, block_bodies_.nodes()) ||
      !expect_end("@block", offset, nullptr)) {
    return false;
  }
  n.body = block_bodies_.make();
  in_block_ = false;
  --depth_;
  out.push_back(std::move(node));
  return true;
}

[[gnu::noinline]] bool Parser::block_name(std::string_view rest, std::uint32_t offset,
                                          Node::Block& node) {
  if (in_block_) return fail_at("@block cannot be nested inside another @block", offset);
  if (in_message_) return fail_at("@block cannot be nested inside a @message block", offset);
  if (depth_ != 0) {
    return fail_at("@block is top-level only \u2014 it cannot appear inside @if, @for, or @define",
                   offset);
  }
  if (const std::string_view name = plain_block_name(rest); !name.empty()) {
    node.name = name;
    node.offset = offset;
    return true;
  }
  const auto head = block_head(rest, "@block", offset);
  if (!head) return false;
  const std::string_view name = trim(*head);
  if (name.empty())
    return fail_at("@block name must not be empty \u2014 use e.g. @block instructions:", offset);
  if (!is_identifier(name)) {
    return fail_at(
        "invalid @block name: '" + std::string(name) + "' \u2014 must be a valid identifier",
        offset);
  }
  node.name = name;
  node.offset = offset;
  return true;
}

// ---- Equality --------------------------------------------------------------

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

template <typename List, typename Eq>
bool lists_eq(const List& a, const List& b, Eq&& eq) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!eq(a[i], b[i])) return false;
  }
  return true;
}

bool arg_eq(const Arg& a, const Arg& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Arg::Kind::String: return a.as<Arg::String>()->value == b.as<Arg::String>()->value;
    case Arg::Kind::Number:
      return same_bits(a.as<Arg::Number>()->value, b.as<Arg::Number>()->value);
    case Arg::Kind::Bool: return a.as<Arg::Bool>()->value == b.as<Arg::Bool>()->value;
    case Arg::Kind::Null: return true;
    case Arg::Kind::Variable: return a.as<Arg::Variable>()->name == b.as<Arg::Variable>()->name;
    case Arg::Kind::Call: {
      const auto &x = *a.as<Arg::Call>(), &y = *b.as<Arg::Call>();
      return x.name == y.name && args_eq(x.args, y.args);
    }
    case Arg::Kind::DotPath: {
      const auto &x = *a.as<Arg::DotPath>(), &y = *b.as<Arg::DotPath>();
      return x.root == y.root && x.fields == y.fields;
    }
  }
  return false;
}

bool import_eq(const ImportDirective& a, const ImportDirective& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ImportDirective::Kind::Alias:
      return a.path() == b.path() &&
             a.as<ImportDirective::Alias>()->alias == b.as<ImportDirective::Alias>()->alias;
    case ImportDirective::Kind::All: return a.path() == b.path();
    case ImportDirective::Kind::Selective:
      return a.as<ImportDirective::Selective>()->names ==
                 b.as<ImportDirective::Selective>()->names &&
             a.path() == b.path();
  }
  return false;
}

bool node_eq(const Node& a, const Node& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Node::Kind::Text: return a.as<Node::Text>()->text == b.as<Node::Text>()->text;
    case Node::Kind::Interpolation:
      return expr_eq(a.as<Node::Interpolation>()->expr, b.as<Node::Interpolation>()->expr);
    case Node::Kind::EscapedBrace: return true;
    case Node::Kind::If: {
      const auto &x = *a.as<Node::If>(), &y = *b.as<Node::If>();
      const auto branch_eq = [](const ElseIfBranch& p, const ElseIfBranch& q) {
        return condition_eq(p.condition, q.condition) && nodes_eq(p.body, q.body);
      };
      return condition_eq(x.condition, y.condition) && nodes_eq(x.then_body, y.then_body) &&
             lists_eq(x.elseifs, y.elseifs, branch_eq) &&
             x.else_body.has_value() == y.else_body.has_value() &&
             (!x.else_body || nodes_eq(*x.else_body, *y.else_body));
    }
    case Node::Kind::For: {
      const auto &x = *a.as<Node::For>(), &y = *b.as<Node::For>();
      return x.var == y.var && x.key_var == y.key_var && expr_eq(x.iterable, y.iterable) &&
             nodes_eq(x.body, y.body);
    }
    case Node::Kind::Define: {
      const auto &x = *a.as<Node::Define>(), &y = *b.as<Node::Define>();
      const auto param_eq = [](const DefineParam& p, const DefineParam& q) {
        return p.name == q.name;
      };
      return x.name == y.name && lists_eq(x.params, y.params, param_eq) && nodes_eq(x.body, y.body);
    }
    case Node::Kind::Import: return import_eq(*a.as<Node::Import>(), *b.as<Node::Import>());
    case Node::Kind::Export: return false;  // an @export never compares equal, not even to itself
    case Node::Kind::Include: return a.as<Node::Include>()->alias == b.as<Node::Include>()->alias;
    case Node::Kind::Message: {
      const auto &x = *a.as<Node::Message>(), &y = *b.as<Node::Message>();
      return expr_eq(x.role, y.role) && nodes_eq(x.body, y.body);
    }
    case Node::Kind::Block: {
      const auto &x = *a.as<Node::Block>(), &y = *b.as<Node::Block>();
      return x.name == y.name && nodes_eq(x.body, y.body);
    }
  }
  return false;
}

}  // namespace

Result<ParsedDocument> parse_document(const TokenList& tokens, std::string_view name,
                                      const SourceView& source) {
  BodySizes sizes;
  const auto text_of = [&](const Token& token) { return tokens.text(token); };
  for (const Token& token : tokens) sizes.add(token, text_of);
  return Parser(tokens, name, source, sizes).parse_document();
}

/// Most tokens the first pass makes room for before its first read.
constexpr std::size_t kFirstBatchTokens = 256;

Result<ParsedDocument> parse_source(const SourceView& source, std::string_view name) {
  // A first pass finds the body sizes and any error of the lexer, which
  // comes first wherever it lies, as it does when the whole list is made
  // before the parse. Its tokens are kept while they are few, and then the
  // parse reads them instead of a second pass.
  BodySizes sizes;
  std::vector<Token> kept;
  bool kept_all = true;
  TokenStream first_pass(source, name);
  {
    std::vector<Token> batch;
    // Room for a small source's tokens at once (about one per eight bytes),
    // rather than growing through every power of two; a stream's batch
    // never holds more than a few hundred.
    batch.reserve(std::min<std::size_t>(source.size() / 8 + 8, kFirstBatchTokens));
    while (first_pass.read(batch)) {
      const auto text_of = [&](const Token& token) { return first_pass.text(token); };
      for (const Token& token : batch) sizes.add(token, text_of);
      if (kept_all && kept.empty() && batch.size() <= kMaxKeptTokens) {
        kept.swap(batch);
      } else if (kept_all && kept.size() + batch.size() <= kMaxKeptTokens) {
        kept.insert(kept.end(), batch.begin(), batch.end());
      } else if (kept_all) {
        kept_all = false;
        std::vector<Token>().swap(kept);
      }
      batch.clear();
    }
    if (const CoreError* lexer_error = first_pass.error()) return Unexpected(*lexer_error);
  }
  if (kept_all) return Parser(first_pass, std::move(kept), name, source, sizes).parse_document();
  TokenStream stream(source, name);
  Result<ParsedDocument> document = Parser(stream, name, source, sizes).parse_document();
  if (stream.error() != nullptr) internal_fault("the lexer failed on a source it had accepted");
  return document;
}

bool nodes_eq(std::span<const Node> a, std::span<const Node> b) { return lists_eq(a, b, node_eq); }

bool args_eq(const ArgList& a, const ArgList& b) { return lists_eq(a, b, arg_eq); }

bool condition_eq(const Condition& a, const Condition& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Condition::Kind::Truthy:
      return expr_eq(a.as<Condition::Truthy>()->expr, b.as<Condition::Truthy>()->expr);
    case Condition::Kind::Not:
      return expr_eq(a.as<Condition::Not>()->expr, b.as<Condition::Not>()->expr);
    case Condition::Kind::Eq: {
      const auto &x = *a.as<Condition::Eq>(), &y = *b.as<Condition::Eq>();
      return expr_eq(x.left, y.left) && expr_eq(x.right, y.right);
    }
    case Condition::Kind::Ne: {
      const auto &x = *a.as<Condition::Ne>(), &y = *b.as<Condition::Ne>();
      return expr_eq(x.left, y.left) && expr_eq(x.right, y.right);
    }
    case Condition::Kind::And:
      return lists_eq(a.as<Condition::And>()->terms, b.as<Condition::And>()->terms, condition_eq);
    case Condition::Kind::Or:
      return lists_eq(a.as<Condition::Or>()->terms, b.as<Condition::Or>()->terms, condition_eq);
  }
  return false;
}

bool expr_eq(const Expr& a, const Expr& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Expr::Kind::Variable: return a.as<Expr::Variable>()->name == b.as<Expr::Variable>()->name;
    case Expr::Kind::Call: {
      const auto &x = *a.as<Expr::Call>(), &y = *b.as<Expr::Call>();
      return x.name == y.name && args_eq(x.args, y.args);
    }
    case Expr::Kind::QualifiedCall: {
      const auto &x = *a.as<Expr::QualifiedCall>(), &y = *b.as<Expr::QualifiedCall>();
      return x.ns == y.ns && x.name == y.name && args_eq(x.args, y.args);
    }
    case Expr::Kind::DotPath: {
      const auto &x = *a.as<Expr::DotPath>(), &y = *b.as<Expr::DotPath>();
      return x.root == y.root && x.fields == y.fields;
    }
    case Expr::Kind::String: return a.as<Expr::String>()->value == b.as<Expr::String>()->value;
    case Expr::Kind::Number:
      return same_bits(a.as<Expr::Number>()->value, b.as<Expr::Number>()->value);
    case Expr::Kind::Bool: return a.as<Expr::Bool>()->value == b.as<Expr::Bool>()->value;
    case Expr::Kind::Null: return true;
  }
  return false;
}

}  // namespace kym
