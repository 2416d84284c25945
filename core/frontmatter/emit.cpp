// Writing a frontmatter mapping back as YAML text through libyaml's emitter:
// UTF-8 with non-ASCII characters as they are, no line-width limit, no
// document markers. The styles are chosen so that the text reads back as the
// same value: strings that would type as something else are single-quoted,
// multi-line strings use literal block style. The tree is walked with an
// explicit stack.
#include <yaml.h>

#include <string>
#include <vector>

#include "core/frontmatter.h"
#include "core/frontmatter/scalars.h"
#include "core/text.h"

namespace kym {

namespace {

using frontmatter_detail::plain_text_needs_quotes;

struct EmitterHolder {
  yaml_emitter_t emitter;
  EmitterHolder() { yaml_emitter_initialize(&emitter); }
  ~EmitterHolder() { yaml_emitter_delete(&emitter); }
  EmitterHolder(const EmitterHolder&) = delete;
  EmitterHolder& operator=(const EmitterHolder&) = delete;
};

int append_output(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

yaml_char_t* as_yaml_chars(const std::string& text) {
  return reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.c_str()));
}

class Writer {
 public:
  Writer() {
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
    return std::move(out_);
  }

 private:
  /// One step of the walk: a value to write, or the end of a collection.
  struct Step {
    enum class Kind : std::uint8_t { Value, SequenceEnd, MappingEnd };
    Kind kind;
    const YamlValue* value = nullptr;
  };

  CoreError failure() const {
    const char* problem = holder_.emitter.problem;
    return make_error(CoreError::Yaml, problem != nullptr ? problem : "libyaml emitter failed");
  }

  Result<void> emit(yaml_event_t& event) {
    if (!yaml_emitter_emit(&holder_.emitter, &event)) return Unexpected(failure());
    return {};
  }

  Result<void> write_tree(const YamlMapping& root) {
    std::vector<Step> steps;
    KYM_TRY(open_mapping(root, nullptr, steps));
    while (!steps.empty()) {
      const Step step = steps.back();
      steps.pop_back();
      yaml_event_t event;
      switch (step.kind) {
        case Step::Kind::SequenceEnd:
          yaml_sequence_end_event_initialize(&event);
          KYM_TRY(emit(event));
          break;
        case Step::Kind::MappingEnd:
          yaml_mapping_end_event_initialize(&event);
          KYM_TRY(emit(event));
          break;
        case Step::Kind::Value:
          KYM_TRY(write_value(*step.value, steps));
          break;
      }
    }
    return {};
  }

  Result<void> write_value(const YamlValue& value, std::vector<Step>& steps) {
    const YamlValue* node = &value;
    std::string tag;
    if (value.is_tagged()) {
      const YamlTagged& tagged = value.as_tagged();
      if (tagged.value.is_tagged()) {
        return Unexpected(
            make_error(CoreError::Yaml, "cannot write a tagged value as a tag's value"));
      }
      tag = tagged.tag == "!" ? "!" : "!" + tagged.tag;
      node = &tagged.value;
    }
    const std::string* tag_ptr = tag.empty() ? nullptr : &tag;
    switch (node->kind()) {
      case YamlValue::Sequence:
        return open_sequence(node->as_sequence(), tag_ptr, steps);
      case YamlValue::Mapping:
        return open_mapping(node->as_mapping(), tag_ptr, steps);
      case YamlValue::Null:
        return scalar("null", YAML_PLAIN_SCALAR_STYLE, tag_ptr);
      case YamlValue::Bool:
        return scalar(node->as_bool() ? "true" : "false", YAML_PLAIN_SCALAR_STYLE, tag_ptr);
      case YamlValue::Number:
        return scalar(format_yaml_number(node->as_number()), YAML_PLAIN_SCALAR_STYLE, tag_ptr);
      case YamlValue::String: {
        const std::string& text = node->as_string();
        yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
        if (text.find('\n') != std::string::npos) {
          style = YAML_LITERAL_SCALAR_STYLE;
        } else if (plain_text_needs_quotes(text)) {
          style = YAML_SINGLE_QUOTED_SCALAR_STYLE;
        }
        return scalar(text, style, tag_ptr);
      }
      case YamlValue::Tagged:
        break;
    }
    return {};
  }

  Result<void> scalar(const std::string& text, yaml_scalar_style_t style, const std::string* tag) {
    yaml_event_t event;
    const int implicit = tag == nullptr ? 1 : 0;
    if (!yaml_scalar_event_initialize(&event, nullptr, tag ? as_yaml_chars(*tag) : nullptr,
                                      as_yaml_chars(text), static_cast<int>(text.size()), implicit,
                                      implicit, style)) {
      return Unexpected(
          make_error(CoreError::Yaml, "cannot write text that is not valid UTF-8 as YAML"));
    }
    return emit(event);
  }

  Result<void> open_sequence(const YamlSequence& items, const std::string* tag,
                             std::vector<Step>& steps) {
    yaml_event_t event;
    if (!yaml_sequence_start_event_initialize(&event, nullptr, tag ? as_yaml_chars(*tag) : nullptr,
                                              tag == nullptr, YAML_ANY_SEQUENCE_STYLE)) {
      return Unexpected(
          make_error(CoreError::Yaml, "cannot write text that is not valid UTF-8 as YAML"));
    }
    KYM_TRY(emit(event));
    steps.push_back({Step::Kind::SequenceEnd});
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      steps.push_back({Step::Kind::Value, &*it});
    }
    return {};
  }

  Result<void> open_mapping(const YamlMapping& mapping, const std::string* tag,
                            std::vector<Step>& steps) {
    yaml_event_t event;
    if (!yaml_mapping_start_event_initialize(&event, nullptr, tag ? as_yaml_chars(*tag) : nullptr,
                                             tag == nullptr, YAML_ANY_MAPPING_STYLE)) {
      return Unexpected(
          make_error(CoreError::Yaml, "cannot write text that is not valid UTF-8 as YAML"));
    }
    KYM_TRY(emit(event));
    steps.push_back({Step::Kind::MappingEnd});
    for (std::size_t i = mapping.size(); i-- > 0;) {
      steps.push_back({Step::Kind::Value, &mapping.entry(i).value});
      steps.push_back({Step::Kind::Value, &mapping.entry(i).key});
    }
    return {};
  }

  EmitterHolder holder_;
  std::string out_;
};

}  // namespace

Result<std::optional<std::string>> serialize_frontmatter_yaml(const YamlMapping& mapping) {
  if (mapping.empty()) return std::optional<std::string>();
  auto written = Writer().write(mapping);
  if (!written) return Unexpected(std::move(written.error()));
  const std::string_view trimmed = trim_white_space_end(*written);
  if (trimmed.empty()) return std::optional<std::string>();
  std::string text(trimmed);
  text += '\n';
  return std::optional<std::string>(std::move(text));
}

}  // namespace kym
