// The compile-wide budgets and their messages.
#include "core/budget.h"

#include <string>

namespace kym {

// Builds the ResourceLimit error for one exceeded budget, with a message that quotes the matching
// limit constant; a kind outside the listed cases leaves the message empty.
CoreError CompileBudget::budget_error(Kind kind) {
  std::string message;
  switch (kind) {
    case Kind::Nesting:
      // Lists each construct's depth cost next to the total, so a user can work out which mix of
      // blocks, loops, calls and modules used up the depth.
      message = "render nesting exceeds maximum depth of " + std::to_string(kMaxNestingLevels) +
                " levels (a nested block counts " + std::to_string(kBodyNestingLevels) +
                ", a @for " + std::to_string(kLoopNestingLevels) + ", a @define call " +
                std::to_string(kCallNestingLevels) + ", a call in call arguments " +
                std::to_string(kArgumentNestingLevels) + ", a module being compiled " +
                std::to_string(kModuleNestingLevels) + ")";
      break;
    case Kind::DefineCalls:
      message = "@define calls exceeded maximum of " + std::to_string(kMaxDefineCalls) +
                " in this compilation";
      break;
    case Kind::LoopIterations:
      message = "total loop iterations exceeded maximum of " +
                std::to_string(kMaxTotalLoopIterations) + " across all loops in this compilation";
      break;
    case Kind::RenderSteps:
      message = "render steps (nodes, calls and call arguments) exceeded maximum of " +
                std::to_string(kMaxRenderSteps) + " in this compilation";
      break;
    case Kind::Processed:
      // The adjacent literals are joined into one at compile time, and the std::string from
      // std::to_string lets the following + chain build a std::string.
      message =
          "text read and written by builtins, interpolations and comparisons exceeded "
          "maximum of " +
          std::to_string(kMaxProcessedBytes) + " bytes in this compilation";
      break;
    // Unlike the other totals, this limit counts text held at the same moment, not text
    // accumulated across the compilation.
    case Kind::Held:
      message = "text held at once exceeded maximum of " + std::to_string(kMaxHeldBytes) +
                " bytes (outputs, rendered modules and call arguments)";
      break;
    case Kind::LoadedSource:
      message = "template sources exceed maximum of " + std::to_string(kMaxLoadedSourceBytes) +
                " bytes in this compilation";
      break;
  }
  // The built message is moved into the error rather than copied.
  return make_error(CoreError::ResourceLimit, std::move(message));
}

}  // namespace kym
