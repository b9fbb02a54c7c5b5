// Process entry. The program reads no command-line arguments of its own.
#include "platform/linux/startup_marks.h"
#include "program/desktop_program.h"

int main() {
  kivra::platform::linux_host::startup_marks::mark("main");
  return kivra::program::run_desktop_program();
}
