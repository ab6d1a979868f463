// The intervals of the core's poll loop, which the bindings and the bench
// rely on as well: what a poll may cost, how late a state may be seen.
#pragma once

// Seconds between two polls while the primary button is up.
inline constexpr double idlePollInterval = 0.1;
// Seconds between two polls while it is held.
inline constexpr double heldPollInterval = 0.025;
