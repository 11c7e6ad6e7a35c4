// The program's transport for the chat providers and the local model. Until the desktop's shared
// HTTP client takes over, a blocking libcurl easy handle per call (desktop/curl_transport.cpp).
#pragma once

#include <memory>

#include "desktop/model_http.hpp"

namespace mirq_lib::model_transport {

std::shared_ptr<model_http::Transport> make_transport();

}  // namespace mirq_lib::model_transport
