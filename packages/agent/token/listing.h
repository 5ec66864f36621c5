// Certificate listing over every token of every candidate module. It never
// logs in: what a token shows without a login is what gets listed.
#pragma once

#include <vector>

#include "common/error.h"
#include "protocol/messages.h"

namespace quillon {

// Every distinct certificate, first occurrence kept. The one error is that
// no candidate module exists.
Result<std::vector<AgentCertInfo>> listCertificates();

}  // namespace quillon
