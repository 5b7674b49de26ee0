// Which run flags each reader and writer of run/state.h takes. A step that
// sets an option bit, or reads one kind of bit as the other, must not
// compile; these checks fail the build of the tests when the constraints are
// loosened.
#include "run/state.h"

namespace telvar::test::run {
namespace {

template <RunFlags Bits>
constexpr bool CAN_MARK = requires { MarkRun<Bits>(); };
template <RunFlags Bits>
constexpr bool CAN_CLEAR = requires { ClearRun<Bits>(); };
template <RunFlags Bits>
constexpr bool CAN_READ_OPTION = requires { OptionGiven<Bits>(); };
template <RunFlags Bits>
constexpr bool CAN_READ_PROGRESS = requires { RunReached<Bits>(); };

// Steps set and clear progress bits, one or several at once.
static_assert(CAN_MARK<RUN_ERRORS> && CAN_MARK<RUN_FLASHED | RUN_VERIFY_PENDING> && CAN_CLEAR<RUN_LOG_ENABLED>);
// No step sets or clears an option, alone or in a word with progress bits.
static_assert(!CAN_MARK<RUN_SILENT> && !CAN_MARK<RUN_DEBUG> && !CAN_MARK<RUN_ERRORS | RUN_FORCE>);
static_assert(!CAN_CLEAR<RUN_RESTORE> && !CAN_CLEAR<RUN_LOG_OPEN | RUN_ASSUME_DEFAULTS>);
// Each reader reads its own kind only.
static_assert(CAN_READ_OPTION<RUN_SILENT | RUN_DEBUG> && !CAN_READ_OPTION<RUN_OVERRIDE> &&
              !CAN_READ_OPTION<RUN_FORCE | RUN_OVERRIDE>);
static_assert(CAN_READ_PROGRESS<RUN_CANCELLED> && !CAN_READ_PROGRESS<RUN_RESTORE>);
// An empty set and a bit no flag names are neither kind.
static_assert(!CAN_MARK<0> && !CAN_READ_OPTION<0> && !CAN_MARK<0x2> && !CAN_READ_OPTION<0x2>);

}  // namespace
}  // namespace telvar::test::run
