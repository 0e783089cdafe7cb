// The steps the agent's and the management service's program entries share: the usage lines of
// their command line and the move into the install folder that AGENT_PATH names. Safe from any
// thread, though the current folder is the process's.
#pragma once

// "Parameters:", " -install  to install the service.", " -remove   to remove the service." on
// standard output.
void PrintServiceUsage();

// Makes the folder of AGENT_PATH (HKEY_LOCAL_MACHINE\SOFTWARE\Voduzo\Agent, 32-bit view, read through
// a 520-byte buffer, so a longer value counts as missing) the current folder; without it the
// current folder stays.
void EnterAgentFolder();
