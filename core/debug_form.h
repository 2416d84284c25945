// The Debug form of texts, as messages quote keys and values (option and
// frontmatter messages) and the binding's reprs show texts: a quoted
// text in which quotes, backslashes and TAB, CR, LF and NUL are escaped, and
// every other character that is not printable or that extends a grapheme is
// written as \u{hex}. The output is always plain printable text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kym {

/// Appends the Debug form of the UTF-8 `text` to `out`.
void append_debug_form(std::string_view text, std::string& out);
/// The Debug form of `text`.
std::string debug_form(std::string_view text);

/// Appends "[", the Debug forms of `texts` joined by ", ", and "]".
void append_list_form(const std::vector<std::string>& texts, std::string& out);

}  // namespace kym
