// API models of export configuration and snapshot export.
// Not thread-safe for mutation; const access may be shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/model.h"

namespace models {

struct ExportConfiguration {
  std::optional<std::vector<std::string>> ExportFields{};  // "exportFields", required

  AMBRY_MODEL_OPERATIONS(ExportConfiguration);
};

struct ExportSnapshotResponse {
  std::optional<std::string> PayloadBase64{};  // "payloadBase64", required: one chunk in base64

  AMBRY_MODEL_OPERATIONS(ExportSnapshotResponse);
};

struct SnapshotInfo {
  std::optional<int64_t> ChunkCount{};              // "chunkCount", required
  std::optional<std::string> Collection{};          // "collection", required
  std::optional<std::string> LatestSnapshotTime{};  // "latestSnapshotTime", required

  AMBRY_MODEL_OPERATIONS(SnapshotInfo);
};

}  // namespace models
