// The program's transport for the chat providers and the local model, over the desktop's HTTP
// client (desktop/http.hpp): the calling thread blocks while the transfer runs on the client.
#pragma once

#include <memory>

#include "desktop/model_http.hpp"

namespace mirq_lib::model_transport {

std::shared_ptr<model_http::Transport> make_transport();

}  // namespace mirq_lib::model_transport
