// Display names of source paths: cleaning (backslashes, verbatim prefixes),
// folding "." and "..", and showing a path relative to the project root or by
// a safe final component.
#include "core/source_path.h"

#include <algorithm>

namespace kym {
namespace {

using Segments = std::vector<std::string>;

constexpr std::string_view kVerbatimUncPrefix = "//?/UNC/";
constexpr std::string_view kVerbatimPrefix = "//?/";
constexpr std::string_view kFallbackName = "source";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool starts_like_drive(std::string_view text) {
  return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':';
}

// A drive-like or URL-like text ("C:", "C:/x", "file:/x").
bool looks_absolute(std::string_view text) {
  return text.find(":/") != std::string_view::npos || starts_like_drive(text);
}

std::string clean(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  const std::string_view view = out;
  if (view.starts_with(kVerbatimUncPrefix)) return out.substr(kVerbatimUncPrefix.size());
  if (view.starts_with(kVerbatimPrefix)) return out.substr(kVerbatimPrefix.size());
  return out;
}

bool looks_absolute_path(std::string_view cleaned) {
  return cleaned.starts_with('/') || looks_absolute(cleaned);
}

std::optional<std::string> normalize_base_text(std::string_view dir) {
  std::string cleaned = clean(dir);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

template <typename Fn>
void for_each_piece(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t slash = text.find('/', pos);
    fn(text.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) return;
    pos = slash + 1;
  }
}

// Folding for absolute paths: ".." at the top is dropped.
Segments normalize_path_segments(std::string_view text) {
  if (text.starts_with('/')) text.remove_prefix(1);
  Segments out;
  for_each_piece(text, [&](std::string_view piece) {
    if (piece.empty() || piece == ".") return;
    if (piece == "..") {
      if (!out.empty()) out.pop_back();
      return;
    }
    out.emplace_back(piece);
  });
  return out;
}

// Folding for relative paths: leading ".." segments are kept.
Segments fold_relative(std::string_view text) {
  Segments out;
  for_each_piece(text, [&](std::string_view piece) {
    if (piece.empty() || piece == ".") return;
    if (piece == "..") {
      if (out.empty() || out.back() == "..") {
        out.emplace_back(piece);
      } else {
        out.pop_back();
      }
      return;
    }
    out.emplace_back(piece);
  });
  return out;
}

// `base` extended by `relative`; nothing when ".." climbs above the base.
std::optional<Segments> resolve_segments(const Segments& base, const Segments& relative) {
  Segments out = base;
  for (const std::string& segment : relative) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
      continue;
    }
    out.push_back(segment);
  }
  return out;
}

Segments split_all(std::string_view text) {
  Segments out;
  for_each_piece(text, [&](std::string_view piece) { out.emplace_back(piece); });
  return out;
}

std::string join(const Segments& segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += segments[i];
  }
  return out;
}

bool has_prefix(const Segments& whole, const Segments& prefix) {
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// Shows `full` relative to the root (or to a display directory inside it).
std::string relative_to_root(const Segments& full, const Segments& root,
                             const std::optional<Segments>& display_dir) {
  if (!has_prefix(full, root)) return safe_file_name(full);
  const Segments& base = display_dir && has_prefix(*display_dir, root) ? *display_dir : root;
  const std::size_t common =
      std::mismatch(base.begin(), base.end(), full.begin(), full.end()).first - base.begin();
  Segments parts(base.size() - common, "..");
  parts.insert(parts.end(), full.begin() + static_cast<std::ptrdiff_t>(common), full.end());
  std::string text = parts.empty() ? std::string(".") : join(parts);

  const auto back = resolve_segments(base, split_all(text));
  if (!back || *back != full || text.starts_with('/') || looks_absolute(text)) {
    return safe_file_name(full);
  }
  return text;
}

// Whether `path` is absolute with every piece between its slashes a plain
// name: none empty, ".", "..", or holding a backslash.
bool is_plain_absolute(std::string_view path) {
  if (!path.starts_with('/') || path.find('\\') != std::string_view::npos) return false;
  if (path.size() == 1) return true;
  bool plain = true;
  for_each_piece(path.substr(1), [&](std::string_view piece) {
    if (piece.empty() || piece == "." || piece == "..") plain = false;
  });
  return plain;
}

// The common case of a display name: a plain absolute path strictly inside
// a plain absolute root is shown as its pieces below the root, as the
// general folding would show it; nothing when the case does not apply.
std::optional<std::string_view> plain_path_below(std::string_view path, std::string_view root) {
  if (!is_plain_absolute(root) || !path.starts_with(root)) return std::nullopt;
  std::string_view rest = path.substr(root.size());
  if (root.size() > 1) {
    if (!rest.starts_with('/')) return std::nullopt;
    rest.remove_prefix(1);
  }
  if (rest.empty() || !is_plain_absolute(path) || looks_absolute(rest)) return std::nullopt;
  return rest;
}

}  // namespace

std::string safe_file_name(const Segments& segments) {
  auto it = segments.rbegin();
  while (it != segments.rend() && *it == "..") ++it;
  if (it == segments.rend() || looks_absolute(*it)) return std::string(kFallbackName);
  return *it;
}

std::string display_source_path(std::string_view path, std::optional<std::string_view> display_dir,
                                std::optional<std::string_view> project_root) {
  if (path.starts_with('<') && path.ends_with('>')) return std::string(path);
  if (project_root && !display_dir) {
    if (const auto below = plain_path_below(path, *project_root)) return std::string(*below);
  }
  const std::string cleaned = clean(path);
  if (cleaned.empty()) return std::string(kFallbackName);

  const std::optional<std::string> root_text =
      project_root ? normalize_base_text(*project_root) : std::nullopt;
  const std::optional<std::string> dir_text =
      display_dir ? normalize_base_text(*display_dir) : std::nullopt;
  std::optional<Segments> dir_segments;
  if (dir_text) dir_segments = normalize_path_segments(*dir_text);

  Segments full;
  if (looks_absolute_path(cleaned)) {
    full = normalize_path_segments(cleaned);
    if (!root_text) return safe_file_name(full);
  } else {
    Segments relative = fold_relative(cleaned);
    if (!project_root) {
      if (!relative.empty() && relative.front() == "..") return safe_file_name(relative);
      return relative.empty() ? std::string(kFallbackName) : join(relative);
    }
    if (!root_text) return safe_file_name(relative);
    const Segments base = dir_segments ? *dir_segments : normalize_path_segments(*root_text);
    auto resolved = resolve_segments(base, relative);
    if (!resolved) return safe_file_name(relative);
    full = std::move(*resolved);
  }
  return relative_to_root(full, normalize_path_segments(*root_text), dir_segments);
}

}  // namespace kym
