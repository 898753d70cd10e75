#include "utils/http_client.h"

#include "utils/http_client_internal.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qc::http::internal {
namespace {

using namespace std::chrono_literals;

TEST(HttpHeaderCheckTest, RefusesLineBreaksAndBadNamesWithoutEchoingTheValue) {
  struct Case {
    std::string_view name;
    Header header;
    bool ok;
  };
  Case const cases[] = {
      {"plain", {"X-Trace", "abc 123"}, true},
      {"empty value", {"X-Empty", ""}, true},
      {"tab in value", {"X-Tab", "a\tb"}, true},
      {"utf-8 value", {"X-Name", "caf\xC3\xA9"}, true},
      {"CR LF injection", {"Authorization", "Bearer sk-secret\r\nX-Evil: 1"}, false},
      {"bare LF", {"X-A", "one\ntwo"}, false},
      {"bare CR", {"X-A", "one\rtwo"}, false},
      {"NUL", {"X-A", std::string("a\0b", 3)}, false},
      {"DEL", {"X-A", "a\x7f"}, false},
      {"empty name", {"", "v"}, false},
      {"colon in name", {"X:A", "v"}, false},
      {"space in name", {"X A", "v"}, false},
      {"LF in name", {"X\nA", "v"}, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const checked = check_header(c.header);
    EXPECT_EQ(checked.has_value(), c.ok);
    if (!checked) {
      EXPECT_EQ(checked.error().kind, ErrorKind::Other);
      EXPECT_EQ(checked.error().message.find("sk-secret"), std::string::npos);
    }
  }
}

TEST(HttpUrlCheckTest, AcceptsOnlyAbsoluteHttpUrls) {
  struct Case {
    std::string_view url;
    bool ok;
  };
  Case const cases[] = {
      {"http://127.0.0.1:8080/health", true},
      {"https://example.com/a?b=c#d", true},
      {"HTTP://EXAMPLE.COM/", true},
      {"http://user:pw@host/", true},
      {"", false},
      {"ftp://example.com/file", false},
      {"file:///etc/passwd", false},
      {"/relative/path", false},
      {"http://exa mple.com/", false},
      {"http://example.com/\r\nHost: evil", false},
      {"http://", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.url);
    auto const checked = check_url(c.url);
    EXPECT_EQ(checked.has_value(), c.ok) << (checked ? "" : checked.error().message);
    if (!checked) {
      EXPECT_EQ(checked.error().message.find("pw@"), std::string::npos);
    }
  }
}

TEST(HttpOptionsCheckTest, RefusesBadProxyAndHeaderSettings) {
  struct Case {
    std::string_view name;
    ClientOptions options;
    bool ok;
  };
  auto with_proxy = [](std::string url) {
    ClientOptions options;
    options.proxy.mode = ProxyMode::Explicit;
    options.proxy.url = std::move(url);
    return options;
  };
  ClientOptions bad_default;
  bad_default.default_headers.push_back({"X-A", "1\r\n"});
  ClientOptions negative_limit;
  negative_limit.timeouts.idle = -1s;
  ClientOptions bad_no_proxy;
  bad_no_proxy.proxy.no_proxy = {"a.example,b.example"};
  ClientOptions bad_password = with_proxy("http://proxy:3128");
  bad_password.proxy.username = "u";
  bad_password.proxy.password = "p\nq";
  Case const cases[] = {
      {"defaults", ClientOptions{}, true},
      {"http proxy", with_proxy("http://127.0.0.1:3128"), true},
      {"socks5h proxy", with_proxy("socks5h://127.0.0.1:1080"), true},
      {"ftp proxy", with_proxy("ftp://127.0.0.1:21"), false},
      {"empty proxy", with_proxy(""), false},
      {"proxy with a line break", with_proxy("http://p:1\r\n"), false},
      {"control in password", bad_password, false},
      {"bad default header", bad_default, false},
      {"negative time-out", negative_limit, false},
      {"comma inside a no-proxy entry", bad_no_proxy, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_options(c.options).has_value(), c.ok);
  }
}

TEST(HttpRequestCheckTest, RefusesBodyAndFormTogetherAndBackwardRanges) {
  Request both{.method = Method::Post, .url = "http://h/", .body = "x", .form = {{.name = "f", .data = "d"}}};
  EXPECT_FALSE(check_request(both));
  Request backwards{.url = "http://h/", .range = ByteRange{10, 9}};
  EXPECT_FALSE(check_request(backwards));
  Request single_byte{.url = "http://h/", .range = ByteRange{10, 10}};
  EXPECT_TRUE(check_request(single_byte));
  Request bad_part{.method = Method::Post,
                   .url = "http://h/",
                   .form = {{.name = "f", .data = "d", .content_type = "text/plain\r\nX: y"}}};
  EXPECT_FALSE(check_request(bad_part));
}

TEST(HttpHeaderMergeTest, RequestHeadersReplaceDefaultsOfTheSameName) {
  std::vector<Header> const defaults = {{"User-Agent", "qc"}, {"Authorization", "Bearer a"}, {"X-Keep", "1"}};
  std::vector<Header> const own = {{"authorization", "Bearer b"}, {"X-New", "2"}};
  std::vector<Header> const expected = {
      {"User-Agent", "qc"}, {"X-Keep", "1"}, {"authorization", "Bearer b"}, {"X-New", "2"}};
  EXPECT_EQ(merge_headers(defaults, own), expected);
}

TEST(HttpOriginTest, SchemeHostAndPortMakeTheOrigin) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  Case const cases[] = {
      {"http://h:80/a", "http://h/b", true},
      {"https://H.example/a", "https://h.example:443/b?c", true},
      {"http://h/a", "https://h/a", false},
      {"http://h:8080/", "http://h:8081/", false},
      {"http://a.example/", "http://b.example/", false},
      {"http://127.0.0.1:5000/", "http://localhost:5000/", false},
      {"not a url", "http://h/", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(same_origin(c.a, c.b), c.same);
  }
}

TEST(HttpRedirectTest, CredentialHeadersAreRecognised) {
  for (std::string_view name : {"Authorization", "proxy-authorization", "Cookie", "X-Api-Key", "api-key",
                                "x-goog-api-key", "X-Auth-Token", "Private-Token", "X-Client-Secret", "X-Password"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_credential_header(name));
  }
  for (std::string_view name : {"Accept", "Range", "User-Agent", "Content-Type", "X-Request-Id", "Keep-Alive"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_credential_header(name));
  }
}

TEST(HttpRedirectTest, MethodAndBodyFollowTheStatus) {
  struct Case {
    Method method;
    int status;
    Method next;
    bool drop_body;
  };
  Case const cases[] = {
      {Method::Post, 301, Method::Get, true},   {Method::Post, 302, Method::Get, true},
      {Method::Post, 303, Method::Get, true},   {Method::Put, 303, Method::Get, true},
      {Method::Head, 303, Method::Head, false}, {Method::Get, 303, Method::Get, false},
      {Method::Post, 307, Method::Post, false}, {Method::Post, 308, Method::Post, false},
      {Method::Put, 302, Method::Put, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.status);
    auto const next = redirected_request(c.method, c.status);
    EXPECT_EQ(next.method, c.next);
    EXPECT_EQ(next.drop_body, c.drop_body);
  }
  for (int status : {301, 302, 303, 307, 308}) EXPECT_TRUE(is_followed_redirect_status(status));
  for (int status : {300, 304, 305, 200, 404}) EXPECT_FALSE(is_followed_redirect_status(status));
}

TEST(HttpRedirectTest, NextHopHeaders) {
  std::vector<Header> const headers = {{"Authorization", "Bearer t"},
                                       {"X-Api-Key", "k"},
                                       {"Content-Type", "application/json"},
                                       {"Range", "bytes=0-9"},
                                       {"Accept", "*/*"}};
  EXPECT_EQ(redirect_headers(headers, false, false), headers);
  std::vector<Header> const other_origin = {
      {"Content-Type", "application/json"}, {"Range", "bytes=0-9"}, {"Accept", "*/*"}};
  EXPECT_EQ(redirect_headers(headers, true, false), other_origin);
  std::vector<Header> const same_origin_get = {
      {"Authorization", "Bearer t"}, {"X-Api-Key", "k"}, {"Range", "bytes=0-9"}, {"Accept", "*/*"}};
  EXPECT_EQ(redirect_headers(headers, false, true), same_origin_get);
}

TEST(HttpRedirectTest, UserInfoIsRemoved) {
  EXPECT_EQ(without_user_info("http://user:secret@cdn.example/file?x=1"), "http://cdn.example/file?x=1");
  EXPECT_EQ(without_user_info("http://cdn.example/file"), "http://cdn.example/file");
  EXPECT_EQ(without_user_info("::"), "::");
}

TEST(HttpProxyEnvironmentTest, LowerCaseFirstThenUpperThenAllProxy) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> env;
    std::string_view scheme;
    std::string proxy;
    std::string no_proxy;
  };
  Case const cases[] = {
      {"nothing set", {}, "http", "", ""},
      {"upper case http", {{"HTTP_PROXY", "http://up:1"}}, "http", "http://up:1", ""},
      {"lower wins", {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:2"}}, "http", "http://low:2", ""},
      {"https uses its own", {{"http_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}}, "https", "http://b:2", ""},
      {"https does not use http_proxy", {{"http_proxy", "http://a:1"}}, "https", "", ""},
      {"all_proxy fallback", {{"ALL_PROXY", "socks5://c:3"}}, "https", "socks5://c:3", ""},
      {"empty counts as unset", {{"http_proxy", ""}, {"HTTP_PROXY", "http://d:4"}}, "http", "http://d:4", ""},
      {"no_proxy", {{"NO_PROXY", "localhost,127.0.0.1"}}, "http", "", "localhost,127.0.0.1"},
      {"no_proxy lower wins", {{"NO_PROXY", "a"}, {"no_proxy", "b"}}, "http", "", "b"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const found = environment_proxy(c.scheme, [&](char const* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(found.proxy, c.proxy);
    EXPECT_EQ(found.no_proxy, c.no_proxy);
  }
}

TEST(HttpTextTest, RangesSecondsAndKinds) {
  EXPECT_EQ(range_spec({0, 99}), "0-99");
  EXPECT_EQ(range_spec({100, std::nullopt}), "100-");
  EXPECT_EQ(seconds_text(30s), "30");
  EXPECT_EQ(seconds_text(1800s), "1800");
  EXPECT_EQ(seconds_text(250ms), "0.25");
  EXPECT_EQ(kind_of_curl_code(CURLE_COULDNT_CONNECT), ErrorKind::Connect);
  EXPECT_EQ(kind_of_curl_code(CURLE_COULDNT_RESOLVE_PROXY), ErrorKind::Connect);
  EXPECT_EQ(kind_of_curl_code(CURLE_OPERATION_TIMEDOUT), ErrorKind::Timeout);
  EXPECT_EQ(kind_of_curl_code(CURLE_PEER_FAILED_VERIFICATION), ErrorKind::Tls);
  EXPECT_EQ(kind_of_curl_code(CURLE_SSL_CONNECT_ERROR), ErrorKind::Tls);
  EXPECT_EQ(kind_of_curl_code(CURLE_GOT_NOTHING), ErrorKind::Protocol);
  EXPECT_EQ(kind_of_curl_code(CURLE_PARTIAL_FILE), ErrorKind::Protocol);
  EXPECT_EQ(kind_of_curl_code(CURLE_RECV_ERROR), ErrorKind::Other);
  EXPECT_EQ(error_kind_name(ErrorKind::Timeout), "timeout");
}

TEST(HttpResponseTest, HeaderLookupAndContentLength) {
  Response response;
  response.headers = {
      {"Content-Type", "text/plain"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"Content-Length", "1234"}};
  EXPECT_EQ(response.header("content-type"), "text/plain");
  EXPECT_EQ(response.header("SET-COOKIE"), "a=1");
  EXPECT_FALSE(response.header("Location"));
  EXPECT_EQ(response.content_length(), 1234u);
  response.headers.back().value = "12a";
  EXPECT_FALSE(response.content_length());
  response.headers.back().value = "99999999999999999999999";
  EXPECT_FALSE(response.content_length());
}

}  // namespace
}  // namespace qc::http::internal
