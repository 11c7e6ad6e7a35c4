// Loaded by WebKit into every web process of mirq's pages: the vault view's revealed values live
// there, so the process is made as private as mirq's own (no core file, no attaching or reading
// of its memory by the user's other processes) before any page runs.
#include <sys/prctl.h>

#include <webkit2/webkit-web-extension.h>

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}
