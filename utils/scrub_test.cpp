#include "utils/scrub.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qc::utils {
namespace {

struct Case {
  std::string_view name;
  std::string input;
  std::string expected;
};

void run_table(std::initializer_list<Case> cases) {
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scrub(c.input), c.expected);
  }
}

TEST(ScrubTest, UserNamesInProfilePaths) {
  run_table({
      {"windows profile", "C:\\Users\\someone\\AppData", "C:\\Users\\<redacted>\\AppData"},
      {"linux home", "/home/someone/.config", "/home/<redacted>/.config"},
      {"mac users", "/Users/someone/Library", "/Users/<redacted>/Library"},
      {"empty user name", "/Users//x", "/Users//x"},
      {"cut at colon", "/Users/someone:8080", "/Users/<redacted>:8080"},
      {"dot and dash kept in the run", "/home/jane.doe-x/a", "/home/<redacted>/a"},
      {"run to the end of the text", "cd /home/someone", "cd /home/<redacted>"},
      {"lower-case windows marker", "c:\\users\\someone", "c:\\users\\someone"},
      {"upper-case home", "/HOME/someone", "/HOME/someone"},
      {"doubled backslashes", "C:\\\\Users\\\\someone", "C:\\\\Users\\\\someone"},
      {"several paths", "/home/a/x and /home/b", "/home/<redacted>/x and /home/<redacted>"},
      {"terminators", "/home/a b|/home/c)|/home/d]|/home/e}|/home/f,|/home/g;|/home/h'|/home/i\"",
       "/home/<redacted> b|/home/<redacted>)|/home/<redacted>]|/home/<redacted>}|/home/<redacted>,|"
       "/home/<redacted>;|/home/<redacted>'|/home/<redacted>\""},
      {"line breaks end a run and are kept", "/home/a\n/home/b\r\n/home/c\t.",
       "/home/<redacted>\n/home/<redacted>\r\n/home/<redacted>\t."},
      {"pipe ends a run", "/Users/x|y", "/Users/<redacted>|y"},
      {"question mark does not end a run", "/home/x?token=1", "/home/<redacted>"},
  });
}

TEST(ScrubTest, UrlUserInformation) {
  run_table({
      {"user and password", "https://user:pass@example.com/path", "https://<redacted>@example.com/path"},
      {"authority starts with @", "https://@example.com", "https://<redacted>@example.com"},
      {"@ after a slash", "https://example.com/a@b", "https://example.com/a@b"},
      {"@ after a question mark", "https://example.com?a@b", "https://example.com?a@b"},
      {"@ after a fragment mark", "https://example.com#a@b", "https://example.com#a@b"},
      {"@ after white space", "see http://example.com and mail@x.org", "see http://example.com and mail@x.org"},
      {"@ after a non-ASCII white space",
       "http://a\xE3\x80\x80"
       "b@c",
       "http://a\xE3\x80\x80"
       "b@c"},
      {"@ without a scheme", "mail me at someone@example.com", "mail me at someone@example.com"},
      {"two urls", "a://u@h b://v@i", "a://<redacted>@h b://<redacted>@i"},
      {"@ at the end", "ftp://user@", "ftp://<redacted>@"},
  });
}

TEST(ScrubTest, ModelHubTokens) {
  run_table({
      {"token", "token hf_AbC123_xyz end", "token <redacted> end"},
      {"prefix alone", "hf_", "<redacted>"},
      {"prefix inside a word", "myhf_abc rest", "my<redacted> rest"},
      {"run stops at a dash", "hf_abc-def", "<redacted>-def"},
      {"case-sensitive prefix", "HF_abc Hf_abc", "HF_abc Hf_abc"},
  });
}

TEST(ScrubTest, BearerCredentials) {
  run_table({
      {"authorization header", "Authorization: Bearer abc.def-ghi\nnext", "Authorization: Bearer <redacted>\nnext"},
      {"any letter case", "BEARER xyz", "BEARER <redacted>"},
      {"two spaces", "bearer  xyz", "bearer  xyz"},
      {"tab", "bearer\txyz", "bearer\txyz"},
      {"at the end", "bearer ", "bearer "},
      {"ends at a non-ASCII space", "bearer abc\xC2\xA0rest", "bearer <redacted>\xC2\xA0rest"},
      {"two credentials", "bearer a bearer b", "bearer <redacted> bearer <redacted>"},
  });
}

TEST(ScrubTest, SecretQueryParameters) {
  run_table({
      {"api_key up to &", "https://x.com/p?api_key=SECRET&x=1", "https://x.com/p?api_key=<redacted>&x=1"},
      {"key in another case", "https://x.com/?Token=abc", "https://x.com/?Token=<redacted>"},
      {"empty value", "https://x.com/?key=", "https://x.com/?key=<redacted>"},
      {"longer names", "https://x.com/?keys=a&tokens=b", "https://x.com/?keys=a&tokens=b"},
      {"key at the end without =", "https://x.com/?token", "https://x.com/?token"},
      {"fragment after the value", "https://x.com/?sig=abc#frag", "https://x.com/?sig=<redacted>#frag"},
      {"parenthesis is part of the value", "(see https://x.com/?token=abc), ok",
       "(see https://x.com/?token=<redacted> ok"},
      {"comma is part of the value", "?secret=a,b c", "?secret=<redacted> c"},
      {"running text", "what?password=hunter2 ok", "what?password=<redacted> ok"},
      {"non-ASCII after the separator", "?\xC3\xB1token=1", "?\xC3\xB1token=1"},
      {"several parameters", "?a=1&access_token=x&auth=y&z", "?a=1&access_token=<redacted>&auth=<redacted>&z"},
      {"terminating & examined again", "?token=a&&key=b", "?token=<redacted>&&key=<redacted>"},
      {"quotes end the value", "u=\"?apikey=abc\" '&refresh_token=d'",
       "u=\"?apikey=<redacted>\" '&refresh_token=<redacted>'"},
      {"signature before sig", "?signature=abc", "?signature=<redacted>"},
      {"value ends at a non-ASCII space",
       "?password=a\xE2\x80\xAF"
       "b",
       "?password=<redacted>\xE2\x80\xAF"
       "b"},
      {"authorization is not auth", "?authorization=abc", "?authorization=abc"},
  });
}

TEST(ScrubTest, PassesComposeAndKeepEverythingElse) {
  run_table({
      {"empty", "", ""},
      {"nothing to replace", "plain text, nothing here: 100% ok", "plain text, nothing here: 100% ok"},
      {"invalid UTF-8 is kept", "\xFF\xFE ok \xC3", "\xFF\xFE ok \xC3"},
      {"all passes",
       "GET https://bob:pw@hub.example/home/bob/m?token=t1&x=hf_abc "
       "Authorization: Bearer abc /home/alice/x",
       "GET https://<redacted>@hub.example/home/<redacted>/m?token=<redacted>&x=<redacted> "
       "Authorization: Bearer <redacted> /home/<redacted>/x"},
  });
}

TEST(ScrubTest, EveryWhiteSpaceCharacterEndsAQueryValue) {
  std::string_view const spaces[] = {
      "\t",           "\n",           "\v",           "\f",           "\r",           " ",
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
  };
  for (std::string_view space : spaces) {
    SCOPED_TRACE(testing::PrintToString(std::string(space)));
    std::string const input = std::string("?key=abc") + std::string(space) + "rest";
    EXPECT_EQ(scrub(input), std::string("?key=<redacted>") + std::string(space) + "rest");
  }
  // Neighbours of the white-space characters are not white space.
  std::string_view const others[] = {"\xE2\x80\x8B", "\xC2\xA1", "\xE3\x80\x81", "\xE2\x81\xA0"};
  for (std::string_view other : others) {
    SCOPED_TRACE(testing::PrintToString(std::string(other)));
    std::string const input = std::string("?key=abc") + std::string(other) + "rest";
    EXPECT_EQ(scrub(input), "?key=<redacted>");
  }
}

TEST(ScrubTest, LeavesItsInputUnchanged) {
  std::string const input = "/home/someone/x?token=abc";
  std::string const copy = input;
  EXPECT_EQ(scrub(input), "/home/<redacted>/x?token=<redacted>");
  EXPECT_EQ(input, copy);
}

}  // namespace
}  // namespace qc::utils
