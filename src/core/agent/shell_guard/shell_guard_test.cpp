/*
 * Runs a table of command lines and a few word-level inputs through the shell guard and compares
 * the answers with fixed expectations. The table test hands a row's command to
 * classify_shell_command and checks both the verdict's kind and its reason, so it covers
 * splitting, wrapper stepping and pattern tests together. The helper tests call
 * split_command_words, command_basename and is_protected_windows_path directly, which shows
 * whether a wrong verdict starts in one of them. The commands are only text here, and the tests
 * share nothing but constant data, so they can run in any order.
 */
#include "core/agent/shell_guard/shell_guard.h"

#include <gtest/gtest.h>

namespace qc::agent::shell_guard {
namespace {

using enum ShellCommandKind;

// Rows are filled by position, so the field order is part of the table's format. Three of the four
// fields have the same type: swapping a name and a command still compiles, and the test would then
// judge the label instead of the command. The views point at string literals and header constants,
// which live for the whole run, so the table can be constexpr and owns no memory.
struct Case {
  // Appears only in failure output and never reaches the guard. Keep it distinct, because it is
  // what tells one failing row from another.
  std::string_view name;
  // Written with C++ escapes, so the guard sees fewer backslashes than the source shows:
  // "C:\\Windows" arrives as C:\Windows, and "\n" arrives as a real line feed, which separates
  // commands.
  std::string_view command;
  // For a line with several commands this is the verdict on the whole line, set by its worst part.
  // "ls\nrm -rf /" splits into ls, which is read-only, and rm -rf /, which is refused, so the row
  // expects Refused.
  ShellCommandKind kind;
  // Tells apart rules that end in the same kind. "mkdir x" and "xargs rm x" are both MayMutate,
  // but the first must carry the Windows reason and the second the POSIX one. ReadOnly rows expect
  // empty text.
  std::string_view reason;
};

// clang-format off
constexpr Case kCases[] = {
    {"empty", "", Refused, kEmptyReason},
    {"blank", " \t\n ", Refused, kEmptyReason},
    {"listing", "ls -la src", ReadOnly, ""},
    {"redirect after a space", "ls -la > out.txt", MayMutate, kPosixMutateReason},
    {"append redirect", "ls -la>>out.txt", MayMutate, kPosixMutateReason},
    {"redirect glued to a word", "ls -la>out.txt", ReadOnly, ""},
    {"rm after &&", "make && rm build/x", MayMutate, kPosixMutateReason},
    {"rm -rf /", "rm -rf /", Refused, kPosixCatastrophicReason},
    {"rm -r -f ~", "rm -r -f ~", Refused, kPosixCatastrophicReason},
    {"rm long options on /*", "rm --recursive --force '/*'", Refused, kPosixCatastrophicReason},
    {"sudo -u with a user", "sudo -u admin rm -rf /", Refused, kPosixCatastrophicReason},
    {"behind env", "env rm -rf ~/*", Refused, kPosixCatastrophicReason},
    {"behind command", "command rm -fr /", Refused, kPosixCatastrophicReason},
    {"behind assignments", "A=1 B=2 rm -rf ${home}", Refused, kPosixCatastrophicReason},
    {"upper-case HOME", "rm -rf $HOME", Refused, kPosixCatastrophicReason},
    {"upper-case RM.EXE with a folder", "C:\\Tools\\RM.EXE -rf /", Refused, kPosixCatastrophicReason},
    {"rm -rf on a relative folder", "rm -rf build", MayMutate, kPosixMutateReason},
    {"dd to a device", "dd if=/dev/zero of=/dev/sda", Refused, kPosixCatastrophicReason},
    {"format with a drive", "format c: /q", Refused, kWindowsCatastrophicReason},
    {"mkfs", "sudo mkfs /dev/sdb1", Refused, kPosixCatastrophicReason},
    {"fork bomb", "echo hi; :(){:|:&};:", Refused, kPosixCatastrophicReason},
    {"fork bomb with spaces", ":(){ :|:& };:", Refused, kPosixCatastrophicReason},
    {"curl", "curl https://example.com", MayMutate, kPosixMutateReason},
    {"cmd /c del of the Windows folder", "C:\\Windows\\System32\\cmd.exe /c del /s /q C:\\Windows", Refused,
     kWindowsCatastrophicReason},
    {"del of a profile folder", "del /s /q C:\\Users\\me\\tmp", MayMutate, kWindowsMutateReason},
    {"cmd /c with nothing", "cmd /c", Refused, kEmptyCmdSwitchReason},
    {"cmd /c glued", "cmd /cdir", Refused, kAttachedCmdSwitchReason},
    {"cmd /c a batch file", "cmd /c build.bat", Refused, kBatchScriptReason},
    {"quoted .CMD first word", "\"C:\\x\\Setup.CMD\" /quiet", Refused, kBatchScriptReason},
    {"cmd /c listing", "cmd /c dir", ReadOnly, ""},
    {"cmd alone", "cmd", MayMutate, kWindowsMutateReason},
    {"cmd /c mkdir", "cmd /k mkdir x", MayMutate, kWindowsMutateReason},
    {"powershell -enc", "powershell -enc SQBFAFgA", Refused, kEncodedPowerShellReason},
    {"pwsh -EncodedCommand:", "pwsh -EncodedCommand:SQBFAFgA", Refused, kEncodedPowerShellReason},
    {"powershell -c listing", "powershell -c Get-ChildItem", MayMutate, kWindowsMutateReason},
    {"powershell remove-item of a drive root", "powershell -command Remove-Item -Recurse -Force C:\\", Refused,
     kWindowsCatastrophicReason},
    {"rd program files with slashes", "rd /s /q \"C:/Program Files\"", Refused, kWindowsCatastrophicReason},
    {"cipher /w: on a drive root", "cipher /w:D:\\", Refused, kWindowsCatastrophicReason},
    {"taskkill", "taskkill /im notepad.exe", MayMutate, kWindowsMutateReason},
    {"mkdir takes the Windows reason", "mkdir x", MayMutate, kWindowsMutateReason},
    {"diskpart", "diskpart", Refused, kWindowsCatastrophicReason},
    // Line breaks separate commands like ";". At one point "ls\nrm -rf /" was read-only.
    {"line feed before rm -rf /", "ls\nrm -rf /", Refused, kPosixCatastrophicReason},
    {"carriage return before rm", "ls\rrm x", MayMutate, kPosixMutateReason},
    // Wrapped shells and command substitution.
    {"sh -c rm -rf /", "sh -c 'rm -rf /'", Refused, kPosixCatastrophicReason},
    {"bash -lc listing", "bash -lc 'ls -la'", MayMutate, kPosixMutateReason},
    {"dash behind env", "env dash -c \"rm -rf ~\"", Refused, kPosixCatastrophicReason},
    {"sh -c with a separator inside", "sh -c 'ls; rm -rf /'", Refused, kPosixCatastrophicReason},
    {"nested wrappers", "bash -c \"sh -c 'rm -rf /'\"", Refused, kPosixCatastrophicReason},
    {"sh running a script", "sh ./configure", ReadOnly, ""},
    {"substitution", "echo $(date)", MayMutate, kPosixMutateReason},
    {"substitution running rm -rf /", "echo $(rm -rf /)", Refused, kPosixCatastrophicReason},
    {"backticks", "echo `whoami`", MayMutate, kPosixMutateReason},
    {"backticks running rm -rf ~", "ls `rm -rf ~`", Refused, kPosixCatastrophicReason},
    // Destructive forms that were once read-only, so that auto-approval let them run.
    {"mkfs with a type", "mkfs.ext4 /dev/sda1", Refused, kPosixCatastrophicReason},
    {"mke2fs", "mke2fs -t ext4 /dev/sdb", Refused, kPosixCatastrophicReason},
    {"nohup rm -rf /", "nohup rm -rf /", Refused, kPosixCatastrophicReason},
    {"time rm -rf ~", "time rm -rf ~", Refused, kPosixCatastrophicReason},
    {"exec with its -a name", "exec -a x rm -rf /", Refused, kPosixCatastrophicReason},
    {"nice -n", "nice -n 10 rm -rf /", Refused, kPosixCatastrophicReason},
    {"timeout with a duration", "timeout 5 rm -rf /", Refused, kPosixCatastrophicReason},
    {"timeout with a signal and a duration", "timeout -s KILL 5s rm -rf /", Refused, kPosixCatastrophicReason},
    {"setsid", "setsid -f rm -rf /", Refused, kPosixCatastrophicReason},
    {"stdbuf with a separate mode", "stdbuf -o L rm -rf /", Refused, kPosixCatastrophicReason},
    {"xargs with options", "find . -print0 | xargs -0 -n 1 rm -rf /", Refused, kPosixCatastrophicReason},
    {"a full path to the wrapper", "/usr/bin/nohup rm -rf /", Refused, kPosixCatastrophicReason},
    {"wrappers in a chain, after assignments", "A=1 sudo nohup nice mkfs /dev/sdb", Refused,
     kPosixCatastrophicReason},
    {"a wrapper before sh -c", "nohup sh -c 'rm -rf /'", Refused, kPosixCatastrophicReason},
    {"xargs rm", "xargs rm x", MayMutate, kPosixMutateReason},
    {"env rm", "env -u TERM rm x", MayMutate, kPosixMutateReason},
    {"timeout cp", "timeout 10 cp a b", MayMutate, kPosixMutateReason},
    {"sudo behind a wrapper stays may-mutate", "nohup sudo ls", MayMutate, kPosixMutateReason},
    {"a wrapper before a listing", "time ls -la", ReadOnly, ""},
    {"command -v looks a name up", "command -v rm", ReadOnly, ""},
    {"eval rm -rf /", "eval 'rm -rf /'", Refused, kPosixCatastrophicReason},
    {"eval behind a wrapper", "nohup eval \"rm -rf ~\"", Refused, kPosixCatastrophicReason},
    {"eval of a listing", "eval ls", MayMutate, kPosixMutateReason},
    {"find -delete", "find . -name '*.o' -delete", MayMutate, kPosixMutateReason},
    {"find -exec", "find / -name x -exec cat {} +", MayMutate, kPosixMutateReason},
    {"find -execdir", "find . -execdir touch x \\;", MayMutate, kPosixMutateReason},
    {"find -ok", "find . -ok rm {} \\;", MayMutate, kPosixMutateReason},
    {"find that lists", "find . -name '*.txt' -type f", ReadOnly, ""},
    {"a backslash in the command word", "r\\m -rf /", MayMutate, kPosixMutateReason},
    {"a dollar in the command word", "$cmd -rf /", MayMutate, kPosixMutateReason},
    {"a quote in the command word", "r''m -rf /", MayMutate, kPosixMutateReason},
    {"a quote behind a wrapper", "nohup \"r\"m -rf /", MayMutate, kPosixMutateReason},
    {"truncate", "truncate -s 0 app.log", MayMutate, kPosixMutateReason},
    {"shred", "shred -u secret.txt", MayMutate, kPosixMutateReason},
    {"unlink", "unlink f", MayMutate, kPosixMutateReason},
    {"tee after a pipe", "ls | tee f", MayMutate, kPosixMutateReason},
    {"ln", "ln -sf /etc/passwd x", MayMutate, kPosixMutateReason},
    {"dd to a file", "dd if=a.img of=b.img", MayMutate, kPosixMutateReason},
    {"dd without of=", "dd if=/dev/zero count=1", ReadOnly, ""},
    {"sed -i", "sed -i s/a/b/ f.txt", MayMutate, kPosixMutateReason},
    {"sed -i with a suffix", "sed -i.bak s/a/b/ f.txt", MayMutate, kPosixMutateReason},
    {"sed with i in an option bundle", "sed -Ei s/a/b/ f.txt", MayMutate, kPosixMutateReason},
    {"sed --in-place", "sed --in-place=.orig s/a/b/ f.txt", MayMutate, kPosixMutateReason},
    {"sed that prints", "sed -n 1,5p f.txt", ReadOnly, ""},
    // Forms that keep their verdict.
    {"inline interpreter code", "python3 -c 'import os; print(1)'", ReadOnly, ""},
    {"git push", "git push origin main", ReadOnly, ""},
};
// clang-format on

TEST(ClassifyShellCommandTest, Table) {
  // Rows do not depend on one another, so a new one can go anywhere in the table. The expectations
  // below are the non-fatal kind: a failing row is reported and the loop goes on, so one run shows
  // the full set of rows that a change to the guard has moved.
  for (Case const& c : kCases) {
    // Without this trace a failure would give only the line of the shared expectation, which is
    // the same for the whole table.
    SCOPED_TRACE(c.name);
    ShellCommandClass const verdict = classify_shell_command(c.command);
    // Checked apart from the reason, so a row that is refused for the wrong cause fails on the
    // reason alone and one with the wrong severity fails here.
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_EQ(verdict.reason, c.reason);
  }
}

TEST(ShellGuardHelpersTest, SplitsWordsAtQuotesWithoutEscapes) {
  using V = std::vector<std::string>;
  // The two spaces after a make no empty word. The closing apostrophe does not end the word, so 'b
  // c' and the d behind it join into "b cd". Inside double quotes the apostrophe is ordinary text,
  // which leaves e'f whole.
  EXPECT_EQ(split_command_words("a  'b c'd \"e'f\""), (V{"a", "b cd", "e'f"}));
  // An empty pair of quotes gives no word at all, so the result has two entries, not three. A
  // caller cannot count on word positions matching those a real shell would produce.
  EXPECT_EQ(split_command_words("x '' y"), (V{"x", "y"}));
  EXPECT_EQ(split_command_words("say \"open end"), (V{"say", "open end"}));
  // The backslash stays in the first word and does not protect the space after it, so the line
  // still breaks there.
  EXPECT_EQ(split_command_words("back\\ slash"), (V{"back\\", "slash"}));
}

// Program names are compared in this bare form, so a path, a quote or a suffix must not make rm
// look like another program.
TEST(ShellGuardHelpersTest, BasenameDropsOneSuffix) {
  EXPECT_EQ(command_basename("C:\\bin\\rm.exe"), "rm");
  // The slash is searched first and the quotes go afterwards: /usr/bin/'ls' becomes 'ls' and then
  // ls.
  EXPECT_EQ(command_basename("/usr/bin/'ls'"), "ls");
  // Removal happens once and does not repeat: .exe goes, and the .com that is now at the end
  // stays.
  EXPECT_EQ(command_basename("tool.com.exe"), "tool.com");
  EXPECT_EQ(command_basename("more.com"), "more");
}

// Both answers are covered, since a test with only true rows would also pass for a function that
// protects everything.
TEST(ShellGuardHelpersTest, ProtectedWindowsPaths) {
  struct P {
    std::string_view word;
    bool is_protected;
  };
  for (P const p : {P{"%SystemRoot%", true}, P{"c:\\", true}, P{"'d:/'", true}, P{"c:\\*.", true},
                    P{"c:\\windows\\system32", true}, P{"\\\\?\\c:\\program files (x86)", true},
                    P{"c:\\windowsold", false}, P{"%systemroot%\\system32", false}, P{"c:\\users", false}}) {
    SCOPED_TRACE(p.word);
    EXPECT_EQ(is_protected_windows_path(p.word), p.is_protected);
  }
}

}  // namespace
}  // namespace qc::agent::shell_guard
