// A module's source text as every record of a compile holds it: a view of
// the text and a share of whatever keeps it alive. A text read by a loader
// is owned (one immutable copy, shared); source text handed to a compile by
// its caller is borrowed, since the caller keeps it alive for the whole call
// and nothing that outlives the call keeps a view of it: results own copies
// of what they quote (source maps, error snippets). A leading byte order
// mark is left out of the view either way; the view remembers how many bytes
// it left out, so that every byte offset that leaves the compile counts from
// the start of the text as the caller gave it.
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
/// template: what follows it is read as the start of the text, and lines and
/// columns count from there, as an editor shows the text.
constexpr std::string_view without_byte_order_mark(std::string_view text) {
  return text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text;
}

/// A text as the compile reads it, read as a `std::string_view`, and the
/// bytes of the text as given that come before it (`head`: the size of a
/// leading byte order mark left out, or 0). Positions are found in the view;
/// `as_given` turns one into a position in the text as given, which is what
/// byte offsets that leave the compile count from. A plain view converts
/// with nothing left out; a slice of the view is a plain view again.
class SourceView : public std::string_view {
 public:
  constexpr SourceView() = default;
  /// A text read as given.
  constexpr SourceView(std::string_view text) : std::string_view(text) {}  // NOLINT: implicit
  constexpr SourceView(const char* text) : std::string_view(text) {}       // NOLINT: implicit
  SourceView(const std::string& text) : std::string_view(text) {}          // NOLINT: implicit
  /// `view`, which follows `head` bytes of the text as given.
  constexpr SourceView(std::string_view view, std::size_t head)
      : std::string_view(view), head_(head) {}

  /// The text as given past one leading byte order mark.
  static constexpr SourceView past_byte_order_mark(std::string_view given) {
    const std::string_view view = without_byte_order_mark(given);
    return {view, given.size() - view.size()};
  }

  /// Bytes of the text as given before the view.
  constexpr std::size_t head() const { return head_; }
  /// The offset in the text as given of `offset` in the view.
  constexpr std::size_t as_given(std::size_t offset) const { return head_ + offset; }

 private:
  std::size_t head_ = 0;
};

/// A source text, owned and shared or borrowed; copies are cheap and compare
/// equal when they view the same bytes.
class SourceText {
 public:
  /// No text (false as a condition).
  SourceText() = default;
  /// A share of an owned text; none when `text` is null.
  SourceText(SharedText text)  // NOLINT: implicit by design
      : text_(text ? SourceView::past_byte_order_mark(*text) : SourceView()),
        owner_(std::move(text)),
        present_(owner_ != nullptr) {}

  /// A view of text that the caller keeps alive, unchanged, for as long as
  /// anything holds this or a copy of it.
  static SourceText borrowed(std::string_view text) {
    SourceText source;
    source.text_ = SourceView::past_byte_order_mark(text);
    source.present_ = true;
    return source;
  }

  explicit operator bool() const { return present_; }
  /// The view, which knows what was left out before it.
  const SourceView& operator*() const { return text_; }
  const SourceView* operator->() const { return &text_; }
  /// Where the text starts, the same for every copy; null when there is none.
  const char* get() const { return present_ ? text_.data() : nullptr; }

  /// The same text: the same bytes at the same address.
  friend bool operator==(const SourceText& a, const SourceText& b) {
    return a.present_ == b.present_ && a.text_.data() == b.text_.data() &&
           a.text_.size() == b.text_.size();
  }

 private:
  SourceView text_;
  SharedText owner_;  // null when borrowed
  bool present_ = false;
};

}  // namespace kym
