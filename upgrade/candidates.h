// Candidate discovery: for the current adapter, find the image files that
// could replace each installed component, have them identified and
// confirmed, and record the accepted one in the adapter's ImageCandidate.
// Boot code and restore images are found by listing their directory and
// matching each file's content with the adapter; PXE, IPMI, UMP and CLP
// images through an index file of PCI identity keys and file names.
// An answer of quit sets RUN_CANCELLED; none of the routines tests it.
#pragma once

// Restore mode. Ends the process with exit status 2 when the backup
// directory holds no file at all.
void SelectRestore();
void SelectBootCode();
void SelectPXE();
void SelectIPMI();
// Only for UMP-capable adapters.
void SelectUMP();
void SelectCLP();
