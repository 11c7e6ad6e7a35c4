#include "platform/thread.hpp"

#include <pthread.h>

namespace mirq::platform {

std::string short_thread_name(std::string_view name) {
  if (name.size() <= kMaxThreadNameBytes) return std::string(name);
  std::size_t cut = kMaxThreadNameBytes;
  // Back off continuation bytes (10xxxxxx) so the cut falls before a character's first byte.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

bool set_current_thread_name(std::string_view name) {
  const std::string shortened = short_thread_name(name);
  return pthread_setname_np(pthread_self(), shortened.c_str()) == 0;
}

}  // namespace mirq::platform
