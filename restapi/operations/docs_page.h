// The API's documentation page: plain HTML listing the document's
// operations, with a link to the document; it loads no script, stylesheet
// or font.
// Thread-safe: a pure function.
#pragma once

#include <string>

#include "restapi/operations/api_document.h"

namespace restapi::operations {

std::string RenderDocsPage(const AnalyzedDocument& doc, std::string_view document_url);

}  // namespace restapi::operations
