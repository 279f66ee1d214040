#pragma once

#include <string>
#include <string_view>

namespace brindle::platform::templates {

// Replaces & < > " ' with references and NUL with U+FFFD: safe in text, RCDATA and quoted values.
std::string EscapeHtml(std::string_view text);

// EscapeHtml plus numeric references for every character that could end an unquoted value.
std::string EscapeHtmlUnquoted(std::string_view text);

// True when the URL has no scheme or one of http, https, mailto (case-insensitive).
bool UrlHasSafeScheme(std::string_view url);

// Percent-encodes characters that may not appear in a URL, keeping the URL's own structure.
std::string NormalizeUrl(std::string_view url);

// Percent-encodes everything except unreserved characters, for a value inside a URL.
std::string EscapeUrlComponent(std::string_view text);

// The body of a JS string literal in any quotes (' " or `), safe inside a <script> element.
std::string EscapeJsString(std::string_view text);
void AppendEscapedJsString(std::string& out, std::string_view text);

// A double-quoted JS string literal holding text.
std::string JsStringLiteral(std::string_view text);
void AppendJsStringLiteral(std::string& out, std::string_view text);

}  // namespace brindle::platform::templates
