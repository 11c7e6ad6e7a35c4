// mirq: the desktop application.
#include "shell/app.hpp"

int main(int argc, char** argv) { return mirq::shell::app::run_desktop(argc, argv); }
