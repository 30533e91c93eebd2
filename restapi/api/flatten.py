#!/usr/bin/env python3
"""Build step: writes the flattened API document and the C++ source that
embeds both texts.

    flatten.py SWAGGER_JSON FLAT_JSON_OUT CC_OUT

The flattened text has the same global items, paths and operations as the
document, with every reference to a shared parameter or response replaced by
its full text (references to model definitions stay). Two places differ
from the document on purpose, as the operations' binding relies on them:
importCollection lists "application/json" before "text/csv", and lookup's
"enable_mvl" says what it means for a lookup.
"""
import copy
import json
import sys
from collections import OrderedDict


def resolve(doc, node, section):
    if isinstance(node, dict) and "$ref" in node:
        prefix = "#/%s/" % section
        ref = node["$ref"]
        if not ref.startswith(prefix):
            raise SystemExit("flatten: unexpected reference %s" % ref)
        name = ref[len(prefix):]
        if name not in doc.get(section, {}):
            raise SystemExit("flatten: %s is not defined" % ref)
        return copy.deepcopy(doc[section][name])
    return node


def operations(doc):
    for path, item in doc["paths"].items():
        for method, op in item.items():
            if method != "parameters":
                yield path, method, op


def find_param(op, name, where):
    for p in op.get("parameters", []):
        if p.get("name") == name and p.get("in") == where:
            return p
    raise SystemExit("flatten: %s has no %s parameter %s" % (op.get("operationId"), where, name))


def by_id(doc, operation_id):
    for _, _, op in operations(doc):
        if op.get("operationId") == operation_id:
            return op
    raise SystemExit("flatten: no operation %s" % operation_id)


def flatten(doc):
    flat = copy.deepcopy(doc)
    for item in flat["paths"].values():
        if "parameters" in item:
            item["parameters"] = [resolve(doc, p, "parameters") for p in item["parameters"]]
        for method, op in item.items():
            if method == "parameters":
                continue
            if "parameters" in op:
                op["parameters"] = [resolve(doc, p, "parameters") for p in op["parameters"]]
            op["responses"] = OrderedDict(
                (status, resolve(doc, r, "responses")) for status, r in op["responses"].items())

    imp = by_id(flat, "importCollection")
    imp["consumes"] = sorted(imp["consumes"], key=lambda t: t != "application/json")
    mvl = find_param(by_id(flat, "lookup"), "enable_mvl", "query")
    mvl["description"] = "Also match the lookup values inside multi-valued fields."
    return flat


def cc_array(name, data):
    lines = []
    for i in range(0, len(data), 24):
        lines.append("    " + ",".join("0x%02x" % b for b in data[i:i + 24]) + ",")
    return "const unsigned char %s[] = {\n%s\n    0x00};\n" % (name, "\n".join(lines))


def main():
    src, flat_out, cc_out = sys.argv[1:4]
    with open(src, "rb") as f:
        raw = f.read()
    doc = json.loads(raw.decode("utf-8"), object_pairs_hook=OrderedDict)
    flat_text = (json.dumps(flatten(doc), indent=2, ensure_ascii=False) + "\n").encode("utf-8")
    with open(flat_out, "wb") as f:
        f.write(flat_text)
    with open(cc_out, "w") as f:
        f.write("// Generated at build time from restapi/api/swagger.json; do not edit.\n")
        f.write('#include "restapi/api/documents.h"\n\nnamespace restapi::api {\nnamespace {\n')
        f.write(cc_array("kSwagger", raw))
        f.write(cc_array("kFlatSwagger", flat_text))
        f.write("}  // namespace\n\n")
        f.write("std::string_view SwaggerJSON() {\n  return {reinterpret_cast<const char*>(kSwagger), sizeof(kSwagger) - 1};\n}\n")
        f.write("std::string_view FlatSwaggerJSON() {\n  return {reinterpret_cast<const char*>(kFlatSwagger), sizeof(kFlatSwagger) - 1};\n}\n")
        f.write("\n}  // namespace restapi::api\n")


if __name__ == "__main__":
    main()
