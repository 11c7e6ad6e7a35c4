#include "desktop/model_transport.hpp"

namespace mirq_lib::model_transport {

std::shared_ptr<model_http::Transport> make_transport() {
  return model_http::unavailable_transport("no HTTP client yet");
}

}  // namespace mirq_lib::model_transport
