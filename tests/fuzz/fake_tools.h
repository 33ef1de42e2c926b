// What the fuzz targets' stand-in for kelto_web's processes
// (fake_processes.cpp, in place of web/tools/process.cpp) makes of a run: no
// program ever starts. A run of a program answers what was set for its file
// name, and is kept for the target to check; starting a process in the
// background (an update's supervisor) fails.
//
//   setFakeRuns({{"kelto_hexcheck", {0, "{\"pages\":2}"}}});
//   runProgram({"/tools/kelto_hexcheck", "/state/uploads/upload-Xy34Zw.hex"}, 10s)
//     -> exited with 0, stdout {"pages":2}, stderr the same
//   runProgram({"/tools/kelto_lumabar", "scan"}, 1s) -> exited with 0, stdout "{}"
//   fakeRunsMade() -> both argument vectors, in order
#ifndef KELTO_TESTS_FUZZ_FAKE_TOOLS_H
#define KELTO_TESTS_FUZZ_FAKE_TOOLS_H

#include <map>
#include <string>
#include <vector>

namespace kelto::web {

// What a run prints on both of its streams, and how it ends.
struct FakeRun {
    int exitStatus = 0;
    std::string output;
};

// The runs answered from now on, by program file name (no directory); a
// program not named exits with 0 and prints "{}". Clears the runs made.
void setFakeRuns(const std::map<std::string, FakeRun>& runs);

// The argument vectors of the runs made since setFakeRuns, in order.
std::vector<std::vector<std::string>> fakeRunsMade();

}  // namespace kelto::web

#endif
