// Encoding arbitrary test output for machine formats: JSON strings and XML text.
#pragma once

#include "runner/reports/layer.hpp"

#include <string>
#include <string_view>

namespace runner {

/// `text` as a quoted JSON string. Quotes, backslashes and control characters are escaped, and
/// bytes that are not valid UTF-8 become U+FFFD, so the result is valid JSON for any input.
[[nodiscard]] std::string json_string(std::string_view text);

/// `text` escaped for XML 1.0 text and attribute values. Characters XML 1.0 cannot carry at all
/// (most control characters) are written as a visible "\xNN", and bytes that are not valid
/// UTF-8 become U+FFFD, so the document is well-formed for any input.
[[nodiscard]] std::string xml_text(std::string_view text);

}  // namespace runner
