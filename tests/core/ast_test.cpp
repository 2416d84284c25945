// The compact storage of the syntax tree: texts in place and on the heap,
// lists made in place, kinds stored in place or boxed, and bodies that the
// copies of a node share. Run under the sanitizers, these also check that
// nothing is freed twice or leaked.
#include "core/ast.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/parser.h"

namespace kym {
namespace {

TEST(AstText, HoldsAnyTextInPlaceOrOnTheHeap) {
  // Seven bytes fit in place, eight do not; both behave alike.
  for (const std::string& text :
       {std::string(), std::string("a"), std::string("seven!!"), std::string("eight!!!"),
        std::string(1000, 'x'), std::string("nul\0byte", 8)}) {
    const AstText made(text);
    EXPECT_EQ(made.view(), text);
    EXPECT_EQ(made.size(), text.size());
    EXPECT_EQ(made.empty(), text.empty());

    AstText copy = made;
    EXPECT_EQ(copy, text);
    if (text.size() > 7) {
      EXPECT_NE(copy.data(), made.data()) << "a copy owns its own bytes";
    }

    AstText moved = std::move(copy);
    EXPECT_EQ(moved, text);
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from text is empty

    AstText assigned("other text on the heap");
    assigned = moved;
    EXPECT_EQ(assigned, text);
    assigned = std::move(moved);
    EXPECT_EQ(assigned, text);
    const AstText& same = assigned;
    assigned = same;  // assigning a text to itself keeps it
    EXPECT_EQ(assigned, text);
  }
  EXPECT_EQ("ab" + AstText("cd") + "ef", "abcdef");
  EXPECT_LT(AstText("abc"), std::string_view("abd"));
}

TEST(AstText, BorrowedTextsViewTheirSource) {
  const std::string source =
      std::string("nul\0byte", 8) + " and a longer run of text" + std::string(1000, 'x');
  for (const std::size_t length :
       {std::size_t{0}, std::size_t{7}, std::size_t{8}, std::size_t{33}, source.size()}) {
    const std::string_view text = std::string_view(source).substr(0, length);
    const AstText borrowed = AstText::borrowed(text);
    EXPECT_EQ(borrowed.view(), text);
    EXPECT_EQ(borrowed.size(), length);
    EXPECT_EQ(borrowed, AstText(text));
    // Longer than the in-place room: the source's own bytes, and so are a copy's.
    const AstText copy = borrowed;
    EXPECT_EQ(copy, text);
    if (length > 7) {
      EXPECT_EQ(borrowed.data(), source.data());
      EXPECT_EQ(copy.data(), source.data());
    }
    AstText assigned("other text on the heap");
    assigned = copy;
    EXPECT_EQ(assigned.view(), text);
    AstText moved = std::move(assigned);
    EXPECT_EQ(moved.view(), text);
    EXPECT_TRUE(assigned.empty());  // NOLINT: a moved-from text is empty
  }
}

TEST(AstText, BorrowedTextsOfEveryLengthKeepTheirBytesThroughCopies) {
  // Around the longest text whose place and length fit in the text itself,
  // and far past it.
  const std::string source(70000, 'q');
  for (const std::size_t length : {std::size_t{16382}, std::size_t{16383}, std::size_t{16384},
                                   std::size_t{16385}, source.size()}) {
    const std::string_view text = std::string_view(source).substr(1, length - 1);
    const AstText borrowed = AstText::borrowed(text);
    AstText copy = borrowed;
    AstText assigned;
    assigned = copy;
    const AstText moved = std::move(copy);
    for (const AstText* each :
         std::initializer_list<const AstText*>{&borrowed, &assigned, &moved}) {
      EXPECT_EQ(each->size(), text.size()) << length;
      EXPECT_EQ(each->data(), text.data()) << length;
      EXPECT_EQ(each->view(), text) << length;
    }
    // An owned copy of a borrowed text holds its own bytes.
    const AstText owned{std::string_view(borrowed)};
    EXPECT_NE(owned.data(), text.data()) << length;
    EXPECT_EQ(owned, borrowed) << length;
  }
}

TEST(AstText, ParsedTextNodesPointIntoTheSource) {
  const std::string source = "A line of prose long enough to leave the node.\n{{ x }} and after\n";
  auto parsed = parse_source(source, "<t>");
  ASSERT_TRUE(parsed.has_value());
  const Node::Text* first = parsed->body.front().as<Node::Text>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->text, "A line of prose long enough to leave the node.\n");
  EXPECT_EQ(first->text.data(), source.data());
}

TEST(AstArray, KeepsExactlyWhatItWasMadeWith) {
  const AstArray<AstText> listed{"a", "longer than seven", "c"};
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1], "longer than seven");
  EXPECT_EQ(listed.back(), "c");

  const AstArray<AstText> copy = listed;
  EXPECT_TRUE(copy == listed);
  EXPECT_NE(copy[1].data(), listed[1].data());

  // A builder may be given more room than it fills, or none at all.
  AstArray<AstText>::Builder builder(4);
  builder.emplace("x");
  builder.emplace(std::string(20, 'y'));
  const AstArray<AstText> built = std::move(builder).finish();
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built[1], std::string(20, 'y'));
  EXPECT_TRUE(AstArray<AstText>::Builder(3).finish().empty());
  {
    AstArray<AstText>::Builder abandoned(2);
    abandoned.emplace(std::string(30, 'z'));  // freed with the builder
  }

  std::vector<AstText> items{"p", std::string(10, 'q')};
  const AstArray<AstText> taken(std::move(items));
  EXPECT_EQ(taken[1], std::string(10, 'q'));
  EXPECT_TRUE(AstArray<AstText>().empty());
}

TEST(KindVariant, CopiesMovesAndDestroysEveryKind) {
  // Inline and boxed kinds, nested lists: every copy is deep and equal.
  const auto call = [] {
    return Expr{Expr::Call{"f", ArgList{Arg{Arg::Variable{"a_long_name"}},
                                        Arg{Arg::Call{"g", ArgList{Arg{Arg::String{"text here"}}}}},
                                        Arg{Arg::DotPath{"r", AstArray<AstText>{"x", "y"}}}}}};
  };
  std::vector<Node> nodes;
  nodes.emplace_back(Node::Text{"some text of the template", 0});
  nodes.emplace_back(Node::Interpolation{call(), 3, 9});
  nodes.emplace_back(Node::EscapedBrace{7});
  nodes.emplace_back(Node::If{Condition{Condition::And{AstArray<Condition>{
                                  Condition{Condition::Truthy{Expr{Expr::Variable{"a"}}}},
                                  Condition{Condition::Eq{call(), Expr{Expr::Number{-0.0}}}}}}},
                              NodeList{Node::Text{"then", 1}},
                              {},
                              NodeList{},
                              5,
                              11,
                              20});
  nodes.emplace_back(Node::Include{"module", 30});

  const std::vector<Node> copy = nodes;
  EXPECT_TRUE(nodes_eq(copy, nodes));
  ASSERT_EQ(copy.size(), nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(copy[i].kind(), nodes[i].kind());
    EXPECT_EQ(copy[i].offset(), nodes[i].offset());
  }
  EXPECT_NE(copy[3].as<Node::If>(), nodes[3].as<Node::If>()) << "a boxed kind is copied deeply";

  std::vector<Node> moved = std::move(nodes);
  EXPECT_TRUE(nodes_eq(copy, moved));
  Node reassigned = Node::EscapedBrace{0};
  reassigned = moved[1];
  EXPECT_TRUE(expr_eq(reassigned.as<Node::Interpolation>()->expr, call()));
  reassigned = std::move(moved[3]);
  EXPECT_EQ(reassigned.kind(), Node::Kind::If);
  EXPECT_EQ(reassigned.as<Node::Text>(), nullptr);
  EXPECT_EQ(reassigned.offset(), 11u);
}

TEST(SharedBody, CopiesOfADefineShareItsBody) {
  const Node define = Node::Define{"f", {}, NodeList{Node::Text{"body text", 4}}, 0, 20};
  const Node copy = define;
  const NodeList& original = define.as<Node::Define>()->body;
  const NodeList& shared = copy.as<Node::Define>()->body;
  EXPECT_EQ(&original, &shared);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].as<Node::Text>()->text, "body text");
  EXPECT_TRUE(SharedBody().empty());
}

TEST(BlockBody, BodiesOfOneMakerOutliveItAndEachOther) {
  const auto add = [](BlockBodies& bodies, std::initializer_list<const char*> texts) {
    for (const char* text : texts) bodies.nodes().push_back(Node::Text{text, 0});
    return bodies.make();
  };
  std::vector<BlockBody> made;
  {
    // Room for two bodies of three nodes: the third body begins a group of
    // its own, and a body of no nodes is empty.
    BlockBodies bodies(2, 3);
    made.push_back(add(bodies, {"a1", "a2"}));
    made.push_back(add(bodies, {"b1"}));
    made.push_back(add(bodies, {"c1", "c2", "c3", "c4"}));
    made.push_back(add(bodies, {}));
  }
  EXPECT_TRUE(made[3].empty());
  EXPECT_EQ(made[3].size(), 0u);
  const BlockBody copy = made[1];
  EXPECT_EQ(copy.begin(), made[1].begin());
  made.erase(made.begin(), made.begin() + 2);  // both bodies of the first group
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0].as<Node::Text>()->text, "b1");
  ASSERT_EQ(made[0].size(), 4u);
  EXPECT_EQ(made[0][3].as<Node::Text>()->text, "c4");

  const BlockBody own(NodeList{Node::Text{"own", 0}});
  BlockBody moved = own;
  BlockBody& same = moved;
  moved = std::move(same);  // a body moved onto itself stays
  EXPECT_TRUE(nodes_eq(own, moved));
  EXPECT_TRUE(BlockBody().empty());

  // A parse's @block bodies are made so; a copy of its document keeps them.
  NodeList kept;
  {
    auto document = parse_source("@block a:\nA\n@end\n@block b:\nB\n@if x:\n@end\n@end\n", "t.kym");
    ASSERT_TRUE(document.has_value());
    kept = document->body;
  }
  ASSERT_EQ(kept.size(), 2u);
  const BlockBody& b = kept[1].as<Node::Block>()->body;
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].as<Node::Text>()->text, "B\n");
  EXPECT_EQ(b[1].kind(), Node::Kind::If);
}

}  // namespace
}  // namespace kym
