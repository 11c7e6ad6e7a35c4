// mirq: the desktop application.
#include "shell/app.hpp"
#include "shell/built_programs.hpp"

int main(int argc, char** argv) {
  return mirq::shell::app::run_desktop(argc, argv, mirq::shell::built_programs::kPrograms);
}
