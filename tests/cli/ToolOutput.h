// SPDX-License-Identifier: MIT
#pragma once
// The tool's output as the end-to-end tests read it: lines and flat JSON objects.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tkr740::test {

// The lines of a text, without their ends.
std::vector<std::string> Lines(const std::string& text);

// A flat JSON object of strings, numbers, booleans and null: each member's
// text, strings decoded to UTF-8 (the tool's \u00XX, a Latin-1 character of
// the reader's, is that character), the other values as JSON writes them;
// nullopt when the line is not exactly one such object.
std::optional<std::map<std::string, std::string>> ParseFlatJson(std::string_view line);

} // namespace tkr740::test
