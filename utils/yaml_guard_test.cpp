#include "utils/yaml_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace qc::utils {
namespace {

TEST(YamlGuardTest, DeepNestingIsFoundWithoutParsing) {
  EXPECT_TRUE(yaml_nesting_too_deep(std::string(100000, '[')));
  std::string dashes;
  for (int i = 0; i < 5000; ++i) dashes += "- ";
  EXPECT_TRUE(yaml_nesting_too_deep(dashes + "x\n"));
  // Brackets inside quotes and comments do not count.
  EXPECT_FALSE(yaml_nesting_too_deep("a: \"[[[[[[[[\"\nb: [[1], {c: [2]}]\n# [[[[[[[\n"));
  EXPECT_EQ(yaml_parser_hazard(std::string(100000, '{')), "the document is nested too deeply");
}

TEST(YamlGuardTest, ATextOnWhichTheParserMakesNoProgressIsRefused) {
  // Each of these made yaml-cpp 0.7 loop without end: a "," outside every flow collection reaches
  // the place of a document's root.
  struct Case {
    std::string text;
    std::string_view where;
  };
  Case const cases[] = {{",", "line 1 column 1"},
                        {", 2bj  {c", "line 1 column 1"},
                        {"# c\n---\n, b", "line 3 column 1"},
                        {"a\n...\n&x !t , [1]", "line 3 column 7"},
                        {"--- ,", "line 1 column 5"},
                        {"[1] , 2", "line 1 column 5"},
                        {"{a: 1}, b", "line 1 column 7"},
                        {"\"a\" ,", "line 1 column 5"},
                        {"- [a]\n, b", "line 2 column 1"},
                        {"  - a\n ,b", "line 2 column 2"},
                        {std::string("\0,", 2), "line 1 column 1"},
                        {"!,.5n", "line 1 column 2"},
                        {"{id:\"a},,#", "line 1 column 8"},
                        {"&tb--,---x", "line 1 column 6"}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(yaml_parser_hazard(c.text), "no YAML node can start at " + std::string(c.where));
  }
  // Valid texts, and invalid ones that the parser itself refuses (their callers report its error).
  for (std::string const text :
       {"a, b", "a\n, [1]", "x ,[1]", "[1, 2]", "", "# only\n", "key: a ,b", "k: v\n  ,x", "a: |\n  , x\nb: 2\n",
        "---\na: 1\n---\nb: 2\n...\n", "a: 1\n,", "a: [1, 2\n", "- a\n- ,b"})
    EXPECT_EQ(yaml_parser_hazard(text), std::nullopt) << text;
}

}  // namespace
}  // namespace qc::utils
