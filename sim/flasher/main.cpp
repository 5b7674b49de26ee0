/*
 * Hands the arguments to DravelMain; its status is the exit status.
 */
#include "sim/flasher/dravel.h"

int main(int argc, char** argv) { return DravelMain(argc, argv); }
