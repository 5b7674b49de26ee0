/*
 * The command line's exit code passes through FinishConsole, then RecordRunEnd, and is returned.
 */
#include "console/output.h"
#include "run/drivers.h"
#include "run/history.h"

int main(int argc, char** argv) { return RecordRunEnd(FinishConsole(RunCommandLine(argc, argv))); }
