// The reader of the `fix_edits_json` text that a `LintDiagnostic` is built
// from: one JSON array of any JSON values, nested at most
// `kMaxFixEditsDepth` levels deep (the outer array counted), with white
// space (space, TAB, LF, CR) around it and nothing after it. Numbers keep
// their kind (unsigned, negative or floating-point). A refusal is described
// by a text that names the problem and ends with " at line {} column {}":
// the position just after the offending byte, or the end of the text when
// the text ended too soon; lines count from 1 and columns count the bytes
// of that line up to the position, so a fault at a line feed, or the end of
// a text whose last line is empty, gives column 0.
//
// The text must be UTF-8 (it comes from a Python `str`); its bytes are
// copied into strings as they stand.
//
// Nothing here touches Python.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace kym::py {

/// Deepest nesting of arrays and objects accepted, the outer array counted.
inline constexpr std::size_t kMaxFixEditsDepth = 127;

/// The array that `text` holds, or the description of why it is refused.
tl::expected<nlohmann::json, std::string> parse_fix_edits_json(std::string_view text);

}  // namespace kym::py
