// Guided setup: the SetupRequest record the wizard sends, and its completion by the
// installation's own tool. Secrets in the request (the admin password, the DNS credentials)
// travel to the tool only on its standard input; they never appear on a command line, in the
// environment or in a message.
#pragma once

#include "common/json.hpp"
#include "common/result.hpp"

namespace tessary {

// Decodes a SetupRequest: exact keys, exact JSON types, no null; optional keys take their
// defaults and unknown keys are dropped. Answers the request as an object with all seventeen keys
// in their documented order. Errors read like the JSON reader's: "missing field `adminEmail`",
// "invalid type: integer `51820`, expected a string".
Result<Json> decode_setup_request(const Json& value);

// Runs `bin/tessary setup --json` in the installation named by the decoded request and answers
// its SetupResult (url, instancePath, warnings, adminCredentials), saving a non-empty url as the
// portal address.
Result<Json> complete_setup(const Json& request);

} // namespace tessary
