#include <gtest/gtest.h>

#include "http/RequestTarget.h"

namespace brasklet::http {
namespace {

TEST(RequestTarget, ParsesEachFormOrRefusesIt) {
  struct Case {
    std::string target;
    bool ok;
    std::string path;
    std::string rawQuery;
  } cases[] = {
      // origin form
      {"/", true, "/", ""},
      {"/api/v1/jobs", true, "/api/v1/jobs", ""},
      {"/api/v1/jobs?", true, "/api/v1/jobs", ""},
      {"/a?b=c&d=%20e+f", true, "/a", "b=c&d=%20e+f"},          // the query stays encoded
      {"/a?b?c", true, "/a", "b?c"},                            // only the first "?" splits
      {"/a%20b+c", true, "/a b+c", ""},                         // "+" is no space in a path
      {"/org%2Frepo", true, "/org/repo", ""},
      {"/%3F%23", true, "/?#", ""},
      {"/a%zz", false, "", ""},                                  // malformed escapes
      {"/a%2", false, "", ""},
      {"/a%", false, "", ""},
      {"/ok?q=%zz", true, "/ok", "q=%zz"},                       // the query is not decoded here
      {"", false, "", ""},
      {"?q=1", false, "", ""},
      {"api/v1/jobs", false, "", ""},
      {"%2Fapi", false, "", ""},                                 // the path must start with a real "/"
      // absolute form
      {"http://host/api/v1/jobs?limit=5", true, "/api/v1/jobs", "limit=5"},
      {"https://host:8443/a%2Fb", true, "/a/b", ""},
      {"http://host", true, "/", ""},
      {"http://host?x=1", true, "/", ""},                        // no path: the rest is dropped
      {"http://user@host/p", true, "/p", ""},
      {"ftp://host/p", false, "", ""},
      {"HTTP://host/p", false, "", ""},                          // the scheme is matched as written
      {"http://host/%zz", false, "", ""},
      // asterisk form
      {"*", true, "*", ""},
      {"*?x", true, "*", "x"},
      {"**", false, "", ""},
      {"*/a", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseRequestTarget(c.target);
    ASSERT_EQ(got.has_value(), c.ok) << c.target;
    if (!got) continue;
    EXPECT_EQ(got->Path, c.path) << c.target;
    EXPECT_EQ(got->RawQuery, c.rawQuery) << c.target;
  }
}

}  // namespace
}  // namespace brasklet::http
