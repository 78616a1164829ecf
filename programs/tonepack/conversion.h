// One run of tonepack: banner, command line, one conversion, report.
#pragma once

namespace tonepack::internal {

// Returns the exit status: 0 after a completed conversion, 1 when it could
// not be prepared or its output could not be written, 2 after the usage
// text or a range message.
int RunConverter(int argc, char** argv);

}  // namespace tonepack::internal
