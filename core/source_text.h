// A module's source text as every record of a compile holds it: a view of
// the text and a share of whatever keeps it alive. A text read by a loader
// is owned (one immutable copy, shared); source text handed to a compile by
// its caller is borrowed, since the caller keeps it alive for the whole call
// and nothing that outlives the call keeps a view of it: results own copies
// of what they quote (source maps, error snippets). A leading byte order
// mark is left out of the view either way.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kym {

/// A text shared, immutable, by everything that points into it.
using SharedText = std::shared_ptr<const std::string>;

/// The UTF-8 byte order mark, which some editors write at the head of a file.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

/// `text` without one leading byte order mark. The mark is no part of the
/// template: what follows it is read as the start of the text, and every
/// offset, line and column counts from there, as the editor shows the text.
constexpr std::string_view without_byte_order_mark(std::string_view text) {
  return text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text;
}

/// A source text, owned and shared or borrowed; copies are cheap and compare
/// equal when they view the same bytes.
class SourceText {
 public:
  /// No text (false as a condition).
  SourceText() = default;
  /// A share of an owned text; none when `text` is null.
  SourceText(SharedText text)  // NOLINT: implicit by design
      : text_(text ? without_byte_order_mark(*text) : std::string_view()),
        owner_(std::move(text)),
        present_(owner_ != nullptr) {}

  /// A view of text that the caller keeps alive, unchanged, for as long as
  /// anything holds this or a copy of it.
  static SourceText borrowed(std::string_view text) {
    SourceText source;
    source.text_ = without_byte_order_mark(text);
    source.present_ = true;
    return source;
  }

  explicit operator bool() const { return present_; }
  const std::string_view& operator*() const { return text_; }
  const std::string_view* operator->() const { return &text_; }
  /// Where the text starts, the same for every copy; null when there is none.
  const char* get() const { return present_ ? text_.data() : nullptr; }

  /// The same text: the same bytes at the same address.
  friend bool operator==(const SourceText& a, const SourceText& b) {
    return a.present_ == b.present_ && a.text_.data() == b.text_.data() &&
           a.text_.size() == b.text_.size();
  }

 private:
  std::string_view text_;
  SharedText owner_;  // null when borrowed
  bool present_ = false;
};

}  // namespace kym
