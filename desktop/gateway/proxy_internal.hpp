// What the proxy's own files share beyond proxy.hpp.
#pragma once

#include <string_view>

#include "desktop/gateway/gateway.hpp"

namespace mirq::gateway::proxy {

// A request the upstream failed: one line in mirq.log for the in-app gateway, on standard error
// for mirq-gateway. Only the request line, the status and the cause: never a body or a header.
void failure_line(const gateway::EngineSource& source, std::string_view line);

}  // namespace mirq::gateway::proxy
