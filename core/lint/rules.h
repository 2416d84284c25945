// The ten lint rules. Each appends its findings to the sink in the order of
// its own walk, at the severity it is given (never off), with a copy of the
// file label; none can fail, and each stops at the first push the sink
// refuses. The structural rules walk the body, the name rules read the
// facts, and "legacy-interpolation" reads the token list. Each rule's id is
// the constant beside its function: the rule writes it on its findings, and
// the engine's table (core/lint/engine.cpp) lists it.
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
inline constexpr std::string_view kEmptyBlockRule = "empty-block";
void check_empty_blocks(const NodeList& nodes, std::string_view file, Severity severity,
                        DiagnosticSink& sink);
/// "redundant-else": an `@else` body equal to the `@if` body.
inline constexpr std::string_view kRedundantElseRule = "redundant-else";
void check_redundant_else(const NodeList& nodes, std::string_view file, Severity severity,
                          DiagnosticSink& sink);
/// "unreachable-branch": constant conditions and repeated `@elseif`
/// conditions.
inline constexpr std::string_view kUnreachableBranchRule = "unreachable-branch";
void check_unreachable_branches(const NodeList& nodes, std::string_view file, Severity severity,
                                DiagnosticSink& sink);

// ---- Name rules (the facts) -------------------------------------------------

/// The path with "." segments dropped and ".." folded, as "duplicate-import"
/// compares paths.
std::string import_path_key(std::string_view path);

inline constexpr std::string_view kDuplicateImportRule = "duplicate-import";
void check_duplicate_imports(const LintFacts& facts, std::string_view file, Severity severity,
                             DiagnosticSink& sink);
inline constexpr std::string_view kDuplicateExportRule = "duplicate-export";
void check_duplicate_exports(const LintFacts& facts, std::string_view file, Severity severity,
                             DiagnosticSink& sink);
inline constexpr std::string_view kUnusedVariableRule = "unused-variable";
void check_unused_variables(const LintFacts& facts, std::string_view file, Severity severity,
                            DiagnosticSink& sink);
inline constexpr std::string_view kUnusedImportRule = "unused-import";
void check_unused_imports(const LintFacts& facts, std::string_view file, Severity severity,
                          DiagnosticSink& sink);
inline constexpr std::string_view kUnusedFunctionRule = "unused-function";
void check_unused_functions(const LintFacts& facts, std::string_view file, Severity severity,
                            DiagnosticSink& sink);
inline constexpr std::string_view kShadowVariableRule = "shadow-variable";
void check_shadowed_variables(const LintFacts& facts, std::string_view file, Severity severity,
                              DiagnosticSink& sink);

// ---- Legacy interpolation (the tokens) --------------------------------------

/// Whether the text between single braces reads like an expression: a name,
/// a dotted path, or a call (plain or qualified).
bool looks_like_legacy_expression(std::string_view text);
/// "legacy-interpolation": single-brace interpolations, backslash-escaped
/// single braces and single-brace `@message` roles, each with one fix edit.
inline constexpr std::string_view kLegacyInterpolationRule = "legacy-interpolation";
void check_legacy_interpolation(const TokenList& tokens, std::string_view source,
                                std::string_view file, Severity severity, DiagnosticSink& sink);

}  // namespace kym
