/*
 * Runs the parsed command, then lets the console and the run history finish.
 */
#include "console/output.h"
#include "upgrade/drivers.h"
#include "upgrade/history_recorder.h"

int main(int argc, char** argv) { return RecordRunEnd(FinishConsole(RunCommandLine(argc, argv))); }
