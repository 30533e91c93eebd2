// The analysed API document: the document text exactly as stored (served
// byte for byte), the parsed document and the parsed flattened document
// with its operations, which the runtime routes by.
// Thread-safe: immutable after Load; share it by pointer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/result.h"
#include "lib/json/value.h"

namespace restapi::operations {

// One operation of the flattened document.
struct DocumentOperation {
  std::string method;        // upper case: "GET"
  std::string path;          // as the document writes it
  std::string operation_id;  // "ping"
  std::vector<std::string> consumes;  // the operation's own, else the document's
  std::vector<std::string> produces;
  // Path-level and operation-level parameters together (an operation-level
  // one replaces a path-level one of the same name and location); they point
  // into the flattened document.
  std::vector<const lib::json::Value*> parameters;
  const lib::json::Value* operation = nullptr;  // the operation object
};

class AnalyzedDocument {
 public:
  // Parses both texts; a text that is not an OpenAPI 2.0 document of this
  // shape fails with the reason.
  static lib::Result<std::shared_ptr<const AnalyzedDocument>> Load(std::string raw, std::string flat);

  const std::string& Raw() const { return raw_; }
  const lib::json::Value& Document() const { return doc_; }
  const lib::json::Value& Flat() const { return flat_; }
  const std::string& BasePath() const { return base_path_; }
  const std::string& Title() const { return title_; }
  // In document order: paths, then methods within a path.
  const std::vector<DocumentOperation>& Operations() const { return operations_; }

 private:
  AnalyzedDocument() = default;

  std::string raw_;
  lib::json::Value doc_;
  lib::json::Value flat_;
  std::string base_path_;
  std::string title_;
  std::vector<DocumentOperation> operations_;
};

}  // namespace restapi::operations
