// Drives the output channels step by step for the end-to-end tests, which run
// it inside the sandbox so that the log file is the sandbox's. Each argument
// is one step:
//   enable, disable, close   log_enable, log_disable, log_close
//   silent, debug            set RUN_SILENT, RUN_DEBUG
//   out:TEXT                 Output("%s", TEXT)
//   log:TEXT                 log_write("%s", TEXT)
//   trace:TEXT               Trace("%s", TEXT)
//   append:TEXT              append TEXT to the log file behind the utility's
//                            back, as the flasher does
// A "\n" in TEXT stands for a line end.
#include <cstdio>
#include <cstring>
#include <string>

#include "console/output.h"
#include "run/paths.h"
#include "run/state.h"

namespace telvar::test::console {
namespace {

std::string Unescape(const char* text) {
    std::string out;
    for (const char* p = text; *p; p++) {
        if (p[0] == '\\' && p[1] == 'n') {
            out += '\n';
            p++;
        } else {
            out += *p;
        }
    }
    return out;
}

bool Step(const std::string& step) {
    size_t colon = step.find(':');
    std::string verb = step.substr(0, colon);
    std::string text = colon == std::string::npos ? "" : Unescape(step.c_str() + colon + 1);
    if (verb == "enable") {
        log_enable();
    } else if (verb == "disable") {
        log_disable();
    } else if (verb == "close") {
        log_close();
    } else if (verb == "silent") {
        g_runFlags |= RUN_SILENT;
    } else if (verb == "debug") {
        g_runFlags |= RUN_DEBUG;
    } else if (verb == "out") {
        Output("%s", text.c_str());
    } else if (verb == "log") {
        log_write("%s", text.c_str());
    } else if (verb == "trace") {
        Trace("%s", text.c_str());
    } else if (verb == "append") {
        FILE* log = std::fopen(LOG_FILE, "a");
        if (!log) return false;
        std::fputs(text.c_str(), log);
        std::fclose(log);
    } else {
        return false;
    }
    return true;
}

}  // namespace
}  // namespace telvar::test::console

using namespace telvar::test::console;

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (!Step(argv[i])) {
            std::fprintf(stderr, "output_probe: bad step '%s'\n", argv[i]);
            return 125;
        }
    }
    return 0;
}
