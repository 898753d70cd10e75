// qc-embed: generates the embedded front-end table from a built front end.
//
//   qc-embed --dist <folder> --symbol <name> --out <folder>
//
// writes <out>/<name>.S (the file bytes, linked in with .incbin), <out>/<name>.cpp (the file map in
// perfect-hash slot order, the displacements, the script hashes and the per-document map) and
// <out>/embedded/<name>.h (the accessor). Output files are only rewritten when they change.

#include "core/app_context/asset_table.h"
#include "core/app_context/perfect_hash.h"
#include "utils/digest.h"
#include "utils/file.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using qc::app_context::build_perfect_hash;
using qc::app_context::phf_slot;
using qc::app_context::PhfPlan;

namespace {

// The bytes serve for the recorded length and the hashes only; the assembly pulls the file in
// again through its source path, so the file must stay the same until that is assembled.
struct File {
  std::string key;  // URL path, "/" first
  fs::path source;  // absolute
  std::string bytes;
};

[[noreturn]] void fail(std::string const& message) {
  std::fprintf(stderr, "qc-embed: %s\n", message.c_str());
  std::exit(1);
}

std::string read_all(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The error from creating the folder is dropped because a missing folder shows up as a failed
// write below.
void write_if_changed(fs::path const& p, std::string const& text) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (fs::exists(p) && read_all(p) == text) {
    // Touch it, so the build sees the output as newer than its inputs.
    fs::last_write_time(p, fs::file_time_type::clock::now(), ec);
    return;
  }
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) fail("cannot write " + p.string());
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// ASCII only, whatever the locale, and the length never changes; inline_scripts relies on that to
// use offsets from the lowered text in the original.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool is_script(std::string const& key) {
  std::string const k = lower(key);
  return k.ends_with(".js") || k.ends_with(".mjs");
}

// Gives the quoted form a Content-Security-Policy source list takes. The hash must cover the exact
// bytes the browser sees, so callers pass text with its case and whitespace untouched.
std::string sha256_source(std::string_view bytes) {
  auto const d = qc::utils::sha256(bytes);
  return "'sha256-" + qc::utils::base64_encode(std::string_view(reinterpret_cast<char const*>(d.data()), d.size())) +
         "'";
}

// The contents of the document's inline <script> elements (those without a src attribute).
std::vector<std::string> inline_scripts(std::string const& html) {
  std::vector<std::string> out;
  std::string const low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    std::size_t const tag_end = low.find('>', pos);
    // An unfinished tag or a missing close tag ends the scan; the scripts found before it are
    // kept.
    if (tag_end == std::string::npos) break;
    std::string const tag = low.substr(pos, tag_end - pos);
    std::size_t const close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    // The whitespace before src matters: a tag with only data-src= still counts as inline.
    bool const has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                         tag.find("\nsrc=") != std::string::npos;
    // Cut from the original, not the lowered copy, or the hash would be wrong. For
    // "<script>a()</script>" tag_end is 7 and close is 11, so 3 characters from offset 8 give
    // "a()".
    if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    // 8 is the length of "</script". Going on from there means that a "<script" inside the
    // script's own text is not taken for a new tag.
    pos = close + 8;
  }
  return out;
}

// A C++ string literal of arbitrary bytes.
std::string literal(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up reach the octal branch as positive values: 0xC3
  // becomes \303.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      // An octal escape ends after three digits at the latest, so a digit that follows stays
      // separate: a newline and then "1" become \0121. A hex escape would swallow it.
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

// Escapes the two characters that would end or alter the quoted operand of .incbin.
std::string asm_path(fs::path const& p) {
  std::string out;
  for (char c : p.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Ends the program when no plan can be built, so callers use the result unchecked. slot_of[i]
// belongs to keys[i], which ties the plan to the order of the keys passed in.
PhfPlan plan_for(std::vector<std::string> const& keys, std::optional<std::uint64_t> preferred = {}) {
  auto plan = build_perfect_hash(keys, preferred);
  if (!plan) fail(plan.error());
  // The lookup rule must find every key on its own slot.
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (phf_slot(plan->key, plan->displacements, keys.size(), keys[i]) != plan->slot_of[i])
      fail("the perfect hash does not reproduce the slot of " + keys[i]);
  return std::move(*plan);
}

// Keeps the plan's own order, the one plan_for has checked with phf_slot.
std::string displacements_code(std::string const& name, PhfPlan const& plan) {
  std::string out = "constexpr Displacement " + name + "[] = {\n";
  for (auto const& d : plan.displacements)
    out += "    {" + std::to_string(d.d1) + "u, " + std::to_string(d.d2) + "u},\n";
  return out + "};\n";
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dist, out;
  std::string symbol;
  // Options are read in pairs, so a closing "--out" without its value is not read, and the check
  // below answers with the usage text if out is still empty.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string const a = argv[i];
    if (a == "--dist")
      dist = argv[i + 1];
    else if (a == "--symbol")
      symbol = argv[i + 1];
    else if (a == "--out")
      out = argv[i + 1];
    else
      fail("unknown option " + a);
  }
  if (dist.empty() || symbol.empty() || out.empty())
    fail("usage: qc-embed --dist <folder> --symbol <name> --out <folder>");
  std::error_code ec;
  // The paths end up in .incbin lines, and the assembler may run in another working folder, so
  // they have to be absolute.
  dist = fs::absolute(dist, ec);
  if (!fs::is_directory(dist)) fail("not a folder: " + dist.string());

  std::vector<File> files;
  for (auto it = fs::recursive_directory_iterator(dist, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) fail("cannot list " + dist.string() + ": " + ec.message());
    if (!it->is_regular_file()) continue;
    fs::path const rel = fs::relative(it->path(), dist);
    File f;
    // generic_string puts "/" between folders on every platform, so js/app.js below dist gets the
    // key "/js/app.js".
    f.key = "/" + rel.generic_string();
    f.source = it->path();
    f.bytes = read_all(it->path());
    files.push_back(std::move(f));
  }
  // Directory iteration has no fixed order. Sorting keeps the label numbers and the generated text
  // the same from run to run, which write_if_changed needs to recognise unchanged output.
  std::sort(files.begin(), files.end(), [](File const& a, File const& b) { return a.key < b.key; });
  if (files.empty()) fail("no files in " + dist.string());

  std::vector<std::string> keys;
  for (auto const& f : files) keys.push_back(f.key);
  PhfPlan const plan = plan_for(keys);
  // The inverse of slot_of: with slot_of {2, 0, 1}, at_slot becomes {1, 2, 0}. It needs each slot
  // from 0 to n-1 to be taken exactly once.
  std::vector<std::size_t> at_slot(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) at_slot[plan.slot_of[i]] = i;

  // Script hashes, ordered by the paths compared after upper-casing.
  std::vector<File const*> scripts;
  // These point into files, which must not grow or be reordered from here on.
  for (auto const& f : files)
    if (is_script(f.key)) scripts.push_back(&f);
  // Upper-casing differs from lower-casing for characters between the two letter ranges: "/ab.js"
  // sorts before "/a_.js" here, since "B" is below "_" while "b" is above it. Paths that differ
  // only in case keep their key order.
  std::stable_sort(scripts.begin(), scripts.end(),
                   [](File const* a, File const* b) { return upper(a->key) < upper(b->key); });

  // The per-document map: every HTML file and the hashes of its inline scripts.
  std::vector<std::pair<std::string, std::vector<std::string>>> docs;
  for (auto const& f : files)
    if (qc::app_context::is_html_path(f.key)) {
      std::vector<std::string> hashes;
      // A document without inline scripts still gets an entry, with an empty list.
      for (auto const& s : inline_scripts(f.bytes)) hashes.push_back(sha256_source(s));
      docs.emplace_back(f.key, std::move(hashes));
    }
  std::vector<std::string> doc_keys;
  for (auto const& d : docs) doc_keys.push_back(d.first);

  // The symbol becomes part of assembler labels, C++ identifiers and file names, so it has to be
  // usable as an identifier.
  std::string const prefix = "qc_embed_" + symbol + "_";

  // The bytes.
  std::string s = "/* Generated by qc-embed from " + dist.string() + ". */\n";
  s += "  .section .rodata.qc_embed_" + symbol + ",\"a\",@progbits\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Labels are numbered by position in the sorted list, not by slot; the extern declarations
    // below count the same way.
    std::string const name = prefix + std::to_string(i);
    s += "  .balign 16\n  .globl " + name + "\n  .type " + name + ", @object\n" + name + ":\n";
    s += "  .incbin \"" + asm_path(files[i].source) + "\"\n";
    s += "  .size " + name + ", . - " + name + "\n";
  }
  // Marks the object as not needing an executable stack; without this note a linker may assume
  // that hand-written assembly does.
  s += "  .section .note.GNU-stack,\"\",@progbits\n";

  // The tables.
  std::string c = "// Generated by qc-embed from " + dist.string() + ".\n";
  c += "#include \"embedded/" + symbol + ".h\"\n\n";
  // C linkage keeps the names unmangled, so they match the labels in the assembly.
  c += "extern \"C\" {\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    c += "extern unsigned char const " + prefix + std::to_string(i) + "[];\n";
  c += "}\n\nnamespace {\n\nusing namespace qc::app_context;\n\n";
  c += "// In slot order.\nconstexpr FileEntry kFiles[] = {\n";
  for (std::size_t slot = 0; slot < files.size(); ++slot) {
    // The row's place is the slot, while its label carries the sorted index: with at_slot {1, 2,
    // 0} the first row refers to label 1.
    std::size_t const i = at_slot[slot];
    c += "    {" + literal(files[i].key) + ", " + std::to_string(files[i].key.size()) + "u, " + prefix +
         std::to_string(i) + ", " + std::to_string(files[i].bytes.size()) + "u},\n";
  }
  c += "};\n" + displacements_code("kFileDisplacements", plan);
  // C++ has no zero-length arrays, so the table is left out when there are no scripts and the set
  // below gets {} in its place.
  if (!scripts.empty()) {
    c += "constexpr ScriptHash kScripts[] = {\n";
    for (File const* f : scripts)
      c += "    {\"script\", " + literal(sha256_source(f->bytes)) + "},  // " + f->key + "\n";
    c += "};\n";
  }
  // Stays unused when there are no HTML files; the document map is then written empty, with the
  // file map's key.
  PhfPlan doc_plan;
  if (!docs.empty()) {
    // Both maps share the file map's key when it suits the documents too.
    doc_plan = plan_for(doc_keys, plan.key);
    std::vector<std::size_t> doc_at(docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) doc_at[doc_plan.slot_of[i]] = i;
    // These arrays come before kDocs because its rows name them. They are numbered by document
    // index, and a document without hashes gets no array but nullptr and a count of 0.
    for (std::size_t i = 0; i < docs.size(); ++i)
      if (!docs[i].second.empty()) {
        c += "constexpr std::string_view kDoc" + std::to_string(i) + "[] = {";
        for (auto const& h : docs[i].second) c += literal(h) + ", ";
        c += "};\n";
      }
    c += "constexpr DocumentEntry kDocs[] = {\n";
    for (std::size_t slot = 0; slot < docs.size(); ++slot) {
      std::size_t const i = doc_at[slot];
      bool const any = !docs[i].second.empty();
      c += "    {" + literal(docs[i].first) + ", " + std::to_string(docs[i].first.size()) + "u, " +
           (any ? "kDoc" + std::to_string(i) : std::string("nullptr")) + ", " + std::to_string(docs[i].second.size()) +
           "u},\n";
    }
    c += "};\n" + displacements_code("kDocDisplacements", doc_plan);
  }
  c += "\n}  // namespace\n\nnamespace qc::embedded {\n\n";
  c += "app_context::AssetSet const& " + symbol + "() {\n  static constexpr app_context::AssetSet kSet{\n";
  // The initialiser is positional: file map, script hashes, document map, in the order AssetSet
  // declares them.
  c += "      {" + std::to_string(plan.key) + "ull, kFileDisplacements, kFiles},\n";
  c += scripts.empty() ? "      {},\n" : "      kScripts,\n";
  c += docs.empty() ? "      {" + std::to_string(plan.key) + "ull, {}, {}},\n"
                    : "      {" + std::to_string(doc_plan.key) + "ull, kDocDisplacements, kDocs},\n";
  c += "  };\n  return kSet;\n}\n\n}  // namespace qc::embedded\n";

  std::string h = "// Generated by qc-embed.\n#pragma once\n\n#include \"core/app_context/asset_table.h\"\n\n";
  h += "namespace qc::embedded {\n\n// The files of " + dist.filename().string() + " (" + std::to_string(files.size()) +
       " files, " + std::to_string(scripts.size()) + " scripts).\n";
  h += "[[nodiscard]] app_context::AssetSet const& " + symbol + "();\n\n}  // namespace qc::embedded\n";

  // All three texts are complete before the first is written, so a failed check above leaves the
  // earlier outputs as they were.
  write_if_changed(out / (symbol + ".S"), s);
  write_if_changed(out / (symbol + ".cpp"), c);
  write_if_changed(out / "embedded" / (symbol + ".h"), h);
  return 0;
}
