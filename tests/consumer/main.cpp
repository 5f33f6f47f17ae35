/*
 * Prints the host OS name; exits 1 if puts fails.
 */
#include <cstdio>

#include "app/platform.h"

int main() { return std::puts(dorazo::host_os_name().data()) >= 0 ? 0 : 1; }
