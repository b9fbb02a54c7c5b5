// Process entry. The program reads no command-line arguments of its own.
#include "platform/linux/desktop_program.h"

int main() { return kivra::platform::linux_host::run_desktop_program(); }
