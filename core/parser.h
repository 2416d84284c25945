// The document parser and tree equality.
//
// `parse_document` turns the tokens of one template into its frontmatter
// text, its leading `@extends` and its body tree, checking block structure
// and the syntax limits. Recursion follows block nesting, which is refused
// beyond `kMaxNestingDepth`, so no input drives the stack deeper, and each
// level of it costs a few hundred bytes of stack. The first error ends the
// parse. The tree does not keep the token list: its texts are its own or
// views into the source, which the caller keeps alive.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/ast.h"
#include "core/error.h"
#include "core/lexer.h"

namespace kym {

/// Open `@if`, `@for`, `@define`, `@message` and `@block` nodes at once.
inline constexpr std::size_t kMaxNestingDepth = 64;
/// `@elseif` branches of one `@if`.
inline constexpr std::size_t kMaxElseIfBranches = 256;

/// Parses the tokens of `source` (whose display name is `name`). The text
/// nodes and the frontmatter borrow their bytes from `source`, which must
/// outlive the document.
Result<ParsedDocument> parse_document(const TokenList& tokens, std::string_view name,
                                      const SourceView& source);
/// Most tokens `parse_source` holds at once (16 bytes each): a source of
/// more is tokenized twice, once to size its bodies and once as it is
/// parsed; a source of fewer keeps its tokens from the first pass.
inline constexpr std::size_t kMaxKeptTokens = 65536;

/// `parse_document` of `tokenize(source, name)`, with the same result, made
/// without ever holding more than `kMaxKeptTokens` tokens.
Result<ParsedDocument> parse_source(const SourceView& source, std::string_view name);

// ---- Tree equality ---------------------------------------------
// Offsets and lengths are ignored, numbers compare by bit pattern, `@define`
// defaults are ignored, and an `@export` node equals nothing, itself included.

bool nodes_eq(std::span<const Node> a, std::span<const Node> b);
bool condition_eq(const Condition& a, const Condition& b);
bool expr_eq(const Expr& a, const Expr& b);
bool args_eq(const ArgList& a, const ArgList& b);

}  // namespace kym
