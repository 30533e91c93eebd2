// The file secret store: one plain JSON file per secret (the stored form of
// secret.h) under "<home>/.<prefix>/secrets", for local runs without the
// cloud store. A key holding "/" lives in subdirectories; the pending and
// previous values of key are the files key + ".pending" and key + ".previous".
//
// Files are created with mode 0600 and directories with mode 0700, values
// are written to a temporary file that is then renamed into place, and a
// file that another user owns or that group or others may access is refused
// on reading.
// Thread-safe: holds no lock; two writers of one key leave one of the two
// values (the last rename wins).
#pragma once

#include <memory>
#include <string_view>

#include "lib/sql/secrets/store.h"

namespace lib::sql::secrets {

// The store under the home directory named by the environment variable HOME
// (a relative directory when HOME is unset). GenerateSecret answers password
// when it is not empty, else 24 characters of standard base64 from 18 secure
// random bytes.
std::shared_ptr<Store> NewPlaintextSecretStore(std::string_view prefix, std::string_view password);

// The same under the given home directory.
std::shared_ptr<Store> NewPlaintextSecretStoreInHome(std::string_view home, std::string_view prefix,
                                                     std::string_view password);

}  // namespace lib::sql::secrets
