// zema-machine: the machine a person starts with ./zema run.
#include <iostream>

#include "machine/boot.h"

int main(int argc, char** argv) { return zema::MachineMain(argc, argv, std::cout, std::cerr); }
