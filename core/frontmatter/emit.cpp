// Writing a frontmatter mapping back as YAML text through libyaml's emitter:
// UTF-8 with non-ASCII characters as they are, no line-width limit, no
// document markers. The styles are chosen so that the text reads back as the
// same value, by the loader and by the YAML 1.1 readers of downstream tools:
// strings that either would type as something else are single-quoted,
// multi-line strings use literal block style, and strings with White_Space
// at an end are double-quoted, since the emitter leaves non-ASCII white space
// plain and the trim of the written text would cut it off. The tree is
// walked with an explicit stack.
//
// Tags: the emitter writes ',', '[' and ']' in a tag shorthand as they are,
// which no reader accepts there. Such a tag goes to the emitter with a
// stand-in and its written form is replaced afterwards by the percent-escaped
// one, found by scanning the written text for its tag tokens. A tag that no
// text reads back as (the empty tag, a tag holding NUL) is refused.
#include <yaml.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/frontmatter.h"
#include "core/frontmatter/scalars.h"
#include "core/text.h"

namespace kym {

namespace {

/// Whether a string must be quoted to read back as that string, by the
/// loader or by a YAML 1.1 or 1.2 reader.
bool needs_quotes(std::string_view text) {
  return frontmatter_detail::plain_text_needs_quotes(text) ||
         frontmatter_detail::is_yaml_typed(text);
}

struct EmitterHolder {
  yaml_emitter_t emitter;
  EmitterHolder() { yaml_emitter_initialize(&emitter); }
  ~EmitterHolder() { yaml_emitter_delete(&emitter); }
  EmitterHolder(const EmitterHolder&) = delete;
  EmitterHolder& operator=(const EmitterHolder&) = delete;
};

struct ScannerHolder {
  yaml_parser_t parser;
  ScannerHolder() { yaml_parser_initialize(&parser); }
  ~ScannerHolder() { yaml_parser_delete(&parser); }
  ScannerHolder(const ScannerHolder&) = delete;
  ScannerHolder& operator=(const ScannerHolder&) = delete;
};

struct TokenHolder {
  yaml_token_t token;
  ~TokenHolder() { yaml_token_delete(&token); }
};

/// The text the emitter writes, which stops growing at `limit` bytes: a
/// mapping may stand for far more text than it holds (shared nodes, long
/// strings, deep indentation), so its size is known only as it is written.
/// It is gathered in pieces and joined once, so that a long text never
/// needs its buffer and a buffer twice as large at once, as a string that
/// doubles as it grows does.
struct LimitedOutput {
  /// The least and the most a piece is made to hold.
  static constexpr std::size_t kMinPieceBytes = 4096;
  static constexpr std::size_t kMaxPieceBytes = 1 << 20;

  std::vector<std::string> pieces;
  std::size_t size = 0;
  std::size_t limit = 0;
  bool over = false;

  void append(const char* bytes, std::size_t count) {
    if (pieces.empty() || pieces.back().capacity() - pieces.back().size() < count) {
      std::string piece;
      piece.reserve(std::max(count, std::clamp(size, kMinPieceBytes, kMaxPieceBytes)));
      pieces.push_back(std::move(piece));
    }
    pieces.back().append(bytes, count);
    size += count;
  }

  /// The whole text, with room for one byte more; the pieces are let go of
  /// as they are copied.
  std::string take() {
    if (pieces.size() == 1 && pieces.front().capacity() > size) return std::move(pieces.front());
    std::string text;
    text.reserve(size + 1);
    for (std::string& piece : pieces) {
      text += piece;
      std::string().swap(piece);
    }
    pieces.clear();
    return text;
  }
};

int append_output(void* data, unsigned char* buffer, size_t size) {
  auto* out = static_cast<LimitedOutput*>(data);
  if (size > out->limit - out->size) {
    out->over = true;
    return 0;
  }
  out->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

yaml_char_t* as_yaml_chars(const std::string& text) {
  return reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.c_str()));
}

CoreError yaml_write_error(std::string message) {
  return make_error(CoreError::Yaml, std::move(message));
}

bool starts_with_white_space(std::string_view text) {
  if (text.empty()) return false;
  const Utf8Char first = decode_utf8(text, 0);
  return first.valid && is_white_space(first.code_point);
}

bool ends_with_white_space(std::string_view text) {
  return trim_white_space_end(text).size() != text.size();
}

/// The style asked of the emitter for a string. A multi-line string keeps
/// literal style unless it ends in White_Space beyond one final line feed,
/// which the trim of the written text would take with it, or is that line
/// feed alone, which the emitter keeps with a "+" indicator and then closes
/// the document with a "..." marker line.
yaml_scalar_style_t string_style(std::string_view text) {
  if (text.find('\n') != std::string_view::npos) {
    std::string_view content = text;
    if (content.ends_with('\n')) content.remove_suffix(1);
    return content.empty() || ends_with_white_space(content) ? YAML_DOUBLE_QUOTED_SCALAR_STYLE
                                                             : YAML_LITERAL_SCALAR_STYLE;
  }
  if (needs_quotes(text)) return YAML_SINGLE_QUOTED_SCALAR_STYLE;
  if (starts_with_white_space(text) || ends_with_white_space(text)) {
    return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
  }
  return YAML_ANY_SCALAR_STYLE;
}

/// Bytes a tag shorthand cannot hold as they are, though the emitter writes
/// them so.
bool is_flow_indicator(char c) { return c == ',' || c == '[' || c == ']'; }

/// A byte a reader takes as it stands in the suffix of a "!" shorthand.
bool is_shorthand_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("-_;/?:@&=+$.~*'()").find(c) != std::string_view::npos;
}

/// "!" and the tag with every other byte percent-escaped.
std::string escaped_shorthand(std::string_view tag) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "!";
  for (const char c : tag) {
    if (is_shorthand_char(c)) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

/// How one tag is handed to the emitter, and the text that replaces what the
/// emitter wrote for it when that would not read back.
struct TagForm {
  std::string given;
  std::optional<std::string> rewritten;
};

/// A loaded tag is kept without its leading '!', except a lone "!"; so the
/// text "!" + tag reads back as the same tag, and nothing reads back as the
/// empty tag.
Result<TagForm> tag_form(const std::string& tag) {
  if (tag.empty()) return Unexpected(yaml_write_error("cannot write an empty tag"));
  if (tag.find('\0') != std::string::npos) {
    return Unexpected(yaml_write_error("cannot write a tag holding a NUL character"));
  }
  if (tag == "!") return TagForm{"!", std::nullopt};
  TagForm form{"!" + tag, std::nullopt};
  bool has_flow_indicator = false;
  for (char& c : form.given) {
    if (is_flow_indicator(c)) {
      c = '_';
      has_flow_indicator = true;
    }
  }
  if (has_flow_indicator) form.rewritten = escaped_shorthand(tag);
  return form;
}

/// Replaces the written form of tag number i (in document order) by
/// `rewrites[i]` where one is given. The text is the emitter's own output,
/// valid UTF-8, so the scanner's character index counts exactly the bytes
/// that do not continue a character.
std::string rewrite_tags(const std::string& text,
                         const std::vector<std::optional<std::string>>& rewrites) {
  ScannerHolder holder;
  yaml_parser_set_input_string(&holder.parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  yaml_parser_set_encoding(&holder.parser, YAML_UTF8_ENCODING);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // bytes of `text` already dealt with
  std::size_t byte = 0;    // byte offset of character `chars`
  std::size_t chars = 0;
  const auto byte_of = [&](std::size_t index) {
    for (; chars < index; ++chars) {
      do {
        ++byte;
      } while (byte < text.size() && is_utf8_continuation(text[byte]));
    }
    return byte;
  };
  std::size_t tag_index = 0;
  for (;;) {
    TokenHolder token;
    if (!yaml_parser_scan(&holder.parser, &token.token)) {
      internal_fault("written frontmatter YAML does not scan");
    }
    if (token.token.type == YAML_STREAM_END_TOKEN) break;
    if (token.token.type != YAML_TAG_TOKEN) continue;
    if (tag_index >= rewrites.size()) internal_fault("written frontmatter YAML has extra tags");
    const std::optional<std::string>& rewrite = rewrites[tag_index++];
    if (!rewrite) continue;
    const std::size_t start = byte_of(token.token.start_mark.index);
    const std::size_t end = byte_of(token.token.end_mark.index);
    out.append(text, copied, start - copied);
    out += *rewrite;
    copied = end;
  }
  if (tag_index != rewrites.size()) internal_fault("written frontmatter YAML lost a tag");
  out.append(text, copied);
  return out;
}

class Writer {
 public:
  explicit Writer(std::size_t max_bytes) {
    out_.limit = max_bytes;
    yaml_emitter_set_output(&holder_.emitter, append_output, &out_);
    yaml_emitter_set_encoding(&holder_.emitter, YAML_UTF8_ENCODING);
    yaml_emitter_set_unicode(&holder_.emitter, 1);
    yaml_emitter_set_width(&holder_.emitter, -1);
  }

  Result<std::string> write(const YamlMapping& mapping) {
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    KYM_TRY(emit(event));
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    KYM_TRY(emit(event));
    KYM_TRY(write_tree(mapping));
    yaml_document_end_event_initialize(&event, 1);
    KYM_TRY(emit(event));
    yaml_stream_end_event_initialize(&event);
    KYM_TRY(emit(event));
    if (!yaml_emitter_flush(&holder_.emitter)) return Unexpected(failure());
    if (any_rewrite_) return rewrite_tags(out_.take(), rewrites_);
    return out_.take();
  }

 private:
  /// An open collection of the walk and the position of its next child:
  /// one per level, however wide the collection.
  struct OpenCollection {
    const YamlSequence* sequence = nullptr;  // else `mapping`
    const YamlMapping* mapping = nullptr;
    std::size_t next = 0;
    bool value_next = false;  // the key of entry `next` is written, its value not
  };

  CoreError failure() const {
    if (out_.over) return output_size_error(out_.limit);
    const char* problem = holder_.emitter.problem;
    return make_error(CoreError::Yaml, problem != nullptr ? problem : "libyaml emitter failed");
  }

  Result<void> emit(yaml_event_t& event) {
    if (!yaml_emitter_emit(&holder_.emitter, &event)) return Unexpected(failure());
    return {};
  }

  Result<void> write_tree(const YamlMapping& root) {
    std::vector<OpenCollection> open;
    KYM_TRY(open_mapping(root, nullptr, open));
    while (!open.empty()) {
      OpenCollection& top = open.back();
      const YamlValue* child = nullptr;
      if (top.sequence != nullptr) {
        if (top.next < top.sequence->size()) child = &(*top.sequence)[top.next++];
      } else if (top.value_next) {
        child = &top.mapping->entry(top.next++).value;
        top.value_next = false;
      } else if (top.next < top.mapping->size()) {
        child = &top.mapping->entry(top.next).key;
        top.value_next = true;
      }
      if (child != nullptr) {
        KYM_TRY(write_value(*child, open));  // may move `top`
        continue;
      }
      yaml_event_t event;
      if (top.sequence != nullptr) {
        yaml_sequence_end_event_initialize(&event);
      } else {
        yaml_mapping_end_event_initialize(&event);
      }
      open.pop_back();
      KYM_TRY(emit(event));
    }
    return {};
  }

  Result<void> write_value(const YamlValue& value, std::vector<OpenCollection>& open) {
    const YamlValue* node = &value;
    std::optional<std::string> tag;
    if (value.is_tagged()) {
      const YamlTagged& tagged = value.as_tagged();
      if (tagged.value.is_tagged()) {
        return Unexpected(yaml_write_error("cannot write a tagged value as a tag's value"));
      }
      auto form = tag_form(tagged.tag);
      if (!form) return Unexpected(std::move(form.error()));
      tag = std::move(form->given);
      any_rewrite_ = any_rewrite_ || form->rewritten.has_value();
      rewrites_.push_back(std::move(form->rewritten));
      node = &tagged.value;
    }
    const std::string* tag_ptr = tag ? &*tag : nullptr;
    switch (node->kind()) {
      case YamlValue::Sequence: return open_sequence(node->as_sequence(), tag_ptr, open);
      case YamlValue::Mapping: return open_mapping(node->as_mapping(), tag_ptr, open);
      case YamlValue::Null: return scalar("null", YAML_PLAIN_SCALAR_STYLE, tag_ptr);
      case YamlValue::Bool:
        return scalar(node->as_bool() ? "true" : "false", YAML_PLAIN_SCALAR_STYLE, tag_ptr);
      case YamlValue::Number:
        return scalar(format_written_yaml_number(node->as_number()), YAML_PLAIN_SCALAR_STYLE,
                      tag_ptr);
      case YamlValue::String: {
        const std::string& text = node->as_string();
        return scalar(text, string_style(text), tag_ptr);
      }
      case YamlValue::Tagged: break;
    }
    return {};
  }

  Result<void> scalar(const std::string& text, yaml_scalar_style_t style, const std::string* tag) {
    yaml_event_t event;
    const int implicit = tag == nullptr ? 1 : 0;
    if (!yaml_scalar_event_initialize(&event, nullptr, tag ? as_yaml_chars(*tag) : nullptr,
                                      as_yaml_chars(text), static_cast<int>(text.size()), implicit,
                                      implicit, style)) {
      return Unexpected(yaml_write_error("cannot write text that is not valid UTF-8 as YAML"));
    }
    return emit(event);
  }

  Result<void> open_sequence(const YamlSequence& items, const std::string* tag,
                             std::vector<OpenCollection>& open) {
    yaml_event_t event;
    if (!yaml_sequence_start_event_initialize(&event, nullptr, tag ? as_yaml_chars(*tag) : nullptr,
                                              tag == nullptr, YAML_ANY_SEQUENCE_STYLE)) {
      return Unexpected(yaml_write_error("cannot write text that is not valid UTF-8 as YAML"));
    }
    KYM_TRY(emit(event));
    open.push_back({&items, nullptr, 0, false});
    return {};
  }

  Result<void> open_mapping(const YamlMapping& mapping, const std::string* tag,
                            std::vector<OpenCollection>& open) {
    yaml_event_t event;
    if (!yaml_mapping_start_event_initialize(&event, nullptr, tag ? as_yaml_chars(*tag) : nullptr,
                                             tag == nullptr, YAML_ANY_MAPPING_STYLE)) {
      return Unexpected(yaml_write_error("cannot write text that is not valid UTF-8 as YAML"));
    }
    KYM_TRY(emit(event));
    open.push_back({nullptr, &mapping, 0, false});
    return {};
  }

  EmitterHolder holder_;
  LimitedOutput out_;
  std::vector<std::optional<std::string>> rewrites_;  // one per tag written, in order
  bool any_rewrite_ = false;
};

// ---- Flat mappings of simple scalars, written directly ----------------------
//
// Most frontmatters are one level of short words: `title: Child`. Setting
// up the emitter costs more than the rest of such a compile's frontmatter
// work, so a mapping whose every key and value the emitter would write
// plainly, on one line, is written here as "key: value" lines, the same
// bytes. Anything else (a collection, a tag, a text with a character the
// emitter weighs, a text that would read back typed) goes to the emitter.

/// Longest key the emitter writes as a simple key (`key: value`).
constexpr std::size_t kMaxSimpleKeyBytes = 128;

bool is_word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

/// Whether the emitter writes `text` as it stands, in plain style: ASCII
/// letters, digits and '_', with ' ', '-', '.' and '+' only between them
/// (no indicator, comment, line break or white space at an end).
bool is_plain_word_text(std::string_view text) {
  if (text.empty() || !is_word_char(text.front()) || !is_word_char(text.back())) return false;
  for (const char c : text) {
    if (!is_word_char(c) && c != ' ' && c != '-' && c != '.' && c != '+') return false;
  }
  return true;
}

/// Appends the plain text of a scalar the direct writer can write to
/// `out`; false (with `out` partly written) for any other value.
bool append_direct_scalar(const YamlValue& value, std::string& out) {
  switch (value.kind()) {
    case YamlValue::Null: out += "null"; return true;
    case YamlValue::Bool: out += value.as_bool() ? "true" : "false"; return true;
    case YamlValue::Number: {
      const std::string text = format_written_yaml_number(value.as_number());
      // A '-' or a '.' may lead a number's text ("-1.5", ".inf", "-.nan"):
      // followed by a word character, the emitter writes either plainly.
      std::string_view rest = text;
      if (rest.starts_with('-')) rest.remove_prefix(1);
      if (rest.starts_with('.')) rest.remove_prefix(1);
      if (!is_plain_word_text(rest)) return false;
      out += text;
      return true;
    }
    case YamlValue::String: {
      const std::string& text = value.as_string();
      if (!is_plain_word_text(text) || needs_quotes(text)) return false;
      out += text;
      return true;
    }
    default: return false;
  }
}

/// The mapping as "key: value" lines when every entry can be written
/// directly, else nothing.
std::optional<std::string> write_flat_mapping(const YamlMapping& mapping) {
  std::string out;
  for (const YamlEntry& entry : mapping) {
    if (!entry.key.is_string() || entry.key.as_string().size() > kMaxSimpleKeyBytes ||
        !append_direct_scalar(entry.key, out)) {
      return std::nullopt;
    }
    out += ": ";
    if (!append_direct_scalar(entry.value, out)) return std::nullopt;
    out += '\n';
  }
  return out;
}

}  // namespace

Result<std::optional<std::string>> serialize_frontmatter_yaml(const YamlMapping& mapping,
                                                              std::size_t max_bytes) {
  if (mapping.empty()) return std::optional<std::string>();
  if (std::optional<std::string> flat = write_flat_mapping(mapping)) {
    if (flat->size() > max_bytes) return Unexpected(output_size_error(max_bytes));
    return flat;
  }
  auto written = Writer(max_bytes).write(mapping);
  if (!written) return Unexpected(std::move(written.error()));
  const std::size_t kept = trim_white_space_end(*written).size();
  if (kept == 0) return std::optional<std::string>();
  written->resize(kept);  // in place: the text may be as large as the frontmatter
  *written += '\n';
  return std::optional<std::string>(std::move(*written));
}

}  // namespace kym
