// A compact, one-line printed form of syntax trees, so parser tests can be
// tables of (source, expected text). Offsets are printed only where a test
// asks for them (`with_offsets`).
#pragma once

#include <charconv>
#include <string>

#include "core/ast.h"

namespace kym::testing {

// The printers for expressions, arguments, conditions and node lists are declared first because
// each kind can contain the others: a call's arguments hold expressions, a condition holds
// expressions, and a body holds nodes.
inline void print(std::string& out, const Expr& expr);
inline void print(std::string& out, const Arg& arg);
inline void print(std::string& out, const ArgList& args);
inline void print(std::string& out, const Condition& condition);
inline void print(std::string& out, std::span<const Node> nodes, bool with_offsets);

// std::to_chars without a format writes the shortest digits that read back to the same double, so
// 2.0 prints as "2", 0.1 as "0.1" and -0.0 as "-0"; the 64-byte buffer is well above the longest
// such form.
inline void print_number(std::string& out, double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// A dotted path prints as its root followed by ".field" for each field in order; a path with no
// fields prints the bare root.
inline void print_fields(std::string& out, std::string_view root, const AstArray<AstText>& fields) {
  out += root;
  for (const auto& field : fields) out += "." + field;
}

// Items are joined with ", ", and each goes to the print overload that matches its type. An empty
// list prints nothing, so a call with no arguments prints "f()".
template <typename List>
void print_list(std::string& out, const List& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    print(out, items[i]);
  }
}

// String values are wrapped in double quotes with no escaping, so a quote inside the value appears
// as it is. Variables print their bare name, and calls recurse into their own argument list.
inline void print(std::string& out, const Arg& arg) {
  if (const auto* s = arg.as<Arg::String>()) out += "\"" + s->value + "\"";
  if (const auto* n = arg.as<Arg::Number>()) print_number(out, n->value);
  if (const auto* b = arg.as<Arg::Bool>()) out += b->value ? "true" : "false";
  if (arg.as<Arg::Null>()) out += "null";
  if (const auto* v = arg.as<Arg::Variable>()) out += v->name;
  if (const auto* c = arg.as<Arg::Call>()) {
    out += c->name + "(";
    print_list(out, c->args);
    out += ")";
  }
  if (const auto* d = arg.as<Arg::DotPath>()) print_fields(out, d->root, d->fields);
}

inline void print(std::string& out, const ArgList& args) { print_list(out, args); }

// Expressions print in the same forms as arguments, plus the qualified call, which prints as
// "ns::name(args)".
inline void print(std::string& out, const Expr& expr) {
  if (const auto* v = expr.as<Expr::Variable>()) out += v->name;
  if (const auto* c = expr.as<Expr::Call>()) {
    out += c->name + "(";
    print_list(out, c->args);
    out += ")";
  }
  if (const auto* q = expr.as<Expr::QualifiedCall>()) {
    out += q->ns + "::" + q->name + "(";
    print_list(out, q->args);
    out += ")";
  }
  if (const auto* d = expr.as<Expr::DotPath>()) print_fields(out, d->root, d->fields);
  if (const auto* s = expr.as<Expr::String>()) out += "\"" + s->value + "\"";
  if (const auto* n = expr.as<Expr::Number>()) print_number(out, n->value);
  if (const auto* b = expr.as<Expr::Bool>()) out += b->value ? "true" : "false";
  if (expr.as<Expr::Null>()) out += "null";
}

// Comparisons are wrapped in parentheses, and conjunctions and disjunctions print as "And[...]"
// and "Or[...]" with their terms separated by commas, so nesting stays unambiguous on one line. A
// truthy test prints its expression alone, and a negation prints it after a leading "!".
inline void print(std::string& out, const Condition& condition) {
  if (const auto* t = condition.as<Condition::Truthy>()) print(out, t->expr);
  if (const auto* n = condition.as<Condition::Not>()) {
    out += "!";
    print(out, n->expr);
  }
  if (const auto* e = condition.as<Condition::Eq>()) {
    out += "(";
    print(out, e->left);
    out += " == ";
    print(out, e->right);
    out += ")";
  }
  if (const auto* e = condition.as<Condition::Ne>()) {
    out += "(";
    print(out, e->left);
    out += " != ";
    print(out, e->right);
    out += ")";
  }
  if (const auto* a = condition.as<Condition::And>()) {
    out += "And[";
    print_list(out, a->terms);
    out += "]";
  }
  if (const auto* o = condition.as<Condition::Or>()) {
    out += "Or[";
    print_list(out, o->terms);
    out += "]";
  }
}

// "@offset" is appended only when offsets were asked for, so the tables that do not ask for them
// carry no positions.
inline void print_at(std::string& out, bool with_offsets, std::size_t offset) {
  if (with_offsets) out += "@" + std::to_string(offset);
}

// A nested body prints in square brackets right after its header, with its nodes separated by
// single spaces; an empty body prints as "[]".
inline void print_body(std::string& out, std::span<const Node> body, bool with_offsets) {
  out += "[";
  print(out, body, with_offsets);
  out += "]";
}

// Every node begins with its own offset when offsets are requested, followed by a tag for its
// kind. With offsets, an interpolation of `x` at offset 3 with length 9 prints as "@3{x}+9", and
// an escaped brace at 7 prints as "@7Esc".
inline void print(std::string& out, const Node& node, bool with_offsets) {
  print_at(out, with_offsets, node.offset());
  if (const auto* t = node.as<Node::Text>()) out += "T\"" + t->text + "\"";
  if (const auto* i = node.as<Node::Interpolation>()) {
    out += "{";
    print(out, i->expr);
    out += "}";
    if (with_offsets) out += "+" + std::to_string(i->length);
  }
  if (node.as<Node::EscapedBrace>()) out += "Esc";
  // An If prints its condition and then-body, then each elseif as " Elif" with that branch's own
  // offset. The else part prints only when else_body is present, and *else_offset is read only
  // there, so the offset must be set whenever the body is. The closing offset prints as " End@n".
  if (const auto* f = node.as<Node::If>()) {
    out += "If ";
    print(out, f->condition);
    print_body(out, f->then_body, with_offsets);
    for (const auto& branch : f->elseifs) {
      out += " Elif";
      print_at(out, with_offsets, branch.offset);
      out += " ";
      print(out, branch.condition);
      print_body(out, branch.body, with_offsets);
    }
    if (f->else_body) {
      out += " Else";
      print_at(out, with_offsets, *f->else_offset);
      print_body(out, *f->else_body, with_offsets);
    }
    if (with_offsets) out += " End@" + std::to_string(f->end_offset);
  }
  if (const auto* f = node.as<Node::For>()) {
    // A loop with two variables prints as "For key,value in ..."; the key and its comma appear
    // only when key_var is set.
    out += "For " + (f->key_var ? *f->key_var + "," : std::string()) + f->var + " in ";
    print(out, f->iterable);
    print_body(out, f->body, with_offsets);
    if (with_offsets) out += " End@" + std::to_string(f->end_offset);
  }
  if (const auto* d = node.as<Node::Define>()) {
    // Parameters print by name, with "=default" added only when a default expression is present.
    out += "Define " + d->name + "(";
    for (std::size_t i = 0; i < d->params.size(); ++i) {
      if (i > 0) out += ", ";
      out += d->params[i].name;
      if (d->params[i].default_value) {
        out += "=";
        print(out, *d->params[i].default_value);
      }
    }
    out += ")";
    print_body(out, d->body, with_offsets);
    if (with_offsets) out += " End@" + std::to_string(d->end_offset);
  }
  // The selective form prints each name with the offset at the same index in name_offsets, so that
  // array must be at least as long as names.
  if (const auto* i = node.as<Node::Import>()) {
    if (const auto* a = i->as<ImportDirective::Alias>())
      out += "Import \"" + a->path + "\" as " + a->alias;
    if (const auto* a = i->as<ImportDirective::All>()) out += "Import \"" + a->path + "\"";
    if (const auto* s = i->as<ImportDirective::Selective>()) {
      out += "Import {";
      for (std::size_t k = 0; k < s->names.size(); ++k) {
        if (k > 0) out += ", ";
        out += s->names[k];
        print_at(out, with_offsets, s->name_offsets[k]);
      }
      out += "} from \"" + s->path + "\"";
    }
  }
  // Exports print in three forms: a single name, a name re-exported from a path, or every name of
  // a path as "*".
  if (const auto* e = node.as<Node::Export>()) {
    if (const auto* n = e->as<ExportDirective::Name>()) out += "Export " + n->name;
    if (const auto* r = e->as<ExportDirective::Reexport>())
      out += "Export " + r->name + " from \"" + r->path + "\"";
    if (const auto* a = e->as<ExportDirective::All>()) out += "Export * from \"" + a->path + "\"";
  }
  if (const auto* i = node.as<Node::Include>()) out += "Include " + i->alias;
  if (const auto* m = node.as<Node::Message>()) {
    out += "Message ";
    print(out, m->role);
    print_body(out, m->body, with_offsets);
  }
  if (const auto* b = node.as<Node::Block>()) {
    out += "Block " + b->name;
    print_body(out, b->body, with_offsets);
  }
}

// Top-level nodes are separated by single spaces; an empty list prints nothing.
inline void print(std::string& out, std::span<const Node> nodes, bool with_offsets) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out += " ";
    print(out, nodes[i], with_offsets);
  }
}

// This is the entry point for any value with a two-argument print overload (expressions,
// arguments, argument lists, conditions). The constraint keeps node lists out, because their
// printer also takes the offsets flag.
template <typename T>
requires requires(std::string& out, const T& value) { print(out, value); }
std::string printed(const T& value) {
  std::string out;
  print(out, value);
  return out;
}

// Node lists print without offsets by default. For example, a text "a" at offset 0 followed by an
// escaped brace at offset 1 prints as T"a" Esc, and as @0T"a" @1Esc with offsets.
inline std::string printed(const NodeList& nodes, bool with_offsets = false) {
  std::string out;
  print(out, std::span<const Node>(nodes), with_offsets);
  return out;
}

}  // namespace kym::testing
