// Writes telvar-nvram's bash completion script to standard output; the build
// runs it to make the file the packages install.
#include <cstdio>

#include "tools/nvram/tool.h"

int main() {
    const std::string script = ToolCompletionScript();
    return std::fwrite(script.data(), 1, script.size(), stdout) == script.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
