// Error kinds, message texts, locations and the two text-safety filters.
#include "core/error.h"

#include <gtest/gtest.h>

#include <limits>

namespace kym {
namespace {

// Checks that the kind names follow the enum order exactly and that kind_index gives each kind
// back its position, so a new kind needs its name added here at the same place.
TEST(ErrorKinds, NamesInOrder) {
  const std::string_view names[] = {
      "syntax",
      "undefined_var",
      "undefined_fn",
      "arity",
      "builtin",
      "type_error",
      "type_mismatch",
      "circular_import",
      "file_not_found",
      "import",
      "name_collision",
      "not_kym",
      "io",
      "resource_limit",
      "yaml",
      "json",
      "invalid_vars",
      "var_conflict",
      "module_not_found",
      "recursion",
      "export",
      "extends",
      "mixed_content",
      "expected_markdown",
      "expected_messages",
      "formatter_invariant",
  };
  // An ASSERT, not an EXPECT: if the counts differed, the loop below would read past the end of
  // names or leave kinds unchecked.
  ASSERT_EQ(kErrorKindCount, std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const auto kind = static_cast<CoreError::Kind>(i);
    EXPECT_EQ(kind_index(kind), i);
    EXPECT_EQ(kind_name(kind), names[i]) << i;
  }
  // One past the last kind is not a kind; kind_name throws InternalFault for it instead of
  // returning a name.
  EXPECT_THROW(kind_name(static_cast<CoreError::Kind>(kErrorKindCount)), InternalFault);
}

// Each case builds an error whose detail is "X" and checks where that detail lands in the text;
// kinds whose wording has no "X" ignore the detail. Arity, type errors and type mismatches are
// built or worded differently and are checked after the loop.
TEST(ErrorMessages, EveryKindFormatsItsText) {
  struct Case {
    CoreError::Kind kind;
    const char* expected;
  };
  const Case cases[] = {
      {CoreError::Syntax, "syntax error: X"},
      {CoreError::UndefinedVar, "undefined variable 'X'"},
      {CoreError::UndefinedFn, "undefined function 'X'"},
      {CoreError::Builtin, "X"},
      {CoreError::CircularImport, "circular import detected: X"},
      {CoreError::FileNotFound, "file not found: X"},
      {CoreError::Import, "import error: X"},
      {CoreError::NameCollision, "name collision: 'X' is already defined"},
      {CoreError::NotKym, "not an KYM file: X"},
      {CoreError::Io, "X"},
      {CoreError::ResourceLimit, "resource limit exceeded: X"},
      {CoreError::Yaml, "YAML parse error: X"},
      {CoreError::Json, "JSON parse error: X"},
      {CoreError::InvalidVars, "invalid vars file: X"},
      {CoreError::VarConflict, "variable 'X' is set by both --set and --set-string; use only one"},
      {CoreError::ModuleNotFound, "module 'X' is not in the virtual module map"},
      {CoreError::Recursion, "recursion detected in function 'X'"},
      {CoreError::Export, "export error: X"},
      {CoreError::Extends, "extends error: X"},
      {CoreError::MixedContent, "mixed content: non-message content found outside @message blocks"},
      {CoreError::ExpectedMarkdown, "expected markdown output, but template produced messages"},
      {CoreError::ExpectedMessages, "expected messages output, but template produced markdown"},
      {CoreError::FormatterInvariant, "formatter produced non-equivalent output: X"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core_error_message(make_error(c.kind, "X")), c.expected) << kind_name(c.kind);
  }
  // A type-error detail that is a bare type name is set into the @for loop wording.
  EXPECT_EQ(core_error_message(make_error(CoreError::TypeError, "number")),
            "type error: expected array for @for loop, got number");
  // The @message role errors carry a sentence, which replaces the loop wording.
  EXPECT_EQ(core_error_message(make_error(CoreError::TypeError,
                                          "@message role must evaluate to a non-empty string")),
            "type error: @message role must evaluate to a non-empty string");
  // A message holding "{}" is written as it stands, not substituted again.
  EXPECT_EQ(core_error_message(syntax_error("a {} b")), "syntax error: a {} b");
  // The two type names appear in the order given, left operand first.
  EXPECT_EQ(core_error_message(type_mismatch_error("string", "number")),
            "type mismatch: cannot compare string with number");
}

// The singular "argument" is used only when min and max are both 1; differing bounds print as a
// range "min-max"; zero stays plural.
TEST(ErrorMessages, ArityWording) {
  struct Case {
    std::size_t min, max, got;
    const char* expected;
  };
  const Case cases[] = {
      {1, 1, 3, "arity mismatch for 'f': expected 1 argument, got 3"},
      {2, 2, 0, "arity mismatch for 'f': expected 2 arguments, got 0"},
      {1, 3, 4, "arity mismatch for 'f': expected 1-3 arguments, got 4"},
      {0, 0, 1, "arity mismatch for 'f': expected 0 arguments, got 1"},
  };
  for (const Case& c : cases) {
    // The signature passed in becomes the note, led by a newline and "expected: ", whatever the
    // counts are.
    const CoreError error = arity_error("f", "f(a, b)", c.min, c.max, c.got);
    EXPECT_EQ(core_error_message(error), c.expected);
    EXPECT_EQ(error.signature_note, "\nexpected: f(a, b)");
  }
  // Without a signature the note is empty, not just its prefix.
  EXPECT_EQ(arity_error("f", std::nullopt, 1, 1, 0).signature_note, "");
}

// The span is always kept as given, even when out of range. Only the attached source depends on
// both ends lying inside the text and on character boundaries: {2, 3} covers bytes 2 to 5 of the
// 5-byte text, while {1, 0} starts inside the two-byte first character.
TEST(LocateSpan, AttachesSourceOnlyOnCharacterBoundaries) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const std::string_view source = "\xC3\xA9xyz";  // "éxyz": 5 bytes
  struct Case {
    std::size_t offset, length;
    bool has_source;
  };
  // {5, 1} runs one byte past the end; {2, kMax} and {kMax, 2} overflow offset plus length and
  // must be refused rather than wrap round to a small end.
  const Case cases[] = {
      {0, 0, true},  {5, 0, true},  {0, 5, true},  {2, 3, true},     {5, 1, false},
      {1, 0, false}, {0, 1, false}, {6, 0, false}, {2, kMax, false}, {kMax, 2, false},
  };
  for (const Case& c : cases) {
    const ErrorLocation location = locate_span("name", source, c.offset, c.length);
    ASSERT_TRUE(location.span.has_value());
    EXPECT_EQ(*location.span, (ByteSpan{c.offset, c.length}));
    EXPECT_EQ(location.source != nullptr, c.has_source) << c.offset << "+" << c.length;
  }
}

TEST(LocateSpan, LabelledSourceIsEscapedNameAndNeutralisedText) {
  const ErrorLocation location = locate_span("a\nb.kym", "a\r\nb", 0, 1);
  ASSERT_NE(location.source, nullptr);
  EXPECT_EQ(location.source->name, "a\\u000Ab.kym");
  EXPECT_EQ(location.source->text, "a?\nb");

  // The three-byte character in the middle is replaced by one of the same byte count, so the span
  // {0, 1} still points at "x".
  const CoreError error = syntax_error_at("bad", "<source>", "x\xE2\x80\xAEy", 0, 1);
  ASSERT_NE(error.source, nullptr);
  EXPECT_EQ(error.source->text, "x\xEF\xBF\xBDy");
  // Filtering the labelled source leaves the message text as it was.
  EXPECT_EQ(core_error_message(error), "syntax error: bad");
}

TEST(LocateSpan, SpansCountTheBytesLeftOutBeforeTheView) {
  // "\xEF\xBB\xBF" "a\n@x\n" read past its mark: the error at "@x" of the
  // view points at byte 5 of the text as given; its labelled source is the
  // view, which knows the 3 bytes before it.
  const std::string given =
      "\xEF\xBB\xBF"
      "a\n@x\n";
  // The view skips the three mark bytes, and head() records them so spans can be moved back to
  // offsets in the given text.
  const SourceView view = SourceView::past_byte_order_mark(given);
  ASSERT_EQ(view.head(), 3u);
  // Offset 2 in the view plus the head of 3 gives offset 5 in the given text, where "@x" starts.
  const CoreError error = syntax_error_at("bad", "t.kym", view, 2, 2);
  ASSERT_TRUE(error.span.has_value());
  EXPECT_EQ(*error.span, (ByteSpan{5, 2}));
  EXPECT_EQ(given.substr(error.span->offset, error.span->length), "@x");
  ASSERT_NE(error.source, nullptr);
  EXPECT_EQ(error.source->text, "a\n@x\n");
  EXPECT_EQ(error.source->head, 3u);
  // A span that does not fit the view still counts the head, without a source.
  const ErrorLocation outside = locate_span("t.kym", view, 9, 1);
  EXPECT_EQ(outside.span, (ByteSpan{12, 1}));
  EXPECT_EQ(outside.source, nullptr);
  // A plain view leaves nothing out, and only one mark is.
  EXPECT_EQ(SourceView::past_byte_order_mark("a").head(), 0u);
  // Only the first mark is skipped, so the head is 3, not 6.
  EXPECT_EQ(SourceView::past_byte_order_mark("\xEF\xBB\xBF\xEF\xBB\xBF"
                                             "a")
                .head(),
            3u);
}

// A location is added only to a Syntax error that has no span yet. An error that already has a
// span keeps {1, 1}, and an Import error stays unlocated.
TEST(WithLocationIfMissing, OnlyFillsUnlocatedSyntaxErrors) {
  const CoreError filled = with_location_if_missing(syntax_error("m"), "n", "@if x", 0, 5);
  EXPECT_EQ(filled.span, (ByteSpan{0, 5}));
  EXPECT_NE(filled.source, nullptr);
  EXPECT_EQ(filled.message, "m");

  const CoreError located = syntax_error_at("m", "n", "abc", 1, 1);
  EXPECT_EQ(with_location_if_missing(located, "n", "abc", 0, 3).span, (ByteSpan{1, 1}));

  const CoreError other =
      with_location_if_missing(make_error(CoreError::Import, "m"), "n", "abc", 0, 3);
  EXPECT_FALSE(other.span.has_value());
  EXPECT_EQ(other.source, nullptr);
}

// The boundary code points of each class, as UTF-8.
std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Each code point is placed between "a" and "b" so the filters meet it mid-text. Neighbours just
// inside and just outside each filtered range check both edges, and needs_control_escape must
// agree with whether escape_control_chars changes anything.
TEST(TextFilters, BoundaryCodePoints) {
  struct Case {
    char32_t cp;
    const char* escaped;      // escape_control_chars, or nullptr when kept
    const char* neutralised;  // neutralize_source_for_render, or nullptr when kept
  };
  // Tab is kept by both filters. Newline is escaped in names but kept by neutralize, so rendered
  // source keeps its line breaks.
  const Case cases[] = {
      {0x00, "\\u0000", "?"},
      {0x08, "\\u0008", "?"},
      {0x09, nullptr, nullptr},
      {0x0A, "\\u000A", nullptr},
      {0x0B, "\\u000B", "?"},
      {0x0D, "\\u000D", "?"},
      {0x1F, "\\u001F", "?"},
      {0x20, nullptr, nullptr},
      {0x7E, nullptr, nullptr},
      {0x7F, "\\u007F", "?"},
      {0x80, "\\u0080", "\xC2\xA0"},
      {0x85, "\\u0085", "\xC2\xA0"},
      {0x9F, "\\u009F", "\xC2\xA0"},
      {0xA0, nullptr, nullptr},
      {0xE9, nullptr, nullptr},
      {0x061B, nullptr, nullptr},
      {0x061C, "\\u061C", "\xC2\xA0"},
      {0x200D, nullptr, nullptr},
      {0x200E, "\\u200E", "\xEF\xBF\xBD"},
      {0x200F, "\\u200F", "\xEF\xBF\xBD"},
      {0x2027, nullptr, nullptr},
      {0x2028, "\\u2028", "\xEF\xBF\xBD"},
      {0x202E, "\\u202E", "\xEF\xBF\xBD"},
      {0x202F, nullptr, nullptr},
      {0x2065, nullptr, nullptr},
      {0x2066, "\\u2066", "\xEF\xBF\xBD"},
      {0x2069, "\\u2069", "\xEF\xBF\xBD"},
      {0x206A, nullptr, nullptr},
      {0xFEFE, nullptr, nullptr},
      {0xFEFF, "\\uFEFF", "\xEF\xBF\xBD"},
      {0xFFFD, nullptr, nullptr},
      {0x1F600, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const std::string ch = utf8(c.cp);
    const std::string text = "a" + ch + "b";
    const std::string escaped = c.escaped ? "a" + std::string(c.escaped) + "b" : text;
    const std::string neutral = c.neutralised ? "a" + std::string(c.neutralised) + "b" : text;
    EXPECT_EQ(escape_control_chars(text), escaped) << std::hex << static_cast<unsigned>(c.cp);
    EXPECT_EQ(needs_control_escape(text), c.escaped != nullptr)
        << std::hex << static_cast<unsigned>(c.cp);
    EXPECT_EQ(neutralize_source_for_render(text), neutral)
        << std::hex << static_cast<unsigned>(c.cp);
    // Every replacement has the byte count of what it replaces (one byte to "?", two to two, three
    // to three), so byte spans stay valid in the neutralised text.
    EXPECT_EQ(neutralize_source_for_render(text).size(), text.size());
  }
}

TEST(TextFilters, MixedTextsAndMalformedBytes) {
  // Each control character in one text is escaped in place, independently of the others.
  EXPECT_EQ(escape_control_chars("a\nb\r\x7F"), "a\\u000Ab\\u000D\\u007F");
  EXPECT_EQ(escape_control_chars(""), "");
  // Malformed UTF-8 is copied unchanged, never read past the end.
  EXPECT_EQ(escape_control_chars("x\xE2\x80"), "x\xE2\x80");
  // Lone lead bytes with nothing valid after them are kept, and the newline between them too.
  EXPECT_EQ(neutralize_source_for_render("\xC2\n\xEF"), "\xC2\n\xEF");
  // Each character in a text of one-, two- and three-byte characters is replaced separately, and
  // the six bytes in give six bytes out.
  EXPECT_EQ(neutralize_source_for_render("\x01\xC2\x85\xEF\xBB\xBF"), "?\xC2\xA0\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kym
