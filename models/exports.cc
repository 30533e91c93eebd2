/*
 * Describes the export models as tables, one row for each JSON member, and hands each table to the
 * macro that defines that model's operations.
 */
#include "models/exports.h"

#include "models/detail/fields.h"

namespace models {
namespace {
using detail::kAlways;
using detail::kOmit;
using detail::kRequired;
using detail::Member;

// Required means present, not filled: an empty "exportFields" list passes Validate, while a
// missing or null one is a failure.
const auto kExportConfiguration =
    std::make_tuple(Member("exportFields", &ExportConfiguration::ExportFields, kAlways, kRequired));

const auto kExportSnapshotResponse =
    std::make_tuple(Member("payloadBase64", &ExportSnapshotResponse::PayloadBase64, kAlways, kRequired));

const auto kSnapshotInfo =
    std::make_tuple(Member("chunkCount", &SnapshotInfo::ChunkCount, kAlways, kRequired),
                    Member("collection", &SnapshotInfo::Collection, kAlways, kRequired),
                    Member("latestSnapshotTime", &SnapshotInfo::LatestSnapshotTime, kAlways, kRequired));

}  // namespace

AMBRY_MODEL_DEFINE(ExportConfiguration, kExportConfiguration)
AMBRY_MODEL_DEFINE(ExportSnapshotResponse, kExportSnapshotResponse)
AMBRY_MODEL_DEFINE(SnapshotInfo, kSnapshotInfo)

}  // namespace models
