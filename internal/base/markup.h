// Escaping of text for the markup the tool writes by hand: HTML pages and XML request bodies.
#pragma once

#include <string>
#include <string_view>

namespace zarnu::base {

// s as the content of an HTML element or a quoted attribute value: "&", "<", ">", '"' and "'"
// as &amp; &lt; &gt; &#34; &#39;, a NUL byte as U+FFFD (which HTML reads in its place); every
// other byte as it is.
std::string EscapeHTML(std::string_view s);

// s as the text of an XML element: "&", "<" and ">" as &amp; &lt; &gt;, every other byte as it
// is (quotes need no escape in element text, and stores expect ETags as S3 gives them).
std::string EscapeXMLText(std::string_view s);

}  // namespace zarnu::base
