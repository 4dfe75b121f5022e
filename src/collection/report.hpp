#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tarnwick {

// The report's embedded style sheet.
extern const std::string_view report_style_sheet;

// Text with &, <, >, " and ' replaced by their character references.
std::string escape_html(std::string_view text);

// The HTML report of upload packages under the title name: one line of markup that loads nothing and
// runs nothing (its Content-Security-Policy allows only the embedded style). Every data text is escaped.
// Messages without a sequence number (desktop-application snapshots) are numbered by their position.
std::string html_report(const Json& packages, std::string_view name);

}  // namespace tarnwick
