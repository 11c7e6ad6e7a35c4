// Threads: the transport owns one event thread running its own io_context, on which every
// transfer runs; callers are blocking-pool threads, each waiting on its own call's condition
// variable and polling its cancel flag. The table of clients has one mutex, held only to find or
// make a client. Any number of calls at once.
//
// The program's transport for the chat providers and the local model, over the desktop's HTTP
// client (desktop/http.hpp).
#pragma once

#include <memory>

#include "desktop/net/model_http.hpp"

namespace mirq::net::model_transport {

std::shared_ptr<net::model_http::Transport> make_transport();

}  // namespace mirq::net::model_transport
