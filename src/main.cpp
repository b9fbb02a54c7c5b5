// Process entry. The program reads no command-line arguments of its own.
#include "program/desktop_program.h"

int main() { return kivra::program::run_desktop_program(); }
