// Fuzz target: tokenize and parse one template. Tokens come in source order
// and point into the source; errors point into the source; nodes start
// inside it.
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
    if (token.kind == TokenKind::Frontmatter || token.text.empty()) continue;
    const char* begin = token.text.data();
    if (begin < source.data() + token.offset ||
        begin + token.text.size() > source.data() + source.size()) {
      return broken("token text outside the source", std::to_string(token.offset));
    }
  }
  return "";
}

}  // namespace

std::string run_parse(const std::uint8_t* data, std::size_t size) {
  const std::string source = utf8_input(data, size);
  Result<TokenList> tokens = tokenize(source, kName);
  if (!tokens) return check_error_in_source(tokens.error(), source, kName);
  if (std::string failure = check_tokens(*tokens, source); !failure.empty()) return failure;
  Result<ParsedDocument> document = parse_document(*tokens, kName, source);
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
