// The records the sidecar and the IPC broker exchange: discovery's query
// parameters and reply, the registration body and the broker's error reply.
// Optional fields are held as absent or a value, so an absent field differs
// from an empty one.
// Thread-safe: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "lib/errors/result.h"

namespace lib::brokerclient {

using Parameter = std::map<std::string, std::string>;

struct DiscoverSidecarServiceParams {
  std::string SidecarName;  // "sidecarName"
  std::string ServiceName;  // "serviceName"
};

struct DiscoveryResponse {
  std::optional<std::string> ApiForm;
  std::optional<std::string> EndpointUrl;
  std::optional<int64_t> ErrorCode;
  std::optional<std::string> ErrorMessage;
  std::optional<Parameter> Parameters;
  std::optional<int64_t> Port;
  std::optional<std::string> Protocol;
  std::optional<std::string> ServiceLocation;
  std::optional<std::string> ServiceName;
  std::optional<std::string> SidecarName;
  std::optional<bool> Success;
  std::optional<std::string> Transport;
};

struct ServiceRegistrationRequest {
  std::string ApiForm;
  std::optional<std::string> EndpointURL;
  std::optional<Parameter> Parameters;
  std::optional<int64_t> Port;
  std::string Protocol;
  std::string Transport;
};

struct ErrorResponse {
  int64_t Code = 0;
  std::string Message;
};

// Decoding fails on text that is not JSON or a member of the wrong kind;
// unknown members are ignored.
lib::Result<DiscoveryResponse> DecodeDiscoveryResponse(std::string_view json);
lib::Result<ErrorResponse> DecodeErrorResponse(std::string_view json);
// Absent fields are left out.
std::string EncodeDiscoveryResponse(const DiscoveryResponse& r);
std::string EncodeServiceRegistrationRequest(const ServiceRegistrationRequest& r);

}  // namespace lib::brokerclient
