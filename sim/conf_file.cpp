#include "sim/conf_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/format.h"
#include "run/descriptor.h"

namespace mivosim {
namespace {

// A configuration file is a few dozen lines; anything far larger is not one
// and is refused before it is read into memory.
constexpr off_t kMaxConfBytes = 1 << 20;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string Trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Reads the whole file; returns 0, NOT_REGULAR_FILE or the errno of the
// failure. Only a regular file is opened: a named pipe or a device would
// otherwise hang the open or the read of a caller that only wanted its
// settings.
int ReadWholeFile(const std::string& path, std::string& content) {
    FileDescriptor fd;
    struct stat info;
    int error = 0;
    if (!OpenRegularFile(path.c_str(), LastLink::Follow, &fd, &info, &error)) return error;
    content.clear();
    char chunk[4096];
    for (;;) {
        ssize_t got = read(fd.Get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return 0;
        if (content.size() + static_cast<size_t>(got) > static_cast<size_t>(kMaxConfBytes)) {
            return EFBIG;
        }
        content.append(chunk, static_cast<size_t>(got));
    }
}

}  // namespace

void Complain(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = VFormat(format, args);
    va_end(args);
    std::string line = "mivo-sim: " + text + "\n";
    // Built whole and written at once, so that it is not interleaved with
    // what the caller has buffered for standard error.
    fflush(stderr);
    fputs(line.c_str(), stderr);
    fflush(stderr);
}

std::string Printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return out;
}

ConfRead ReadConfFile(const std::string& path, std::vector<ConfEntry>& entries) {
    entries.clear();
    std::string content;
    int error = ReadWholeFile(path, content);
    if (error == ENOENT) return ConfRead::Missing;
    if (error == NOT_REGULAR_FILE) {
        Complain("%s: not a regular file", path.c_str());
        return ConfRead::Failed;
    }
    if (error != 0) {
        Complain("%s: cannot read: %s", path.c_str(), strerror(error));
        return ConfRead::Failed;
    }

    std::map<std::string, unsigned> first_line;
    unsigned number = 0;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string line = Trim(content.substr(start, end - start));
        start = end + 1;
        ++number;
        if (line.empty() || line[0] == '#') continue;

        size_t equals = line.find('=');
        if (equals == std::string::npos) {
            Complain("%s:%u: expected 'key = value', found '%s'", path.c_str(), number,
                     Printable(line).c_str());
            return ConfRead::Failed;
        }
        ConfEntry entry{Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)), number};
        if (entry.key.empty()) {
            Complain("%s:%u: no key before '='", path.c_str(), number);
            return ConfRead::Failed;
        }
        auto seen = first_line.emplace(entry.key, number);
        if (!seen.second) {
            Complain("%s:%u: key '%s' repeated (first set on line %u)", path.c_str(), number,
                     Printable(entry.key).c_str(), seen.first->second);
            return ConfRead::Failed;
        }
        entries.push_back(std::move(entry));
    }
    return ConfRead::Ok;
}

bool ParseU32(const std::string& text, uint32_t& value) {
    unsigned base = 10;
    size_t pos = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        pos = 2;
    }
    if (pos >= text.size()) return false;
    uint64_t result = 0;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        const int value_of_digit = HexDigitValue(c);
        if (value_of_digit < 0 || static_cast<unsigned>(value_of_digit) >= base) return false;
        const unsigned digit = static_cast<unsigned>(value_of_digit);
        result = result * base + digit;
        if (result > UINT32_MAX) return false;
    }
    value = static_cast<uint32_t>(result);
    return true;
}

}  // namespace mivosim
