#pragma once

// The version of the update program in words, for the check's signature line and the run's
// record. Portable.
#include <string>

#include "UpdateRun/UpdateSteps.h"

namespace kestrin {

// Why the version rule refused a file, in one sentence, e.g. "version 1.5.0.0 is older than
// 2.0.0.0, the highest this program folder has run"; empty when it did not refuse.
[[nodiscard]] std::wstring VersionRefusalText(const StepOutcome& verify);

// What the signature line adds once the signer was accepted: the file's version, the remembered
// one and the minimum, and the refusal's reason; empty when there is nothing to say (a file
// without a version resource, nothing remembered and no minimum: the rule does not apply).
[[nodiscard]] std::wstring VersionDetail(const StepOutcome& verify);

}  // namespace kestrin
