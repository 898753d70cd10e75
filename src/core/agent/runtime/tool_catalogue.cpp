/*
 * Holds the fixed table of built-in tools and answers two questions about a tool name: which row
 * describes it, and how many characters its result may have. The rows are built by row() from
 * string literals and from the example arrays above the table, so nothing is allocated and nothing
 * changes at run time. find_tool_spec() hands out pointers into the table, and load_agent_skills()
 * copies the names out of it to decide which required tools are available. Adding a tool means
 * adding a row and keeping the table size in step.
 */
#include "core/agent/runtime/tool_catalogue.h"

namespace qc::agent::runtime {

namespace {

// The example arrays are named constants with static lifetime because row() takes them as a span,
// which only points at the strings. A temporary array passed in its place would leave the row
// dangling. Each string is one complete JSON argument object, written raw to avoid escaping the
// quotes.
constexpr std::array<std::string_view, 1> kWebSearchExamples{R"({"query":"how to read a file line by line in rust"})"};
// The first call shows the required argument alone, the second adds both optional ones. The key
// spelling has to follow the signature in the "os.web.fetch" row, since nothing in this code
// compares the two.
constexpr std::array<std::string_view, 2> kWebFetchExamples{
    R"({"url":"https://example.com/blog/article"})",
    R"({"url":"https://docs.example.com/guide","extractMode":"text","maxChars":20000})"};
// Shows the two ways to ask: a single "query" with a limit on the hits, and a "queries" list with
// one short query per fact, as the description of "docs.retrieve" advises. Both keys are optional
// in the signature, so the examples are what shows them used separately.
constexpr std::array<std::string_view, 2> kDocsRetrieveExamples{
    R"({"query":"payment terms","top_k":3})", R"({"queries":["probe timeout UTC time","MiniLM vector dimension"]})"};
// The optional "language" is left out, so the example is the smallest call that fits the
// signature.
constexpr std::array<std::string_view, 1> kTranscribeExamples{R"({"path":"/path/to/recording.mp3"})"};
// Gives no "mode", which by the tool's description means the transcript is returned, not frames.
constexpr std::array<std::string_view, 1> kYoutubeExamples{R"({"url":"https://www.youtube.com/watch?v=dQw4w9WgXcQ"})"};
// "paths" is a list even for a single image, and "prompt" is required; the example shows both.
constexpr std::array<std::string_view, 1> kVisionExamples{
    R"({"paths":["/path/to/image.png"],"prompt":"Describe the visible UI and any text."})"};

// Takes the signature before the description, while ToolSpec is filled with the description first.
// Both are string views, so swapped arguments would still compile and only show up as wrong text.
// The defaults describe the common row: not loadable and without examples. A row with examples
// must therefore spell out the flag in front of them, as "os.web.search" does with `false`.
constexpr ToolSpec row(std::string_view name, std::string_view signature, std::string_view description,
                       bool loadable = false, std::span<std::string_view const> examples = {}) {
  // Positional initialisation depends on the member order of ToolSpec; a reordered struct would
  // need this line changed as well.
  return ToolSpec{name, description, signature, examples, loadable};
}

// Names the flag so that a row ending in kLoadable can be read without looking up the parameter
// list of row(). Rows without it take the default, which is false.
constexpr bool kLoadable = true;

}  // namespace

// The size comes from kToolCatalogueSize: one row too many does not compile, while one too few
// leaves an empty row at the end, whose name would match an empty lookup. The initialisers are
// constant expressions, so the table is ready before dynamic initialisation in other files runs.
// Names must stay unique, as lookups stop at the first match. The flag has an effect on sessions:
// the tests expect "os.proc.spawn", which is loadable, to be accepted as a loaded tool and
// "os.fs.read", which is not, to be refused.
std::array<ToolSpec, kToolCatalogueSize> const kToolCatalogue{{
    row("tool.view", "{ name: string }",
        "Load the full descriptor and args schema for a rare tool into the variable prompt tail."),
    row("skill.view", "{ name: string }", "Load one enabled skill's full SKILL.md body into the variable prompt tail."),
    row("skill.run_script", "{ skill: string, script: string, args?: string[], timeout_ms?: number }",
        "Run an exact bundled script filename declared under the skill's scripts= catalog entry; never a shell "
        "command. Always approval-gated."),
    row("os.shell.run", "{ cmd: string, args?: string[], cwd?: string, timeoutMs?: number }",
        "Run a shell command. Direct-exec by default; routes through a subshell when the command needs shell "
        "interpretation. Approval-gated. Prefer a dedicated fs/git tool when one exists."),
    row("os.fs.read", "{ path: string, offset?: number, limit?: number }",
        "Read a UTF-8 text file using an optional byte offset and byte limit."),
    row("os.fs.write", R"({ path: string, content: string, mode?: "replace" | "append" })",
        "Write or append text to a file, creating parent directories. Empty content is valid and creates or "
        "truncates a file. Approval-gated."),
    row("os.fs.mkdir", "{ path: string, recursive?: boolean }",
        "Create an empty directory without adding placeholder files. Parent directories are created by default. "
        "Approval-gated."),
    row("os.fs.trash", "{ paths: string[] } // 1..500 exact paths",
        "Move exact files/directories to the OS trash (recoverable). First find exact matches with "
        "os.fs.list/os.fs.glob and pass those paths. Never replace matched children with their parent directory "
        "or use shell deletion as fallback. Approval-gated."),
    row("os.fs.list", "{ path?: string }", "List one directory non-recursively, sorted by entry type and name."),
    row("os.fs.glob", "{ pattern: string, cwd?: string }", "Find files by glob pattern (e.g. src/**/*.ts). Read-only."),
    row("os.fs.grep", "{ pattern: string, path?: string }",
        "Recursively search UTF-8 text files with a regex, respecting standard ignore files and skipping symlink "
        "traversal. Returns path:line:text matches, skips binary/non-UTF-8/oversized (>1 MiB) files during "
        "directory searches, and caps output at 16K characters. Read-only."),
    row("os.fs.edit", "{ path: string, oldString: string, newString: string, replaceAll?: boolean }",
        "Replace a string in a UTF-8 text file (old -> new, must be unique unless replaceAll). Approval-gated."),
    row("os.fs.read_document", "{ path: string, maxChars?: number }",
        "Extract bounded plain text from PDF, DOCX, XLS/XLSX/ODS, PPTX, CSV, HTML, Markdown, source-code, and "
        "text files. Scanned PDFs require OCR and are unsupported. Read-only."),
    row("os.fs.archive.list", "{ path: string }",
        "List entries in a zip, tar, tar.gz, or tgz archive without extracting. Read-only.", kLoadable),
    row("os.fs.archive.read_entry", "{ path: string, entry: string }",
        "Read a single entry from an archive as text. Read-only.", kLoadable),
    row("os.fs.archive.extract", "{ path: string, destination: string, overwrite?: boolean }",
        "Safely extract a zip, tar, tar.gz, or tgz archive with traversal, special-entry, and expanded-size "
        "guards. Existing outputs are rejected unless overwrite=true. Approval-gated.",
        kLoadable),
    row("os.fs.hash", R"({ path: string, algorithm?: "md5" | "sha1" | "sha256" | "sha512" })",
        "Compute a streaming md5/sha1/sha256/sha512 digest of a file. Read-only.", kLoadable),
    row("os.fs.diff", "{ pathA: string, pathB: string }",
        "Create a bounded unified diff between two UTF-8 text files. Binary, non-UTF-8, and oversized (>1 MiB) "
        "files are rejected. Read-only.",
        kLoadable),
    row("os.fs.patch", "{ patch: string, apply?: boolean }",
        "Validate or apply a multi-file unified diff to UTF-8 text files. Validation is the default; apply=true "
        "validates every file before writing and rolls back completed writes on failure. Binary, non-UTF-8, and "
        "oversized (>1 MiB) files are rejected. Approval-gated.",
        kLoadable),
    row("os.git.status", "{ cwd?: string }", "Show working-tree status (porcelain, parsed). Read-only."),
    row("os.git.log", "{ cwd?: string, maxCount?: number, path?: string }", "Show recent commits (parsed). Read-only."),
    row("os.git.diff", "{ cwd?: string, staged?: boolean, revision?: string, path?: string }",
        "Show a diff (working tree, staged, or between revisions). Read-only."),
    row("os.git.show", "{ cwd?: string, revision: string }", "Show a commit or object. Read-only.", kLoadable),
    row("os.git.blame", "{ cwd?: string, path: string }", "Show line-by-line authorship for a file. Read-only.",
        kLoadable),
    row("os.git.branch", "{ cwd?: string }", "List branches. Read-only.", kLoadable),
    row("os.proc.list", "{ filter?: string, maxEntries?: number }",
        "List running processes sorted by pid. Optional filter matches the process name. Read-only."),
    row("os.proc.kill", R"({ pid: number, signal?: "SIGTERM" | "SIGKILL" | "SIGINT" | "SIGHUP" })",
        "Terminate one positive process id. Approval-gated. SIGKILL is forceful; other supported signals request "
        "graceful termination where the platform permits."),
    row("os.code.symbols", "{ path: string }",
        "List the definitions declared in one source file with their line numbers. Faster and more precise than "
        "reading the whole file when you only need its shape. Supports .rs, .ts, .tsx, .js, .jsx, .py. "
        "Read-only."),
    row("os.code.find",
        R"({ name: string, kind?: "class" | "struct" | "enum" | "trait" | "interface" | "method" | "function" | "macro" | "type" | "module" | "constant", limit?: number })",
        "Find where a symbol is defined across the workspace, by exact name. Prefer this over os.fs.grep when "
        "looking for a definition. Falls back to case-insensitive partial matches and says so when it does. "
        "Read-only."),
    row("os.code.refs", "{ name: string, path?: string, limit?: number }",
        "Find identifier occurrences of a name, skipping comments and string literals. This is not resolved "
        "reference lookup: same-named symbols from unrelated modules are included, so verify before editing. "
        "Read-only."),
    row("os.proc.spawn", "{ cmd: string, args?: string[], cwd?: string, cols?: number, rows?: number }",
        "Start a long-running or interactive command in a terminal and return its procId. Use this instead of "
        "os.shell.run when the command does not finish on its own (dev servers, watchers) or when it will prompt "
        "for input. Read its output with os.proc.read. Approval-gated.",
        kLoadable),
    row("os.proc.read", "{ procId: string, since?: number, maxChars?: number }",
        "Read new output from a process started with os.proc.spawn, and its exit status once it finishes. Each "
        "call returns only what arrived since the previous one; pass `since` to re-read from an earlier point. "
        "Read-only.",
        kLoadable),
    row("os.proc.write", "{ procId: string, data: string }",
        "Send text to the stdin of a process started with os.proc.spawn. Include a trailing newline to submit a "
        "line. Approval-gated.",
        kLoadable),
    row("os.proc.stop", R"({ procId: string, signal?: "SIGTERM" | "SIGKILL" | "SIGINT" | "SIGHUP" })",
        "Signal a process started with os.proc.spawn. Its final output stays readable afterwards. Approval-gated.",
        kLoadable),
    row("os.http.request",
        "{ url: string, method?: string, headers?: Record<string, string>, body?: string, timeoutMs?: number }",
        "Make a bounded HTTP request to a public http/https URL. Blocks private/local addresses but does not use "
        "a host allowlist. Approval-gated. Use for raw API/JSON or non-GET; for reading a web page use "
        "os.web.fetch."),
    row("os.web.search", "{ query: string, maxResults?: number }",
        "Search the web through keyless hosted Exa, which returns structured titles, URLs, and extracted "
        "highlights. Automatically falls back to DuckDuckGo when Exa is unavailable. Read-only.",
        false, kWebSearchExamples),
    row("os.web.fetch", R"({ url: string, extractMode?: "markdown" | "text", maxChars?: number })",
        "Read a web page as bounded markdown/text through keyless hosted Exa, including pages that reject simple "
        "HTTP clients. Automatically falls back to the existing SSRF-guarded direct GET/extractor. Read-only; for "
        "raw API/JSON or POST, use os.http.request.",
        false, kWebFetchExamples),
    row("docs.list", R"({ scope?: "thread" | "project" })",
        "List the indexed documents attached to this thread or its project (id, name, chunk_count, scope). "
        "Read-only."),
    row("docs.retrieve",
        R"({ query?: string, queries?: string[], top_k?: number, file_ids?: string[], scope?: "thread" | "project" })",
        "Retrieve the most relevant passages from the indexed documents. Pass search queries, never raw document "
        "content; when the question asks for several facts, pass one short query per fact in queries. Cite a "
        "passage by copying its cite label (like [FINDINGS.md §13]) exactly; never cite ids. file_ids takes ids "
        "or file names from docs.list; omit it and scope to search everything. Read-only.",
        false, kDocsRetrieveExamples),
    row("docs.chunks", R"({ file_id: string, start_order: number, end_order: number, scope?: "thread" | "project" })",
        "Read a contiguous range of chunks from one indexed document by file_id, in order (inclusive, "
        "0-indexed). Use after docs.retrieve to expand context around a citation. Read-only."),
    row("os.media.transcribe", "{ path: string, language?: string }",
        "Transcribe a local audio file (mp3, wav, m4a, ...) to text with a local whisper CLI. Fails with an "
        "install hint when no whisper CLI is on PATH. Read-only.",
        false, kTranscribeExamples),
    row("os.media.youtube", R"({ url: string, mode?: "transcript" | "frames", maxFrames?: number })",
        R"(Read a YouTube video: mode "transcript" (default) returns its English subtitles via yt-dlp; mode "frames" samples up to 16 frames as images to inspect with vision.describe. Fails with an install hint when yt-dlp/ffmpeg are missing. Read-only.)",
        false, kYoutubeExamples),
    row("vision.describe", "{ paths: string[], prompt: string }",
        "Describe up to four local images with the active vision-capable model. Read-only; supports PNG, JPEG, "
        "GIF, and WebP.",
        false, kVisionExamples),
    row("os.clipboard.read", "{}", "Read the system clipboard as text.", kLoadable),
    row("os.clipboard.write", "{ text: string }", "Replace the system clipboard text.", kLoadable),
    row("os.notify", "{ title: string, body?: string }", "Deliver a desktop notification.", kLoadable),
    row("reply", "{ text: string }",
        "Final natural-language answer; ends the macro-turn. Never use to announce a pending action; keep text "
        "short (no huge dumps). If the task requires an exact answer format or marker, `text` must be ONLY that "
        "bare value or marker line — no preamble or commentary."),
    row("finish", "{ summary: string }", "End the session with a final summary; only if the user asked to end."),
}};

// Scans the table from the front and compares whole names with regard to case, so "os.fs" finds
// nothing although several rows begin with it. The returned pointer refers to the table itself: it
// stays valid while the program runs and must not be freed. A linear search is enough for a table
// of this size.
ToolSpec const* find_tool_spec(std::string_view name) {
  for (ToolSpec const& spec : kToolCatalogue)
    if (spec.name == name) return &spec;
  // Callers must check for null: names outside the table, such as those of "mcp." tools, end up
  // here.
  return nullptr;
}

// Works for names that are not in the table as well, which get the general cap, so it needs no
// lookup beforehand. The result is a count of characters, and text in multi-byte UTF-8 can take
// more bytes than that.
std::size_t tool_result_char_cap(std::string_view name) {
  // The match is exact, so "os.fs.read_document" gets the general cap despite its similar name.
  // The session tests show the difference: 16,000 characters are accepted from "os.fs.read", while
  // 4,801 from "os.fs.write" are too many.
  return name == "os.fs.read" ? kReadToolResultCharCap : kToolResultCharCap;
}

}  // namespace qc::agent::runtime
