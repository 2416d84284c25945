// The table of `@define` function records by name that modules, import
// namespaces, frames and captures keep.
//
// A module may declare a function for every few bytes of its source, so the
// table costs little per function: a `NameTable` whose names of up to seven
// bytes are kept in place (`AstText`), with no node or hashed copy of a name
// per entry.
#pragma once

#include <memory>

#include "core/ast.h"
#include "core/name_table.h"

namespace kym {

struct FunctionDef;
using SharedFunction = std::shared_ptr<const FunctionDef>;

/// Function records by name, unique names, iterated in insertion order
/// (which nothing shown may rely on: callers sort).
using FunctionTable = NameTable<SharedFunction, AstText>;

}  // namespace kym
