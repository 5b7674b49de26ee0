#include "console/output.h"
#include "run/drivers.h"

int main(int argc, char** argv) { return FinishConsole(RunCommandLine(argc, argv)); }
