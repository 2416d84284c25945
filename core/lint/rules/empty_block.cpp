// Rule "empty-block": a `@for`, `@define` or `@message`, or a branch of an
// `@if`, whose body holds nothing but white space. A blank `@block` body is
// a legitimate empty slot for a child template, so blocks are only searched.
//
// Each finding carries the line removals that delete the empty construct,
// except where deleting it would change meaning or leave a dangling branch:
// an empty `@message` may be a deliberate priming turn, and an empty branch
// of an `@if` is removed only when no other branch follows it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/lint/rules.h"
#include "core/lint/rules/directive_words.h"
#include "core/text.h"

namespace kym {

namespace {

using Removals = std::optional<std::vector<LineRemoval>>;

Diagnostic empty_block_diagnostic(Severity severity, std::string_view file, std::string message,
                                  std::string help, std::size_t offset, std::size_t length,
                                  Removals removals) {
  return make_diagnostic(kEmptyBlockRule, severity, std::move(message), std::move(help), file,
                         offset, length, std::move(removals));
}

bool is_blank_text(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decode_utf8(text, pos);
    if (!ch.valid || !is_white_space(ch.code_point)) return false;
    pos += ch.length;
  }
  return true;
}

/// Searches a tree for blank bodies, pushing a finding for each.
struct EmptyBodySearch {
  std::string_view file;
  Severity severity;
  DiagnosticSink& sink;

  // Each returns false once the sink has refused a finding: every later push
  // would be refused too, so there is nothing left to find.

  // A blank body gives the finding `make` builds; any other body is searched.
  template <typename Make>
  bool check_body(const NodeList& body, Make&& make) {
    if (is_blank_body(body)) return sink.push(make());
    return walk(body);
  }

  bool walk(std::span<const Node> nodes) {
    for (const Node& node : nodes) {
      if (!check_node(node)) return false;
    }
    return true;
  }

  bool check_node(const Node& node) {
    switch (node.kind()) {
      case Node::Kind::If: return check_empty_if_branches(*node.as<Node::If>());
      case Node::Kind::For: {
        const auto& loop = *node.as<Node::For>();
        return check_body(loop.body, [&] {
          return empty_block_diagnostic(
              severity, file, "@for body is empty.",
              "Add content inside the @for block or remove it.", loop.offset, lint::kForLength,
              std::vector{LineRemoval{loop.offset, loop.end_offset, true}});
        });
      }
      case Node::Kind::Define: {
        const auto& define = *node.as<Node::Define>();
        return check_body(define.body, [&] {
          return empty_block_diagnostic(
              severity, file, "@define '" + define.name + "' body is empty.",
              "Add a body to the function or remove the definition.", define.offset,
              define.name.size() + lint::kDefinePrefixLength,
              std::vector{LineRemoval{define.offset, define.end_offset, true}});
        });
      }
      case Node::Kind::Message: {
        const auto& message = *node.as<Node::Message>();
        return check_body(message.body, [&] {
          return empty_block_diagnostic(
              severity, file, "@message body is empty.",
              "Add content to the message block or remove it. Empty @message "
              "is allowed for priming but often accidental.",
              message.offset, lint::kMessageLength, std::nullopt);
        });
      }
      case Node::Kind::Block: return walk(node.as<Node::Block>()->body);
      default: return true;
    }
  }

  bool check_empty_if_branches(const Node::If& node) {
    const bool has_later_branch = !node.elseifs.empty() || node.else_body.has_value();
    const bool then_ok = check_body(node.then_body, [&] {
      Removals removals;
      if (!has_later_branch)
        removals = std::vector{LineRemoval{node.offset, node.end_offset, true}};
      return empty_block_diagnostic(severity, file, "@if then-body is empty.",
                                    "Add content inside the @if block or remove it.", node.offset,
                                    lint::kIfLength, std::move(removals));
    });
    if (!then_ok) return false;

    for (std::size_t index = 0; index < node.elseifs.size(); ++index) {
      const ElseIfBranch& branch = node.elseifs[index];
      // Only a trailing empty `@elseif` can go without leaving a gap: its
      // lines run up to (not including) the `@end`.
      const bool removable = index + 1 == node.elseifs.size() && !node.else_body;
      const bool branch_ok = check_body(branch.body, [&] {
        Removals removals;
        if (removable) removals = std::vector{LineRemoval{branch.offset, node.end_offset, false}};
        return empty_block_diagnostic(severity, file, "@elseif body is empty.",
                                      "Add content inside the @elseif block or remove it.",
                                      branch.offset, lint::kElseIfLength, std::move(removals));
      });
      if (!branch_ok) return false;
    }

    if (!node.else_body) return true;
    return check_body(*node.else_body, [&] {
      const std::size_t else_offset = node.else_offset.value_or(node.offset);
      return empty_block_diagnostic(severity, file, "@else body is empty.",
                                    "Add content inside the @else block or remove it.", else_offset,
                                    lint::kElseLength,
                                    std::vector{LineRemoval{else_offset, node.end_offset, false}});
    });
  }
};

}  // namespace

bool is_blank_body(const NodeList& nodes) {
  for (const Node& node : nodes) {
    const auto* text = node.as<Node::Text>();
    if (text == nullptr || !is_blank_text(text->text)) return false;
  }
  return true;
}

void check_empty_blocks(const NodeList& nodes, std::string_view file, Severity severity,
                        DiagnosticSink& sink) {
  EmptyBodySearch{file, severity, sink}.walk(nodes);
}

}  // namespace kym
