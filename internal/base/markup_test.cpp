/*
 * Runs one table of texts through both EscapeHTML and EscapeXMLText and compares each result with
 * a column of its own.
 */
#include "internal/base/markup.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarnu::base {
namespace {

struct Case {
  std::string name, in, html, xml;
};

TEST(Markup, EscapesWhatEachFormatReadsAsMarkup) {
  // The columns part for quotes, apostrophes and NUL, which XML text keeps. Text that already
  // looks like an entity is escaped again. In the NUL case "b" is a literal of its own, because
  // \xBD would take it as a further hex digit.
  for (const Case& c : std::vector<Case>{
           {"plain", "09:05 UTC on 3 March 2025", "09:05 UTC on 3 March 2025",
            "09:05 UTC on 3 March 2025"},
           {"empty", "", "", ""},
           {"an entity stays text", "&amp;", "&amp;amp;", "&amp;amp;"},
           {"tags", "<b>x</b>", "&lt;b&gt;x&lt;/b&gt;", "&lt;b&gt;x&lt;/b&gt;"},
           {"an ETag keeps its quotes in XML", "\"9b2cf535f27731c974343645a3985328\"",
            "&#34;9b2cf535f27731c974343645a3985328&#34;", "\"9b2cf535f27731c974343645a3985328\""},
           {"an apostrophe", "it's", "it&#39;s", "it's"},
           {"NUL", std::string("a\0b", 3),
            "a\xEF\xBF\xBD"
            "b",
            std::string("a\0b", 3)},
           {"UTF-8 and control bytes as they are", "caf\xc3\xa9\n\t\xff", "caf\xc3\xa9\n\t\xff",
            "caf\xc3\xa9\n\t\xff"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeHTML(c.in), c.html);
    EXPECT_EQ(EscapeXMLText(c.in), c.xml);
  }
}

}  // namespace
}  // namespace zarnu::base
