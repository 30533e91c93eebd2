/*
 * Parses two JSON texts, a document as written and its flattened twin, and turns the flattened one
 * into a list of operations. Load works through a fixed sequence and stops at the first error, so
 * a caller gets either a complete object or a reason. Media types and parameters start from the
 * wider level, document or path, and each operation then overrides them through strings and
 * addParameters. The operations hold pointers into the parsed flattened tree, so that tree must be
 * in its final place before they are built.
 */
#include "restapi/operations/api_document.h"

#include <algorithm>
#include <cctype>

#include "lib/errors/error.h"

namespace restapi::operations {
namespace {

using lib::json::Value;

// Matching is by exact lower-case key; other members of a path item, such as "parameters", are
// passed over by Load.
constexpr std::string_view kMethods[] = {"get", "put", "post", "delete", "options", "head", "patch"};

// An absent member leaves out as the caller filled it, which is how a default survives. A list
// that is present replaces the default whole, so an empty list means no values at all.
lib::Error strings(const Value* v, std::string_view what, std::vector<std::string>& out) {
  if (v == nullptr) return {};
  if (!v->is_array()) return lib::errors::Errorf("%s is not a list", what);
  out.clear();
  for (const Value& s : v->as_array()) {
    if (!s.is_string()) return lib::errors::Errorf("%s holds a value that is not a text", what);
    out.push_back(s.as_string());
  }
  return {};
}

// A parameter that lacks "name" or "in" equals nothing, not even itself, so it gets appended.
bool sameParameter(const Value* a, const Value* b) {
  const Value* an = a->Find("name");
  const Value* bn = b->Find("name");
  const Value* ai = a->Find("in");
  const Value* bi = b->Find("in");
  return an != nullptr && bn != nullptr && ai != nullptr && bi != nullptr && *an == *bn && *ai == *bi;
}

// Merges list into what out already holds. A match is replaced in its old position: with [a, b] in
// out, a new a gives [a', b] and a new c gives [a, b, c].
lib::Error addParameters(const Value* list, std::string_view where, std::vector<const Value*>& out) {
  if (list == nullptr) return {};
  if (!list->is_array()) return lib::errors::Errorf("parameters of %s are not a list", where);
  for (const Value& p : list->as_array()) {
    if (!p.is_object()) return lib::errors::Errorf("a parameter of %s is not an object", where);
    if (p.Find("$ref") != nullptr) return lib::errors::Errorf("a parameter of %s is not flattened", where);
    auto same = std::find_if(out.begin(), out.end(), [&](const Value* q) { return sameParameter(q, &p); });
    if (same != out.end()) {
      *same = &p;
    } else {
      out.push_back(&p);
    }
  }
  return {};
}

}  // namespace

lib::Result<std::shared_ptr<const AnalyzedDocument>> AnalyzedDocument::Load(std::string raw, std::string flat) {
  std::shared_ptr<AnalyzedDocument> d(new AnalyzedDocument());
  d->raw_ = std::move(raw);
  auto doc = lib::json::Parse(d->raw_);
  if (!doc) return lib::errors::Wrap(doc.error(), "analysing the API document");
  auto fl = lib::json::Parse(flat);
  if (!fl) return lib::errors::Wrap(fl.error(), "analysing the flattened API document");
  d->doc_ = std::move(*doc);
  d->flat_ = std::move(*fl);

  // Taken only after the move into the object, since the pointers collected below lead into flat_
  // and must stay valid as long as the object lives.
  const Value& f = d->flat_;
  const Value* version = f.Find("swagger");
  if (version == nullptr || !version->is_string() || version->as_string() != "2.0") {
    return lib::errors::New("the flattened API document is not an OpenAPI 2.0 document");
  }
  d->base_path_ = "/";
  if (const Value* b = f.Find("basePath"); b != nullptr && b->is_string()) d->base_path_ = b->as_string();
  if (const Value* info = f.Find("info"); info != nullptr) {
    if (const Value* t = info->Find("title"); t != nullptr && t->is_string()) d->title_ = t->as_string();
  }
  std::vector<std::string> consumes;
  std::vector<std::string> produces;
  if (lib::Error err = strings(f.Find("consumes"), "consumes", consumes)) return err;
  if (lib::Error err = strings(f.Find("produces"), "produces", produces)) return err;

  const Value* paths = f.Find("paths");
  if (paths == nullptr || !paths->is_object()) return lib::errors::New("the flattened API document has no paths");
  for (const auto& [path, item] : paths->as_object()) {
    if (!item.is_object()) return lib::errors::Errorf("path %s is not an object", path);
    std::vector<const Value*> shared;
    if (lib::Error err = addParameters(item.Find("parameters"), path, shared)) return err;
    for (const auto& [key, op] : item.as_object()) {
      if (std::find(std::begin(kMethods), std::end(kMethods), key) == std::end(kMethods)) continue;
      if (!op.is_object()) return lib::errors::Errorf("%s %s is not an object", key, path);
      DocumentOperation o;
      o.method = key;
      std::transform(o.method.begin(), o.method.end(), o.method.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      o.path = path;
      const Value* id = op.Find("operationId");
      if (id == nullptr || !id->is_string()) return lib::errors::Errorf("%s %s has no operation id", o.method, path);
      o.operation_id = id->as_string();
      // Seeded with the document's lists; the two calls below overwrite them only if the operation
      // has its own.
      o.consumes = consumes;
      o.produces = produces;
      if (lib::Error err = strings(op.Find("consumes"), "consumes of " + o.operation_id, o.consumes)) return err;
      if (lib::Error err = strings(op.Find("produces"), "produces of " + o.operation_id, o.produces)) return err;
      // A copy for each operation, so an override in "get" does not reach "post" on the same path.
      o.parameters = shared;
      if (lib::Error err = addParameters(op.Find("parameters"), o.operation_id, o.parameters)) return err;
      o.operation = &op;
      d->operations_.push_back(std::move(o));
    }
  }
  return std::shared_ptr<const AnalyzedDocument>(std::move(d));
}

}  // namespace restapi::operations
