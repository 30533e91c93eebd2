/*
 * Turns the stored JSON text of a data-plane socket into a network address, and lets that text be
 * set, merged or read as a TCP or local-socket record. The union value holds nothing but text, so
 * each typed read parses it again and each typed write encodes a record over it or merges one into
 * it. The conversion reads the transport member first, and that choice decides which typed decoder
 * runs. The map conversion applies this to each named entry and fails as a whole on the first bad
 * one.
 */
#include "lib/wendle/socket_config.h"

#include "lib/json/value.h"
#include "lib/wendle/detail/decode.h"

namespace lib::wendle {

namespace json = lib::json;

namespace {

const char kInvalid[] = "invalid data plane socket data: %w";

// Members of patch replace or add to those of target; objects on both sides
// merge member by member.
void mergeInto(json::Value& target, const json::Value& patch) {
  // Merging by member needs an object on both sides; otherwise the patch replaces the target
  // outright, so a stored null simply becomes the patch.
  if (!patch.is_object() || !target.is_object()) {
    target = patch;
    return;
  }
  for (const auto& [name, value] : patch.as_object()) {
    json::Value* existing = target.Find(name);
    // Find gives a pointer into target, so the recursion edits the nested object in place and
    // keeps members that the patch lacks. A scalar, an array or a mismatch of kinds is overwritten
    // by Set.
    if (existing != nullptr && existing->is_object() && value.is_object()) {
      mergeInto(*existing, value);
    } else {
      target.Set(name, value);
    }
  }
}

}  // namespace

Result<TCPSocket> DecodeTCPSocket(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  if (!v.ok()) return v.error();
  // Null passes this check, so an unset value, which MarshalJSON renders as null, gets as far as
  // the reader instead of being refused here. Arrays, strings and numbers are refused by type
  // name.
  if (!v->is_object() && !v->is_null()) {
    return errors::Errorf("json: cannot decode %s into a TCP socket", json::TypeName(v->type()));
  }
  TCPSocket s;
  detail::ObjectReader r(*v, "");
  r.Int("port", s.Port);
  r.Text("transport", s.Transport);
  // The reader gathers failures from the member reads above, so one check after the last of them
  // covers both.
  if (r.err()) return r.err();
  return s;
}

namespace {
Result<UDSSocket> decodeUDSSocket(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  if (!v.ok()) return v.error();
  if (!v->is_object() && !v->is_null()) {
    return errors::Errorf("json: cannot decode %s into a UDS socket", json::TypeName(v->type()));
  }
  UDSSocket s;
  detail::ObjectReader r(*v, "");
  r.Text("path", s.Path);
  r.Text("transport", s.Transport);
  if (r.err()) return r.err();
  return s;
}
}  // namespace

std::string EncodeTCPSocket(const TCPSocket& s) {
  json::Object o;
  o.emplace_back("port", json::Value(s.Port));
  o.emplace_back("transport", json::Value(s.Transport));
  return json::Serialize(json::Value(std::move(o)));
}

std::string EncodeUDSSocket(const UDSSocket& s) {
  json::Object o;
  o.emplace_back("path", json::Value(s.Path));
  o.emplace_back("transport", json::Value(s.Transport));
  return json::Serialize(json::Value(std::move(o)));
}

Result<TCPSocket> PackageServerDataPlaneConfigValue::AsTCPSocket() const { return DecodeTCPSocket(MarshalJSON()); }
Result<UDSSocket> PackageServerDataPlaneConfigValue::AsUDSSocket() const { return decodeUDSSocket(MarshalJSON()); }

Error PackageServerDataPlaneConfigValue::FromTCPSocket(const TCPSocket& s) {
  // Assignment drops whatever text was there, including members that a TCP socket does not have;
  // the Merge variants keep those.
  raw_ = EncodeTCPSocket(s);
  return Error();
}
Error PackageServerDataPlaneConfigValue::FromUDSSocket(const UDSSocket& s) {
  raw_ = EncodeUDSSocket(s);
  return Error();
}
Error PackageServerDataPlaneConfigValue::MergeTCPSocket(const TCPSocket& s) { return merge(EncodeTCPSocket(s)); }
Error PackageServerDataPlaneConfigValue::MergeUDSSocket(const UDSSocket& s) { return merge(EncodeUDSSocket(s)); }

// Merging path "/a" with transport "uds" over a stored port 1 with transport "tcp" leaves port 1,
// path "/a" and transport "uds": members of the other socket kind survive.
Error PackageServerDataPlaneConfigValue::merge(const std::string& patch) {
  Result<json::Value> p = json::Parse(patch);
  if (!p.ok()) return p.error();
  // With no stored text the merge starts from an empty object, so the result equals the patch.
  json::Value target = json::Value(json::Object());
  if (!raw_.empty()) {
    Result<json::Value> stored = json::Parse(raw_);
    if (!stored.ok()) {
      // Stored text that does not parse is discarded as well as reported, so a later merge starts
      // from empty.
      raw_.clear();
      return stored.error();
    }
    target = std::move(*stored);
  }
  mergeInto(target, *p);
  raw_ = json::Serialize(target);
  return Error();
}

std::string PackageServerDataPlaneConfigValue::MarshalJSON() const { return raw_.empty() ? "null" : raw_; }

Error PackageServerDataPlaneConfigValue::UnmarshalJSON(std::string_view text) {
  // The text is not parsed here; malformed JSON surfaces in the first typed read, merge or address
  // conversion.
  raw_ = std::string(text);
  return Error();
}

Result<NetAddr> unmarshalDataPlaneConfigValue(const PackageServerDataPlaneConfigValue& v) {
  const std::string raw = v.MarshalJSON();
  Result<json::Value> parsed = json::Parse(raw);
  if (!parsed.ok()) return errors::Errorf(kInvalid, parsed.error());
  // Anything but an object, including the null of an unset value, counts as having no transport
  // and gets the same error.
  const json::Value* transport = parsed->is_object() ? parsed->Find("transport") : nullptr;
  if (transport == nullptr) {
    return errors::Errorf(kInvalid, errors::New("missing \"transport\""));
  }
  // A transport that is not a string is serialized so that the final error can show it: the number
  // 7 ends as "unsupported socket type: 7".
  const std::string kind = transport->is_string() ? std::string(transport->as_string()) : json::Serialize(*transport);
  if (transport->is_string() && kind == "tcp") {
    Result<TCPSocket> s = v.AsTCPSocket();
    if (!s.ok()) return errors::Errorf(kInvalid, s.error());
    // Zero is also the record's default, so this catches both an explicit 0 and a missing or
    // misspelt key.
    if (s->Port == 0) return errors::New("port unspecified or invalid key in TCP address");
    return NetAddr{"tcp", "127.0.0.1:" + std::to_string(s->Port)};
  }
  if (transport->is_string() && kind == "uds") {
    Result<UDSSocket> s = v.AsUDSSocket();
    if (!s.ok()) return errors::Errorf(kInvalid, s.error());
    if (s->Path.empty()) return errors::New("empty path or invalid key in UDS address");
    return NetAddr{"unix", s->Path};
  }
  return errors::Errorf("unsupported socket type: %s", kind);
}

Result<std::map<std::string, NetAddr>> transformPackageServerDataPlaneConfig(
    const std::map<std::string, PackageServerDataPlaneConfigValue>& config) {
  std::map<std::string, NetAddr> out;
  for (const auto& [name, value] : config) {
    Result<NetAddr> addr = unmarshalDataPlaneConfigValue(value);
    // The first failure in name order discards the addresses converted so far, and the error
    // carries the entry's name.
    if (!addr.ok()) return errors::Errorf("invalid data plane socket %s: %w", name, addr.error());
    out.emplace(name, std::move(*addr));
  }
  return out;
}

}  // namespace lib::wendle
