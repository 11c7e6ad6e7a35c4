// Thread names for the threads Mirq starts. Linux keeps at most 15 bytes of a thread's name.
#pragma once

#include <string>
#include <string_view>

namespace mirq::platform {

inline constexpr std::size_t kMaxThreadNameBytes = 15;

// `name` cut to 15 bytes, never inside a UTF-8 character: "mirq-vault-writer" -> "mirq-vault-writ".
std::string short_thread_name(std::string_view name);

// Names the calling thread with short_thread_name(name); false when the system refused it.
bool set_current_thread_name(std::string_view name);

}  // namespace mirq::platform
