/*
 * Classifies a shell command from its text alone as refused, possibly mutating, or neither. The
 * entry point trims and lower-cases the text once, and the word lists and comparisons rely on
 * that. The stages then run in a fixed order, and the first with a verdict decides: Windows rules,
 * catastrophic POSIX commands, wrapped or substituted commands, mutating words, disguised program
 * names, redirections. Text found inside a wrapper goes back through the same stages with a depth
 * count. No state is kept between calls, but many helpers return views into their input, which
 * must outlive them.
 */
#include "core/agent/shell_guard/shell_guard.h"

#include "utils/text.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace qc::agent::shell_guard {

namespace {

// Compared with the result of command_basename on lower-cased text, so entries must be lower case,
// without a path or an .exe ending. "sudo" is also a command prefix, which is how a command behind
// it still counts as mutating.
constexpr std::array<std::string_view, 20> kPosixMutatingWords{
    "rm",   "rmdir", "mv",  "cp",   "chmod",     "chown",     "kill",     "pkill",  "killall",    "curl",
    "wget", "ssh",   "scp", "sudo", "launchctl", "systemctl", "shutdown", "reboot", "powershell", "pwsh"};

// These words are tested on every platform and before the POSIX ones, so "mkdir x" or "rmdir x"
// gets the Windows reason even in a POSIX shell.
constexpr std::array<std::string_view, 26> kWindowsMutatingWords{
    "del",    "erase", "rd",    "rmdir",    "copy",    "xcopy",    "robocopy", "move",     "ren",
    "rename", "mkdir", "md",    "mklink",   "attrib",  "takeown",  "icacls",   "taskkill", "sc",
    "reg",    "net",   "netsh", "shutdown", "bcdedit", "reagentc", "dism",     "cipher"};

// Whole-word forms, matched after quotes are trimmed, slashes turned to backslashes and letters
// lower-cased. The trailing star is still present at that point, which is why the root forms
// appear both with and without it. A plain "/" normalizes to the single backslash entry.
constexpr std::array<std::string_view, 10> kProtectedWindowsForms{"%systemroot%",
                                                                  "%windir%",
                                                                  "%systemdrive%\\",
                                                                  "%systemdrive%\\*",
                                                                  "$env:systemroot",
                                                                  "$env:windir",
                                                                  "$env:systemdrive\\",
                                                                  "$env:systemdrive\\*",
                                                                  "\\",
                                                                  "\\*"};

// Shells whose "-c" switch runs the text that follows it.
constexpr std::array<std::string_view, 6> kWrappingShells{"sh", "bash", "dash", "zsh", "ksh", "ash"};

template <std::size_t N>
bool contains(std::array<std::string_view, N> const& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

// Strips each end on its own, so a quote without a partner goes too. That matters because
// segments_of can cut a quoted text in two and leave one quote behind.
std::string_view trim_quotes(std::string_view text) {
  while (!text.empty() && is_quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_quote(text.back())) text.remove_suffix(1);
  return text;
}

bool is_separator(char c) { return c == ';' || c == '|' || c == '&' || c == '\r' || c == '\n'; }

// The commands of a text: pieces between separators, trimmed, empty ones skipped.
std::vector<std::string_view> segments_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The end of the text acts as a last separator, and testing it first keeps text[i] in range. A
    // separator inside quotes splits as well: bash -c "ls; rm -rf /" gives two pieces, and the
    // second is judged as a command of its own.
    if (i == text.size() || is_separator(text[i])) {
      std::string_view const piece = utils::trim_whitespace(text.substr(start, i - start));
      if (!piece.empty()) out.push_back(piece);
      start = i + 1;
    }
  }
  return out;
}

// A start at or past the end gives an empty string. The cmd branch relies on this to notice a
// switch with nothing after it.
std::string join_words(std::vector<std::string> const& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

ShellCommandClass refused(std::string_view reason) { return {ShellCommandKind::Refused, std::string(reason)}; }
ShellCommandClass may_mutate(std::string_view reason) { return {ShellCommandKind::MayMutate, std::string(reason)}; }

std::string normalize_windows_path_arg(std::string_view word) {
  std::string out(trim_quotes(word));
  std::replace(out.begin(), out.end(), '/', '\\');
  return utils::ascii_lower(out);
}

bool any_later(std::vector<std::string> const& words, auto&& test) {
  // Starts at 1 so that the command name is not tested as one of its own arguments.
  for (std::size_t i = 1; i < words.size(); ++i)
    if (test(std::string_view(words[i]))) return true;
  return false;
}

// Expects lower-cased words whose quotes split_command_words has removed. Deletions are caught
// only when the switches and a protected path occur together: "del /s /q c:\windows\*" matches,
// while "del /s /q c:\temp" does not and is left to the mutating word list.
bool is_catastrophic_windows_command(std::vector<std::string> const& words) {
  if (words.empty()) return false;
  std::string const b = command_basename(words[0]);
  auto equals = [](std::string_view v) { return [v](std::string_view w) { return w == v; }; };
  if (b == "diskpart" || b == "bootrec" || b == "bootsect" || b == "mbr2gpt") return true;
  // Any word that starts with a letter and a colon counts as a drive. Switches do not match,
  // because normalizing turns "/fs:ntfs" into "\fs:ntfs", whose first character is no letter.
  if (b == "format" && any_later(words, [](std::string_view w) {
        std::string const n = normalize_windows_path_arg(w);
        return n.size() >= 2 && ((n[0] >= 'a' && n[0] <= 'z') || (n[0] >= 'A' && n[0] <= 'Z')) && n[1] == ':';
      }))
    return true;
  if (b == "bcdedit" &&
      any_later(words, [](std::string_view w) { return w == "/delete" || w == "-delete" || w == "/deletevalue"; }))
    return true;
  auto protected_word = [](std::string_view w) { return is_protected_windows_path(w); };
  if ((b == "del" || b == "erase") && any_later(words, equals("/s")) &&
      any_later(words, [](std::string_view w) { return w == "/q" || w == "/f"; }) && any_later(words, protected_word))
    return true;
  if ((b == "rd" || b == "rmdir") && any_later(words, equals("/s")) && any_later(words, equals("/q")) &&
      any_later(words, protected_word))
    return true;
  // The target is attached to the switch, so the three characters of "/w:" are cut off before the
  // path test.
  if (b == "cipher" && any_later(words, [](std::string_view w) {
        return w.starts_with("/w:") && is_protected_windows_path(w.substr(3));
      }))
    return true;
  return b == "clear-disk" || b == "initialize-disk";
}

// Programs that run the command written after them (following options of their own): the
// command is judged as if it stood alone, like one behind "sudo", "env" or "command".
constexpr std::array<std::string_view, 11> kCommandPrefixes{"sudo", "command", "env",    "nohup",  "time", "exec",
                                                            "nice", "timeout", "setsid", "stdbuf", "xargs"};

// Whether the option of that prefix takes the next word as its value (the text is lower-cased,
// so "-I" of xargs reads "-i").
bool takes_value(std::string_view prefix, std::string_view option) {
  // Lists only options whose value is a separate word. With an attached value, as in "-s9", the
  // word differs from the listed "-s", so the following word is kept.
  auto any = [option](std::initializer_list<std::string_view> options) {
    return std::find(options.begin(), options.end(), option) != options.end();
  };
  if (prefix == "sudo") return any({"-u", "-g", "-h", "-p", "-r", "-t"});
  if (prefix == "env") return any({"-u", "-c"});
  if (prefix == "exec") return option == "-a";
  if (prefix == "time") return any({"-f", "-o"});
  if (prefix == "nice") return option == "-n";
  if (prefix == "timeout") return any({"-s", "-k"});
  if (prefix == "stdbuf") return any({"-i", "-o", "-e"});
  if (prefix == "xargs") return any({"-a", "-d", "-e", "-i", "-l", "-n", "-p", "-s"});
  return false;
}

// Accepts any word with an equals sign after its first character and does not check that a valid
// variable name precedes it.
bool is_assignment(std::string_view word) { return word.find('=') != std::string_view::npos && !word.starts_with("="); }

// The words of the command a segment runs, once the prefixes that run it ("sudo" and the other
// wrappers above, each with its options, "timeout" with its duration) and variable assignments
// are set aside, in any order and any number. `passed_mutating` is set when one of the prefixes
// set aside is itself a mutating command word ("sudo").
std::vector<std::string_view> strip_command_prefixes(std::vector<std::string_view> words,
                                                     bool* passed_mutating = nullptr) {
  auto drop_front = [&words] { words.erase(words.begin()); };
  // Each pass drops at least one word or leaves the loop, so it ends. For "sudo env a=1 nice -n 5
  // rm x" the passes drop "sudo", "env", "a=1" and then "nice -n 5", which leaves "rm x".
  while (!words.empty()) {
    if (is_assignment(words.front())) {
      drop_front();
      continue;
    }
    std::string const prefix = command_basename(words.front());
    if (!contains(kCommandPrefixes, prefix)) break;
    if (passed_mutating != nullptr && contains(kPosixMutatingWords, prefix)) *passed_mutating = true;
    drop_front();
    // "command -v name" looks the name up and runs nothing.
    if (prefix == "command" && !words.empty() && (words.front() == "-v" || words.front() == "-V")) return {};
    // Options must go before the duration and the command can be found. In "timeout -s kill 5 rm
    // x", "-s" takes "kill" with it, "5" goes as the duration, and "rm x" remains. A lone "-" is
    // not treated as an option.
    while (!words.empty() && words.front().starts_with("-") && words.front() != "-") {
      std::string_view const option = words.front();
      drop_front();
      if (option == "--") break;
      if (takes_value(prefix, option) && !words.empty()) drop_front();
    }
    if (prefix == "timeout" && !words.empty()) drop_front();  // the duration
  }
  return words;
}

// Single-dash words may bundle several letters, so callers search them for a letter: "-rf" answers
// for both r and f.
bool is_short_option(std::string_view w) { return w.starts_with("-") && !w.starts_with("--"); }

bool is_catastrophic_posix_command(std::string_view text) {
  // Searched in the whole text before it is split, because the pattern itself contains separators
  // and segments_of would cut it apart.
  if (text.find(":(){:|:&};:") != std::string_view::npos || text.find(":(){ :|:& };:") != std::string_view::npos)
    return true;
  for (std::string_view const segment : segments_of(text)) {
    std::vector<std::string_view> const words = strip_command_prefixes(utils::split_whitespace(segment));
    if (words.empty()) continue;
    std::string const b = command_basename(words[0]);
    if (b == "mkfs" || b.starts_with("mkfs.") || b == "mke2fs" || b == "fdisk" || b == "diskpart") return true;
    if (b == "format" && words.size() > 1 && words[1].ends_with(":")) return true;
    auto some = [&words](auto&& test) { return std::any_of(words.begin(), words.end(), test); };
    if (b == "dd" && some([](std::string_view w) { return w.starts_with("of=/dev/") || w.starts_with("of=\\\\.\\"); }))
      return true;
    // The recursive flag, the force flag and the target are looked for separately, so "rm -rf /",
    // "rm -r -f /" and "rm / --force --recursive" all match. "rm -rf /tmp" does not, since the
    // target must equal one of the listed forms; it is later judged as mutating.
    if (b == "rm" && some([](std::string_view w) {
          return w == "--recursive" || (is_short_option(w) && w.find('r') != std::string_view::npos);
        }) &&
        some([](std::string_view w) {
          return w == "--force" || (is_short_option(w) && w.find('f') != std::string_view::npos);
        }) &&
        some([](std::string_view w) {
          // Whitespace splitting keeps quotes, and a segment may end in a stray one such as /"
          // from a cut text, so they are trimmed before comparing. The home variable is written in
          // lower case because the whole text was lowered.
          std::string_view const t = trim_quotes(w);
          return t == "/" || t == "/*" || t == "//" || t == "~" || t == "~/*" || t == "$home" || t == "$home/*" ||
                 t == "${home}" || t == "${home}/*";
        }))
      return true;
  }
  return false;
}

// Gives a refusal, a may-mutate verdict, or nullopt when no Windows rule applies; nullopt tells
// classify_lowered to go on with the POSIX stages.
std::optional<ShellCommandClass> classify_windows_command(std::string_view text) {
  bool mutation = false;
  for (std::string_view const segment : segments_of(text)) {
    std::vector<std::string> const words = split_command_words(segment);
    if (words.empty()) continue;
    if (is_batch_script(words[0])) return refused(kBatchScriptReason);
    std::string const b = command_basename(words[0]);
    std::optional<ShellCommandClass> verdict;
    if (b == "powershell" || b == "pwsh") {
      if (any_later(words, [](std::string_view w) {
            return w == "-encodedcommand" || w == "-enc" || w == "-e" || w == "/encodedcommand" ||
                   w.starts_with("-encodedcommand:") || w.starts_with("-enc:") || w.starts_with("/encodedcommand:");
          }))
        return refused(kEncodedPowerShellReason);
      auto const switch_word = std::find_if(words.begin(), words.end(), [](std::string const& w) {
        return w == "-command" || w == "-c" || w == "/command" || w.starts_with("-command:") ||
               w.starts_with("/command:");
      });
      // A PowerShell call counts as mutating whatever it runs; the search below can only raise
      // that to a refusal.
      verdict = may_mutate(kWindowsMutateReason);
      if (switch_word != words.end()) {
        // The first split removed the quotes but kept a quoted command as one word. Joining and
        // splitting again breaks it up, so "remove-item -recurse -force c:\windows" is seen as
        // four words whether or not it was quoted.
        std::string const inner = join_words(words, static_cast<std::size_t>(switch_word - words.begin()) + 1);
        for (std::string_view const inner_segment : segments_of(inner)) {
          std::vector<std::string> const words2 = split_command_words(inner_segment);
          if (words2.empty()) continue;
          std::string const b2 = command_basename(words2[0]);
          bool const wipe = b2 == "clear-disk" || b2 == "initialize-disk";
          bool const removal = (b2 == "remove-item" || b2 == "ri" || b2 == "rm" || b2 == "del" || b2 == "erase" ||
                                b2 == "rd" || b2 == "rmdir") &&
                               any_later(words2, [](std::string_view w) { return w == "-recurse" || w == "-r"; }) &&
                               any_later(words2, [](std::string_view w) { return w == "-force"; }) &&
                               any_later(words2, [](std::string_view w) { return is_protected_windows_path(w); });
          if (wipe || removal) {
            verdict = refused(kWindowsCatastrophicReason);
            break;
          }
        }
      }
    } else if (b == "cmd") {
      // Text glued to the switch, as in "/cdel", is refused outright, because the search below
      // recognizes only a switch that stands as its own word.
      if (any_later(words,
                    [](std::string_view w) { return w.size() >= 3 && (w.starts_with("/c") || w.starts_with("/k")); }))
        return refused(kAttachedCmdSwitchReason);
      auto const switch_word =
          std::find_if(words.begin(), words.end(), [](std::string const& w) { return w == "/c" || w == "/k"; });
      if (switch_word == words.end()) {
        verdict = may_mutate(kWindowsMutateReason);
      } else {
        std::size_t const first = static_cast<std::size_t>(switch_word - words.begin()) + 1;
        if (first < words.size() && is_batch_script(words[first])) return refused(kBatchScriptReason);
        std::string const inner = join_words(words, first);
        if (inner.empty()) {
          verdict = refused(kEmptyCmdSwitchReason);
        } else if (is_catastrophic_posix_command(inner)) {
          verdict = refused(kWindowsCatastrophicReason);
        } else {
          for (std::string_view const inner_segment : segments_of(inner)) {
            if (is_catastrophic_windows_command(split_command_words(inner_segment))) {
              verdict = refused(kWindowsCatastrophicReason);
              break;
            }
          }
          // Recurses for nested calls: "cmd /c cmd /c format c:" is peeled one level at a time.
          // The inner text is always shorter than the segment, so this ends without a depth limit.
          // A nullopt result leaves this segment without a verdict.
          if (!verdict) verdict = classify_windows_command(inner);
        }
      }
    } else if (is_catastrophic_windows_command(words)) {
      verdict = refused(kWindowsCatastrophicReason);
    } else if (contains(kWindowsMutatingWords, b)) {
      verdict = may_mutate(kWindowsMutateReason);
    }
    // A refusal ends the search, while a mutation is only remembered because a later segment may
    // be worse: "copy a b & format c:" must come out refused.
    if (verdict && verdict->kind == ShellCommandKind::Refused) return verdict;
    if (verdict) mutation = true;
  }
  if (mutation) return may_mutate(kWindowsMutateReason);
  return std::nullopt;
}

// The texts that command substitution runs: between "$(" and its closing parenthesis, and
// between two backticks.
std::vector<std::string> substituted_texts(std::string_view text) {
  std::vector<std::string> out;
  // The search resumes just inside each opening, so nested substitutions are also collected
  // separately: "$(a $(b))" yields "a $(b)" and then "b". One that is not closed runs to the end
  // of the text.
  for (std::size_t at = text.find("$("); at != std::string_view::npos; at = text.find("$(", at + 2)) {
    std::size_t depth = 1;
    std::size_t i = at + 2;
    for (; i < text.size() && depth > 0; ++i) {
      if (text[i] == '(') ++depth;
      if (text[i] == ')') --depth;
    }
    std::size_t const end = depth == 0 ? i - 1 : text.size();
    out.emplace_back(text.substr(at + 2, end - (at + 2)));
  }
  for (std::size_t open = text.find('`'); open != std::string_view::npos;) {
    std::size_t const close = text.find('`', open + 1);
    std::size_t const end = close == std::string_view::npos ? text.size() : close;
    out.emplace_back(text.substr(open + 1, end - open - 1));
    if (close == std::string_view::npos) break;
    open = text.find('`', close + 1);
  }
  return out;
}

// The text a "<shell> -c <text>" or "eval <text>" segment runs, when the segment is one (after
// "sudo", "env" and the like); "-c" may be bundled with other short options ("-lc").
std::optional<std::string> wrapped_shell_text(std::string_view segment) {
  // The views below point into these strings, so the vector must live until the inner text has
  // been copied out. Splitting also removes the quotes, so bash -lc "rm x" yields the plain text
  // "rm x".
  std::vector<std::string> const quoted = split_command_words(segment);
  std::vector<std::string_view> views(quoted.begin(), quoted.end());
  std::vector<std::string_view> words = strip_command_prefixes(views);
  if (!words.empty() && command_basename(words[0]) == "eval") {
    std::string inner;
    for (std::size_t j = 1; j < words.size(); ++j) {
      if (j > 1) inner += ' ';
      inner += words[j];
    }
    return inner;
  }
  if (words.empty() || !contains(kWrappingShells, command_basename(words[0]))) return std::nullopt;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (is_short_option(words[i]) && words[i].find('c') != std::string_view::npos) {
      // Every word after the switch is joined, including arguments that follow the command text.
      // With nothing after "-c" the result is an empty string, which still marks the segment as a
      // wrapper, unlike nullopt.
      std::string inner;
      for (std::size_t j = i + 1; j < words.size(); ++j) {
        if (j > i + 1) inner += ' ';
        inner += words[j];
      }
      return inner;
    }
  }
  return std::nullopt;
}

// Declared ahead because classify_wrapped and this function call each other. The text must already
// be trimmed and lower-cased.
ShellCommandClass classify_lowered(std::string_view text, int depth);

// The commands of a text as the shell reads them, each as its words: separators and white space
// inside quotes, or escaped by a backslash, separate nothing. Words keep their quotes and
// backslashes as written.
std::vector<std::vector<std::string_view>> shell_commands(std::string_view text) {
  // Starts with one empty command so that out.back() is valid throughout the loop; if the last one
  // is still empty at the end, it is removed.
  std::vector<std::vector<std::string_view>> out(1);
  std::size_t word_start = std::string_view::npos;
  char quote = 0;
  auto end_word = [&](std::size_t at) {
    if (word_start != std::string_view::npos) out.back().push_back(text.substr(word_start, at - word_start));
    word_start = std::string_view::npos;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char const c = text[i];
    bool const blank = c == ' ' || c == '\t';
    if (quote == 0 && (blank || is_separator(c))) {
      end_word(i);
      // A new command opens only after a non-empty one, so "&&" or a run of newlines adds no empty
      // entries.
      if (is_separator(c) && !out.back().empty()) out.emplace_back();
      continue;
    }
    if (word_start == std::string_view::npos) word_start = i;
    if (quote == 0 && is_quote(c)) {
      quote = c;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    } else if (c == '\\' && quote != '\'' && i + 1 < text.size()) {
      ++i;
    }
  }
  end_word(text.size());
  if (out.back().empty()) out.pop_back();
  return out;
}

// Whether a command's name is one the shell rewrites before it runs: an escape, an expansion or
// a quote in it hide the program from the word lists (r\m is rm).
bool hides_its_program(std::vector<std::string_view> words) {
  words = strip_command_prefixes(std::move(words));
  return !words.empty() && words[0].find_first_of("\\$'\"") != std::string_view::npos;
}

// Programs that write or remove the files they are given, beyond the mutating command words.
constexpr std::array<std::string_view, 5> kPosixWritingWords{"truncate", "shred", "unlink", "tee", "ln"};

// Whether the command of one segment may change something: a mutating command word (also one of
// the prefixes it runs behind), a command word the shell would read otherwise than as written
// (an escape, an expansion, a quote), or a command that writes through its options.
bool segment_may_mutate(std::string_view segment) {
  std::vector<std::string_view> words = utils::split_whitespace(segment);
  if (words.empty()) return false;
  if (contains(kPosixMutatingWords, command_basename(words[0]))) return true;
  bool passed_mutating = false;
  // Prefixes are set aside so the real program is judged, but a mutating one still decides: "env
  // sudo ls" may mutate because of "sudo". "command -v rm" leaves no words and counts as changing
  // nothing.
  words = strip_command_prefixes(std::move(words), &passed_mutating);
  if (passed_mutating) return true;
  if (words.empty()) return false;
  std::string const b = command_basename(words[0]);
  if (contains(kPosixMutatingWords, b) || contains(kPosixWritingWords, b)) return true;
  auto later = [&words](auto&& test) { return std::any_of(words.begin() + 1, words.end(), test); };
  if (b == "find")
    return later([](std::string_view w) { return w == "-delete" || w == "-exec" || w == "-execdir" || w == "-ok"; });
  if (b == "dd") return later([](std::string_view w) { return w.starts_with("of="); });
  if (b == "sed")
    return later([](std::string_view w) {
      // Bundled and suffixed forms such as "-ni" and "-i.bak" both contain the letter, so both are
      // found.
      return w == "--in-place" || w.starts_with("--in-place=") ||
             (is_short_option(w) && w.find('i') != std::string_view::npos);
    });
  return false;
}

// The verdict on the commands a wrapper runs: refused when one of them is, else may mutate.
std::optional<ShellCommandClass> classify_wrapped(std::string_view text, int depth) {
  std::vector<std::string> inner = substituted_texts(text);
  bool wrapped = !inner.empty();
  for (std::string_view const segment : segments_of(text)) {
    if (auto shell_text = wrapped_shell_text(segment)) {
      inner.push_back(std::move(*shell_text));
      wrapped = true;
    }
  }
  // Must come before the depth check, so that plain text at the deepest level is still judged by
  // the ordinary stages. From here on the answer is at least may mutate, even for harmless inner
  // commands such as "echo $(date)".
  if (!wrapped) return std::nullopt;
  // A deeper nesting than any real command line is refused rather than followed.
  if (depth >= 8) return refused(kPosixCatastrophicReason);
  for (std::string const& piece : inner) {
    ShellCommandClass verdict = classify_lowered(utils::trim_whitespace(piece), depth + 1);
    // An empty inner text, as from "$()" or "bash -c" alone, is refused as empty by the recursive
    // call. That is no reason to refuse the outer command, so it is passed over.
    if (verdict.kind == ShellCommandKind::Refused && verdict.reason != kEmptyReason) return verdict;
  }
  return may_mutate(kPosixMutateReason);
}

ShellCommandClass classify_lowered(std::string_view text, int depth) {
  if (text.empty()) return refused(kEmptyReason);
  if (auto verdict = classify_windows_command(text)) return *verdict;
  if (is_catastrophic_posix_command(text)) return refused(kPosixCatastrophicReason);
  if (auto verdict = classify_wrapped(text, depth)) return *verdict;
  for (std::string_view const segment : segments_of(text))
    if (segment_may_mutate(segment)) return may_mutate(kPosixMutateReason);
  // Uses the quote-aware split because segments_of would cut grep "a|$b" f inside the quotes and
  // take $b" for a program name. Here the whole pattern stays an argument of grep.
  for (std::vector<std::string_view> const& words : shell_commands(text))
    if (hides_its_program(words)) return may_mutate(kPosixMutateReason);
  if (text.find(" >") != std::string_view::npos || text.find(">>") != std::string_view::npos)
    return may_mutate(kPosixMutateReason);
  return {};
}

}  // namespace

ShellCommandClass classify_shell_command(std::string_view command) {
  std::string const lowered = utils::ascii_lower(utils::trim_whitespace(command));
  return classify_lowered(lowered, 0);
}

// Splits at whitespace, Unicode whitespace included, and drops the quotes while keeping what they
// enclose: del "a b" gives "del" and "a b". An empty pair of quotes adds no word, and an unclosed
// quote runs to the end. Backslashes are ordinary characters, which keeps Windows paths intact.
std::vector<std::string> split_command_words(std::string_view segment) {
  std::vector<std::string> words;
  std::string current;
  char quote = 0;
  std::size_t pos = 0;
  while (pos < segment.size()) {
    std::size_t const start = pos;
    char32_t const c = utils::decode_utf8(segment, pos);
    std::string_view const raw = segment.substr(start, pos - start);
    if (quote != 0) {
      // Only a one-byte character equal to the opening quote closes it, so the other kind of quote
      // is kept as text.
      if (raw.size() == 1 && raw[0] == quote) {
        quote = 0;
      } else {
        current += raw;
      }
    } else if (raw.size() == 1 && is_quote(raw[0])) {
      quote = raw[0];
    } else if (utils::is_unicode_whitespace(c)) {
      if (!current.empty()) words.push_back(std::exchange(current, {}));
    } else {
      current += raw;
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Reduces a command word to the name used in the word lists: both "/bin/rm" and "rm.exe" become
// "rm". Quotes are trimmed before the ending is tested, since a closing quote would hide it. The
// endings are compared in lower case, so the word must already be lowered.
std::string command_basename(std::string_view word) {
  std::size_t const slash = word.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? word : word.substr(slash + 1);
  name = trim_quotes(name);
  if (name.ends_with(".exe")) {
    name.remove_suffix(4);
  } else if (name.ends_with(".com")) {
    name.remove_suffix(4);
  }
  return std::string(name);
}

// Lower-cases the word itself, so it also works on text that has not been lowered.
bool is_batch_script(std::string_view word) {
  std::string const lowered = utils::ascii_lower(trim_quotes(word));
  return lowered.ends_with(".cmd") || lowered.ends_with(".bat");
}

bool is_protected_windows_path(std::string_view word) {
  std::string const n = normalize_windows_path_arg(word);
  // Checked before trailing stars are stripped, since some listed forms end in one.
  if (contains(kProtectedWindowsForms, n)) return true;
  std::string_view t = n;
  while (!t.empty() && (t.back() == '*' || t.back() == '.' || t.back() == ' ')) t.remove_suffix(1);
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (t.size() == 3 && is_letter(t[0]) && t[1] == ':' && t[2] == '\\') return true;
  std::string_view u = t;
  if (u.starts_with("\\\\?\\")) u.remove_prefix(4);
  if (u.size() >= 2 && u[1] == ':') {
    std::string_view const rest = u.substr(2);
    for (std::string_view const folder : {"\\windows", "\\program files", "\\program files (x86)"}) {
      if (rest == folder) return true;
      // The character after the folder name must be a backslash, so "c:\windows\system32" is
      // protected but "c:\windows.old" is not. The size test keeps that index in range.
      if (rest.starts_with(folder) && rest.size() > folder.size() && rest[folder.size()] == '\\') return true;
    }
  }
  return false;
}

}  // namespace qc::agent::shell_guard
