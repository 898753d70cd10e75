/*
 * Pins the exact text canonical_json_text writes and the digests approval_fingerprint builds on
 * it. The table runs JSON inputs through the writer and compares bytes. The later tests fix two
 * digests of whole calls and check which differences between calls change a digest. Remembered
 * approvals are looked up by fingerprint, so a change in this text would make stored ones stop
 * matching.
 */
#include "core/agent/policy/fingerprint.h"

#include <gtest/gtest.h>

namespace qc::agent::policy {
namespace {

using Json = nlohmann::ordered_json;

TEST(CanonicalJsonTextTest, PinnedVectors) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view canonical;
  };
  // clang-format off
  constexpr Case kCases[] = {
      {"members sorted by bytes, no spaces", R"({"b":1, "a":[true, null], "\u00e9":0, "Z":2})",
       "{\"Z\":2,\"a\":[true,null],\"b\":1,\"\xc3\xa9\":0}"},
      {"nested objects sorted too", R"({"z":{"y":1,"x":{"b":2,"a":1}}})", R"({"z":{"x":{"a":1,"b":2},"y":1}})"},
      {"integer", "1", "1"},
      {"whole float keeps its fraction", "1.0", "1.0"},
      {"exponent input", "1e2", "100.0"},
      {"negative integer", "-42", "-42"},
      {"largest unsigned", "18446744073709551615", "18446744073709551615"},
      {"beyond 64 bits", "18446744073709551616", "1.8446744073709552e19"},
      {"below the signed range", "-9223372036854775809", "-9.223372036854776e18"},
      {"large exponent", "1e300", "1e300"},
      {"small exponent", "1e-7", "1e-7"},
      {"five places of zeros", "0.00001", "0.00001"},
      {"six places take the exponent", "0.000001", "1e-6"},
      {"sixteen digits", "1e15", "1000000000000000.0"},
      {"seventeen digits", "1e16", "1e16"},
      {"fraction", "1.5", "1.5"},
      {"shortest round trip", "0.1", "0.1"},
      {"negative zero", "-0.0", "-0.0"},
      {"mantissa with exponent", "1.25e-10", "1.25e-10"},
      {"escapes", R"("q\"b\\s\b\f\n\r\t")", R"("q\"b\\s\b\f\n\r\t")"},
      {"other controls in lower-case hex", R"("\u001f\u0000\u007f")", "\"\\u001f\\u0000\x7f\""},
      {"slash and non-ASCII raw", R"("a\/b \u00fc \u2028")", "\"a/b \xc3\xbc \xe2\x80\xa8\""},
      {"empty containers", R"({"a":{},"b":[]})", R"({"a":{},"b":[]})"},
  };
  // clang-format on
  for (Case const& c : kCases) {
    // Names the failing row, since both checks below report the same line for every case.
    SCOPED_TRACE(c.name);
    // ordered_json keeps members in input order, so sorted output here has to come from the writer
    // itself.
    EXPECT_EQ(canonical_json_text(Json::parse(c.input)), c.canonical);
    // nlohmann::json sorts its members while parsing; both document types must give the same
    // bytes.
    EXPECT_EQ(canonical_json_text(nlohmann::json::parse(c.input)), c.canonical);
  }
}

TEST(ApprovalFingerprintTest, IsTheDigestOfTheDocumentedText) {
  // sha256 of {"args":{"content":"x","path":"a.txt"},"tool":"os.fs.write"}
  EXPECT_EQ(approval_fingerprint("os.fs.write", Json::parse(R"({"path": "a.txt", "content": "x"})")),
            "2d4b972b8eea2f0245a7584754e4fc47b8da062a2794edbbb7c11eed91307522");
}

TEST(ApprovalFingerprintTest, IgnoresOrderAndSpacingButNotValues) {
  std::string const a = approval_fingerprint("t", Json::parse(R"({"b":1,"a":[true,null]})"));
  EXPECT_EQ(a, approval_fingerprint("t", Json::parse(R"({"a": [ true, null ], "b": 1})")));
  EXPECT_EQ(a, "3306dae4749cde6198f8bf3614cd1b4ee8740bcfc1c55fc4bb24eeeaa42ba04c");
  // 1.0 is written with its fraction, so it hashes differently from the integer 1 above.
  EXPECT_EQ(approval_fingerprint("t", Json::parse(R"({"a":[true,null],"b":1.0})")),
            "71dfd0dea424f9295da09c94ae8edfb75422d5b2a7bdc2e1d344fcae898e7fd3");
  EXPECT_NE(a, approval_fingerprint("u", Json::parse(R"({"b":1,"a":[true,null]})")));
  // A quote inside the tool name must not make its text run into that of another call.
  EXPECT_NE(approval_fingerprint("t", Json::parse(R"({"a":"x"})")), approval_fingerprint("t\"", Json::parse("{}")));
}

}  // namespace
}  // namespace qc::agent::policy
