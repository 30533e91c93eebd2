// The REST API's OpenAPI 2.0 document, embedded into the program at build
// time: the text as written (served at "/swagger.json") and its flattened
// form (shared parameters and responses written out), which routing uses.
// Thread-safe: constant data.
#pragma once

#include <string_view>

namespace restapi::api {

std::string_view SwaggerJSON();
std::string_view FlatSwaggerJSON();

}  // namespace restapi::api
