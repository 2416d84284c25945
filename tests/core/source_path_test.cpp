// Display names: relative to the root inside it, a safe final component
// outside it, never an absolute path.
#include "core/source_path.h"

#include <gtest/gtest.h>

#include "core/loader.h"

namespace kym {
namespace {

struct DisplayCase {
  const char* path;
  std::optional<std::string_view> root;
  std::optional<std::string_view> dir;
  const char* expected;
};

class DisplaySourcePath : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(DisplaySourcePath, Shows) {
  const DisplayCase& c = GetParam();
  EXPECT_EQ(display_source_path(c.path, c.dir, c.root), c.expected)
      << "path " << c.path << " root " << c.root.value_or("(none)") << " dir "
      << c.dir.value_or("(none)");
}

constexpr std::nullopt_t kNone = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Table, DisplaySourcePath,
    ::testing::Values(
        // Bracketed names stay; a lone '<' is a path.
        DisplayCase{"<source>", "/p", kNone, "<source>"},
        DisplayCase{"<source", kNone, kNone, "<source"},
        // Inside and outside the root; folding before the inside test.
        DisplayCase{"/p/a/b.kym", "/p", kNone, "a/b.kym"}, DisplayCase{"/p", "/p", kNone, "."},
        DisplayCase{"/q/x.kym", "/p", kNone, "x.kym"},
        DisplayCase{"/p/../q/x.kym", "/p", kNone, "x.kym"},
        DisplayCase{"/pp/x.kym", "/p", kNone, "x.kym"},  // components, not prefixes
        DisplayCase{"/p/a/b.kym", "/p/", kNone, "a/b.kym"},
        // Without a root.
        DisplayCase{"dir/./x.kym", kNone, kNone, "dir/x.kym"},
        DisplayCase{"a/../b.kym", kNone, kNone, "b.kym"},
        DisplayCase{"../x.kym", kNone, kNone, "x.kym"},
        DisplayCase{"/abs/x.kym", kNone, kNone, "x.kym"}, DisplayCase{".", kNone, kNone, "source"},
        DisplayCase{"a/..", kNone, kNone, "source"}, DisplayCase{"", kNone, kNone, "source"},
        DisplayCase{"/", kNone, kNone, "source"},
        // A root that cleans to nothing.
        DisplayCase{"/abs/x.kym", "", kNone, "x.kym"}, DisplayCase{"a/x.kym", "", kNone, "x.kym"},
        // Backslashes, drive letters, verbatim prefixes.
        DisplayCase{"C:\\work\\x.kym", kNone, kNone, "x.kym"},
        DisplayCase{"C:\\work\\x.kym", "/p", kNone, "x.kym"},
        DisplayCase{"\\\\?\\UNC\\srv\\share\\x.kym", kNone, kNone, "srv/share/x.kym"},
        DisplayCase{"\\\\?\\C:\\w\\x.kym", kNone, kNone, "x.kym"},
        DisplayCase{"/p\\a\\b.kym", "/p", kNone, "a/b.kym"},
        // Never a drive-like or URL-like component.
        DisplayCase{"/abs/C:", kNone, kNone, "source"}, DisplayCase{"/abs/x:/y", kNone, kNone, "y"},
        DisplayCase{"/p/a:", "/p", kNone, "source"},
        // Relative keys against a root.
        DisplayCase{"a/x.kym", "/p", kNone, "a/x.kym"},
        DisplayCase{"../../x.kym", "/p", kNone, "x.kym"},
        DisplayCase{"../x.kym", "/p/sub", kNone, "x.kym"},  // at the root's parent: outside
        // A display directory inside the root.
        DisplayCase{"/p/a/x.kym", "/p", "/p/b", "../a/x.kym"},
        DisplayCase{"/p/a/x.kym", "/p", "/p/a", "x.kym"}, DisplayCase{"/p/a", "/p", "/p/a", "."},
        DisplayCase{"/p/a/x.kym", "/p", "/q", "a/x.kym"},  // outside the root: ignored
        DisplayCase{"x.kym", "/p", "/p/d", "x.kym"},       // relative keys resolve on it
        DisplayCase{"../x.kym", "/p", "/p/d", "../x.kym"},
        // Plain paths just inside a plain root take a shorter way than
        // the general folding, and must agree with it; so must the paths
        // beside that case.
        DisplayCase{"/x.kym", "/", kNone, "x.kym"}, DisplayCase{"/", "/", kNone, "."},
        DisplayCase{"/p/q/r/s.kym", "/p/q", kNone, "r/s.kym"},
        DisplayCase{"/p/a/./b.kym", "/p", kNone, "a/b.kym"},
        DisplayCase{"/p/a/../b.kym", "/p", kNone, "b.kym"},
        DisplayCase{"/p//a.kym", "/p", kNone, "a.kym"},
        DisplayCase{"/p/a.kym/", "/p", kNone, "a.kym"},
        DisplayCase{"/p/./a.kym", "/p/.", kNone, "a.kym"},
        DisplayCase{"/p/..", "/p", kNone, "source"}, DisplayCase{"/p/a/..", "/p", kNone, "."},
        DisplayCase{"/p/C:x", "/p", kNone, "source"}, DisplayCase{"/p/a:/b", "/p", kNone, "b"}));

TEST(SafeFileName, SkipsParentSegments) {
  EXPECT_EQ(safe_file_name({"x", "y.kym"}), "y.kym");
  EXPECT_EQ(safe_file_name({"y.kym", "..", ".."}), "y.kym");
  EXPECT_EQ(safe_file_name({".."}), "source");
  EXPECT_EQ(safe_file_name({}), "source");
  EXPECT_EQ(safe_file_name({"d:"}), "source");
}

TEST(DisplayNameForKey, UsesTheLoadersRoot) {
  VirtualModuleLoader loader({});
  EXPECT_EQ(display_name_for_key("a/b.kym", loader), "a/b.kym");
  EXPECT_EQ(display_name_for_key("/abs/b.kym", loader), "b.kym");
}

}  // namespace
}  // namespace kym
