// Module loaders: the file-system loader over small trees in a temporary
// directory (project markers, symbolic links, escapes, odd files, limits),
// the in-memory loader's key folding, and the module naming rule.
#include "core/loader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace kym {
namespace {

namespace fs = std::filesystem;

// Compares kinds through their names and the message as whole text, and requires loader errors to
// carry no span. The ASSERT returns only from this helper, so the calling test goes on.
template <typename T>
void expect_error(const Result<T>& result, CoreError::Kind kind, std::string_view message) {
  ASSERT_FALSE(result.has_value()) << "expected error: " << message;
  EXPECT_EQ(kind_name(result.error().kind), kind_name(kind));
  EXPECT_EQ(result.error().message, message);
  EXPECT_FALSE(result.error().span.has_value());
}

// A fresh directory tree under the temporary directory, removed afterwards.
class TempTree : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place and creates the directory, hence the writable buffer. The
  // path is made canonical because the loader hands back canonical keys and path() results are
  // compared with them. A temporary directory reached through a link would otherwise never match.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kym-loader-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    top_ = fs::canonical(pattern).string();
  }
  // remove_all deletes symbolic links themselves, not what they point to.
  void TearDown() override { fs::remove_all(top_); }

  // Plain joining: rel is not folded, so it may hold "." or "..".
  std::string path(std::string_view rel) const { return top_ + "/" + std::string(rel); }

  // Creates missing parent directories and truncates an existing file, so a test can rewrite one
  // name with new content. Binary mode writes the bytes unchanged, and the full path is returned.
  std::string write(std::string_view rel, std::string_view content = "text\n") const {
    const std::string full = path(rel);
    fs::create_directories(fs::path(full).parent_path());
    std::ofstream(full, std::ios::binary) << content;
    return full;
  }
  std::string mkdir(std::string_view rel) const {
    fs::create_directories(path(rel));
    return path(rel);
  }
  // The target is stored as written, and a relative one is resolved against the link's own
  // directory. So link("lib.kym", "proj/a/link.kym") points at proj/a/lib.kym.
  void link(std::string_view target, std::string_view rel) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    fs::create_symlink(target, path(rel));
  }

  std::string top_;
};

// ---- File system: resolving ------------------------------------------------

class FsResolve : public TempTree {
 protected:
  // proj holds a .git marker, and proj2 and outside sit beside it. Setting the root from proj/a
  // must walk up to proj.
  void SetUp() override {
    TempTree::SetUp();
    mkdir("proj/.git");
    write("proj/a/main.kym");
    write("proj/a/lib.kym");
    write("proj/b/x.kym");
    write("proj2/x.kym");
    write("outside/x.kym");
    ASSERT_TRUE(loader_.set_project_root(path("proj/a")).has_value());
    ASSERT_EQ(loader_.project_root(), path("proj"));
  }
  FsModuleLoader loader_;
};

// Keys are absolute canonical paths. "." and empty segments vanish and ".." is applied, relative
// to the importer's directory or, for resolve_relative, to the given directory. parent_dir of the
// file system root is empty.
TEST_F(FsResolve, GivesCanonicalKeys) {
  const std::string importer = path("proj/a/main.kym");
  EXPECT_EQ(loader_.resolve(importer, "./lib.kym").value(), path("proj/a/lib.kym"));
  EXPECT_EQ(loader_.resolve(importer, "../b/./x.kym").value(), path("proj/b/x.kym"));
  EXPECT_EQ(loader_.resolve_relative(path("proj/b"), "../a//lib.kym").value(),
            path("proj/a/lib.kym"));
  EXPECT_EQ(loader_.parent_dir(importer), path("proj/a"));
  EXPECT_EQ(loader_.parent_dir("/x.kym"), "/");
  EXPECT_EQ(loader_.parent_dir("/"), "");
}

// Containment is decided by path components, not by text; both imports fold to real files beside
// proj.
TEST_F(FsResolve, RefusesEscapesByComponents) {
  const std::string importer = path("proj/a/main.kym");
  expect_error(loader_.resolve(importer, "../../outside/x.kym"), CoreError::Import,
               "import path escapes project directory: \"../../outside/x.kym\"");
  // "proj2" starts with the text "proj" but lies outside it.
  expect_error(loader_.resolve(importer, "../../proj2/x.kym"), CoreError::Import,
               "import path escapes project directory: \"../../proj2/x.kym\"");
}

// A link to a file is refused whether its target lies inside the root, outside it, or nowhere. The
// dangling link is reported as missing instead, under the import text as written.
TEST_F(FsResolve, RefusesALinkedFileWhereverItPoints) {
  link("lib.kym", "proj/a/link.kym");
  link(path("outside/x.kym"), "proj/a/out.kym");
  link("missing.kym", "proj/a/dangling.kym");
  const std::string importer = path("proj/a/main.kym");
  expect_error(loader_.resolve(importer, "./link.kym"), CoreError::Import,
               "symlinks are not allowed in imports: ./link.kym");
  expect_error(loader_.resolve(importer, "./out.kym"), CoreError::Import,
               "symlinks are not allowed in imports: ./out.kym");
  expect_error(loader_.resolve(importer, "./dangling.kym"), CoreError::FileNotFound,
               "./dangling.kym");
}

// Directory links are followed, and it is the target that must lie under the root: lb reaches
// proj/b, while lo reaches outside and is refused.
TEST_F(FsResolve, FollowsLinkedDirectories) {
  link(path("proj/b"), "proj/a/lb");
  link(path("outside"), "proj/a/lo");
  const std::string importer = path("proj/a/main.kym");
  EXPECT_EQ(loader_.resolve(importer, "./lb/x.kym").value(), path("proj/b/x.kym"));
  expect_error(loader_.resolve(importer, "./lo/x.kym"), CoreError::Import,
               "import path escapes project directory: \"./lo/x.kym\"");
}

// One loader resolves the files of a directory after the directory's first
// file without walking its path again; every answer is the one a first
// resolution gives, however often and in whatever order it is asked.
TEST_F(FsResolve, ResolvesAgainAsAtFirst) {
  // The earlier kinds of outcome plus a directory named like a module. Two rounds ask each
  // question again after the loader has already seen the directory.
  link("lib.kym", "proj/a/link.kym");
  link("missing.kym", "proj/a/dangling.kym");
  link(path("proj/b"), "proj/a/lb");
  mkdir("proj/a/sub.kym");
  struct Case {
    const char* import;
    std::string key;  ///< empty when an error is expected
    CoreError::Kind kind = CoreError::Import;
    std::string message = {};
  };
  // In "./lb/../lib.kym" the ".." steps up from proj/b, giving proj/lib.kym, which does not exist.
  const std::vector<Case> cases = {
      {"./lib.kym", path("proj/a/lib.kym")},
      {"./link.kym", "", CoreError::Import, "symlinks are not allowed in imports: ./link.kym"},
      {"./dangling.kym", "", CoreError::FileNotFound, "./dangling.kym"},
      {"./nope.kym", "", CoreError::FileNotFound, "./nope.kym"},
      {"./sub.kym", path("proj/a/sub.kym")},  // a directory resolves; reading it fails
      {"./lb/x.kym", path("proj/b/x.kym")},
      {"../a/./lb/x.kym", path("proj/b/x.kym")},
      {"./lb/../lib.kym", "", CoreError::FileNotFound, "./lb/../lib.kym"},  // "..": of proj/b
      {"../../proj2/x.kym", "", CoreError::Import,
       "import path escapes project directory: \"../../proj2/x.kym\""},
  };
  const std::string importer = path("proj/a/main.kym");
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.import) + " in round " + std::to_string(round));
      const Result<std::string> key = loader_.resolve(importer, c.import);
      if (c.key.empty()) {
        expect_error(key, c.kind, c.message);
      } else {
        EXPECT_EQ(key.value(), c.key);
      }
    }
  }
}

// Error messages quote the import as written. "./.." folds to the project directory itself and is
// still reported as not found. The NUL case needs the explicit length 5, because a C string would
// end at the NUL.
TEST_F(FsResolve, ReportsMissingPathsAsWritten) {
  const std::string importer = path("proj/a/main.kym");
  expect_error(loader_.resolve(importer, "./nope.kym"), CoreError::FileNotFound, "./nope.kym");
  expect_error(loader_.resolve(importer, "./no/dir.kym"), CoreError::FileNotFound, "./no/dir.kym");
  expect_error(loader_.resolve(importer, "./.."), CoreError::FileNotFound, "./..");
  expect_error(loader_.resolve(importer, ""), CoreError::Import, "import path is empty");
  expect_error(loader_.resolve(importer, std::string_view("./a\0b", 5)), CoreError::Import,
               "import path contains null byte");
}

// An entry file is resolved with an empty importer and an absolute path. The refused link leaves
// the root unset. The next resolution folds "sub/../sub", then fixes the root by searching upward
// from the entry's directory, finding p by its .kymroot.
TEST_F(TempTree, EntryFileFixesTheRootFromItsDirectory) {
  mkdir("p/.kymroot");
  const std::string entry = write("p/sub/main.kym");
  link("main.kym", "p/sub/alias.kym");
  FsModuleLoader loader;
  expect_error(loader.resolve("", path("p/sub/alias.kym")), CoreError::Import,
               "symlinks are not allowed in imports: " + path("p/sub/alias.kym"));
  EXPECT_FALSE(loader.project_root().has_value());
  EXPECT_EQ(loader.resolve("", path("p/sub/../sub/main.kym")).value(), entry);
  EXPECT_EQ(loader.project_root(), path("p"));
  EXPECT_EQ(canonicalize_import_path(entry).value(), entry);
}

// ---- File system: the project root -------------------------------------------

TEST_F(TempTree, ProjectRootSearch) {
  // A marker beginning with "@" becomes a link to a missing path, one ending in "/" a directory,
  // and any other a regular file. Each case lives in its own subtree.
  struct Case {
    std::vector<std::string> markers;  // directories, or "@dangling" for a broken link
    std::string start;
    std::string root;
  };
  // t1 shows a marker in the start directory itself counts. With no marker at all (t6), the root
  // is the start directory.
  const std::vector<Case> cases = {
      {{"t1/.git", "t1/.kymroot"}, "t1", "t1"},
      {{"t2/.git/"}, "t2/a/b", "t2"},
      {{"t3/.git", "t3/x/y/.kymroot"}, "t3/x/y/z/w", "t3/x/y"},
      {{"t4/a/.kymroot", "t4/.git"}, "t4/a/b/c", "t4/a"},  // nearest wins
      {{"@t5/.git"}, "t5/a", "t5/a"},                      // a dangling link is no marker
      {{}, "t6/a/b", "t6/a/b"},
  };
  for (const Case& c : cases) {
    for (const std::string& marker : c.markers) {
      if (marker.starts_with('@')) {
        link(path("missing"), marker.substr(1));
      } else if (marker.ends_with('/')) {
        mkdir(marker);
      } else {
        write(marker);  // any kind of entry counts
      }
    }
    mkdir(c.start);
    FsModuleLoader loader;
    ASSERT_TRUE(loader.set_project_root(path(c.start)).has_value());
    EXPECT_EQ(loader.project_root(), path(c.root)) << c.start;
  }
}

// The marker sits at the top, and the start is 300 components below it ("d" plus 299 "/d"), past
// the limit. The search gives up and the start itself becomes the root.
TEST_F(TempTree, ProjectRootGivesUpAfterTheLevelLimit) {
  mkdir(".git");
  std::string deep = "d";
  for (int i = 0; i < 299; ++i) deep += "/d";
  mkdir(deep);
  FsModuleLoader loader;
  loader.find_project_root(path(deep));
  EXPECT_EQ(loader.project_root(), path(deep));

  // 255 levels below the marker is the last directory that still finds it.
  std::string near = "d";
  for (int i = 0; i < 254; ++i) near += "/d";
  FsModuleLoader near_loader;
  near_loader.find_project_root(path(near));
  EXPECT_EQ(near_loader.project_root(), top_);
}

// Only the first successful call sets the root; the second succeeds but leaves it at a.
TEST_F(TempTree, ProjectRootIsFixedOnce) {
  mkdir("a/.git");
  mkdir("b");
  FsModuleLoader loader;
  ASSERT_TRUE(loader.set_project_root(path("a")).has_value());
  ASSERT_TRUE(loader.set_project_root(path("b")).has_value());
  EXPECT_EQ(loader.project_root(), path("a"));
  // The base directory is still canonicalised, and can fail.
  expect_error(
      loader.set_project_root(path("none")), CoreError::Io,
      "cannot resolve base directory " + path("none") + ": No such file or directory (os error 2)");
}

TEST_F(TempTree, FailedSetProjectRootStoresNothing) {
  FsModuleLoader loader;
  EXPECT_FALSE(loader.set_project_root(path("none")).has_value());
  EXPECT_FALSE(loader.project_root().has_value());
}

// canonical_path resolves links, and its failure message wraps a different inner text than
// set_project_root's.
TEST_F(TempTree, CanonicalPathOfBaseDirectories) {
  mkdir("real");
  link(path("real"), "linked");
  FsModuleLoader loader;
  EXPECT_EQ(loader.canonical_path(path("linked")).value(), path("real"));
  EXPECT_EQ(loader.canonical_path("/").value(), "/");
  FsModuleLoader root_loader;
  // A root at "/" is accepted.
  EXPECT_TRUE(root_loader.set_project_root("/").has_value());
  expect_error(loader.canonical_path(path("none")), CoreError::Io,
               "cannot resolve path " + path("none") + ": file not found: " + path("none"));
}

// ---- File system: reading ----------------------------------------------------

class FsRead : public TempTree {
 protected:
  // The temporary directory is the root, so error messages name files relative to it, as in
  // "d/bad.kym".
  void SetUp() override {
    TempTree::SetUp();
    mkdir(".kymroot");
    ASSERT_TRUE(loader_.set_project_root(top_).has_value());
  }
  FsModuleLoader loader_;
};

TEST_F(FsRead, ReadsUtf8Text) {
  // é takes two bytes and the emoji four; an empty file reads as an empty string.
  const std::string text = "caf\xC3\xA9 \xF0\x9F\x98\x80\n";
  EXPECT_EQ(loader_.read_source(write("sub/ok.kym", text)).value(), text);
  EXPECT_EQ(loader_.read_source(write("empty.kym", "")).value(), "");
}

// A file that reports no size (as the kernel's own files do) is read to
// its end all the same.
TEST_F(FsRead, ReadsFilesThatReportNoSize) {
  // stat reports size 0 for files under /proc, so a read sized by it alone would return nothing.
  // The file also lies outside the root and is still read.
  const Result<std::string> status = loader_.read_source("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->starts_with("Name:"));
  EXPECT_NE(status->find("\nVmRSS:"), std::string::npos);
}

TEST_F(FsRead, RefusesInvalidUtf8) {
  struct Case {
    std::string bytes;
    std::string why;
  };
  // N counts the bytes of the valid start before the fault. "\xE2\x82" begins a valid three-byte
  // sequence, so the "A" after it gives 2 bytes from index 2. C0 never starts a sequence, E0 needs
  // a second byte of A0 to BF, ED one of 80 to 9F (excluding surrogates) and F4 one of 80 to 8F,
  // so each of those cases gives 1 byte. Input that ends inside a sequence gets the "incomplete"
  // form.
  const std::vector<Case> cases = {
      {"abc\xFF", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"a\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"ab\xE2\x82"
       "A",
       "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xF0\x9F\x98"
       "A",
       "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const Case& c : cases) {
    // Each case overwrites d/bad.kym with its bytes.
    expect_error(loader_.read_source(write("d/bad.kym", c.bytes)), CoreError::Io,
                 "invalid UTF-8 in d/bad.kym: " + c.why);
  }
}

// Runs of ASCII are passed over several bytes at a time; a fault after any
// length of run is still named at its own index, and valid text of every
// length around those runs is accepted.
TEST_F(FsRead, FindsFaultsAfterAsciiRunsOfEveryLength) {
  // For run 3, "aaa\xFFaaa" must be reported at index 3, and "aaa" followed by the cut sequence as
  // incomplete from index 3.
  for (std::size_t run = 0; run <= 25; ++run) {
    SCOPED_TRACE(run);
    const std::string ascii(run, 'a');
    const std::string good = ascii + "\xC3\xA9" + ascii;
    EXPECT_EQ(loader_.read_source(write("d/good.kym", good)).value(), good);
    expect_error(loader_.read_source(write("d/bad.kym", ascii + "\xFF" + ascii)), CoreError::Io,
                 "invalid UTF-8 in d/bad.kym: invalid utf-8 sequence of 1 bytes from index " +
                     std::to_string(run));
    expect_error(loader_.read_source(write("d/cut.kym", ascii + "\xE2\x82")), CoreError::Io,
                 "invalid UTF-8 in d/cut.kym: incomplete utf-8 byte sequence from index " +
                     std::to_string(run));
  }
}

// kMaxModuleBytes is 10485760 (10 × 1024 × 1024). A file of exactly that size is read whole, and
// one byte more is refused; 10485760 + 4096 gives the 10489856 named below.
TEST_F(FsRead, SizeLimit) {
  const std::string at_limit = write("big.kym", std::string(kMaxModuleBytes, 'a'));
  EXPECT_EQ(loader_.read_source(at_limit).value().size(), kMaxModuleBytes);
  const std::string over = write("big.kym", std::string(kMaxModuleBytes + 1, 'a'));
  expect_error(loader_.read_source(over), CoreError::ResourceLimit,
               "file too large (10485761 bytes, max 10485760 bytes): big.kym");
  // The size named is the file's, though only one byte past the limit is read.
  const std::string huge = write("huge.kym", std::string(kMaxModuleBytes + 4096, 'a'));
  expect_error(loader_.read_source(huge), CoreError::ResourceLimit,
               "file too large (10489856 bytes, max 10485760 bytes): huge.kym");
}

// No writer holds the pipe, so a blocking open for reading would wait; the call must return the
// error instead. A directory gives the OS text for error 21, and a missing file the text for error
// 2.
TEST_F(FsRead, RefusesWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo(path("pipe.kym").c_str(), 0600), 0);
  expect_error(loader_.read_source(path("pipe.kym")), CoreError::Io,
               "cannot read pipe.kym: not a regular file");
  mkdir("dir.kym");
  expect_error(loader_.read_source(path("dir.kym")), CoreError::Io,
               "cannot read dir.kym: Is a directory (os error 21)");
  expect_error(loader_.read_source(path("gone.kym")), CoreError::Io,
               "cannot read gone.kym: No such file or directory (os error 2)");
}

// Resolving an import opens its file, and the read of its key that follows
// goes through that opening: every kind of entry reads as a read by path
// alone does, the first time and again, and keys resolved one after another
// each read their own file.
TEST_F(FsRead, ReadsWhatResolvingFound) {
  // Resolution succeeds for every entry here; the failures come only when the key is read.
  const std::string importer = write("main.kym");
  write("a.kym", "alpha\n");
  write("b.kym", "beta\n");
  write("bad.kym", "ok\xFF");
  ASSERT_EQ(::mkfifo(path("pipe.kym").c_str(), 0600), 0);
  mkdir("dir.kym");
  struct Case {
    const char* import;
    std::string text;
    std::string error = {};  ///< set when the read fails
  };
  const std::vector<Case> cases = {
      {"./a.kym", "alpha\n"},
      {"./b.kym", "beta\n"},
      {"./pipe.kym", "", "cannot read pipe.kym: not a regular file"},
      {"./dir.kym", "", "cannot read dir.kym: Is a directory (os error 21)"},
      {"./bad.kym", "", "invalid UTF-8 in bad.kym: invalid utf-8 sequence of 1 bytes from index 2"},
  };
  // The second round reads keys that were resolved before.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.import) + " in round " + std::to_string(round));
      const std::string key = loader_.resolve(importer, c.import).value();
      const Result<std::string> read = loader_.read_source(key);
      if (c.error.empty()) {
        EXPECT_EQ(read.value(), c.text);
      } else {
        expect_error(read, CoreError::Io, c.error);
      }
    }
  }
  // Two keys are resolved in a row, then read in the opposite order: each read must give its own
  // file, not the one opened last.
  const std::string a = loader_.resolve(importer, "./a.kym").value();
  const std::string b = loader_.resolve(importer, "./b.kym").value();
  EXPECT_EQ(loader_.read_source(b).value(), "beta\n");
  EXPECT_EQ(loader_.read_source(a).value(), "alpha\n");
}

// Files of several directories, resolved in runs and alternately (a
// directory of two files in a row is kept open to open names in): each key
// reads its own file.
TEST_F(FsRead, ReadsFilesOfDirectoriesInAnyOrder) {
  // Each file holds its directory letter and name, for example "a1\n" for a/1.kym.
  const std::string importer = write("main.kym");
  for (const char* dir : {"a", "b"}) {
    for (const char* name : {"1", "2", "3"}) {
      write(std::string(dir) + "/" + name + ".kym", std::string(dir) + name + "\n");
    }
  }
  // The order switches between a and b, revisits files, and ends with "./a/./2.kym", which must
  // fold to the same key as "./a/2.kym".
  for (const char* import : {"./a/1.kym", "./a/2.kym", "./b/1.kym", "./a/3.kym", "./b/2.kym",
                             "./b/3.kym", "./a/1.kym", "./b/1.kym", "./a/./2.kym"}) {
    SCOPED_TRACE(import);
    const std::string key = loader_.resolve(importer, import).value();
    // Character 2 of "./a/1.kym" is the directory letter, and the fifth from the end is the name
    // before ".kym".
    const std::string dir(1, import[2]);
    const std::string name(1, import[std::string_view(import).size() - 5]);
    EXPECT_EQ(key, path(dir + "/" + name + ".kym"));
    EXPECT_EQ(loader_.read_source(key).value(), dir + name + "\n");
  }
}

// The text read for a key just resolved is that of the file found, though
// another file takes its name in between; a later read takes the new one.
TEST_F(FsRead, ReadsTheFileFoundThoughItsNameMoves) {
  const std::string importer = write("main.kym");
  write("c.kym", "first\n");
  write("next.kym", "second\n");
  const std::string key = loader_.resolve(importer, "./c.kym").value();
  // c.kym now names next.kym's file, after c.kym was resolved.
  fs::rename(path("next.kym"), path("c.kym"));
  // The first read goes through what resolution opened; the second, by name, finds the new file.
  EXPECT_EQ(loader_.read_source(key).value(), "first\n");
  EXPECT_EQ(loader_.read_source(key).value(), "second\n");
}

// A name that becomes a link after it was checked is never read through the
// link: a key just resolved reads the file that was opened; a key resolved
// again, which is only checked, refuses the link when it is read; and a file
// whose directory became a link, after the directory's path was made
// canonical, is refused when it is resolved.
TEST_F(FsRead, NeverReadsThroughALinkMadeAfterTheCheck) {
  const std::string importer = write("main.kym");
  write("outside/c.kym", "outside\n");
  write("c.kym", "inside\n");
  write("dir/b.kym", "inside\n");
  write("dir/c.kym", "inside\n");
  // Moves `rel` aside and puts a link to `target` in its place.
  const auto replace_by_link = [&](const std::string& rel, const std::string& target) {
    fs::rename(path(rel), path(rel + ".old"));
    link(path(target), rel);
  };
  {
    SCOPED_TRACE("resolved once");
    const std::string key = loader_.resolve(importer, "./c.kym").value();
    replace_by_link("c.kym", "outside/c.kym");
    EXPECT_EQ(loader_.read_source(key).value(), "inside\n");
  }
  {
    SCOPED_TRACE("resolved again");
    // c.kym is a link at this point. It is replaced by a fresh regular file so resolution
    // succeeds, this time as a second resolution of the same key.
    fs::remove(path("c.kym"));
    write("c.kym", "inside\n");
    const std::string key = loader_.resolve(importer, "./c.kym").value();
    replace_by_link("c.kym", "outside/c.kym");
    // Error 40 is ELOOP.
    expect_error(loader_.read_source(key), CoreError::Io,
                 "cannot read c.kym: Too many levels of symbolic links (os error 40)");
  }
  {
    SCOPED_TRACE("directory");
    // Resolving dir/b.kym makes dir's path canonical before dir is swapped for a link to outside.
    EXPECT_EQ(loader_.read_source(loader_.resolve(importer, "./dir/b.kym").value()).value(),
              "inside\n");
    replace_by_link("dir", "outside");
    expect_error(loader_.resolve(importer, "./dir/c.kym"), CoreError::Import,
                 "symlinks are not allowed in imports: ./dir/c.kym");
  }
}

// Without a root, the message still names only the final component.
TEST_F(FsRead, ShowsTheFinalNameOutsideTheRoot) {
  FsModuleLoader no_root;
  expect_error(no_root.read_source(path("gone.kym")), CoreError::Io,
               "cannot read gone.kym: No such file or directory (os error 2)");
}

// Needs a lowercase ".md" after a non-empty name; "/a.md/.." ends in "..", not in a file name.
TEST(FsModuleLoader, IsMarkdown) {
  FsModuleLoader loader;
  EXPECT_TRUE(loader.is_markdown("/a/notes.md"));
  EXPECT_TRUE(loader.is_markdown("/a/x.y.md"));
  EXPECT_FALSE(loader.is_markdown("/a/.md"));
  EXPECT_FALSE(loader.is_markdown("/a/notes.MD"));
  EXPECT_FALSE(loader.is_markdown("/a/notes.kym"));
  EXPECT_FALSE(loader.is_markdown("/a/md"));
  EXPECT_FALSE(loader.is_markdown("/a.md/.."));
}

// ---- In-memory tables --------------------------------------------------------

TEST(VirtualModuleLoader, IsMarkdownOfKeysWithoutASlash) {
  // Built with an empty table; these keys have no directory part.
  VirtualModuleLoader loader({});
  for (const auto& [key, markdown] :
       {std::pair{"n.md", true}, std::pair{"x.y.md", true}, std::pair{".md", false},
        std::pair{"md", false}, std::pair{"n.MD", false}, std::pair{"n.md.kym", false},
        std::pair{".", false}, std::pair{"..", false}, std::pair{"", false}}) {
    EXPECT_EQ(loader.is_markdown(key), markdown) << key;
  }
}

// Virtual keys are relative and "/"-separated, and ".." may climb to the top of the key space but
// no further. From a/b, two steps reach the top and a third escapes.
TEST(VirtualModuleLoader, FoldsImportPaths) {
  VirtualModuleLoader loader({});
  const std::string importer = "a/b/main.kym";
  EXPECT_EQ(loader.resolve(importer, "./c.kym").value(), "a/b/c.kym");
  EXPECT_EQ(loader.resolve(importer, "../../c.kym").value(), "c.kym");
  EXPECT_EQ(loader.resolve(importer, "./x//y/./z.kym").value(), "a/b/x/y/z.kym");
  expect_error(loader.resolve(importer, "../../../c.kym"), CoreError::Import,
               "import path escapes project directory: \"../../../c.kym\"");
  EXPECT_EQ(loader.resolve(importer, "./").value(), "a/b");  // folds to the directory
  // From main.kym the directory is empty, so "./" folds to an empty key and is refused.
  expect_error(loader.resolve("main.kym", "./"), CoreError::Import,
               "import path resolves to empty key: \"./\"");
  // The base directory's own segments are kept as written.
  EXPECT_EQ(loader.resolve_relative("x/./y", "./z.kym").value(), "x/./y/z.kym");
  // Leading and doubled slashes of the base are dropped, and ".." removes y, giving x/z.kym.
  EXPECT_EQ(loader.resolve_relative("/x//y/", "../z.kym").value(), "x/z.kym");
  EXPECT_EQ(loader.resolve_relative("", "z.kym").value(), "z.kym");
  expect_error(loader.resolve_relative("a", ""), CoreError::Import, "import path is empty");
}

// kMaxVirtualKeySegments is 256, as the message shows. at_limit is "s" plus 255 "/s", which makes
// 256 segments. The "./" prefix folds away, so that resolution still fits.
TEST(VirtualModuleLoader, SegmentLimit) {
  VirtualModuleLoader loader({});
  std::string at_limit = "s";
  for (std::size_t i = 1; i < kMaxVirtualKeySegments; ++i) at_limit += "/s";
  EXPECT_TRUE(loader.resolve_relative("", at_limit).has_value());
  EXPECT_TRUE(loader.resolve("", "./" + at_limit).has_value());
  // over has 257 segments and is refused by both calls.
  const std::string over = at_limit + "/s";
  const std::string message = "import path exceeds maximum segment count (256): \"" + over + "\"";
  expect_error(loader.resolve_relative("", over), CoreError::ResourceLimit, message);
  expect_error(loader.resolve("", over), CoreError::ResourceLimit, message);
  // ".." counts for an entry key, which is not folded.
  expect_error(loader.resolve("", "../" + at_limit), CoreError::ResourceLimit,
               "import path exceeds maximum segment count (256): \"../" + at_limit + "\"");
}

TEST(VirtualModuleLoader, EntryKeysAreTakenAsGiven) {
  // The table holds both "main.kym" and "./main.kym". The entry resolution keeps the "./", so it
  // reaches the second entry.
  VirtualModuleLoader loader({{"main.kym", "m"}, {"./main.kym", "dot"}});
  EXPECT_EQ(loader.resolve("", "./main.kym").value(), "./main.kym");
  EXPECT_EQ(loader.read_source("./main.kym").value(), "dot");
  EXPECT_EQ(loader.read_source("main.kym").value(), "m");
}

TEST(VirtualModuleLoader, ReadsTheTable) {
  // The size limit applies to table contents as it does to files. An absent key gives
  // ModuleNotFound rather than FileNotFound.
  VirtualModuleLoader loader({{"a/ok.kym", "text"},
                              {"a/big.kym", std::string(kMaxModuleBytes + 1, 'x')},
                              {"a/max.kym", std::string(kMaxModuleBytes, 'x')}});
  EXPECT_EQ(loader.read_source("a/ok.kym").value(), "text");
  EXPECT_EQ(loader.read_source("a/max.kym").value().size(), kMaxModuleBytes);
  expect_error(loader.read_source("a/big.kym"), CoreError::ResourceLimit,
               "file too large (10485761 bytes, max 10485760 bytes): a/big.kym");
  expect_error(loader.read_source("a/none.kym"), CoreError::ModuleNotFound, "a/none.kym");
  EXPECT_EQ(loader.parent_dir("a/b/c.kym"), "a/b");
  EXPECT_EQ(loader.parent_dir("c.kym"), "");
  EXPECT_TRUE(loader.is_markdown("a/n.md"));
  // Root setting is accepted and does nothing: no root is recorded, and canonical_path returns its
  // input unchanged.
  EXPECT_TRUE(loader.set_project_root("/anything").has_value());
  EXPECT_EQ(loader.canonical_path("x/../y").value(), "x/../y");
  EXPECT_FALSE(loader.project_root().has_value());
}

// ---- Module naming -----------------------------------------------------------

TEST(EnsureKymModule, NamingRule) {
  // A key is accepted if it ends in ".kym" (case-sensitive) with something before it. A ".md" key
  // is accepted only if its text opens, at its first byte, with a "---" block that closes and
  // holds type: kym.
  struct Case {
    const char* key;
    const char* source;
    bool accepted;
  };
  // Accepted .md cases: CRLF lines, a nested key, no space after the colon, and matching quotes of
  // either kind. Refused: an uppercase value, a trailing comment, a space before the colon,
  // mismatched quotes, and a block that is missing, unclosed or preceded by a space.
  const Case cases[] = {
      {"notes.kym", "", true},
      {"dir/notes.kym", "no frontmatter", true},
      {"dir\\notes.kym", "", true},
      {"a.b/notes", "", false},
      {".kym", "", false},
      {"d/.kym", "", false},
      {".x.kym", "", true},
      {".", "", false},
      {"notes.KYM", "", false},
      {"notes.txt", "", false},
      {"notes.md", "---\ntype: kym\n---\nbody", true},
      {"notes.md", "---\r\ntype: kym\r\n---\r\nbody", true},
      {"notes.md", "---\nmeta:\n    type: 'kym'\n---\n", true},
      {"notes.md", "---\ntype:kym\n---\n", true},
      {"notes.md", "---\ntype: \"kym\"\n---\n", true},
      {"notes.md", "---\ntype: KYM\n---\n", false},
      {"notes.md", "---\ntype: kym # template\n---\n", false},
      {"notes.md", "---\ntype : kym\n---\n", false},
      {"notes.md", "---\ntype: 'kym\"\n---\n", false},
      {"notes.md", "type: kym\n", false},
      {"notes.md", "---\ntype: kym\n", false},
      {"notes.md", "---\ntitle: x\n---\ntype: kym\n", false},
      {"notes.md", " ---\ntype: kym\n---\n", false},
  };
  for (const Case& c : cases) {
    const Result<void> result = ensure_kym_module(c.key, c.source);
    EXPECT_EQ(result.has_value(), c.accepted) << c.key << " / " << c.source;
    if (!result) {
      // Every refusal is NotKym, and its message is the key alone.
      EXPECT_EQ(result.error().kind, CoreError::NotKym);
      EXPECT_EQ(result.error().message, c.key);
    }
  }
}

}  // namespace
}  // namespace kym
