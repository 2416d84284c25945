// The document parser and tree equality.
//
// A recursive descent over the token list: each block directive parses its
// body with `parse_nodes` and a stop set. All five block kinds open through
// `enter_nesting`, so recursion never exceeds kMaxNestingDepth blocks; the
// trees built are therefore never deeper than that either, which bounds the
// implicit recursion of their destructors and of the equality functions.
#include "core/parser.h"

#include <bit>
#include <cstdint>
#include <string>
#include <utility>

#include "core/parser_helpers.h"
#include "core/text.h"

namespace kym {

namespace {

std::string_view trim(std::string_view text) { return trim_text(text); }

/// Where a body stops (without consuming the stop directive).
enum class StopSet : std::uint8_t {
  None,     ///< the document body
  IfBody,   ///< "@else:", "@end", and any "@elseif ..." line
  EndOnly,  ///< "@end"
};

bool is_stop(StopSet stops, std::string_view t) {
  switch (stops) {
    case StopSet::None:
      return false;
    case StopSet::IfBody:
      return t == "@else:" || t == "@end" || t.starts_with("@elseif ");
    case StopSet::EndOnly:
      return t == "@end";
  }
  return false;
}

std::string nesting_message() {
  return "nesting depth exceeds maximum of " + std::to_string(kMaxNestingDepth);
}

class Parser {
 public:
  Parser(const TokenList& tokens, std::string_view name, std::string_view source)
      : tokens_(tokens), name_(name), source_(source) {}

  Result<ParsedDocument> parse_document();

 private:
  Result<NodeList> parse_nodes(StopSet stops);
  Result<Node> parse_directive(const Token& token, std::string_view t);
  Result<Node> parse_if_directive(std::string_view rest, std::size_t offset);
  Result<Node> parse_for_directive(std::string_view rest, std::size_t offset);
  Result<Node> parse_define_directive(std::string_view rest, std::size_t offset);
  Result<Node> parse_message_directive(std::string_view rest, std::size_t offset);
  Result<Node> parse_block_directive(std::string_view rest, std::size_t offset);
  Result<std::size_t> expect_end(std::string_view keyword, std::size_t offset);
  Result<std::string_view> block_head(std::string_view rest, std::string_view keyword, std::size_t offset);
  Result<Condition> parse_located_condition(std::string_view text, std::size_t offset);
  Result<void> enter_nesting();

  /// The trimmed text of the next token when it is a directive.
  std::optional<std::string_view> peek_directive() const;

  std::size_t line_length(std::size_t offset) const;
  CoreError syntax_error_at_token(std::string message, std::size_t offset) const {
    return syntax_error_at(std::move(message), name_, source_, offset, line_length(offset));
  }
  CoreError locate_expression_error(CoreError error, std::size_t offset) const {
    return with_location_if_missing(std::move(error), name_, source_, offset, line_length(offset));
  }
  Unexpected fail_at(std::string message, std::size_t offset) const {
    return Unexpected(syntax_error_at_token(std::move(message), offset));
  }
  CoreError directive_head_error(std::string_view head, std::string_view keyword, std::size_t offset) const;

  const TokenList& tokens_;
  std::string_view name_;
  std::string_view source_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool in_message_ = false;
  bool in_block_ = false;
};

std::size_t Parser::line_length(std::size_t offset) const {
  if (offset > source_.size() || !is_char_boundary(source_, offset)) return 0;
  const std::size_t end = source_.find('\n', offset);
  return (end == std::string_view::npos ? source_.size() : end) - offset;
}

CoreError Parser::directive_head_error(std::string_view head, std::string_view keyword,
                                       std::size_t offset) const {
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
  if (quote != 0) return syntax_error_at_token("unterminated string literal in " + kw + " condition", offset);
  return syntax_error_at_token(kw + " directive must end with ':'", offset);
}

std::optional<std::string_view> Parser::peek_directive() const {
  if (pos_ >= tokens_.size() || tokens_[pos_].kind != TokenKind::Directive) return std::nullopt;
  return trim(tokens_[pos_].text);
}

Result<void> Parser::enter_nesting() {
  if (depth_ + 1 > kMaxNestingDepth) return Unexpected(syntax_error(nesting_message()));
  ++depth_;
  return {};
}

Result<std::string_view> Parser::block_head(std::string_view rest, std::string_view keyword,
                                            std::size_t offset) {
  const std::string_view head = trim(rest);
  if (auto before = split_trailing_colon(head)) return *before;
  return Unexpected(directive_head_error(head, keyword, offset));
}

Result<Condition> Parser::parse_located_condition(std::string_view text, std::size_t offset) {
  auto condition = parse_condition(text);
  if (!condition) return Unexpected(locate_expression_error(std::move(condition.error()), offset));
  return condition;
}

Result<std::size_t> Parser::expect_end(std::string_view keyword, std::size_t offset) {
  if (const auto t = peek_directive(); t && *t == "@end") {
    return tokens_[pos_++].offset;
  }
  return Unexpected(syntax_error_at("unclosed " + std::string(keyword) + " block (missing @end)", name_,
                                    source_, offset, keyword.size()));
}

Result<ParsedDocument> Parser::parse_document() {
  ParsedDocument document;
  if (pos_ < tokens_.size() && tokens_[pos_].kind == TokenKind::FrontmatterDelimiter) {
    ++pos_;
    if (pos_ < tokens_.size() && tokens_[pos_].kind == TokenKind::Frontmatter) {
      document.frontmatter = std::string(tokens_[pos_++].text);
    }
    if (pos_ < tokens_.size() && tokens_[pos_].kind == TokenKind::FrontmatterDelimiter) ++pos_;
  }

  std::size_t first = pos_;
  while (first < tokens_.size() && tokens_[first].kind == TokenKind::Text && trim(tokens_[first].text).empty()) {
    ++first;
  }
  if (first < tokens_.size() && tokens_[first].kind == TokenKind::Directive) {
    const Token& token = tokens_[first];
    const std::string_view t = trim(token.text);
    if (t == "@extends" || t.starts_with("@extends ")) {
      const std::string_view argument = trim(t.substr(8));
      if (argument.empty()) {
        return fail_at("@extends requires a quoted path: @extends \"./base.kym\"", token.offset);
      }
      auto path = parse_quoted_path(argument);
      if (!path) return Unexpected(std::move(path.error()));
      document.extends = ExtendsDirective{std::move(*path), token.offset};
      pos_ = first + 1;
    }
  }

  auto body = parse_nodes(StopSet::None);
  if (!body) return Unexpected(std::move(body.error()));
  document.body = std::move(*body);
  return document;
}

Result<NodeList> Parser::parse_nodes(StopSet stops) {
  NodeList nodes;
  while (pos_ < tokens_.size()) {
    const Token& token = tokens_[pos_];
    switch (token.kind) {
      case TokenKind::Text:
      case TokenKind::FencedCode:
        nodes.push_back(Node{Node::Text{std::string(token.text), token.offset}});
        break;
      case TokenKind::CodeFence: {
        std::string text;
        text.reserve(token.text.size() + 1);
        text.append(token.text).push_back('\n');
        nodes.push_back(Node{Node::Text{std::move(text), token.offset}});
        break;
      }
      case TokenKind::Interpolation: {
        auto interpolation = parse_interpolation_expression(token.text, token.offset, name_, source_);
        if (!interpolation) return Unexpected(std::move(interpolation.error()));
        nodes.push_back(Node{std::move(*interpolation)});
        break;
      }
      case TokenKind::EscapedBrace:
        nodes.push_back(Node{Node::EscapedBrace{token.offset}});
        break;
      case TokenKind::FrontmatterDelimiter:
      case TokenKind::Frontmatter:
        break;
      case TokenKind::Directive: {
        const std::string_view t = trim(token.text);
        if (is_stop(stops, t)) return nodes;
        ++pos_;
        auto node = parse_directive(token, t);
        if (!node) return Unexpected(std::move(node.error()));
        nodes.push_back(std::move(*node));
        continue;  // pos_ already moved past the directive and its body
      }
    }
    ++pos_;
  }
  return nodes;
}

Result<Node> Parser::parse_directive(const Token& token, std::string_view t) {
  const std::size_t offset = token.offset;
  if (t.starts_with("@if ")) return parse_if_directive(t.substr(4), offset);
  if (t.starts_with("@for ")) return parse_for_directive(t.substr(5), offset);
  if (t.starts_with("@define ")) return parse_define_directive(t.substr(8), offset);
  if (directive_has_keyword(t, "@import")) {
    auto import = parse_import_directive(t, offset);
    if (!import) return Unexpected(std::move(import.error()));
    return Node{std::move(*import)};
  }
  if (directive_has_keyword(t, "@export")) {
    auto exported = parse_export_directive(t, offset);
    if (!exported) return Unexpected(std::move(exported.error()));
    return Node{std::move(*exported)};
  }
  if (t.starts_with("@include ")) {
    const std::string_view alias = trim(t.substr(9));
    if (!is_identifier(alias)) return fail_at("invalid include alias: '" + std::string(alias) + "'", offset);
    return Node{Node::Include{std::string(alias), offset}};
  }
  if (t.starts_with("@message ")) return parse_message_directive(t.substr(9), offset);
  if (t.starts_with("@block ")) return parse_block_directive(t.substr(7), offset);

  if (t == "@else") return fail_at("found '@else' without colon \u2014 use '@else:' (with trailing colon)", offset);
  if (t == "@elseif" || t.starts_with("@elseif ")) return fail_at("@elseif must appear inside an @if block", offset);
  if (t.starts_with("@elseif:")) {
    return fail_at("found '@elseif:' without a condition \u2014 use '@elseif <condition>:' (condition required)",
                   offset);
  }
  if (t == "@extends" || t.starts_with("@extends ")) {
    return Unexpected(extends_error_at(
        "@extends must be the first directive after frontmatter \u2014 only one @extends is allowed and it "
        "must appear before any other content",
        name_, source_, offset, token.text.size()));
  }
  return fail_at("unknown directive: " + std::string(t) +
                     ". Valid directives: @if, @elseif, @else:, @end, @for, @define, @import, @export, "
                     "@include, @message, @block, @extends",
                 offset);
}

Result<Node> Parser::parse_if_directive(std::string_view rest, std::size_t offset) {
  KYM_TRY(enter_nesting());
  auto head = block_head(rest, "@if", offset);
  if (!head) return Unexpected(std::move(head.error()));
  Node::If node;
  node.offset = offset;
  auto condition = parse_located_condition(*head, offset);
  if (!condition) return Unexpected(std::move(condition.error()));
  node.condition = std::move(*condition);
  auto then_body = parse_nodes(StopSet::IfBody);
  if (!then_body) return Unexpected(std::move(then_body.error()));
  node.then_body = std::move(*then_body);

  while (true) {
    const auto t = peek_directive();
    if (!t || !t->starts_with("@elseif ")) break;
    const std::size_t branch_offset = tokens_[pos_].offset;
    if (node.elseifs.size() == kMaxElseIfBranches) {
      return fail_at("@if block has more than " + std::to_string(kMaxElseIfBranches) + " @elseif branches",
                     branch_offset);
    }
    ++pos_;
    auto branch_head = block_head(t->substr(8), "@elseif", branch_offset);
    if (!branch_head) return Unexpected(std::move(branch_head.error()));
    auto branch_condition = parse_located_condition(*branch_head, branch_offset);
    if (!branch_condition) return Unexpected(std::move(branch_condition.error()));
    auto branch_body = parse_nodes(StopSet::IfBody);
    if (!branch_body) return Unexpected(std::move(branch_body.error()));
    node.elseifs.push_back(ElseIfBranch{std::move(*branch_condition), std::move(*branch_body), branch_offset});
  }

  if (const auto t = peek_directive(); t && *t == "@else:") {
    node.else_offset = tokens_[pos_++].offset;
    auto else_body = parse_nodes(StopSet::EndOnly);
    if (!else_body) return Unexpected(std::move(else_body.error()));
    node.else_body = std::move(*else_body);
  }
  auto end = expect_end("@if", offset);
  if (!end) return Unexpected(std::move(end.error()));
  node.end_offset = *end;
  --depth_;
  return Node{std::move(node)};
}

Result<Node> Parser::parse_for_directive(std::string_view rest, std::size_t offset) {
  KYM_TRY(enter_nesting());
  auto head = block_head(rest, "@for", offset);
  if (!head) return Unexpected(std::move(head.error()));
  const std::size_t in = head->find(" in ");
  if (in == std::string_view::npos) {
    return fail_at("@for must follow pattern: @for <var> in <iterable>:", offset);
  }
  const std::string_view variables = trim(head->substr(0, in));
  const std::string_view iterable_text = trim(head->substr(in + 4));

  Node::For node;
  node.offset = offset;
  if (const std::size_t comma = variables.find(','); comma != std::string_view::npos) {
    const std::string_view key = trim(variables.substr(0, comma));
    const std::string_view value = trim(variables.substr(comma + 1));
    if (!is_identifier(key)) return Unexpected(syntax_error("invalid key variable name: '" + std::string(key) + "'"));
    if (!is_identifier(value)) {
      return Unexpected(syntax_error("invalid value variable name: '" + std::string(value) + "'"));
    }
    node.key_var = std::string(key);
    node.var = std::string(value);
  } else {
    if (!is_identifier(variables)) {
      return Unexpected(syntax_error("invalid loop variable name: '" + std::string(variables) + "'"));
    }
    node.var = std::string(variables);
  }

  auto iterable = parse_directive_operand(iterable_text);
  if (!iterable) return Unexpected(locate_expression_error(std::move(iterable.error()), offset));
  if (iterable->is_literal()) {
    return fail_at("cannot use a literal value as @for iterable: '" + std::string(iterable_text) +
                       "' \u2014 use a variable or function call",
                   offset);
  }
  node.iterable = std::move(*iterable);
  auto body = parse_nodes(StopSet::EndOnly);
  if (!body) return Unexpected(std::move(body.error()));
  node.body = std::move(*body);
  auto end = expect_end("@for", offset);
  if (!end) return Unexpected(std::move(end.error()));
  node.end_offset = *end;
  --depth_;
  return Node{std::move(node)};
}

Result<Node> Parser::parse_define_directive(std::string_view rest, std::size_t offset) {
  KYM_TRY(enter_nesting());
  const std::string_view head = trim(rest);
  if (head.empty() || head.back() != ':') return fail_at("@define directive must end with ':'", offset);
  const std::string_view signature = trim(head.substr(0, head.size() - 1));
  const std::size_t open = signature.find('(');
  if (open == std::string_view::npos) {
    return fail_at("@define must have parameter list: @define name(params):", offset);
  }
  const std::size_t close = signature.find(')', open + 1);
  if (close == std::string_view::npos) return fail_at("@define: unclosed parenthesis", offset);
  const std::string_view name = trim(signature.substr(0, open));
  if (!is_identifier(name)) return fail_at("invalid function name: '" + std::string(name) + "'", offset);

  Node::Define node;
  node.name = std::string(name);
  node.offset = offset;
  auto params = parse_define_params(signature.substr(open + 1, close - open - 1), name);
  if (!params) return Unexpected(std::move(params.error()));
  node.params = std::move(*params);
  auto body = parse_nodes(StopSet::EndOnly);
  if (!body) return Unexpected(std::move(body.error()));
  node.body = std::move(*body);
  auto end = expect_end("@define", offset);
  if (!end) return Unexpected(std::move(end.error()));
  node.end_offset = *end;
  --depth_;
  return Node{std::move(node)};
}

Result<Node> Parser::parse_message_directive(std::string_view rest, std::size_t offset) {
  if (in_message_) return fail_at("@message blocks cannot be nested inside another @message block", offset);
  auto head_result = block_head(rest, "@message", offset);
  if (!head_result) return Unexpected(std::move(head_result.error()));
  const std::string_view head = trim(*head_result);

  Node::Message node;
  node.offset = offset;
  if (head.size() > 3 && head.starts_with("{{") && head.ends_with("}}")) {
    auto role = parse_directive_operand(trim(head.substr(2, head.size() - 4)));
    if (!role) return Unexpected(locate_expression_error(std::move(role.error()), offset));
    node.role = std::move(*role);
  } else if (head.empty()) {
    return fail_at("@message role must not be empty \u2014 use e.g. @message system:", offset);
  } else {
    node.role = Expr{Expr::String{std::string(head)}};
  }

  KYM_TRY(enter_nesting());
  in_message_ = true;
  auto body = parse_nodes(StopSet::EndOnly);
  if (!body) return Unexpected(std::move(body.error()));
  node.body = std::move(*body);
  KYM_TRY(expect_end("@message", offset));
  in_message_ = false;
  --depth_;
  return Node{std::move(node)};
}

Result<Node> Parser::parse_block_directive(std::string_view rest, std::size_t offset) {
  if (in_block_) return fail_at("@block cannot be nested inside another @block", offset);
  if (in_message_) return fail_at("@block cannot be nested inside a @message block", offset);
  if (depth_ != 0) {
    return fail_at("@block is top-level only \u2014 it cannot appear inside @if, @for, or @define", offset);
  }
  auto head = block_head(rest, "@block", offset);
  if (!head) return Unexpected(std::move(head.error()));
  const std::string_view name = trim(*head);
  if (name.empty()) return fail_at("@block name must not be empty \u2014 use e.g. @block instructions:", offset);
  if (!is_identifier(name)) {
    return fail_at("invalid @block name: '" + std::string(name) + "' \u2014 must be a valid identifier", offset);
  }

  Node::Block node;
  node.name = std::string(name);
  node.offset = offset;
  KYM_TRY(enter_nesting());
  in_block_ = true;
  auto body = parse_nodes(StopSet::EndOnly);
  if (!body) return Unexpected(std::move(body.error()));
  node.body = std::move(*body);
  KYM_TRY(expect_end("@block", offset));
  in_block_ = false;
  --depth_;
  return Node{std::move(node)};
}

// ---- Equality --------------------------------------------------------------

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

template <typename T, typename Eq>
bool lists_eq(const std::vector<T>& a, const std::vector<T>& b, Eq&& eq) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!eq(a[i], b[i])) return false;
  }
  return true;
}

bool arg_eq(const Arg& a, const Arg& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Arg::Kind::String:
      return a.as<Arg::String>()->value == b.as<Arg::String>()->value;
    case Arg::Kind::Number:
      return same_bits(a.as<Arg::Number>()->value, b.as<Arg::Number>()->value);
    case Arg::Kind::Bool:
      return a.as<Arg::Bool>()->value == b.as<Arg::Bool>()->value;
    case Arg::Kind::Null:
      return true;
    case Arg::Kind::Variable:
      return a.as<Arg::Variable>()->name == b.as<Arg::Variable>()->name;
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
      return a.path() == b.path() && a.as<ImportDirective::Alias>()->alias == b.as<ImportDirective::Alias>()->alias;
    case ImportDirective::Kind::All:
      return a.path() == b.path();
    case ImportDirective::Kind::Selective:
      return a.as<ImportDirective::Selective>()->names == b.as<ImportDirective::Selective>()->names &&
             a.path() == b.path();
  }
  return false;
}

bool node_eq(const Node& a, const Node& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Node::Kind::Text:
      return a.as<Node::Text>()->text == b.as<Node::Text>()->text;
    case Node::Kind::Interpolation:
      return expr_eq(a.as<Node::Interpolation>()->expr, b.as<Node::Interpolation>()->expr);
    case Node::Kind::EscapedBrace:
      return true;
    case Node::Kind::If: {
      const auto &x = *a.as<Node::If>(), &y = *b.as<Node::If>();
      const auto branch_eq = [](const ElseIfBranch& p, const ElseIfBranch& q) {
        return condition_eq(p.condition, q.condition) && nodes_eq(p.body, q.body);
      };
      return condition_eq(x.condition, y.condition) && nodes_eq(x.then_body, y.then_body) &&
             lists_eq(x.elseifs, y.elseifs, branch_eq) && x.else_body.has_value() == y.else_body.has_value() &&
             (!x.else_body || nodes_eq(*x.else_body, *y.else_body));
    }
    case Node::Kind::For: {
      const auto &x = *a.as<Node::For>(), &y = *b.as<Node::For>();
      return x.var == y.var && x.key_var == y.key_var && expr_eq(x.iterable, y.iterable) &&
             nodes_eq(x.body, y.body);
    }
    case Node::Kind::Define: {
      const auto &x = *a.as<Node::Define>(), &y = *b.as<Node::Define>();
      const auto param_eq = [](const DefineParam& p, const DefineParam& q) { return p.name == q.name; };
      return x.name == y.name && lists_eq(x.params, y.params, param_eq) && nodes_eq(x.body, y.body);
    }
    case Node::Kind::Import:
      return import_eq(*a.as<Node::Import>(), *b.as<Node::Import>());
    case Node::Kind::Export:
      return false;  // an @export never compares equal, not even to itself
    case Node::Kind::Include:
      return a.as<Node::Include>()->alias == b.as<Node::Include>()->alias;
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
                                      std::string_view source) {
  return Parser(tokens, name, source).parse_document();
}

bool nodes_eq(const NodeList& a, const NodeList& b) { return lists_eq(a, b, node_eq); }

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
    case Expr::Kind::Variable:
      return a.as<Expr::Variable>()->name == b.as<Expr::Variable>()->name;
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
    case Expr::Kind::String:
      return a.as<Expr::String>()->value == b.as<Expr::String>()->value;
    case Expr::Kind::Number:
      return same_bits(a.as<Expr::Number>()->value, b.as<Expr::Number>()->value);
    case Expr::Kind::Bool:
      return a.as<Expr::Bool>()->value == b.as<Expr::Bool>()->value;
    case Expr::Kind::Null:
      return true;
  }
  return false;
}

}  // namespace kym
