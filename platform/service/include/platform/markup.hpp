#pragma once
// Escaping text for HTML and XML: element content and attribute values alike.
#include <string>
#include <string_view>

namespace platform {

// Replaces &, <, >, " and ' by their predefined entities (&amp; &lt; &gt; &quot; &apos;).
std::string EscapeMarkup(std::string_view text);

}  // namespace platform
