#pragma once
// Why the last registry call of this thread failed: set by the registry
// functions and by the calls under them that fail, read by LastRegistryError.
#include <string>
#include <utility>

#include "platform/threads.h"

namespace kelvo {

[[nodiscard]] inline std::string& RegistryFailureReason()
{
    return ThreadOwned<std::string, struct RegistryFailureReasonTag>();
}

// Sets the reason of the failure; returns -1.
inline int FailRegistry(std::string reason)
{
    RegistryFailureReason() = std::move(reason);
    return -1;
}

}  // namespace kelvo
