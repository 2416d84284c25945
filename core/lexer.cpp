#include "core/lexer.h"
namespace kym {
Result<TokenList> tokenize(std::string_view, std::string_view) { return TokenList{}; }
std::optional<FenceInfo> detect_code_fence(std::string_view, std::size_t) { return std::nullopt; }
}  // namespace kym
