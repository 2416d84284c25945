// Module loaders: how an import path becomes a module key, and a key its
// source text.
//
// `FsModuleLoader` works on the file system: keys are canonical absolute
// paths, a file that is itself a symbolic link is refused, and once a project
// root is fixed no import may resolve outside it (compared by path
// components). `VirtualModuleLoader` works on the caller's in-memory table:
// keys are '/'-separated names with "." and ".." folded. Errors raised here
// carry no location; the importing code attaches the directive's span.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/error.h"
#include "core/source_text.h"
#include "core/text_map.h"

namespace kym {

/// Largest module text a loader hands out, in bytes.
inline constexpr std::size_t kMaxModuleBytes = 10485760;
/// Directories examined, from the start directory up, for a project marker.
inline constexpr std::size_t kMaxProjectRootLevels = 256;
/// Most segments of an in-memory module key.
inline constexpr std::size_t kMaxVirtualKeySegments = 256;

/// The caller's in-memory module table: key to source text.
using ModuleSources = std::unordered_map<std::string, std::string>;

/// Directories by the text that named them, each with its canonical path.
using CanonicalDirs = TextMap<std::string>;
/// Hashes of file paths.
using OpenedPaths = std::unordered_set<std::size_t>;

/// The interface to module text. One loader belongs to one call.
class ModuleLoader {
 public:
  virtual ~ModuleLoader() = default;

  /// The key of `import_path` imported by `importer` (empty for an entry).
  virtual Result<std::string> resolve(std::string_view importer, std::string_view import_path) = 0;
  /// The key of `import_path` relative to the directory `base_dir`.
  virtual Result<std::string> resolve_relative(std::string_view base_dir,
                                               std::string_view import_path) = 0;
  /// The directory part of `key`; empty when it has none.
  virtual std::string parent_dir(std::string_view key) const = 0;
  /// The whole source text of `key`.
  virtual Result<std::string> read_source(std::string_view key) const = 0;
  /// `read_source` as one shared text, which a loader that holds the text
  /// already hands out without a copy.
  virtual Result<SharedText> read_shared_source(std::string_view key) const;
  /// Whether the final component of `key` has the extension "md".
  virtual bool is_markdown(std::string_view key) const = 0;
  /// Fixes the project root from `base_dir`, unless one is fixed already.
  virtual Result<void> set_project_root(std::string_view base_dir) = 0;
  /// The canonical form of a base directory.
  virtual Result<std::string> canonical_path(std::string_view path) const = 0;
  /// The fixed project root, when there is one, as a view into the loader.
  virtual std::optional<std::string_view> project_root_view() const = 0;
  /// The same, copied.
  std::optional<std::string> project_root() const {
    const std::optional<std::string_view> root = project_root_view();
    return root ? std::optional<std::string>(*root) : std::nullopt;
  }
};

/// An open file descriptor (or none, -1), closed when let go.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() { reset(); }
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

/// A directory kept open, so that the files in it are opened by their names
/// alone: one that holds two files resolved one after the other.
struct HeldDirectory {
  std::string path;         ///< canonical; the directory `fd` was opened on, or failed to be
  FileHandle fd;            ///< a path-only descriptor of the directory
  std::string last_parent;  ///< the directory of the file resolved last
};

/// Loader over the file system.
///
/// An import is resolved by opening its file, which a read of the key that
/// follows takes over, so a module is checked and read with one open: the
/// text read is that of the file found, even if its path changes between.
/// A key resolved a second time (a module imported again, which is then
/// mostly taken from the resolver's cache) is only checked, not opened. The
/// directory of two files in a row is kept open, and its files are opened
/// by name, without walking its path again. A file is opened through no
/// symbolic link, and what it is (a regular file, its size) is asked of what
/// was opened: what is read is the file that was checked, or nothing, even
/// while its name or a directory on its path is being replaced by a link.
class FsModuleLoader final : public ModuleLoader {
 public:
  Result<std::string> resolve(std::string_view importer, std::string_view import_path) override;
  Result<std::string> resolve_relative(std::string_view base_dir,
                                       std::string_view import_path) override;
  std::string parent_dir(std::string_view key) const override;
  Result<std::string> read_source(std::string_view key) const override;
  bool is_markdown(std::string_view key) const override;
  Result<void> set_project_root(std::string_view base_dir) override;
  Result<std::string> canonical_path(std::string_view path) const override;
  std::optional<std::string_view> project_root_view() const override;

  /// Fixes the project root by searching upward from `start_dir` for ".git",
  /// then ".kymroot"; does nothing when a root is already fixed.
  void find_project_root(std::string_view start_dir);

 private:
  Result<std::string> resolve_fs_import_path(std::string_view base_dir,
                                             std::string_view import_path);
  Result<void> check_contained(std::string_view canonical, std::string_view import_path) const;

  /// The canonical key of `path` relative to `base` (`path` in errors), its
  /// file kept open for a read when this key was not resolved before.
  Result<std::string> resolve_file(std::string_view base, std::string_view path,
                                   CanonicalDirs* dirs);

  std::optional<std::string> project_root_;  // set at most once
  bool project_root_is_utf8_ = false;        // whether it is shown
  /// The directories that imports were resolved in, canonical: the files of
  /// one directory are resolved without walking its path again.
  CanonicalDirs canonical_dirs_;
  /// The hashes of the paths that resolving opened the files of (a hash
  /// that two paths share only makes the second be checked, not opened).
  OpenedPaths opened_paths_;
  /// The file of the key resolved last, until a read takes it.
  mutable std::string opened_key_;
  mutable FileHandle opened_file_;
  std::string parent_scratch_;  // the parent directory's text while resolving
  HeldDirectory held_directory_;
};

/// Loader over an in-memory module table.
class VirtualModuleLoader final : public ModuleLoader {
 public:
  /// Takes the texts of `modules` over, each made a shared text once.
  explicit VirtualModuleLoader(ModuleSources modules);

  Result<std::string> resolve(std::string_view importer, std::string_view import_path) override;
  Result<std::string> resolve_relative(std::string_view base_dir,
                                       std::string_view import_path) override;
  std::string parent_dir(std::string_view key) const override;
  Result<std::string> read_source(std::string_view key) const override;
  Result<SharedText> read_shared_source(std::string_view key) const override;
  bool is_markdown(std::string_view key) const override;
  Result<void> set_project_root(std::string_view base_dir) override;
  Result<std::string> canonical_path(std::string_view path) const override;
  std::optional<std::string_view> project_root_view() const override;

 private:
  TextMap<SharedText> modules_;
};

/// `display_source_path` of a module key against the loader's project root.
std::string display_name_for_key(std::string_view key, const ModuleLoader& loader);

/// The operating system's description of `err` as io messages show it:
/// "No such file or directory (os error 2)".
std::string os_error_text(int err);
/// What io messages say of a path holding a NUL byte, which the system
/// would otherwise silently cut short.
inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

/// Refuses an empty import path and one holding a NUL byte.
Result<void> validate_import_spec(std::string_view import_path);

/// The canonical path of a module file; the file itself may not be a
/// symbolic link (links among its directories are followed).
Result<std::string> canonicalize_import_path(std::string_view path);

/// `canonicalize_import_path` with `shown` as the text named in errors.
Result<std::string> check_no_symlink(std::string_view path, std::string_view shown);

/// `check_no_symlink`, taking the canonical directory from `dirs` when it
/// holds it, and adding it there otherwise (`dirs` may be null).
Result<std::string> canonical_file_path(std::string_view path, std::string_view shown,
                                        CanonicalDirs* dirs);

/// The module naming rule: ".kym", or ".md" whose frontmatter declares
/// `type: kym`. Fails with a NotKym error naming the key.
Result<void> ensure_kym_module(std::string_view key, std::string_view source);

}  // namespace kym
