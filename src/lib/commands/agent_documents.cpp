/*
 * Lets an agent turn read the indexed documents of its thread and project collections, and gives
 * it the clipboard and notifications. Listing, searching and reading all pass through
 * with_collection(), which picks the collection for the scope, opens it, runs the given work and
 * turns database errors into text. Embedding takes another path, through the model sessions and
 * the turn's HTTP engine, and yields the kind of vector that search_scope() takes as its query.
 */
#include "lib/commands/agent_documents.h"

#include "core/agent/tools/docs/session_embedder.h"
#include "core/system/system_commands.h"
#include "plugins/vector-db/vector_db.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qc::lib {

namespace {

namespace docs = agent::tools::docs;

// Keeps its own copies of the folder and collection names, so the rag request may go away after
// construction. No connection is kept between calls; each one opens the collection again.
class CollectionBridge final : public docs::DocumentBridge {
 public:
  CollectionBridge(std::filesystem::path folder, agent::runtime::AgentRagRequest const& rag,
                   std::shared_ptr<sessions::CoreSessionRegistry const> sessions, http::Engine& engine)
      : m_folder(std::move(folder)),
        m_thread(rag.thread_collection),
        m_project(rag.project_collection),
        m_sessions(std::move(sessions)),
        m_engine(engine) {}

  // The thread scope is listed even when its collection file does not exist yet; the project scope
  // only when the request named a project collection.
  std::vector<agent::tools::DocsScope> available_scopes() const override {
    if (m_project) return {agent::tools::DocsScope::Thread, agent::tools::DocsScope::Project};
    return {agent::tools::DocsScope::Thread};
  }

  tl::expected<std::vector<float>, std::string> embed_text(std::string const& text, std::stop_token cancel) override {
    // Used when no session registry was given: embed_with_session() takes a reference, so it gets
    // this empty registry in place of a null pointer.
    static sessions::CoreSessionRegistry const none;
    return docs::embed_with_session(m_sessions ? *m_sessions : none, m_engine, text, std::move(cancel));
  }

  tl::expected<std::vector<docs::DocsAttachment>, std::string> list_scope_documents(
      agent::tools::DocsScope scope) override {
    return with_collection<std::vector<docs::DocsAttachment>>(scope, [&](vector_db::Connection& c) {
      // map() runs only on success; an error passes through unchanged and with_collection() words
      // it.
      return vector_db::list_collection_files(c, std::nullopt).map([&](auto const& files) {
        std::vector<docs::DocsAttachment> out;
        // The values are matched by position, so their order must follow the fields of
        // DocsAttachment. The scope comes from the caller, not from the database.
        for (auto const& f : files) out.push_back({f.id, f.name, f.type, f.size, f.chunk_count, scope, f.path});
        return out;
      });
    });
  }

  tl::expected<std::vector<docs::DocsChunk>, std::string> search_scope(
      agent::tools::DocsScope scope, std::vector<float> const& query, std::uint64_t limit,
      std::optional<std::vector<std::string>> const& file_ids, std::string const& query_text) override {
    // Always the linear scan with no similarity floor: the agent never uses the ANN index.
    return with_collection<std::vector<docs::DocsChunk>>(scope, [&](vector_db::Connection& c) {
      return vector_db::search_chunks(c, query, limit, 0.0f, "linear", false, file_ids, query_text)
          .map([&](auto const& hits) { return chunks_of(hits, scope); });
    });
  }

  tl::expected<std::vector<docs::DocsChunk>, std::string> read_scope_chunks(agent::tools::DocsScope scope,
                                                                            std::string const& file_id,
                                                                            std::int64_t first,
                                                                            std::int64_t last) override {
    return with_collection<std::vector<docs::DocsChunk>>(scope, [&](vector_db::Connection& c) {
      // The bounds go to the database call as given; nothing is clamped or swapped here.
      return vector_db::get_file_chunks(c, file_id, first, last).map([&](auto const& hits) {
        return chunks_of(hits, scope);
      });
    });
  }

 private:
  // Shared by search and read. Keeps the order of the hits and marks each chunk with its scope, so
  // that thread and project results can be told apart once combined.
  static std::vector<docs::DocsChunk> chunks_of(std::vector<vector_db::SearchResult> const& hits,
                                                agent::tools::DocsScope scope) {
    std::vector<docs::DocsChunk> out;
    for (auto const& h : hits) out.push_back({h.id, h.text, h.score, h.file_id, h.chunk_file_order, scope});
    return out;
  }

  // A scope without a collection, or whose collection file does not exist yet, holds nothing.
  template <class T, class F>
  tl::expected<T, std::string> with_collection(agent::tools::DocsScope scope, F&& work) {
    // Any scope other than Thread falls to the project name. For a Project call on a request
    // without a project collection, `name` is empty and the next line returns an empty list
    // without opening a file.
    std::optional<std::string> const name =
        scope == agent::tools::DocsScope::Thread ? std::optional(m_thread) : m_project;
    if (!name) return T{};
    auto opened = vector_db::open_collection_db(m_folder.string(), *name);
    if (!opened) return tl::make_unexpected(docs::document_index_error_text(vector_db::display_text(opened.error())));
    // Opening has three outcomes: an error, handled above; success with nothing inside, meaning
    // there is no collection file yet; and a usable connection. Only the first is reported as a
    // failure.
    if (!*opened) return T{};
    auto done = work(**opened);
    if (!done) return tl::make_unexpected(docs::document_index_error_text(vector_db::display_text(done.error())));
    // The result is moved out while the connection is still open; `opened` closes it on return, so
    // the work must return data that does not point into the connection.
    return std::move(*done);
  }

  std::filesystem::path m_folder;
  std::string m_thread;
  std::optional<std::string> m_project;
  // May be null; embed_text() covers that case.
  std::shared_ptr<sessions::CoreSessionRegistry const> m_sessions;
  http::Engine& m_engine;  // the turn's; outlives the bridge
};

}  // namespace

// `rag` is read only during construction, while `engine` is kept by reference and must outlive the
// returned bridge.
std::shared_ptr<docs::DocumentBridge> make_collection_bridge(
    std::filesystem::path db_folder, agent::runtime::AgentRagRequest const& rag,
    std::shared_ptr<sessions::CoreSessionRegistry const> sessions, http::Engine& engine) {
  return std::make_shared<CollectionBridge>(std::move(db_folder), rag, std::move(sessions), engine);
}

// Both callbacks capture by reference, so the app and the environment must outlive the returned
// services.
std::shared_ptr<agent::tools::desktop::DesktopToolServices const> make_desktop_services(
    shell::App& app, platform::Environment const& environment) {
  auto services = std::make_shared<agent::tools::desktop::DesktopToolServices>();
  services->write_clipboard = [&environment](std::string text) { return system::copy_to_clipboard(text, environment); };
  services->show_notification = [&app](std::string_view title,
                                       std::string_view body) -> tl::expected<void, std::string> {
    // Asked for on each call, so a notifier set after this object was built is used. Without one
    // the tool gets an error text instead of a silent success.
    shell::Notifier* notifier = app.notifier();
    if (notifier == nullptr) return tl::make_unexpected(std::string("this session has no notification service"));
    return notifier->notify(title, body);
  };
  return services;
}

}  // namespace qc::lib
