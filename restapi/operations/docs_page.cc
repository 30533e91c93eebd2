/*
 * Builds the page as one string, top to bottom, in a single pass over the analyzed document. The
 * raw JSON gives the title, version and description, and the analyzed operation list gives the
 * table rows. Document text goes through text, which turns a missing or non-string value into an
 * empty one, and then through appendEscaped before it joins the markup.
 */
#include "restapi/operations/docs_page.h"

#include <string_view>

namespace restapi::operations {
namespace {

using lib::json::Value;

// Reads the input once and never rereads its output, so the ampersand of an entity just written is
// not escaped again: a&b becomes a&amp;b. Quotes are covered because the link places its result
// inside a double-quoted attribute.
void appendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

std::string_view text(const Value* v) { return v != nullptr && v->is_string() ? std::string_view(v->as_string()) : ""; }

}  // namespace

std::string RenderDocsPage(const AnalyzedDocument& doc, std::string_view document_url) {
  const Value& d = doc.Document();
  const Value* info = d.Find("info");
  std::string_view title = text(info != nullptr ? info->Find("title") : nullptr);
  std::string out = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>";
  appendEscaped(out, title);
  out += "</title>\n</head>\n<body>\n<h1>";
  appendEscaped(out, title);
  out += "</h1>\n";
  if (info != nullptr) {
    out += "<p>Version ";
    appendEscaped(out, text(info->Find("version")));
    out += ". ";
    appendEscaped(out, text(info->Find("description")));
    out += "</p>\n";
  }
  out += "<p>The OpenAPI 2.0 document: <a href=\"";
  appendEscaped(out, document_url);
  out += "\">";
  appendEscaped(out, document_url);
  out += "</a></p>\n<table>\n<tr><th>Method</th><th>Path</th><th>Operation</th><th>Summary</th></tr>\n";
  // Rows keep the order of doc.Operations(); with no operations the table is just its heading row.
  for (const DocumentOperation& op : doc.Operations()) {
    out += "<tr><td>";
    appendEscaped(out, op.method);
    out += "</td><td><code>";
    appendEscaped(out, op.path);
    out += "</code></td><td>";
    appendEscaped(out, op.operation_id);
    out += "</td><td>";
    appendEscaped(out, text(op.operation->Find("summary")));
    out += "</td></tr>\n";
  }
  out += "</table>\n</body>\n</html>\n";
  return out;
}

}  // namespace restapi::operations
