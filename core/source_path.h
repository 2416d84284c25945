// Display names of source paths: how a module key is shown to a user.
//
// A key inside the project root is shown relative to it; any other path only
// by a safe final component, never as an absolute path. Names written in
// angle brackets ("<source>") are shown unchanged. Pure text processing: the
// file system is never touched, and the result is never empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kym {

/// The display text of `path`, relative to `display_dir` (when given and
/// inside the root) or else to `project_root`.
std::string display_source_path(std::string_view path, std::optional<std::string_view> display_dir,
                                std::optional<std::string_view> project_root);

/// One component of `segments` that is safe to show: the last one that is
/// not "..", or "source" when there is none or it looks like a drive.
std::string safe_file_name(const std::vector<std::string>& segments);

}  // namespace kym
