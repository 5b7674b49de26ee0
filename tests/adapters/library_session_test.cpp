// The oldest library version the utility starts with.
#include <gtest/gtest.h>

#include <cstdint>

#include "adapters/library_session.h"

namespace telvar::test::adapters {
namespace {

TEST(LibraryVersion, MinimumIs302) {
    struct Case {
        uint32_t major, minor, build;
        bool supported;
    };
    // The rows sit on both sides of 3.0.2. The expectations compare major, then minor, then build,
    // so 3.0.1 and 2.9.9 fall short, while 3.1.0 and 4.0.0 pass even with smaller trailing parts.
    for (const Case& c : {Case{3, 0, 1, false}, Case{2, 9, 9, false}, Case{0, 0, 0, false},
                          Case{3, 0, 2, true}, Case{3, 1, 0, true}, Case{4, 0, 0, true}}) {
        EXPECT_EQ(LibraryVersionSupported(c.major, c.minor, c.build), c.supported)
            << c.major << "." << c.minor << "." << c.build;
    }
}

}  // namespace
}  // namespace telvar::test::adapters
