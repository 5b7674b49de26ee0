// The firmware history file, read by the stream reader as history, history
// --json and metrics read it. Every record it hands over must write back to
// a line that reads as the same record, and every text must come out of the
// JSON string writer as it went in.
#include <cstdlib>
#include <string>

#include "console/json_writer.h"
#include "tests/fuzz/fuzz_support.h"
#include "upgrade/history_files.h"

namespace {
std::string g_path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = telvar::test::fuzz::ScratchDir() + "/nicfwupg.history";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    telvar::test::fuzz::WriteWhole(g_path, data, size);
    HistoryTally tally;
    int error = 0;
    size_t records = 0;
    const bool read = ReadHistory(
        g_path.c_str(),
        [&records](const HistoryRecord& record) {
            records++;
            const std::string line = HistoryLine(record);
            HistoryRecord again;
            if (ParseHistoryLine(line.substr(0, line.size() - 1), &again) != HistoryLineVerdict::Record ||
                HistoryLine(again) != line)
                std::abort();
            JsonWriter json;
            json.BeginObject().Key("image").String(record.image).EndObject();
        },
        &tally, &error);
    if (!read) std::abort();  // a regular file of this process is always readable
    (void)records;

    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string literal = JsonQuote(text);
    std::string back;
    size_t at = 0;
    if (!JsonUnquote(literal, &at, &back) || at != literal.size() || back != text) std::abort();
    return 0;
}
