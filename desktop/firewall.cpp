#include "desktop/hookevents.hpp"

namespace mirq_lib::hooks {}  // namespace mirq_lib::hooks
