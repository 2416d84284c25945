// The `fix_edits_json` reader: the JSON library's event parser builds the
// array while a depth count refuses the 128th level before it is built, and
// every refusal gets one position in the "at line {} column {}" form.
#include "python/fix_edits.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace kym::py {
namespace {

using Json = nlohmann::json;

struct Failure {
  std::string problem;
  std::size_t offset = 0;  ///< byte of the fault; the text's length for its end
};

// "{problem} at line {} column {}", the column counting bytes up to and
// including the byte at `offset` (none at the end of the text).
std::string describe(std::string_view text, const Failure& failure) {
  const std::size_t offset = std::min(failure.offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t pos = 0; pos < offset; ++pos) {
    if (text[pos] == '\n') {
      ++line;
      line_start = pos + 1;
    }
  }
  const std::size_t column = offset - line_start + (offset < text.size() ? 1 : 0);
  return failure.problem + " at line " + std::to_string(line) + " column " +
         std::to_string(column);
}

// The offset of the bracket that opens nesting level `level`, strings
// skipped. Called only once the parser has accepted everything before it.
std::size_t opening_of_level(std::string_view text, std::size_t level) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char ch = text[pos];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth == level) return pos;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return text.size();
}

std::string_view scalar_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    default:
      return "null";
  }
}

// The library's own wording of a parse error, without its prefixes and
// without the echo of the text read so far (which may be long).
std::string library_problem(const Json::exception& error) {
  std::string_view what = error.what();
  if (const std::size_t bracket = what.find("] "); bracket != std::string_view::npos) {
    what.remove_prefix(bracket + 2);
  }
  if (what.starts_with("parse error")) {
    if (const std::size_t colon = what.find(": "); colon != std::string_view::npos) {
      what.remove_prefix(colon + 2);
    }
  }
  if (const std::size_t echo = what.find("; last read:"); echo != std::string_view::npos) {
    what = what.substr(0, echo);
  }
  return std::string(what);
}

// Builds the document from the parser's events. Containers still open are
// reached through `open_`: each is the last value added to its parent, and
// a parent gets no new value while a child is open, so the pointers stay
// valid.
class ArrayBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit ArrayBuilder(std::string_view text) : text_(text) {}

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool value) override { return add(Json(value)); }
  bool number_integer(std::int64_t value) override { return add(Json(value)); }
  bool number_unsigned(std::uint64_t value) override { return add(Json(value)); }
  bool number_float(double value, const std::string&) override { return add(Json(value)); }
  bool string(std::string& value) override { return add(Json(std::move(value))); }
  bool binary(Json::binary_t&) override { return add(Json(nullptr)); }  // not in JSON text
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(std::string& name) override {
    key_ = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&,
                   const Json::exception& error) override {
    // The parser counts the byte it stopped at, or one past the end.
    if (position > text_.size()) {
      failure_ = {end_problem(), text_.size()};
    } else {
      failure_ = {complete_ ? "trailing characters" : library_problem(error),
                  position == 0 ? 0 : position - 1};
    }
    return false;
  }

  Json& root() { return root_; }
  const Failure& failure() const { return failure_; }

 private:
  std::string end_problem() const {
    if (open_.empty()) return "EOF while parsing a value";
    return open_.back()->is_object() ? "EOF while parsing an object" : "EOF while parsing a list";
  }

  // Refuses a document that is not an array, at its first byte.
  bool refuse_top(std::string_view kind) {
    const std::size_t first = text_.find_first_not_of(" \t\n\r");
    failure_ = {"invalid type: " + std::string(kind) + ", expected a sequence",
                first == std::string_view::npos ? text_.size() : first};
    return false;
  }

  Json* insert(Json value) {
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  bool add(Json value) {
    if (open_.empty()) return refuse_top(scalar_kind(value));
    insert(std::move(value));
    return true;
  }

  bool open(Json container) {
    if (open_.empty()) {
      if (!container.is_array()) return refuse_top("map");
      root_ = std::move(container);
      open_.push_back(&root_);
      return true;
    }
    if (open_.size() >= kMaxFixEditsDepth) {
      failure_ = {"recursion limit exceeded", opening_of_level(text_, kMaxFixEditsDepth + 1)};
      return false;
    }
    open_.push_back(insert(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    complete_ = open_.empty();
    return true;
  }

  std::string_view text_;
  Json root_;
  std::vector<Json*> open_;
  std::string key_;
  bool complete_ = false;
  Failure failure_;
};

}  // namespace

tl::expected<nlohmann::json, std::string> parse_fix_edits_json(std::string_view text) {
  ArrayBuilder builder(text);
  if (!Json::sax_parse(text, &builder)) {
    return tl::unexpected<std::string>(describe(text, builder.failure()));
  }
  return std::move(builder.root());
}

}  // namespace kym::py
