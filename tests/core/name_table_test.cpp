// The name tables: lookups by name before and past the index, names of
// every length, replacement, copies, clearing and growth.
#include "core/name_table.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/function_table.h"
#include "core/scope.h"

namespace kym {
namespace {

// An index over a list its owner keeps, as the block names and the binding
// index use it, filled each way it can be: one name at a time, with room
// reserved first, or all at once after the list was filled.
TEST(NameIndex, FindsThePlaceOfEveryNameInItsList) {
  enum class Fill { Added, Reserved, Reindexed };
  for (const Fill fill : {Fill::Added, Fill::Reserved, Fill::Reindexed}) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{3}, kListedNames, kListedNames + 1,
                                    std::size_t{40}, std::size_t{3000}}) {
      SCOPED_TRACE(count);
      std::vector<std::string> names;
      NameIndex index;
      const auto name_at = [&](std::size_t at) { return std::string_view(names[at]); };
      if (fill == Fill::Reserved) index.reserve(count, 0, name_at);
      for (std::size_t i = 0; i < count; ++i) {
        names.push_back("n" + std::to_string(i));
        if (fill != Fill::Reindexed) index.added(names.size(), name_at);
      }
      if (fill == Fill::Reindexed) index.reindex(count, name_at);
      const auto place_of = [&](const NameIndex& in, std::string_view name) {
        return in.find(name, names.size(), [&](std::size_t at) { return names[at] == name; });
      };
      const NameIndex copy = index;
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(place_of(index, names[i]), i);
        EXPECT_EQ(place_of(copy, names[i]), i);
      }
      EXPECT_EQ(place_of(index, "n"), count);
      EXPECT_EQ(place_of(index, "n" + std::to_string(count)), count);
      index.clear();
      names.assign({"a", "b"});
      EXPECT_EQ(place_of(index, "b"), 1u);
      EXPECT_EQ(place_of(index, "n0"), 2u);
    }
  }
}

// A frame's table is cleared and refilled for each item of a loop: the
// index it keeps must forget the names it had and take the new ones.
TEST(NameTable, ClearedAndRefilledFindsOnlyTheNewNames) {
  NameTable<int> table{{"b", 1}, {"a", 2}, {"b", 3}};
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("b"), 1);  // of repeated names the first is kept
  for (const int count : {3, 9, 100, 9, 3}) {
    SCOPED_TRACE(count);
    table.clear();
    EXPECT_EQ(table.find("b"), table.end());
    for (int i = 0; i < count; ++i) table.insert_or_assign("v" + std::to_string(count + i), i);
    ASSERT_EQ(table.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
      EXPECT_EQ(*table.find_value("v" + std::to_string(count + i)), i);
    EXPECT_FALSE(table.contains("v" + std::to_string(2 * count)));
  }
}

SharedFunction make_function() { return std::make_shared<const FunctionDef>(); }

// Names short enough to be kept in place and long enough to need a block,
// and names that differ only in their last byte or in their length, from a
// table small enough to be searched one by one to one far past its index's
// first size.
TEST(FunctionTable, FindsEveryNameItHoldsAndNoOther) {
  for (const std::size_t count : {3u, 8u, 9u, 40u, 2000u}) {
    SCOPED_TRACE(count);
    FunctionTable table;
    std::vector<std::string> names;
    std::vector<SharedFunction> functions;
    for (std::size_t i = 0; i < count; ++i) {
      names.push_back(std::string(i % 13 + 1, 'f') + std::to_string(i));
      functions.push_back(make_function());
      EXPECT_TRUE(table.emplace(names.back(), functions.back()).second);
    }
    ASSERT_EQ(table.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      const auto found = table.find(names[i]);
      ASSERT_NE(found, table.end()) << names[i];
      EXPECT_EQ(found->first, names[i]);
      EXPECT_EQ(found->second.get(), functions[i].get());
      EXPECT_EQ(table.at(names[i]).get(), functions[i].get());
      EXPECT_FALSE(table.contains(names[i] + "x"));
      EXPECT_FALSE(table.contains(names[i].substr(0, names[i].size() - 1) + "#"));
    }
    EXPECT_FALSE(table.contains(""));
    EXPECT_THROW(table.at("absent"), std::out_of_range);
    std::size_t position = 0;
    for (const auto& [name, function] : table) {  // in the order added
      EXPECT_EQ(name, names[position]);
      EXPECT_EQ(function.get(), functions[position].get());
      ++position;
    }
  }
}

// `emplace` keeps the function a name has, `insert_or_assign` replaces it;
// a copy finds the same records and grows on its own.
TEST(FunctionTable, ReplacesOnlyWhenAskedAndCopiesIndependently) {
  FunctionTable table;
  table.reserve(100);
  const SharedFunction first = make_function();
  const SharedFunction second = make_function();
  for (int i = 0; i < 50; ++i) table.emplace("g" + std::to_string(i), first);
  EXPECT_FALSE(table.emplace("g7", second).second);
  EXPECT_EQ(table.at("g7").get(), first.get());
  EXPECT_FALSE(table.insert_or_assign("g7", second).second);
  EXPECT_EQ(table.at("g7").get(), second.get());
  EXPECT_TRUE(table.insert_or_assign("h", second).second);
  EXPECT_EQ(table.size(), 51u);

  FunctionTable copy = table;
  for (int i = 50; i < 500; ++i) copy.emplace("g" + std::to_string(i), second);
  EXPECT_EQ(copy.size(), 501u);
  EXPECT_EQ(table.size(), 51u);
  EXPECT_EQ(copy.at("g7").get(), second.get());
  EXPECT_EQ(copy.at("g3").get(), first.get());
  EXPECT_TRUE(copy.contains("g499"));
  EXPECT_FALSE(table.contains("g499"));
  const FunctionTable moved = std::move(copy);
  EXPECT_EQ(moved.at("h").get(), second.get());
  EXPECT_TRUE(moved.contains("g250"));
}

}  // namespace
}  // namespace kym
