#include "core/agent/policy/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace qc::agent::policy {
namespace {

TEST(RedactUrlTest, Table) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view shown;
  };
  // clang-format off
  constexpr Case kCases[] = {
      {"user, password, query and fragment go", "https://me:s3cret@Example.COM:8443/a/b?token=x#frag",
       "https://example.com:8443/a/b"},
      {"user without password", "http://me@example.com/", "http://example.com/"},
      {"default port dropped", "https://example.com:443", "https://example.com/"},
      {"IPv4 in hex and octal", "http://0x7f.0.0.01/x", "http://127.0.0.1/x"},
      {"IPv4 as one number", "http://2130706433", "http://127.0.0.1/"},
      {"IPv6 compressed", "http://[0:0:0:0:0:0:0:1]:8080/?q", "http://[::1]:8080/"},
      {"dot segments resolved", "https://example.com/a/./b/../c", "https://example.com/a/c"},
      {"backslashes of a special URL", "https://example.com\\a\\b", "https://example.com/a/b"},
      {"space in the path encoded", "https://example.com/a b", "https://example.com/a%20b"},
      {"opaque URL keeps its path", "mailto:someone@example.com?subject=x", "mailto:someone@example.com"},
      {"bare word", "example", kInvalidUrlOmitted},
      {"relative path", "/etc/passwd", kInvalidUrlOmitted},
      {"bad port", "http://example.com:99999/", kInvalidUrlOmitted},
  };
  // clang-format on
  for (Case const& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_url(c.input), c.shown);
  }
}

TEST(RedactLoggedArgumentTest, Table) {
  std::string const chars256(256, 'x');
  std::string const umlauts257 = [] {
    std::string s;
    for (int i = 0; i < 257; ++i) s += "\xc3\xbc";
    return s;
  }();
  std::string umlauts256;
  for (int i = 0; i < 256; ++i) umlauts256 += "\xc3\xbc";
  struct Case {
    std::string_view name;
    std::string input;
    std::string shown;
  };
  Case const cases[] = {
      {"URL", "https://u:p@example.com/x?key=1", "https://example.com/x"},
      {"upper-case scheme is not a URL", "HTTPS://u:p@example.com/x", "HTTPS://u:p@example.com/x"},
      {"authorization in any case", "X-AuthoriZation: abc", std::string(kRedacted)},
      {"password anywhere", "--db-password-file=x", std::string(kRedacted)},
      {"bearer with its space", "Bearer abc", std::string(kRedacted)},
      {"token=", "--token=abc", std::string(kRedacted)},
      {"token without =", "--token abc", "--token abc"},
      {"secret=", "SECRET=1", std::string(kRedacted)},
      {"api key spellings", "myApiKey", std::string(kRedacted)},
      {"hub token prefix in upper case", "HF_abcdef", std::string(kRedacted)},
      {"hub prefix only at the start", "x_hf_abc", "x_hf_abc"},
      {"256 characters kept", chars256, chars256},
      {"257 characters cut by characters", umlauts257, umlauts256 + "\n[truncated]"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_logged_argument(c.input), c.shown);
  }
}

}  // namespace
}  // namespace qc::agent::policy
