// All API models of the REST API (the "definitions" of the API document).
#pragma once

#include "models/collections.h"
#include "models/error_response.h"
#include "models/exports.h"
#include "models/lookups.h"
#include "models/ping_response.h"
#include "models/records.h"
#include "models/tenants.h"
#include "models/validation.h"
