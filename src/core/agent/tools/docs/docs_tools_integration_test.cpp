/*
 * Runs the three document tools end to end against collections written to a temporary folder and
 * checks the JSON and the messages they return. The fixture stores three small files through the
 * vector store's commands, and two bridges over the same folder read them back, one with the
 * project collection and one without. Stored chunks and queries get their vectors from the same
 * function, so the expected matches can be worked out by hand. Messages are compared word for
 * word, so a change to a tool's text has to be made here too.
 */
#include "core/agent/tools/docs/docs_tools.h"

#include "plugins/vector-db/commands.h"
#include "plugins/vector-db/vector_db.h"
#include "utils/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qc::agent::tools::docs {
namespace {

// The store half of a turn's bridge over real collection files of the vector store, with an
// embedder that maps the words cats, dogs and birds to three axes (the embedding request to a
// model session belongs to the runtime's bridge).
class CollectionBridge final : public DocumentBridge {
 public:
  CollectionBridge(std::filesystem::path folder, std::string thread, std::optional<std::string> project)
      : m_folder(std::move(folder)), m_thread(std::move(thread)), m_project(std::move(project)) {}

  // Records each embedded text in call order, which shows the queries left after trimming, removal
  // of repeats and the cap.
  std::vector<std::string> embedded;
  std::vector<std::string> hidden;  // left out of listings, as a document removed after the search

  std::vector<DocsScope> available_scopes() const override {
    // The thread comes first, and the listing test counts on that order.
    if (m_project) return {DocsScope::Thread, DocsScope::Project};
    return {DocsScope::Thread};
  }
  tl::expected<std::vector<float>, std::string> embed_text(std::string const& text, std::stop_token) override {
    embedded.push_back(text);
    return axes(text);
  }
  // Looks for lowercase substrings: "cats purr" gives {1, 0, 0.1} and "dogs" gives {0, 1, 0.1}.
  // The 0.1 keeps the vector non-zero for texts with none of the words, such as the query "a".
  static std::vector<float> axes(std::string_view text) {
    return {text.find("cat") != std::string_view::npos ? 1.0f : 0.0f,
            text.find("dog") != std::string_view::npos ? 1.0f : 0.0f,
            text.find("bird") != std::string_view::npos ? 1.0f : 0.1f};
  }
  tl::expected<std::vector<DocsAttachment>, std::string> list_scope_documents(DocsScope scope) override {
    return with_collection<std::vector<DocsAttachment>>(scope, [&](vector_db::Connection& c) {
      return vector_db::list_collection_files(c, std::nullopt).map([&](auto const& files) {
        // The braces below fill DocsAttachment by position, so they must follow the order of its
        // fields. Hidden ids are dropped only here; searches still return their chunks.
        std::vector<DocsAttachment> out;
        for (auto const& f : files)
          if (std::find(hidden.begin(), hidden.end(), f.id) == hidden.end())
            out.push_back({f.id, f.name, f.type, f.size, f.chunk_count, scope, f.path});
        return out;
      });
    });
  }
  tl::expected<std::vector<DocsChunk>, std::string> search_scope(DocsScope scope, std::vector<float> const& query,
                                                                 std::uint64_t limit,
                                                                 std::optional<std::vector<std::string>> const& ids,
                                                                 std::string const& text) override {
    return with_collection<std::vector<DocsChunk>>(scope, [&](vector_db::Connection& c) {
      return vector_db::search_chunks(c, query, limit, 0.0f, "linear", false, ids, text).map([&](auto const& hits) {
        return chunks_of(hits, scope);
      });
    });
  }
  tl::expected<std::vector<DocsChunk>, std::string> read_scope_chunks(DocsScope scope, std::string const& file_id,
                                                                      std::int64_t first, std::int64_t last) override {
    return with_collection<std::vector<DocsChunk>>(scope, [&](vector_db::Connection& c) {
      return vector_db::get_file_chunks(c, file_id, first, last).map([&](auto const& hits) {
        return chunks_of(hits, scope);
      });
    });
  }

 private:
  // Stamps each hit with the scope it was read from, which retrieval needs for its merge key and
  // for choosing the listing that names the document.
  static std::vector<DocsChunk> chunks_of(std::vector<vector_db::SearchResult> const& hits, DocsScope scope) {
    std::vector<DocsChunk> out;
    for (auto const& h : hits) out.push_back({h.id, h.text, h.score, h.file_id, h.chunk_file_order, scope});
    return out;
  }
  // Opens the scope's collection for one call, runs the work on it and turns store errors into the
  // text the tools show. The connection stays open until the work is done, and the work returns
  // copies, so nothing points back into it.
  template <class T, class F>
  tl::expected<T, std::string> with_collection(DocsScope scope, F&& work) {
    std::optional<std::string> const name = scope == DocsScope::Thread ? std::optional(m_thread) : m_project;
    // A scope without a collection name gives an empty result and not an error; the same holds
    // below when opening succeeds but yields no collection.
    if (!name) return T{};
    auto opened = vector_db::open_collection_db(m_folder.string(), *name);
    if (!opened) return tl::make_unexpected(document_index_error_text(vector_db::display_text(opened.error())));
    if (!*opened) return T{};
    auto done = work(**opened);
    if (!done) return tl::make_unexpected(document_index_error_text(vector_db::display_text(done.error())));
    return std::move(*done);
  }

  std::filesystem::path m_folder;
  std::string m_thread;
  std::optional<std::string> m_project;
};

class DocsToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state.db_folder = dir.path();
    // The 3 equals the length of the vectors that axes() returns; the two have to change together.
    ASSERT_TRUE(vector_db::create_collection(state, "thread-1", 3));
    ASSERT_TRUE(vector_db::create_collection(state, "project-1", 3));
    // The brackets in the name exercise the citation label, which must replace them.
    cats = add("thread-1", {"/notes/cats.md", "Cats [draft]", std::nullopt, std::nullopt},
               {"cats purr", "cats sleep", "cats hunt"});
    // Has no display name, so the tools must fall back to the file name in its path; the capital D
    // tests matching without regard to case.
    dogs = add("thread-1", {"/notes/Dogs.txt", std::nullopt, std::nullopt, std::nullopt}, {"dogs bark"});
    birds = add("project-1", {"/lib/birds.pdf", "Birds", std::nullopt, std::nullopt}, {"birds sing"});
  }
  // Creates the file first, because its chunks are inserted under the id that this returns. Each
  // chunk's vector comes from its own text.
  std::string add(std::string const& collection, vector_db::FileInput file, std::vector<std::string> texts) {
    auto info = vector_db::create_file(state, collection, file);
    EXPECT_TRUE(info);
    std::vector<vector_db::MinimalChunkInput> chunks;
    for (auto const& t : texts) chunks.push_back({t, CollectionBridge::axes(t)});
    EXPECT_TRUE(vector_db::insert_chunks(state, collection, info->id, chunks));
    return info->id;
  }
  // Parses the summary as JSON, so it suits only successful outcomes short enough not to be cut.
  // On a failure the summary is printed, which shows the tool's error.
  Json result(ToolOutcome const& outcome) const {
    EXPECT_EQ(outcome.status, ToolOutcomeStatus::Ok) << outcome.summary;
    return Json::parse(outcome.summary);
  }

  // Must be declared before the bridges: members are initialised in declaration order, and both
  // bridges take their folder from it.
  utils::TempDir dir{"qc-docs"};
  vector_db::VectorDbState state;
  std::string cats, dogs, birds;
  // Built before SetUp creates the collections, which works because the bridge opens a collection
  // on each call and not in its constructor.
  CollectionBridge both{dir.path(), "thread-1", "project-1"};
  CollectionBridge thread_only{dir.path(), "thread-1", std::nullopt};
};

TEST_F(DocsToolsTest, PreludeScopesAndListing) {
  EXPECT_EQ(run_docs_tool("docs.list", Json::object(), nullptr).summary, "Document tools are not available this turn");
  EXPECT_EQ(run_docs_tool("docs.list", Json{{"scope", 3}}, &both).summary, "scope must be a string");
  // The capital T shows that scope names are case-sensitive, and that the message quotes the text
  // it was given.
  EXPECT_EQ(run_docs_tool("docs.list", Json{{"scope", "Thread"}}, &both).summary,
            "scope must be \"thread\" or \"project\", got \"Thread\"");
  EXPECT_EQ(run_docs_tool("docs.list", Json{{"scope", "project"}}, &thread_only).summary,
            "No project documents are configured for this thread; omit `scope` or use `\"thread\"`");

  ToolOutcome const listed = run_docs_tool("docs.list", Json::object(), &both);
  Json const attachments = result(listed)["attachments"];
  // Two documents from the thread and then one from the project.
  ASSERT_EQ(attachments.size(), 3u);
  EXPECT_EQ(attachments[0]["name"], "Cats [draft]");
  EXPECT_EQ(attachments[0]["chunk_count"], 3);
  EXPECT_EQ(attachments[2]["scope"], "project");
  EXPECT_FALSE(attachments[0].contains("path"));
  EXPECT_EQ(*listed.details,
            Json({{"docs", true}, {"scopes", {"thread", "project"}}, {"mode", "linear"}, {"truncated", false}}));
}

TEST_F(DocsToolsTest, ChunksByRangeAcrossScopes) {
  // The spaces around the id must be trimmed, and 0 to 99 is the widest range allowed. The thread
  // has no chunks for this id, so the answer comes from the second scope.
  Json const first = result(
      run_docs_tool("docs.chunks", Json{{"file_id", " " + birds + " "}, {"start_order", 0}, {"end_order", 99}}, &both));
  EXPECT_EQ(first["scope"], "project");
  EXPECT_EQ(first["chunks"][0]["text"], "birds sing");
  EXPECT_EQ(first["chunks"][0]["score"], nullptr);
  // The file has orders 0 to 2, so asking for 1 to 5 returns just the two that exist.
  Json const part =
      result(run_docs_tool("docs.chunks", Json{{"file_id", cats}, {"start_order", 1}, {"end_order", 5}}, &both));
  ASSERT_EQ(part["chunks"].size(), 2u);
  EXPECT_EQ(part["chunks"][1]["chunk_file_order"], 2);
  EXPECT_EQ(
      result(run_docs_tool("docs.chunks", Json{{"file_id", "nope"}, {"start_order", 0}, {"end_order", 1}}, &both)),
      Json({{"file_id", "nope"}, {"chunks", Json::array()}, {"note", "file_id not found in any collection"}}));
  struct Case {
    Json args;
    char const* summary;
  };
  // Each case breaks a single rule, so the message shows which check refused it. The last asks for
  // 101 chunks, one more than the cap.
  Case const cases[] = {
      {Json{{"file_id", "  "}, {"start_order", 0}, {"end_order", 1}}, "file_id must be a non-empty string"},
      {Json{{"file_id", "x"}, {"start_order", 0.5}, {"end_order", 1}}, "start_order must be an integer"},
      {Json{{"file_id", "x"}, {"start_order", 0}}, "end_order must be an integer"},
      {Json{{"file_id", "x"}, {"start_order", -1}, {"end_order", 1}}, "start_order must be >= 0"},
      {Json{{"file_id", "x"}, {"start_order", 5}, {"end_order", 4}}, "end_order must be >= start_order"},
      {Json{{"file_id", "x"}, {"start_order", 0}, {"end_order", 100}},
       "Chunk range is capped at 100 chunks per call; narrow the range"},
  };
  for (Case const& c : cases)
    EXPECT_EQ(run_docs_tool("docs.chunks", c.args, &both).summary, c.summary) << c.args.dump();
}

TEST_F(DocsToolsTest, RetrieveQueriesTopKAndCitations) {
  // "CATS" repeats "cats" and the blank is skipped, so the five places go to cats, dogs, a, b and
  // c. The loop then stops before "d" and 7, which is why the number causes no type error. The
  // top_k of 3.0 is accepted as 3.
  Json const answer = result(run_docs_tool(
      "docs.retrieve",
      Json{{"query", "  cats  "}, {"queries", {"CATS", "", "dogs", "a", "b", "c", "d", 7}}, {"top_k", 3.0}}, &both));
  EXPECT_EQ(answer["queries"], Json({"cats", "dogs", "a", "b", "c"}));
  EXPECT_EQ(both.embedded, (std::vector<std::string>{"cats", "dogs", "a", "b", "c"}));
  ASSERT_EQ(answer["citations"].size(), 3u);
  Json const& top = answer["citations"][0];
  EXPECT_EQ(top["source"], "Cats [draft]");
  EXPECT_TRUE(top["cite"].get<std::string>().starts_with("[Cats (draft) \xC2\xA7"));
  EXPECT_EQ(top["passage"], top["chunk_file_order"].get<int>() + 1);
  // Present because more than one query ran.
  EXPECT_TRUE(top.contains("matched"));
  // The second query's best hit is kept although the first query's hits score as high.
  bool dog_cited = false;
  for (auto const& c : answer["citations"]) dog_cited = dog_cited || c["source"] == "Dogs.txt";
  EXPECT_TRUE(dog_cited);
  EXPECT_EQ(answer["mode"], "linear");

  struct Case {
    Json top_k;
    char const* summary;
  };
  // 2.5 is not whole and a string is not converted, so both get the type message; -1 is treated as
  // 0 and shares its message.
  Case const bad[] = {{2.5, "top_k must be a positive integer"},
                      {"3", "top_k must be a positive integer"},
                      {-1, "top_k must be at least 1"},
                      {0, "top_k must be at least 1"}};
  for (Case const& c : bad)
    EXPECT_EQ(run_docs_tool("docs.retrieve", Json{{"query", "cats"}, {"top_k", c.top_k}}, &both).summary, c.summary);
  EXPECT_EQ(run_docs_tool("docs.retrieve", Json{{"queries", "cats"}}, &both).summary,
            "queries must be an array of strings");
  // Here the number is reached while places are still free, so it is an error, unlike the 7 in the
  // first call.
  EXPECT_EQ(run_docs_tool("docs.retrieve", Json{{"queries", {"ok", 1}}}, &both).summary,
            "query and queries entries must be strings");
  EXPECT_EQ(run_docs_tool("docs.retrieve", Json{{"query", " "}}, &both).summary,
            "query must be a non-empty string, or queries a non-empty array of strings");
  // The 50 is lowered to 10, still more than the five chunks stored (three, one and one), so all
  // of them come back, weak matches included.
  EXPECT_EQ(result(run_docs_tool("docs.retrieve", Json{{"query", "cats"}, {"top_k", 50}}, &both))["citations"].size(),
            5u);
}

TEST_F(DocsToolsTest, RetrieveFileReferencesNotesAndRemovedDocuments) {
  // "dogs.TXT" is no id and the document has no display name, so it matches through the file name
  // in the path. The other reference is reported, and the search is limited to the one document
  // found.
  Json const by_name =
      result(run_docs_tool("docs.retrieve", Json{{"query", "dogs"}, {"file_ids", {"dogs.TXT", "missing.doc"}}}, &both));
  ASSERT_EQ(by_name["citations"].size(), 1u);
  EXPECT_EQ(by_name["citations"][0]["file_id"], dogs);
  EXPECT_EQ(by_name["note"], "file_ids [\"missing.doc\"] matched no attached document and were ignored.");
  // "passages" is the document's whole chunk count, not the number of passages cited.
  EXPECT_EQ(by_name["sources"][0], Json({{"file_id", dogs},
                                         {"name", "Dogs.txt"},
                                         {"path", "/notes/Dogs.txt"},
                                         {"passages", 1},
                                         {"scope", "thread"}}));

  // Nothing resolves, so the search runs without a filter and still finds the project's document.
  Json const none = result(run_docs_tool("docs.retrieve", Json{{"query", "birds"}, {"file_ids", {"zzz"}}}, &both));
  EXPECT_EQ(none["note"],
            "file_ids [\"zzz\"] matched no attached document, so every document was searched. Pass file ids or "
            "file names from docs.list to narrow the search.");
  EXPECT_EQ(none["citations"][0]["scope"], "project");
  // A blank file reference is an error, whereas a blank entry in queries is skipped.
  EXPECT_EQ(run_docs_tool("docs.retrieve", Json{{"query", "x"}, {"file_ids", {" "}}}, &both).summary,
            "file_ids entries must be non-empty strings");

  // A document that left the listing while its chunks still answer the search.
  both.hidden = {birds};
  // Restricted to the project, whose collection holds a single chunk, hence the one citation
  // expected.
  Json const removed = result(run_docs_tool("docs.retrieve", Json{{"query", "birds"}, {"scope", "project"}}, &both));
  ASSERT_EQ(removed["citations"].size(), 1u);
  EXPECT_EQ(removed["citations"][0]["source"], "removed document");
  EXPECT_EQ(removed["citations"][0]["removed"], true);
  // A removed document is cited but has no listing entry to describe, so it adds no source.
  EXPECT_EQ(removed["sources"], Json::array());
}

}  // namespace
}  // namespace qc::agent::tools::docs
