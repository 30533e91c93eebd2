/*
 * Keeps secrets in a map by name and runs each signed JSON request against it under one lock. A
 * secret is a set of versions keyed by the ClientRequestToken that made them, and stage labels on
 * the versions say which one a read returns. Label changes after creation go through moveStage,
 * which keeps a label on one version at most. Deletion is a flag, so a restored secret has its
 * versions and labels back.
 */
#include "testing/fake_secrets_manager.h"

#include "lib/json/value.h"

namespace ambry::testing {

namespace {

using lib::json::Value;

// A missing field and one that is not a string both read as empty, so callers test for empty
// alone.
std::string str(const Value& body, std::string_view name) {
  const Value* v = body.Find(name);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

FakeResponse notFound() {
  return FakeResponse::JSONError(400, "ResourceNotFoundException", "Secrets Manager can't find the specified secret.");
}

FakeResponse answer(Value v) { return FakeResponse::JSON(lib::json::Serialize(v)); }

}  // namespace

// Takes the stage off whichever version has it and puts it on version to; an empty to just removes
// it. A non-empty to must already exist, or the map lookup would create a blank version, so
// callers create or check it first.
void FakeSecretsManager::moveStage(Secret& s, const std::string& stage, const std::string& to) {
  std::string from;
  for (auto& [id, v] : s.versions) {
    if (v.stages.erase(stage) > 0) from = id;
  }
  if (!to.empty()) s.versions[to].stages.insert(stage);
  // With AWSCURRENT on v1 and AWSPREVIOUS on v0, moving AWSCURRENT to v2 leaves AWSPREVIOUS on v1
  // and v0 without a label. The inner call moves another stage, so the recursion stops after one
  // level. Moving AWSCURRENT to its present holder leaves AWSPREVIOUS alone.
  if (stage == "AWSCURRENT" && !from.empty() && from != to) moveStage(s, "AWSPREVIOUS", from);
}

FakeResponse FakeSecretsManager::Handle(const FakeRequest& request) {
  if (request.signature != Signature::kValid) {
    return FakeResponse::JSONError(400, "MissingAuthenticationTokenException", "Request is missing Authentication Token");
  }
  auto parsed = lib::json::Parse(request.body);
  if (!parsed.ok() || !parsed->is_object()) return FakeResponse::JSONError(400, "SerializationException", "bad JSON");
  const Value& body = *parsed;
  const std::string op = request.Operation();
  std::lock_guard lock(mu_);
  // Time is a counter that steps once per parsed request, failed ones included, so creation times
  // are repeatable and a later version has a later time.
  ++clock_;
  if (op == "GetRandomPassword") {
    const Value* exclude = body.Find("ExcludePunctuation");
    Value out(lib::json::Object{});
    out.Set("RandomPassword", exclude && exclude->is_bool() && exclude->as_bool() ? "Abcdefgh12345678" : "Ab!cd#12");
    return answer(out);
  }
  if (op == "CreateSecret") {
    const std::string name = str(body, "Name"), token = str(body, "ClientRequestToken");
    auto it = secrets_.find(name);
    if (it != secrets_.end()) {
      // The same request again (a retry) is answered as the first one was.
      if (!token.empty() && it->second.versions.count(token)) {
        Value out(lib::json::Object{});
        out.Set("Name", name);
        out.Set("VersionId", token);
        return answer(out);
      }
      return FakeResponse::JSONError(400, "ResourceExistsException", "The secret " + name + " already exists.");
    }
    // Checked after the lookup, so an existing name is reported as such even when the token is too
    // short.
    if (token.size() < 32) return FakeResponse::JSONError(400, "InvalidParameterException", "no ClientRequestToken");
    Secret& s = secrets_[name];
    s.versions[token] = Version{str(body, "SecretString"), {"AWSCURRENT"}, clock_};
    Value out(lib::json::Object{});
    out.Set("Name", name);
    out.Set("VersionId", token);
    return answer(out);
  }
  auto it = secrets_.find(str(body, "SecretId"));
  if (it == secrets_.end()) return notFound();
  Secret& s = it->second;
  // Delete and restore come before the deleted check because both must work on a secret already
  // marked; repeating either changes nothing.
  if (op == "DeleteSecret") {
    s.deleted = true;
    return answer(Value(lib::json::Object{}));
  }
  if (op == "RestoreSecret") {
    s.deleted = false;
    return answer(Value(lib::json::Object{}));
  }
  if (s.deleted) {
    return FakeResponse::JSONError(400, "InvalidRequestException", "the secret is scheduled for deletion");
  }
  if (op == "GetSecretValue") {
    std::string stage = str(body, "VersionStage");
    if (stage.empty()) stage = "AWSCURRENT";
    // A stage is on one version at most, so the first match is the only one.
    for (const auto& [id, v] : s.versions) {
      if (!v.stages.count(stage)) continue;
      Value out(lib::json::Object{});
      out.Set("Name", it->first);
      out.Set("VersionId", id);
      out.Set("SecretString", v.value);
      lib::json::Array stages;
      for (const auto& st : v.stages) stages.push_back(Value(st));
      out.Set("VersionStages", Value(std::move(stages)));
      // The service's own form of the time: a float in exponent notation.
      char created[32];
      // A secret created by the first request has created 1523477146, which prints as
      // 1.523477146713E+09. Twelve decimals are just enough to keep the milliseconds.
      std::snprintf(created, sizeof created, "%.12E", static_cast<double>(v.created) + 0.713);
      out.Set("CreatedDate", Value::FromNumberText(created));
      return answer(out);
    }
    return notFound();
  }
  if (op == "PutSecretValue") {
    const std::string token = str(body, "ClientRequestToken");
    if (token.size() < 32) return FakeResponse::JSONError(400, "InvalidParameterException", "no ClientRequestToken");
    std::vector<std::string> stages;
    if (const Value* st = body.Find("VersionStages"); st && st->is_array()) {
      for (const Value& v : st->as_array()) stages.push_back(std::string(v.as_string()));
    } else {
      stages.push_back("AWSCURRENT");
    }
    // A known token changes neither value nor stages and gets the same answer, so a retry cannot
    // move AWSCURRENT back to an older version. A new version is stored without stages first,
    // because moveStage needs it to exist.
    if (s.versions.count(token) == 0) {
      s.versions[token] = Version{str(body, "SecretString"), {}, clock_};
      for (const auto& stage : stages) moveStage(s, stage, token);
    }
    Value out(lib::json::Object{});
    out.Set("VersionId", token);
    return answer(out);
  }
  if (op == "UpdateSecretVersionStage") {
    const std::string stage = str(body, "VersionStage"), to = str(body, "MoveToVersionId"),
                      from = str(body, "RemoveFromVersionId");
    if (!to.empty() && s.versions.count(to) == 0) return notFound();
    std::string holder;
    for (const auto& [id, v] : s.versions) {
      if (v.stages.count(stage)) holder = id;
    }
    // If v1 has the stage, moving it to v2 must name v1 in RemoveFromVersionId. No name is needed
    // when nobody has the stage or the target already does.
    if (!holder.empty() && holder != to && holder != from) {
      return FakeResponse::JSONError(400, "InvalidParameterException",
                                     "The parameter RemoveFromVersionId does not name the version that has the stage.");
    }
    moveStage(s, stage, to);
    return answer(Value(lib::json::Object{}));
  }
  return FakeResponse::JSONError(400, "UnknownOperationException", "unknown operation " + op);
}

// An unknown secret gives an empty map; a version that lost its labels is still listed, with an
// empty set.
std::map<std::string, std::set<std::string>> FakeSecretsManager::Stages(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::set<std::string>> out;
  auto it = secrets_.find(name);
  if (it == secrets_.end()) return out;
  for (const auto& [id, v] : it->second.versions) out[id] = v.stages;
  return out;
}

bool FakeSecretsManager::Deleted(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = secrets_.find(name);
  return it != secrets_.end() && it->second.deleted;
}

}  // namespace ambry::testing
