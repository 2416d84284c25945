// The text a rendering appends to. A `std::string` serves as its buffer,
// made longer than the text ahead of the writes, with the length written so
// far kept apart: a short append is then a few loads and stores in place
// instead of a call into the string's own append and a library copy, which
// is most of what writing a row of a loop costs. The buffer grows as a
// string does (to twice its capacity, or to what is needed); room reserved
// is filled only a step ahead of the text, so memory set aside for a long
// loop is not touched before it is written. The text is handed on as a
// string of exactly the length written.
//
// A text has a limit, and an append that would take it past that is
// refused whole, so no text is copied in before it is found too long: the
// room filled ahead never passes the limit, so the short appends written in
// place cannot pass it either, and only the appends beyond the filled room
// check it. A refusal is kept until the text is emptied, for the renderer
// to report after the node that made it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace kym {

class OutputText {
 public:
  /// An empty text that may grow to `limit` bytes.
  explicit OutputText(std::size_t limit) noexcept : limit_(limit) {}
  /// Continues `text` (at most `limit` bytes), keeping its bytes and room.
  OutputText(std::string&& text, std::size_t limit)
      : buffer_(std::move(text)), size_(buffer_.size()), limit_(limit) {
    if (size_ > limit_) internal_fault("an output continued past its limit");
    buffer_.resize(std::min(buffer_.size(), limit_));
  }
  OutputText(const OutputText&) = delete;
  OutputText& operator=(const OutputText&) = delete;
  OutputText(OutputText&& other) noexcept
      : buffer_(std::move(other.buffer_)),
        size_(std::exchange(other.size_, 0)),
        limit_(other.limit_),
        over_limit_(std::exchange(other.over_limit_, false)) {}
  OutputText& operator=(OutputText&& other) noexcept {
    buffer_ = std::move(other.buffer_);
    size_ = std::exchange(other.size_, 0);
    limit_ = other.limit_;
    over_limit_ = std::exchange(other.over_limit_, false);
    return *this;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  /// Bytes that fit before the buffer grows.
  std::size_t capacity() const noexcept { return buffer_.capacity(); }
  const char* data() const noexcept { return buffer_.data(); }
  std::string_view view() const noexcept { return {buffer_.data(), size_}; }
  /// Bytes that may still be appended.
  std::size_t room() const noexcept { return limit_ - size_; }
  /// Whether an append was refused, whole, for passing the limit.
  bool over_limit() const noexcept { return over_limit_; }

  /// Forgets the text, keeping the buffer.
  void clear() noexcept {
    size_ = 0;
    over_limit_ = false;
  }
  /// Gives the buffer back, for one grown larger than is worth keeping.
  void release() noexcept {
    std::string().swap(buffer_);
    size_ = 0;
    over_limit_ = false;
  }
  /// Makes room for `count` bytes in all.
  void reserve(std::size_t count) {
    if (count > buffer_.capacity()) grow_to(count);
  }

  [[gnu::always_inline]] void append(std::string_view text) {
    const std::size_t count = text.size();
    if (count > buffer_.size() - size_) [[unlikely]] {
      append_beyond_filled(text);
      return;
    }
    copy(buffer_.data() + size_, text.data(), count);
    size_ += count;
  }
  void append(char c) {
    if (size_ == buffer_.size()) [[unlikely]] {
      append_beyond_filled(std::string_view(&c, 1));
      return;
    }
    buffer_[size_++] = c;
  }

  /// The text as a string of its length, leaving this empty.
  std::string take() {
    buffer_.resize(size_);
    size_ = 0;
    over_limit_ = false;
    return std::move(buffer_);
  }

 private:
  /// Copies `count` bytes: up to 32 by two (possibly overlapping) loads and
  /// stores of 16 bytes, a word or a half-word, which read and write
  /// nothing outside the two ranges; more by the library.
  [[gnu::always_inline]] static void copy(char* to, const char* from, std::size_t count) {
    if (count >= 8) {
      if (count > 16) {
        if (count > 32) {
          std::memcpy(to, from, count);
          return;
        }
        move_word<Bytes16>(to, from);
        move_word<Bytes16>(to + count - 16, from + count - 16);
        return;
      }
      move_word<std::uint64_t>(to, from);
      move_word<std::uint64_t>(to + count - 8, from + count - 8);
    } else if (count >= 4) {
      move_word<std::uint32_t>(to, from);
      move_word<std::uint32_t>(to + count - 4, from + count - 4);
    } else if (count > 0) {
      to[0] = from[0];
      to[count / 2] = from[count / 2];
      to[count - 1] = from[count - 1];
    }
  }
  struct Bytes16 {
    char bytes[16];
  };
  template <typename Word>
  [[gnu::always_inline]] static void move_word(char* to, const char* from) {
    Word word;
    std::memcpy(&word, from, sizeof word);
    std::memcpy(to, &word, sizeof word);
  }

  /// Bytes the buffer is filled ahead of the text at a time.
  static constexpr std::size_t kFillStep = 16384;

  /// Appends a text longer than the filled room, unless it would pass the
  /// limit. The string copies it in without filling its room first, so a
  /// long text is written once, not filled and then overwritten; the room
  /// after it is filled a step ahead again (up to the limit) for the short
  /// appends that follow.
  [[gnu::noinline]] void append_beyond_filled(std::string_view text) {
    if (text.size() > limit_ - size_) {
      over_limit_ = true;
      return;
    }
    const std::size_t wanted = size_ + text.size();
    if (wanted > buffer_.capacity()) grow_to(std::max(wanted, 2 * buffer_.capacity()));
    buffer_.resize(size_);
    buffer_.append(text);  // within the capacity: a copy, no new buffer
    size_ = wanted;
    buffer_.resize(std::min({buffer_.capacity(), size_ + kFillStep, limit_}));
  }
  /// Moves the text into a buffer with room for `count` bytes.
  void grow_to(std::size_t count) {
    buffer_.resize(size_);  // only the text is kept
    buffer_.reserve(count);
  }

  std::string buffer_;
  std::size_t size_ = 0;
  std::size_t limit_;
  bool over_limit_ = false;
};

}  // namespace kym
