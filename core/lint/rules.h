// The ten lint rules. Each appends its findings to the sink in the order of
// its own walk, at the severity it is given (never off), with a copy of the
// file label; none can fail, and each stops at the first push the sink
// refuses. The structural rules walk the body, the name rules read the
// facts, and "legacy-interpolation" reads the token list.
#pragma once

#include <string>
#include <string_view>

#include "core/ast.h"
#include "core/lexer.h"
#include "core/lint/diagnostic.h"
#include "core/lint/facts.h"

namespace kym {

// ---- Structural rules (the node tree) --------------------------------------

/// Whether every node is text made only of White_Space characters.
bool is_blank_body(const NodeList& nodes);
/// "empty-block": `@for`, `@define`, `@message` and `@if` branches whose body
/// is blank.
void check_empty_blocks(const NodeList& nodes, std::string_view file, Severity severity,
                        DiagnosticSink& sink);
/// "redundant-else": an `@else` body equal to the `@if` body.
void check_redundant_else(const NodeList& nodes, std::string_view file, Severity severity,
                          DiagnosticSink& sink);
/// "unreachable-branch": constant conditions and repeated `@elseif`
/// conditions.
void check_unreachable_branches(const NodeList& nodes, std::string_view file, Severity severity,
                                DiagnosticSink& sink);

// ---- Name rules (the facts) -------------------------------------------------

/// The path with "." segments dropped and ".." folded, as "duplicate-import"
/// compares paths.
std::string import_path_key(std::string_view path);

void check_duplicate_imports(const LintFacts& facts, std::string_view file, Severity severity,
                             DiagnosticSink& sink);
void check_duplicate_exports(const LintFacts& facts, std::string_view file, Severity severity,
                             DiagnosticSink& sink);
void check_unused_variables(const LintFacts& facts, std::string_view file, Severity severity,
                            DiagnosticSink& sink);
void check_unused_imports(const LintFacts& facts, std::string_view file, Severity severity,
                          DiagnosticSink& sink);
void check_unused_functions(const LintFacts& facts, std::string_view file, Severity severity,
                            DiagnosticSink& sink);
void check_shadowed_variables(const LintFacts& facts, std::string_view file, Severity severity,
                              DiagnosticSink& sink);

// ---- Legacy interpolation (the tokens) --------------------------------------

/// Whether the text between single braces reads like an expression: a name,
/// a dotted path, or a call (plain or qualified).
bool looks_like_legacy_expression(std::string_view text);
/// "legacy-interpolation": single-brace interpolations, backslash-escaped
/// single braces and single-brace `@message` roles, each with one fix edit.
void check_legacy_interpolation(const TokenList& tokens, std::string_view source,
                                std::string_view file, Severity severity, DiagnosticSink& sink);

}  // namespace kym
