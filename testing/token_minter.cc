/*
 * Hands a JSON request to a Node.js script through files in a scratch directory and parses the
 * JSON it prints, turning each failure checked here into a std::runtime_error.
 */
#include "testing/token_minter.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#ifndef AMBRY_TOKEN_MINTER_SCRIPT
// Used when the build sets no path. It is relative, so it depends on the working directory, and it
// must be a string literal to join the command text below.
#define AMBRY_TOKEN_MINTER_SCRIPT "testing/identity_peer/mint.mjs"
#endif

namespace ambry::testing {

lib::json::Value MintTokens(const lib::json::Value& request) {
  std::string dir = (std::filesystem::temp_directory_path() / "mint.XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mint: cannot make a scratch directory");
  const std::string in = dir + "/request.json", out = dir + "/answer.json";
  // The temporary stream closes at the end of this statement, so the whole request is on disk
  // before the script reads it.
  std::ofstream(in) << lib::json::Serialize(request);
  const std::string command = "node '" AMBRY_TOKEN_MINTER_SCRIPT "' < '" + in + "' > '" + out + "'";
  const int rc = std::system(command.c_str());
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  // Removed before the checks below, so neither throw leaves the directory behind.
  std::filesystem::remove_all(dir);
  if (rc != 0) throw std::runtime_error("mint: failed: " + command);
  lib::Result<lib::json::Value> answer = lib::json::Parse(text.str());
  if (!answer.ok()) throw std::runtime_error("mint: bad answer: " + answer.error().Message());
  return std::move(*answer);
}

}  // namespace ambry::testing
