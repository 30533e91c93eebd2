// The structured logger of the service: levels, loggers, fields, loggers in
// contexts and object ids.
#pragma once

#include "lib/observability/logging/context.h"
#include "lib/observability/logging/fields.h"
#include "lib/observability/logging/level.h"
#include "lib/observability/logging/logger.h"
#include "lib/observability/logging/objectid.h"
