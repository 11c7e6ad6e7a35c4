// mirq-native-host: started by the browser for the Mirq extension, whose origin is the first
// argument.
#include <unistd.h>

#include "native-host/native_host.hpp"

int main(int argc, char** argv) {
  // Abandoned workers may still be running: end without running static destructors under them.
  _exit(mirq::nativehost::native_host_main(argc, argv));
}
