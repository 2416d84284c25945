// Fuzz target: tokenize and parse one template. Tokens come in source order
// and point into the source; errors point into the source; nodes start
// inside it; the parse of the token stream gives what the parse of the
// whole list gives.
#include "core/lexer.h"
#include "core/parser.h"
#include "fuzz/invariants.h"
#include "fuzz/targets.h"

namespace kym::fuzz {

namespace {

constexpr std::string_view kName = "main.kym";

std::string check_tokens(const TokenList& tokens, std::string_view source) {
  std::size_t previous = 0;
  for (const Token& token : tokens) {
    if (token.offset < previous || token.offset >= source.size()) {
      return broken("token offset out of order or outside the source",
                    std::to_string(token.offset));
    }
    previous = token.offset;
    // The frontmatter text may be a copy without its carriage returns.
    const std::string_view text = tokens.text(token);
    if (token.kind == TokenKind::Frontmatter || text.empty()) continue;
    const char* begin = text.data();
    if (begin < source.data() + token.offset ||
        begin + text.size() > source.data() + source.size()) {
      return broken("token text outside the source", std::to_string(token.offset));
    }
  }
  return "";
}

/// The streamed parse gives what the parse of the whole token list gives:
/// the same error, or a body of the same nodes.
std::string check_streamed_parse(const Result<ParsedDocument>& listed, std::string_view source) {
  const Result<ParsedDocument> streamed = parse_source(source, kName);
  if (listed.has_value() != streamed.has_value())
    return broken("streamed parse differs in outcome");
  if (!listed) {
    const bool same = listed.error().message == streamed.error().message &&
                      listed.error().kind == streamed.error().kind &&
                      listed.error().span == streamed.error().span;
    return same ? "" : broken("streamed parse differs in error", streamed.error().message);
  }
  const NodeList& a = listed->body;
  const NodeList& b = streamed->body;
  if (listed->frontmatter != streamed->frontmatter || a.size() != b.size()) {
    return broken("streamed parse differs in its document");
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind() != b[i].kind() || a[i].offset() != b[i].offset()) {
      return broken("streamed parse differs at node", std::to_string(i));
    }
  }
  // Tree equality compares the rest, unless an @export (equal to nothing) is there.
  if (nodes_eq(a, a) && !nodes_eq(a, b)) return broken("streamed parse differs in tree");
  return "";
}

}  // namespace

std::string run_parse(const std::uint8_t* data, std::size_t size) {
  const std::string source = utf8_input(data, size);
  Result<TokenList> tokens = tokenize(source, kName);
  Result<ParsedDocument> document = tokens ? parse_document(*tokens, kName, source)
                                           : Result<ParsedDocument>(Unexpected(tokens.error()));
  if (std::string failure = check_streamed_parse(document, source); !failure.empty())
    return failure;
  if (!tokens) return check_error_in_source(tokens.error(), source, kName);
  if (std::string failure = check_tokens(*tokens, source); !failure.empty()) return failure;
  if (!document) return check_error_in_source(document.error(), source, kName);
  for (const Node& node : document->body) {
    if (node.offset() > source.size()) {
      return broken("node offset outside the source", std::to_string(node.offset()));
    }
  }
  if (document->extends && document->extends->offset > source.size()) {
    return broken("@extends offset outside the source");
  }
  return "";
}

}  // namespace kym::fuzz
