/*
 * Converts a Secret to and from its stored JSON and renders it for formatting and logs.
 * EncodeSecret writes the real password, while both rendering paths take it through shownPassword,
 * so a new output form must do the same to keep it hidden. Decoding parses the whole document
 * first, then picks out the two known members.
 */
#include "lib/sql/secrets/secret.h"

#include "lib/errors/error.h"
#include "lib/json/value.h"

namespace lib::sql::secrets {

namespace {

constexpr std::string_view kRedacted = "<redacted>";

// An empty password stays empty, so output still tells a missing password from a hidden one.
std::string_view shownPassword(const Secret& s) { return s.Password.empty() ? std::string_view() : kRedacted; }

// A missing or null member leaves out untouched. The error names the key and the type found but
// not the value, which may be a password.
lib::Error decodeField(const lib::json::Value& doc, std::string_view key, std::string& out) {
  const lib::json::Value* v = doc.Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) {
    return lib::errors::Errorf("cannot decode secret: %q is %s, not a string", key,
                               lib::json::TypeName(v->type()));
  }
  out = v->as_string();
  return {};
}

}  // namespace

std::string MetadataText(const std::shared_ptr<const SecretMetadata>& metadata) {
  return metadata ? metadata->Diagnostic() : std::string("<nil>");
}

std::string EncodeSecret(const Secret& s) {
  std::string out;
  // The fixed text takes 29 characters; escapes can still grow the string, as "<" becomes six.
  out.reserve(s.Username.size() + s.Password.size() + 32);
  out += "{\"username\":";
  lib::json::AppendQuoted(out, s.Username, lib::json::Escape::kRecord);
  out += ",\"password\":";
  lib::json::AppendQuoted(out, s.Password, lib::json::Escape::kRecord);
  out += '}';
  return out;
}

lib::Result<Secret> DecodeSecret(std::string_view text) {
  lib::Result<lib::json::Value> doc = lib::json::Parse(text);
  if (!doc.ok()) return doc.error();
  Secret s;
  // Must precede the object check, which would refuse null.
  if (doc->is_null()) return s;
  if (!doc->is_object()) {
    return lib::errors::Errorf("cannot decode secret: the document is %s, not an object",
                               lib::json::TypeName(doc->type()));
  }
  if (lib::Error err = decodeField(*doc, "username", s.Username)) return err;
  if (lib::Error err = decodeField(*doc, "password", s.Password)) return err;
  return s;
}

void AppendFormatted(std::string& out, const Secret& s, const lib::format::Spec& spec) {
  if (spec.sharp) {
    out += "secrets.Secret{Username:";
    lib::format::AppendQuoted(out, s.Username);
    out += ", Password:";
    lib::format::AppendQuoted(out, shownPassword(s));
    out += '}';
    return;
  }
  out += "{Username:";
  out += s.Username;
  out += " Password:";
  out += shownPassword(s);
  out += '}';
}

std::string_view FormatTypeName(const Secret&) { return "secrets.Secret"; }

void AppendLogValue(std::string& out, const Secret& s) {
  // Uses the default escapes, unlike the stored form, so the marker's angle brackets stay
  // readable.
  out += "{\"username\":";
  lib::json::AppendQuoted(out, s.Username);
  out += ",\"password\":";
  lib::json::AppendQuoted(out, shownPassword(s));
  out += '}';
}

}  // namespace lib::sql::secrets
