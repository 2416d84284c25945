// Module loaders over the file system and over an in-memory table, and the
// module naming rule.
//
// File-system keys are canonical absolute paths (invalid UTF-8 shown as
// U+FFFD). Only regular files are read, and never more than one byte past
// the size limit, so a FIFO or a huge file cannot hang or exhaust a call.
#include "core/loader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/frontmatter/keys.h"
#include "core/source_path.h"
#include "core/text.h"

namespace kym {
namespace {

constexpr std::string_view kProjectMarkers[] = {".git", ".kymroot"};

// ---- Errors ----------------------------------------------------------------

// strerror_r comes in a GNU form (returns the text) and a POSIX form
// (fills the buffer); these accept either.
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerror_text(int rc, const char* buffer) {
  return rc == 0 ? buffer : "Unknown error";
}

CoreError escape_error(std::string_view import_path) {
  return make_error(CoreError::Import,
                    "import path escapes project directory: \"" + std::string(import_path) + "\"");
}

CoreError segment_limit_error(std::string_view import_path) {
  return make_error(CoreError::ResourceLimit, "import path exceeds maximum segment count (" +
                                                  std::to_string(kMaxVirtualKeySegments) + "): \"" +
                                                  std::string(import_path) + "\"");
}

CoreError too_large_error(std::size_t size, std::string_view shown) {
  return make_error(CoreError::ResourceLimit, "file too large (" + std::to_string(size) +
                                                  " bytes, max " + std::to_string(kMaxModuleBytes) +
                                                  " bytes): " + std::string(shown));
}

// ---- UTF-8 -----------------------------------------------------------------

// Where a text stops being UTF-8: the start of the bad sequence and its
// length, or no length when the text ends inside a character.
struct Utf8Fault {
  std::size_t index;
  std::optional<std::size_t> length;
};

std::size_t sequence_width(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The allowed range of the second byte after `lead`.
bool second_byte_ok(unsigned char lead, unsigned char byte) {
  switch (lead) {
    case 0xE0: return byte >= 0xA0 && byte <= 0xBF;
    case 0xED: return byte >= 0x80 && byte <= 0x9F;
    case 0xF0: return byte >= 0x90 && byte <= 0xBF;
    case 0xF4: return byte >= 0x80 && byte <= 0x8F;
    default: return is_utf8_continuation(static_cast<char>(byte));
  }
}

// Checks one character at `pos`; gives its length or the fault.
std::variant<std::size_t, Utf8Fault> check_char(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return std::size_t{1};
  const std::size_t width = sequence_width(lead);
  if (width == 0) return Utf8Fault{pos, 1};
  for (std::size_t i = 1; i < width; ++i) {
    if (pos + i >= text.size()) return Utf8Fault{pos, std::nullopt};
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    const bool ok =
        i == 1 ? second_byte_ok(lead, byte) : is_utf8_continuation(static_cast<char>(byte));
    if (!ok) return Utf8Fault{pos, i};
  }
  return width;
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Eight bytes of ASCII at a time, which most of a template is.
    while (pos + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & kHighBits) != 0) break;
      pos += 8;
    }
    if (pos >= text.size()) break;
    auto step = check_char(text, pos);
    if (auto* fault = std::get_if<Utf8Fault>(&step)) return *fault;
    pos += std::get<std::size_t>(step);
  }
  return std::nullopt;
}

std::string describe(const Utf8Fault& fault) {
  if (!fault.length) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(fault.index);
  }
  return "invalid utf-8 sequence of " + std::to_string(*fault.length) + " bytes from index " +
         std::to_string(fault.index);
}

// `text` with each invalid sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string text) {
  if (!find_utf8_fault(text)) return text;
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto step = check_char(text, pos);
    if (auto* fault = std::get_if<Utf8Fault>(&step)) {
      out += "\xEF\xBF\xBD";
      pos += fault->length.value_or(text.size() - pos);
      continue;
    }
    const std::size_t width = std::get<std::size_t>(step);
    out.append(text, pos, width);
    pos += width;
  }
  return out;
}

// ---- Paths -----------------------------------------------------------------

// A path split into components: a leading root, then the pieces between
// slashes with empty and inner "." pieces dropped ("." kept only first).
struct PathParts {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

PathParts split_path(std::string_view path) {
  PathParts out;
  out.absolute = path.starts_with('/');
  out.parts.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1);
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view piece = path.substr(pos, slash - pos);
    const bool leading_dot = piece == "." && pos == 0;
    if (!piece.empty() && (piece != "." || leading_dot)) out.parts.push_back(piece);
    pos = slash + 1;
  }
  return out;
}

// Whether `path` is absolute with every piece between its slashes a plain
// name (none empty, "." or ".."), as a canonical path is: then splitting it
// drops nothing, and its parent and final component lie at its last slash.
bool is_plain_absolute(std::string_view path) {
  if (!path.starts_with('/')) return false;
  if (path.size() == 1) return true;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string join_parts(bool absolute, const std::vector<std::string_view>& parts,
                       std::size_t count) {
  std::string out = absolute ? "/" : "";
  std::size_t size = out.size() + count;
  for (std::size_t i = 0; i < count; ++i) size += parts[i].size();
  out.reserve(size);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back('/');
    out += parts[i];
  }
  return out;
}

// The final component when it is a name (not ".", "..", nor the root).
std::optional<std::string_view> file_name(const PathParts& path) {
  if (path.parts.empty()) return std::nullopt;
  const std::string_view last = path.parts.back();
  if (last == "." || last == "..") return std::nullopt;
  return last;
}

// The path without its final component; nothing for the root or "".
std::optional<std::string> parent_path(std::string_view path) {
  if (path.size() > 1 && is_plain_absolute(path)) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
  }
  const PathParts parts = split_path(path);
  if (parts.parts.empty()) return std::nullopt;
  return join_parts(parts.absolute, parts.parts, parts.parts.size() - 1);
}

std::string join_path(std::string_view base, std::string_view path) {
  if (path.starts_with('/') || base.empty()) return std::string(path);
  std::string out;
  out.reserve(base.size() + 1 + path.size());
  out += base;
  if (!out.ends_with('/')) out.push_back('/');
  out += path;
  return out;
}

// The directory to resolve against: the parent, or "." when there is none.
std::string parent_or_dot(std::string_view path) {
  std::optional<std::string> parent = parent_path(path);
  return parent && !parent->empty() ? std::move(*parent) : std::string(".");
}

// The extension of the final component, as a path library defines it.
std::optional<std::string_view> extension(std::string_view path) {
  std::optional<std::string_view> name;
  if (path.find('/') == std::string_view::npos) {
    // One piece, which is the name unless it is none.
    if (!path.empty() && path != "." && path != "..") name = path;
  } else if (path.size() > 1 && is_plain_absolute(path)) {
    name = path.substr(path.rfind('/') + 1);
  } else {
    name = file_name(split_path(path));
  }
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

bool inside(std::string_view path, std::string_view root) {
  // `root` followed by a slash or nothing: `root`'s pieces, then the rest's.
  if (path.starts_with(root) && !root.empty() &&
      (path.size() == root.size() || path[root.size()] == '/' || root.ends_with('/'))) {
    return true;
  }
  const PathParts p = split_path(path);
  const PathParts r = split_path(root);
  if (p.absolute != r.absolute || r.parts.size() > p.parts.size()) return false;
  for (std::size_t i = 0; i < r.parts.size(); ++i) {
    if (r.parts[i] != p.parts[i]) return false;
  }
  return true;
}

// The canonical absolute path of `path`, or the error number.
std::variant<std::string, int> real_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return EINVAL;
  const std::string text(path);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return errno;
  return std::string(resolved.get());
}

bool entry_exists(const std::string& path) {
  struct statx info;
  return ::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE, &info) == 0;
}

// ---- Canonical module paths ---------------------------------------------------

// How a module file is opened: non-blocking, so that opening a FIFO cannot
// hang before the type test, and never through a final symbolic link, so
// that the file read is the one checked, whatever replaced it since.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;

// Opens `path` (relative to `dir_fd`), a canonical path, through no symbolic
// link at all: what is opened is what the path named when it was found
// canonical, even if one of its directories has been replaced by a link
// since. Where the system cannot refuse every link, only a final one is.
int open_canonical(int dir_fd, const char* path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  return ::openat(dir_fd, path, flags | O_NOFOLLOW);
}

// Whether `path`, whose directories are canonical, names an entry that
// exists and is no symbolic link: what realpath would find, without it
// walking the directories again. Any other outcome (a link, a missing entry,
// an error) is left to realpath itself.
bool names_existing_non_link(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  char target[1];
  return ::readlink(path.c_str(), target, sizeof target) < 0 && errno == EINVAL;
}

// How resolving opens the file it finds.
struct Opening {
  FileHandle file;             ///< the file, once opened
  OpenedPaths* opened_before;  ///< paths not opened again, to which a path opened is added
  HeldDirectory* directory;    ///< the directory to open names in
  int error = 0;               ///< why the file could not be opened
};

// The descriptor of the canonical directory `dir` when `held` holds it
// (-1 otherwise); the directory of two files in a row is opened to be held.
int held_directory_fd(const std::string& dir, HeldDirectory& held) {
  if (held.path == dir) return held.fd.get();
  if (held.last_parent != dir) {
    held.last_parent = dir;
    return -1;
  }
  held.fd = FileHandle(open_canonical(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  held.path = dir;
  return held.fd.get();
}

// `names_existing_non_link` by opening the entry, which the caller reads
// next: one system call for the test and the open. `path` is the canonical
// directory `dir` joined with a name of `name_size` bytes, opened in the
// held directory when it is that one. An entry that cannot be opened is
// left to realpath as any other outcome is.
bool opens_existing_non_link(const std::string& path, const std::string& dir, std::size_t name_size,
                             Opening& opening) {
  if (path.find('\0') != std::string::npos) return false;
  const int dir_fd = held_directory_fd(dir, *opening.directory);
  opening.file = FileHandle(
      dir_fd >= 0 ? open_canonical(dir_fd, path.c_str() + (path.size() - name_size), kReadFlags)
                  : open_canonical(AT_FDCWD, path.c_str(), kReadFlags));
  if (opening.file.get() >= 0) return true;
  opening.error = errno;
  return false;
}

// The parent directory and the final component of `base` joined with
// `path` (`path` alone when it is absolute or `base` empty), as splitting the
// joined path gives them: `parent` is made of its pieces but the last, empty
// and inner "." pieces dropped, or "." when none is left. False when the
// final component is no name (".", "..", or none).
bool split_joined(std::string_view base, std::string_view path, std::string& parent,
                  std::string_view& name) {
  if (path.starts_with('/')) base = {};
  const std::string_view first = base.empty() ? path : base;
  parent.clear();
  if (first.starts_with('/')) parent.push_back('/');
  const std::size_t root_size = parent.size();
  bool has_name = false;
  const auto take = [&](std::string_view piece, bool at_start) {
    if (piece.empty() || (piece == "." && !at_start)) return;
    if (has_name) {
      if (parent.size() > root_size) parent.push_back('/');
      parent += name;
    }
    name = piece;
    has_name = true;
  };
  for (const std::string_view text : {base, path}) {
    if (text.empty()) continue;
    std::size_t pos = 0;
    while (true) {
      const std::size_t slash = text.find('/', pos);
      const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
      take(text.substr(pos, end - pos), pos == 0 && text.data() == first.data());
      if (slash == std::string_view::npos) break;
      pos = slash + 1;
    }
  }
  if (parent.empty()) parent = ".";
  return has_name && name != "." && name != "..";
}

// `canonical_file_path` of `base` joined with `path` (`parent` holds the
// parent directory's text meanwhile); when `opening` is given, the file found
// is also opened into it, unless its path was opened before.
Result<std::string> find_canonical_file(std::string_view base, std::string_view path,
                                        std::string_view shown, CanonicalDirs* dirs,
                                        Opening* opening, std::string& parent) {
  const auto not_found = [&] {
    return Unexpected(make_error(CoreError::FileNotFound, std::string(shown)));
  };
  std::string_view name;
  if (!split_joined(base, path, parent, name)) return not_found();

  const std::string* canonical_parent = nullptr;
  std::string resolved;
  if (dirs != nullptr) {
    if (const auto found = dirs->find(parent); found != dirs->end())
      canonical_parent = &found->second;
  }
  if (canonical_parent == nullptr) {
    auto real = real_path(parent);
    if (!std::holds_alternative<std::string>(real)) return not_found();
    resolved = std::move(std::get<std::string>(real));
    canonical_parent = &resolved;
    if (dirs != nullptr)
      canonical_parent = &dirs->emplace(parent, std::move(resolved)).first->second;
  }
  std::string joined = join_path(*canonical_parent, name);
  if (opening != nullptr &&
      !opening->opened_before->insert(std::hash<std::string_view>{}(joined)).second) {
    opening = nullptr;
  }
  if (opening != nullptr ? opens_existing_non_link(joined, *canonical_parent, name.size(), *opening)
                         : names_existing_non_link(joined)) {
    return joined;
  }
  // The open met a link, though realpath below may find none: the file is
  // being replaced meanwhile, and was a link when it was opened.
  const bool opened_link = opening != nullptr && opening->error == ELOOP;
  auto canonical = real_path(joined);
  if (!std::holds_alternative<std::string>(canonical)) return not_found();
  if (std::get<std::string>(canonical) != joined || opened_link) {
    return Unexpected(make_error(CoreError::Import,
                                 "symlinks are not allowed in imports: " + std::string(shown)));
  }
  return joined;
}

}  // namespace

Result<std::string> canonical_file_path(std::string_view path, std::string_view shown,
                                        CanonicalDirs* dirs) {
  std::string parent;
  return find_canonical_file({}, path, shown, dirs, nullptr, parent);
}

namespace {

// ---- Reading ---------------------------------------------------------------

// Reads at most `limit` bytes of the regular file `path`, or of `file` when
// it is open already; `shown()` gives the text that names it in an error.
// What the file is (regular, and its size) is asked of what was opened.
Result<std::string> read_regular_file(std::string_view path, FileHandle file,
                                      const std::function<std::string()>& shown, std::size_t limit,
                                      std::uint64_t& size_hint) {
  const auto fail = [&](std::string why) {
    return Unexpected(make_error(CoreError::Io, "cannot read " + shown() + ": " + why));
  };
  if (file.get() < 0) {
    if (path.find('\0') != std::string_view::npos) return fail(std::string(kNulInPath));
    file = FileHandle(::open(std::string(path).c_str(), kReadFlags));
    if (file.get() < 0) return fail(os_error_text(errno));
  }
  struct statx info;
  if (::statx(file.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE, &info) != 0) {
    return fail(os_error_text(errno));
  }
  if (S_ISDIR(info.stx_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(info.stx_mode)) return fail("not a regular file");
  size_hint = info.stx_size;

  // One byte beyond the reported size, so that the end is seen without regrowing.
  std::string data(static_cast<std::size_t>(std::min<std::uint64_t>(info.stx_size + 1, limit)),
                   '\0');
  std::size_t used = 0;
  while (used < limit) {
    if (used == data.size()) data.resize(std::min(limit, data.size() * 2 + 4096));
    const ssize_t got = ::read(file.get(), data.data() + used, data.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(os_error_text(errno));
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
    // Every byte the file reported, and a read that stopped short of the
    // room past them: its end, seen without another read.
    if (info.stx_size > 0 && used >= info.stx_size && used < data.size()) break;
  }
  data.resize(used);
  return data;
}

}  // namespace

void FileHandle::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<SharedText> ModuleLoader::read_shared_source(std::string_view key) const {
  auto text = read_source(key);
  if (!text) return Unexpected(std::move(text.error()));
  return std::make_shared<const std::string>(std::move(*text));
}

std::string display_name_for_key(std::string_view key, const ModuleLoader& loader) {
  return display_source_path(key, std::nullopt, loader.project_root_view());
}

std::string os_error_text(int err) {
  char buffer[256] = {};
  const char* text = strerror_text(strerror_r(err, buffer, sizeof buffer), buffer);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

// ---- Shared rules ------------------------------------------------------------

Result<void> validate_import_spec(std::string_view import_path) {
  if (import_path.empty()) return Unexpected(make_error(CoreError::Import, "import path is empty"));
  if (import_path.find('\0') != std::string_view::npos) {
    return Unexpected(make_error(CoreError::Import, "import path contains null byte"));
  }
  return {};
}

Result<std::string> check_no_symlink(std::string_view path, std::string_view shown) {
  return canonical_file_path(path, shown, nullptr);
}

Result<std::string> canonicalize_import_path(std::string_view path) {
  return check_no_symlink(path, path);
}

Result<void> ensure_kym_module(std::string_view key, std::string_view source) {
  const auto refuse = [&] { return Unexpected(make_error(CoreError::NotKym, std::string(key))); };
  const std::size_t sep = key.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? key : key.substr(sep + 1);
  if (name.starts_with('.') && name.find('.', 1) == std::string_view::npos) return refuse();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return refuse();
  const std::string_view ext = name.substr(dot + 1);
  if (ext == "kym") return {};
  if (ext != "md") return refuse();

  std::size_t start;
  if (source.starts_with("---\n")) {
    start = 4;
  } else if (source.starts_with("---\r\n")) {
    start = 5;
  } else {
    return refuse();
  }
  const std::size_t close = source.find("\n---", start);
  if (close == std::string_view::npos) return refuse();
  if (!frontmatter_declares_type_kym(source.substr(start, close - start))) return refuse();
  return {};
}

// ---- FsModuleLoader ----------------------------------------------------------

Result<void> FsModuleLoader::check_contained(std::string_view canonical,
                                             std::string_view import_path) const {
  if (project_root_ && !inside(canonical, *project_root_)) {
    return Unexpected(escape_error(import_path));
  }
  return {};
}

Result<std::string> FsModuleLoader::resolve_file(std::string_view base, std::string_view path,
                                                 CanonicalDirs* dirs) {
  opened_file_.reset();
  opened_key_.clear();
  // The first resolution of a key opens its file, to be read next; a later
  // one only checks it, as its module is then mostly cached.
  Opening opening{FileHandle(), &opened_paths_, &held_directory_};
  auto canonical = find_canonical_file(base, path, path, dirs, &opening, parent_scratch_);
  if (!canonical || opening.file.get() < 0) return canonical;
  // A key that is not the path itself (not UTF-8) is read by its own name.
  if (!find_utf8_fault(*canonical)) {
    opened_key_ = *canonical;
    opened_file_ = std::move(opening.file);
  }
  return canonical;
}

Result<std::string> FsModuleLoader::resolve_fs_import_path(std::string_view base_dir,
                                                           std::string_view import_path) {
  KYM_TRY(validate_import_spec(import_path));
  auto canonical = resolve_file(base_dir, import_path, &canonical_dirs_);
  if (!canonical) return canonical;
  KYM_TRY(check_contained(*canonical, import_path));
  return to_utf8_lossy(std::move(*canonical));
}

Result<std::string> FsModuleLoader::resolve(std::string_view importer,
                                            std::string_view import_path) {
  KYM_TRY(validate_import_spec(import_path));
  if (!importer.empty()) return resolve_fs_import_path(parent_or_dot(importer), import_path);
  auto canonical = resolve_file({}, import_path, nullptr);
  if (!canonical) return canonical;
  find_project_root(parent_or_dot(*canonical));
  KYM_TRY(check_contained(*canonical, import_path));
  return to_utf8_lossy(std::move(*canonical));
}

Result<std::string> FsModuleLoader::resolve_relative(std::string_view base_dir,
                                                     std::string_view import_path) {
  return resolve_fs_import_path(base_dir, import_path);
}

std::string FsModuleLoader::parent_dir(std::string_view key) const {
  return parent_path(key).value_or(std::string());
}

Result<std::string> FsModuleLoader::read_source(std::string_view key) const {
  // Only an error names the file.
  const auto shown = [&] { return display_source_path(key, std::nullopt, project_root_view()); };
  FileHandle opened;
  if (opened_file_.get() >= 0 && key == opened_key_) {
    opened = std::move(opened_file_);
    opened_key_.clear();
  }
  std::uint64_t size_hint = 0;
  auto data = read_regular_file(key, std::move(opened), shown, kMaxModuleBytes + 1, size_hint);
  if (!data) return data;
  if (data->size() > kMaxModuleBytes) {
    const std::size_t size = std::max<std::uint64_t>(size_hint, data->size());
    return Unexpected(too_large_error(size, shown()));
  }
  if (auto fault = find_utf8_fault(*data)) {
    return Unexpected(
        make_error(CoreError::Io, "invalid UTF-8 in " + shown() + ": " + describe(*fault)));
  }
  return data;
}

bool FsModuleLoader::is_markdown(std::string_view key) const { return extension(key) == "md"; }

Result<void> FsModuleLoader::set_project_root(std::string_view base_dir) {
  auto canonical = real_path(base_dir);
  if (const int* err = std::get_if<int>(&canonical)) {
    const std::string why = base_dir.find('\0') != std::string_view::npos ? std::string(kNulInPath)
                                                                          : os_error_text(*err);
    return Unexpected(make_error(
        CoreError::Io, "cannot resolve base directory " + std::string(base_dir) + ": " + why));
  }
  find_project_root(std::get<std::string>(canonical));
  return {};
}

Result<std::string> FsModuleLoader::canonical_path(std::string_view path) const {
  // A base directory, so no symbolic-link rule: the root directory "/" and a
  // linked working directory are both valid bases.
  auto canonical = real_path(path);
  if (!std::holds_alternative<std::string>(canonical)) {
    const std::string shown(path);
    return Unexpected(
        make_error(CoreError::Io, "cannot resolve path " + shown + ": file not found: " + shown));
  }
  return to_utf8_lossy(std::move(std::get<std::string>(canonical)));
}

std::optional<std::string_view> FsModuleLoader::project_root_view() const {
  if (!project_root_ || !project_root_is_utf8_) return std::nullopt;
  return *project_root_;
}

void FsModuleLoader::find_project_root(std::string_view start_dir) {
  if (project_root_) return;
  std::string root(start_dir);
  std::string current(start_dir);
  for (std::size_t level = 0; level < kMaxProjectRootLevels; ++level) {
    bool found = false;
    for (std::string_view marker : kProjectMarkers) {
      if (entry_exists(join_path(current, marker))) {
        found = true;
        break;
      }
    }
    if (found) {
      root = current;
      break;
    }
    std::optional<std::string> parent = parent_path(current);
    if (!parent) break;
    current = std::move(*parent);
  }
  project_root_is_utf8_ = !find_utf8_fault(root);
  project_root_ = std::move(root);
}

// ---- VirtualModuleLoader -----------------------------------------------------

Result<std::string> VirtualModuleLoader::resolve(std::string_view importer,
                                                 std::string_view import_path) {
  KYM_TRY(validate_import_spec(import_path));
  if (!importer.empty()) return resolve_relative(parent_dir(importer), import_path);
  std::size_t segments = 0;
  for (const PathParts parts = split_path(import_path); std::string_view part : parts.parts) {
    if (part != ".") ++segments;
  }
  if (segments > kMaxVirtualKeySegments) return Unexpected(segment_limit_error(import_path));
  return std::string(import_path);
}

Result<std::string> VirtualModuleLoader::resolve_relative(std::string_view base_dir,
                                                          std::string_view import_path) {
  KYM_TRY(validate_import_spec(import_path));
  std::vector<std::string_view> stack;
  std::size_t pos = 0;
  while (pos <= base_dir.size()) {
    std::size_t slash = base_dir.find('/', pos);
    if (slash == std::string_view::npos) slash = base_dir.size();
    if (slash > pos) stack.push_back(base_dir.substr(pos, slash - pos));
    pos = slash + 1;
  }
  pos = 0;
  while (pos <= import_path.size()) {
    std::size_t slash = import_path.find('/', pos);
    if (slash == std::string_view::npos) slash = import_path.size();
    const std::string_view segment = import_path.substr(pos, slash - pos);
    pos = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (stack.empty()) return Unexpected(escape_error(import_path));
      stack.pop_back();
      continue;
    }
    if (stack.size() >= kMaxVirtualKeySegments) {
      return Unexpected(segment_limit_error(import_path));
    }
    stack.push_back(segment);
  }
  if (stack.empty()) {
    return Unexpected(make_error(CoreError::Import, "import path resolves to empty key: \"" +
                                                        std::string(import_path) + "\""));
  }
  return join_parts(false, stack, stack.size());
}

std::string VirtualModuleLoader::parent_dir(std::string_view key) const {
  const std::size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(key.substr(0, slash));
}

VirtualModuleLoader::VirtualModuleLoader(ModuleSources modules) {
  modules_.reserve(modules.size());
  for (auto& [key, text] : modules) {
    modules_.emplace(key, std::make_shared<const std::string>(std::move(text)));
  }
}

Result<SharedText> VirtualModuleLoader::read_shared_source(std::string_view key) const {
  const auto it = modules_.find(key);
  if (it == modules_.end()) {
    return Unexpected(make_error(CoreError::ModuleNotFound, std::string(key)));
  }
  if (it->second->size() > kMaxModuleBytes) {
    return Unexpected(too_large_error(it->second->size(), key));
  }
  return it->second;
}

Result<std::string> VirtualModuleLoader::read_source(std::string_view key) const {
  auto text = read_shared_source(key);
  if (!text) return Unexpected(std::move(text.error()));
  return **text;
}

bool VirtualModuleLoader::is_markdown(std::string_view key) const { return extension(key) == "md"; }

Result<void> VirtualModuleLoader::set_project_root(std::string_view) { return {}; }

Result<std::string> VirtualModuleLoader::canonical_path(std::string_view path) const {
  return std::string(path);
}

std::optional<std::string_view> VirtualModuleLoader::project_root_view() const {
  return std::nullopt;
}

}  // namespace kym
