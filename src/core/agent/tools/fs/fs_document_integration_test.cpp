#include "core/agent/tools/fs/fs_test_support.h"

#include "core/agent/tools/tool_args.h"

namespace qc::agent::tools {
namespace {

// The document parser is the dispatcher builder's; here a reader that records the type it was
// asked for and answers the file's bytes, or refuses a type as the parser does.
class FsDocumentTest : public testing::FsToolTest {
 protected:
  ToolOutcome read(Json args) {
    DocumentTextReader const reader = [this](std::filesystem::path const& path,
                                             std::string_view type) -> tl::expected<std::string, std::string> {
      // Recorded before the refusal, so a refused type also lands in `types`.
      types.emplace_back(type);
      if (type == "bin") return tl::make_unexpected(std::string("Unsupported file type: bin"));
      return testing::read_bytes(path);
    };
    return run_fs_tool({"os.fs.read_document", std::move(args)}, context, &reader);
  }
  std::vector<std::string> types;
};

TEST_F(FsDocumentTest, BudgetAndDetails) {
  std::string wide;
  // Each "é" takes two bytes in UTF-8, so the text is 10 characters but 20 bytes. A budget of 10
  // keeps it whole, and a budget of 9 keeps 18 bytes, which shows that characters are counted.
  for (int i = 0; i < 10; ++i) wide += "é";
  testing::write_bytes(at("wide.txt"), wide);
  auto const whole = read({{"path", "wide.txt"}, {"maxChars", 10}});
  EXPECT_EQ(whole.summary, wide);
  EXPECT_EQ(whole.details, (Json{{"path", at("wide.txt").string()}, {"originalChars", 10}, {"truncated", false}}));
  auto const cut = read({{"path", "wide.txt"}, {"maxChars", 9}});
  EXPECT_EQ(cut.summary, wide.substr(0, 18) + "\n[truncated]");
  EXPECT_EQ(cut.details, (Json{{"path", at("wide.txt").string()}, {"originalChars", 10}, {"truncated", true}}));
  std::string const long_text(60000, 'a');
  testing::write_bytes(at("long.md"), long_text);
  // The 12 extra bytes are the line feed and "[truncated]". A request for 100000 is held to 50000,
  // and 0 gives 16000 in place of an empty text.
  EXPECT_EQ(read({{"path", "long.md"}, {"maxChars", 100000}}).summary.size(), 50000u + 12u);
  EXPECT_EQ(read({{"path", "long.md"}, {"maxChars", 0}}).summary.size(), 16000u + 12u);
}

TEST_F(FsDocumentTest, TheTypeIsTheLowerCasedExtension) {
  for (char const* name : {"REPORT.PDF", "Makefile", ".gitignore", "a.tar.GZ"}) testing::write_bytes(at(name), "x");
  for (char const* name : {"REPORT.PDF", "Makefile", ".gitignore", "a.tar.GZ"})
    EXPECT_EQ(read({{"path", name}}).status, ToolOutcomeStatus::Ok) << name;
  // Just the last extension counts, without its dot; a name with none and a name that merely
  // begins with a dot both give an empty type.
  EXPECT_EQ(types, (std::vector<std::string>{"pdf", "", "", "gz"}));
  testing::write_bytes(at("x.bin"), "x");
  EXPECT_EQ(read({{"path", "x.bin"}}), error_outcome(at("x.bin").string() + ": Unsupported file type: bin"));
  EXPECT_EQ(read(Json::object()), error_outcome("Missing non-empty string argument `path`"));
  // Without a parser the tool says so.
  EXPECT_EQ(run_fs_tool({"os.fs.read_document", {{"path", "x.bin"}}}, context),
            error_outcome("No document parser is available"));
}

}  // namespace
}  // namespace qc::agent::tools
